// The payment worker's drain on Redis, with and without waiting for the
// replica: payments per second the gateway applies to their sessions on a
// master with one replica (append-only files fsynced every second), reached
// through three Sentinels as production runs it, with wait_replicas=1 (each
// session write waits until the replica has it) and with wait_replicas=0;
// the ratio of the two against the target 0.7.
//
// What is measured is the worker alone. The journal is filled before the
// gateway starts, with the records a backlog of ParkInfoPay requests leaves
// (written straight into its journal file, each beside its session), so
// neither HTTP nor the pace of terminals is in the figure: only the worker's
// journal reads, session locks, session writes, waits for the replica and
// deletions. The clock runs from the first write of one of the sessions to
// the last, as the master's keyspace notifications report them; the run ends
// once the journal is empty, and every payment must then be in its session
// exactly once. Each run has servers, sessions and a journal of its own.
// Three rounds of each setting alternate; the ratio is the medians'.
//   redis_drain [TELLORA_BINARY]
// Exits 1 when a run could not be carried out or lost or duplicated a payment.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "bench_parking.h"
#include "clog/clog.h"
#include "connector/storage.h"
#include "redisstore/client.h"
#include "support/gateway_process.h"
#include "support/journal_depth.h"
#include "support/redis_cli.h"
#include "support/sentinel_cluster.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int64_t kPayments = 10000;
constexpr int64_t kSessions = 1000;
constexpr double kTarget = 0.7;
// Rounds of each setting, in turn: a load that passes over the machine
// meanwhile slows both alike, and the medians leave an odd round out.
constexpr int kRounds = 3;
constexpr auto kStall = 60s;          // without a session write the drain is stuck
constexpr auto kDrainLimit = 10min;   // the whole drain, however it goes
constexpr auto kDepthPeriod = 100ms;  // between looks at the journal
const std::string kSessionWrites = "__keyspace@0__:store:sessions:*";

// When the master's session keys were written, as its keyspace
// notifications tell, from the moment Watch returns.
class SessionWrites {
 public:
  static base::Result<std::unique_ptr<SessionWrites>> Watch(const std::string& master) {
    auto connection = redisstore::Connection::Open(master, 5s);
    if (!connection) return base::Fail(connection.error());
    if (base::Error err = (*connection)->Send({"PSUBSCRIBE", kSessionWrites})) return base::Fail(err);
    auto confirmed = (*connection)->Receive(5s);
    if (!confirmed) return base::Fail(confirmed.error());
    if (!*confirmed) return base::Fail(base::NewError("PSUBSCRIBE was not confirmed"));
    return std::unique_ptr<SessionWrites>(new SessionWrites(std::move(*connection)));
  }

  // The first and the last write; nothing before the first.
  std::optional<std::pair<Clock::time_point, Clock::time_point>> Span() const {
    std::lock_guard lock(mu_);
    if (!first_) return std::nullopt;
    return std::pair{*first_, last_};
  }
  // Why the notifications stopped coming; null while they come.
  base::Error Err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  explicit SessionWrites(std::unique_ptr<redisstore::Connection> connection)
      : connection_(std::move(connection)), thread_([this](std::stop_token stop) { listen(stop); }) {}

  void listen(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      auto message = connection_->Receive(200ms);
      const auto now = Clock::now();
      std::lock_guard lock(mu_);
      if (!message) {
        err_ = message.error();
        return;
      }
      // pmessage, pattern, channel, event
      if (!*message || (*message)->elements.size() != 4 || (*message)->elements[3].text != "set") continue;
      if (!first_) first_ = now;
      last_ = now;
    }
  }

  std::unique_ptr<redisstore::Connection> connection_;
  mutable std::mutex mu_;  // guards what follows
  std::optional<Clock::time_point> first_;
  Clock::time_point last_;
  base::Error err_;
  std::jthread thread_;  // last: stopped before what it uses goes
};

double Median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// Every payment of the run is in its session once.
base::Error CheckStored(storage::Storager& store, const std::string& prefix) {
  std::map<std::string, int> held;
  for (int64_t k = 0; k < kSessions; ++k) {
    auto session = store.GetSession(base::Background(), "session-" + std::to_string(k));
    if (!session) return session.error();
    for (const auto& payment : (*session)->Payments) {
      if (payment.UIN.starts_with(prefix + "-")) ++held[payment.UIN];
    }
  }
  const auto twice = std::ranges::count_if(held, [](const auto& uin) { return uin.second > 1; });
  if (static_cast<int64_t>(held.size()) == kPayments && twice == 0) return nullptr;
  return base::NewError(std::to_string(held.size()) + " of " + std::to_string(kPayments) + " payments stored, " +
                        std::to_string(twice) + " of them more than once");
}

// Waits until the gateway's journal is empty.
base::Error AwaitEmptyJournal(testsupport::GatewayProcess& gateway, const SessionWrites& writes) {
  const auto started = Clock::now();
  for (;;) {
    if (testsupport::JournalRecords(gateway.Dir()) == 0) return nullptr;
    if (!gateway.Proc().Running()) {
      return base::NewError("the gateway ended; its log: " + gateway.Dir() + "/tellora.log");
    }
    if (base::Error err = writes.Err()) return err;
    const auto span = writes.Span();
    const auto now = Clock::now();
    if (now - (span ? span->second : started) > kStall || now - started > kDrainLimit) {
      return base::NewError("the drain is stuck; the gateway's log: " + gateway.Dir() + "/tellora.log");
    }
    std::this_thread::sleep_for(kDepthPeriod);
  }
}

// WAIT commands the server has executed: what shows that the gateway
// waited for the replica.
int64_t WaitCalls(const std::string& server) {
  const std::string stats = testsupport::RedisCli(server, {"INFO", "commandstats"}).output;
  const std::string field = "cmdstat_wait:calls=";
  const size_t at = stats.find(field);
  return at == std::string::npos ? 0 : std::stoll(stats.substr(at + field.size()));
}

struct Drain {
  double seconds = 0;
  int64_t waits = 0;  // WAIT commands the master executed
};

// How long the worker took to apply every payment, waiting for
// wait_replicas replicas after each session write.
base::Result<Drain> DrainPayments(const std::string& tellora, int wait_replicas) {
  const base::Context ctx = base::Background();
  testsupport::SentinelCluster cluster({.replicas = 1, .down_after = 30s});
  if (base::Error err = cluster.Start()) {
    return base::Fail(base::NewError(base::ErrorText(err) + "\n" + cluster.LogTail()));
  }
  const std::string master = cluster.NamedMaster();
  const std::string sentinels = cluster.Endpoints();

  testsupport::GatewayProcess gateway(tellora, {.etcd = {}, .nats = "redis://" + sentinels, .redis = master},
                                      "drain-" + std::to_string(wait_replicas));
  gateway.Seed({.service = "logger:\n  level: info\n", .parking = "business_logic:\n  grace_time: 15m\n"});
  auto store = connector::NewStorage(ctx, "redis://" + master);
  if (!store) return base::Fail(store.error());
  if (base::Error err = bench::SeedSessions(ctx, **store, 0, kSessions)) return base::Fail(err);
  const std::string prefix = "drain" + std::to_string(wait_replicas);
  if (base::Error err = bench::FillJournal(gateway.Dir(), kPayments, kSessions, 0, prefix)) return base::Fail(err);

  auto writes = SessionWrites::Watch(master);
  if (!writes) return base::Fail(writes.error());
  gateway.Start("redis://" + sentinels + "?wait_replicas=" + std::to_string(wait_replicas));
  if (base::Error err = AwaitEmptyJournal(gateway, **writes)) return base::Fail(err);
  if (base::Error err = CheckStored(**store, prefix)) return base::Fail(err);
  const auto span = (*writes)->Span();
  if (!span || span->second == span->first) return base::Fail(base::NewError("too few session writes to time"));
  return Drain{.seconds = std::chrono::duration<double>(span->second - span->first).count(),
               .waits = WaitCalls(master)};
}

}  // namespace

int main(int argc, char** argv) {
  clog::SetDefaultLevel(clog::Level::Warning);
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [TELLORA_BINARY]\n", argv[0]);
    return 2;
  }
  const std::string tellora = argc == 2 ? argv[1] : TELLORA_BINARY;
  std::printf(
      "draining %lld journalled payments over %lld sessions through the Sentinels of a master with one "
      "replica, %d rounds of each setting in turn\n",
      static_cast<long long>(kPayments), static_cast<long long>(kSessions), kRounds);
  std::map<int, std::vector<double>> rates;  // payments/s by wait_replicas
  for (int round = 1; round <= kRounds; ++round) {
    for (int wait_replicas : {1, 0}) {
      auto drain = DrainPayments(tellora, wait_replicas);
      if (!drain) {
        std::fprintf(stderr, "wait_replicas=%d: %s\n", wait_replicas, base::ErrorText(drain.error()).c_str());
        return 1;
      }
      rates[wait_replicas].push_back(static_cast<double>(kPayments) / drain->seconds);
      std::printf("  round %d, wait_replicas=%d: %5.2f s, %6.0f payments/s  (%lld WAITs on the master)\n", round,
                  wait_replicas, drain->seconds, rates[wait_replicas].back(), static_cast<long long>(drain->waits));
      std::fflush(stdout);
    }
  }
  const double waiting = Median(rates[1]), not_waiting = Median(rates[0]);
  const double ratio = waiting / not_waiting;
  std::printf("median: wait_replicas=1 %.0f payments/s, wait_replicas=0 %.0f payments/s\n", waiting, not_waiting);
  std::printf("ratio: %.2f  (target at least %.1f: %s)\n", ratio, kTarget, ratio >= kTarget ? "met" : "NOT met");
  return 0;
}
