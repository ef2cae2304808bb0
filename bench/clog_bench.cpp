// One info line with five fields written to a discarded sink, in both formats,
// next to a baseline (building the same bytes by plain concatenation) and a
// line filtered out by the level, so figures read as ratios within one run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "clog/clog.h"

namespace {

clog::LogEntry BenchEntry(clog::FormatterType formatter, clog::Level level) {
  auto logger = std::make_shared<clog::Logger>();
  logger->SetWriter([](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
  logger->SetFormatter(formatter);
  logger->SetLevel(level);
  return clog::LogEntry(logger)
      .WithField("func", "handlerParkingCheck")
      .WithField("guid", "9m4e2mr0ui3e8a215n4g")
      .WithField("card", "0004419873")
      .WithField("session", "5f0c2d7e-8e1a-4c55-a7a0-1d8f4b2b9c11")
      .WithField("terminal", "kiosk 7");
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

}  // namespace

BENCHMARK_MAIN();
