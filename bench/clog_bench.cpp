// One info line written to a discarded sink, in both formats, next to a
// baseline (building the same bytes by plain concatenation) and a line filtered
// out by the level, so figures read as ratios within one run. The stream cases
// go the whole way a gateway line goes: the logger's own output (standard
// error, pointed at /dev/null or at a temporary file), from one thread and from
// several at once (32 stand for the gateway's HTTP workers). A last pair logs
// with and without a Loki hook whose server never answers.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "clog/clog.h"
#include "clog/loki.h"

namespace {

clog::LogEntry WithRequestFields(std::shared_ptr<clog::Logger> logger) {
  return clog::LogEntry(std::move(logger))
      .WithField("func", "handlerParkingCheck")
      .WithField("guid", "9m4e2mr0ui3e8a215n4g")
      .WithField("card", "0004419873")
      .WithField("session", "5f0c2d7e-8e1a-4c55-a7a0-1d8f4b2b9c11");
}

clog::LogEntry BenchEntry(clog::FormatterType formatter, clog::Level level) {
  auto logger = std::make_shared<clog::Logger>();
  logger->SetWriter([](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
  logger->SetFormatter(formatter);
  logger->SetLevel(level);
  return WithRequestFields(std::move(logger)).WithField("terminal", "kiosk 7");
}

void BM_Baseline(benchmark::State& state) {
  for (auto _ : state) {
    std::string line = "INFO[2026-12-15T12:00:00+03:00] session found";
    for (const char* kv : {" func=handlerParkingCheck", " guid=9m4e2mr0ui3e8a215n4g", " card=0004419873",
                           " session=5f0c2d7e-8e1a-4c55-a7a0-1d8f4b2b9c11", " terminal=\"kiosk 7\""}) {
      line += kv;
    }
    line += '\n';
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_Baseline);

void BM_InfoFiveFieldsText(benchmark::State& state) {
  const clog::LogEntry entry = BenchEntry(clog::TextFormatter, clog::Level::Trace);
  for (auto _ : state) entry.Info("session found");
}
BENCHMARK(BM_InfoFiveFieldsText);

void BM_InfoFiveFieldsJSON(benchmark::State& state) {
  const clog::LogEntry entry = BenchEntry(clog::JSONFormatter, clog::Level::Trace);
  for (auto _ : state) entry.Info("session found");
}
BENCHMARK(BM_InfoFiveFieldsJSON);

void BM_InfoFiveFieldsFiltered(benchmark::State& state) {
  const clog::LogEntry entry = BenchEntry(clog::TextFormatter, clog::Level::Warning);
  for (auto _ : state) entry.Info("session found");
}
BENCHMARK(BM_InfoFiveFieldsFiltered);

// --- through the output stream ---

int saved_stderr = -1;

// Points standard error at fd for the duration of one benchmark.
void RedirectStderr(int fd) {
  std::fflush(stderr);
  saved_stderr = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

void ToDevNull(const benchmark::State&) { RedirectStderr(open("/dev/null", O_WRONLY)); }

void ToTempFile(const benchmark::State&) {
  char path[] = "/tmp/clog_bench_XXXXXX";
  const int fd = mkstemp(path);
  unlink(path);  // gone with the last descriptor
  RedirectStderr(fd);
}

void RestoreStderr(const benchmark::State&) {
  // A fatal line is out before Log returns, and so is every line queued before
  // it: none reaches the terminal once standard error is back.
  clog::LogEntry(std::make_shared<clog::Logger>()).Log(clog::Level::Fatal, "end of benchmark");
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
}

// Four request fields, text format, the logger's own output: what a gateway
// request costs per line.
void BM_InfoFourFieldsStream(benchmark::State& state) {
  static const clog::LogEntry entry = WithRequestFields(std::make_shared<clog::Logger>());
  for (auto _ : state) entry.Info("session found");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoFourFieldsStream)
    ->Setup(ToDevNull)
    ->Teardown(RestoreStderr)
    ->ThreadRange(1, 4)
    ->Threads(32)
    ->UseRealTime();
BENCHMARK(BM_InfoFourFieldsStream)
    ->Name("BM_InfoFourFieldsStreamFile")
    ->Setup(ToTempFile)
    ->Teardown(RestoreStderr)
    ->ThreadRange(1, 4)
    ->Threads(32)
    ->UseRealTime();

// --- with a Loki hook whose server never answers ---

// A listener that takes connections (the kernel does, from its backlog) and
// never reads or answers: a Loki that hangs. Lives as long as the process.
std::string NeverAnsweringURL() {
  static const std::string url = [] {
    static boost::asio::io_context ioc;
    static boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/api/prom/push";
  }();
  return url;
}

// Four request fields, info level, to a discarded sink; with state.range(0)
// set, the logger also ships through a Loki hook whose server never answers.
// The rate with the hook is compared with the rate without it in the same run.
void BM_InfoWithHungLoki(benchmark::State& state) {
  static const clog::LogEntry plain = [] {
    auto logger = std::make_shared<clog::Logger>();
    logger->SetWriter([](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
    return WithRequestFields(std::move(logger));
  }();
  static const clog::LogEntry hooked = [] {
    auto logger = std::make_shared<clog::Logger>();
    logger->SetWriter([](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
    // Never shut down: shipping what is queued to a server that never answers
    // takes as long as its time limit allows.
    auto hook = clog::loki::NewHook(NeverAnsweringURL(), "{}", base::Duration::zero(), 0);
    if (!hook) std::abort();
    logger->AddHook(*new std::shared_ptr<clog::loki::Hook>(*hook));
    return WithRequestFields(std::move(logger));
  }();
  const clog::LogEntry& entry = state.range(0) != 0 ? hooked : plain;
  for (auto _ : state) entry.Info("session found");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoWithHungLoki)->ArgName("hung_loki")->Arg(0)->Arg(1)->Threads(1)->Threads(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
