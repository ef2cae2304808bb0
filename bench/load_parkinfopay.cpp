// Driver of bench/load-parkinfopay.
//   load_parkinfopay fill DIR N SESSIONS FIRST PREFIX
//       journals N ParkInfoPay bodies into DIR's journal, one payment each
//       (UIN PREFIX-i), for the cards card-FIRST .. card-(FIRST+SESSIONS-1) in
//       turn, each beside the session the gateway answers that card with
//   load_parkinfopay applied ENDPOINTS PREFIX N STALL_SECONDS
//       watches the sessions in etcd; prints "watching" once the watch is in
//       place, then, once they hold N payments journalled by fill with
//       PREFIX, the seconds from the first session write that held one to
//       the write that made N. Fails when no session changes for
//       STALL_SECONDS.
//   load_parkinfopay txn ENDPOINTS SECONDS CONCURRENCY VALUE_BYTES
//       plain etcd transactions, each putting VALUE_BYTES under a key of its
//       own, from CONCURRENCY threads for SECONDS; prints txn/s
//   load_parkinfopay depth PATH INTERVAL_MS
//       prints the records in the journal file PATH every INTERVAL_MS, one
//       number a line, until SIGTERM or SIGINT
// ENDPOINTS: etcd's "host:port", comma-separated.
#include <lmdb.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "bench_parking.h"
#include "clog/clog.h"
#include "database/journal.h"
#include "etcd/client.h"
#include "json/decode.h"
#include "model/session.h"
#include "storage/keys.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int Fail(const std::string& what, const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), base::ErrorText(err).c_str());
  return 1;
}

// A whole number from the command line; -1 when it is not one or negative.
int64_t Number(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && errno == 0 && n >= 0 ? n : -1;
}

int Fill(const std::string& dir, int64_t n, int64_t sessions, int64_t first, const std::string& prefix) {
  // bench/cache_warmup seed gives card-K the session session-K.
  if (base::Error err = bench::FillJournal(dir, n, sessions, first, prefix)) return Fail("fill", err);
  return 0;
}

base::Result<std::shared_ptr<etcd::Client>> Connect(const std::string& endpoints) {
  etcd::ClientConfig config;
  config.endpoints.clear();
  for (size_t from = 0; from <= endpoints.size();) {
    size_t to = endpoints.find(',', from);
    if (to == std::string::npos) to = endpoints.size();
    if (to > from) config.endpoints.push_back(endpoints.substr(from, to - from));
    from = to + 1;
  }
  return etcd::Client::Connect(base::Background(), config);
}

// The payments of one session that fill journalled with prefix, each UIN
// counted once.
base::Result<size_t> PrefixedPayments(std::string_view json, const std::string& prefix) {
  model::Session session;
  if (base::Error err = json::Unmarshal(json, session)) return base::Fail(err);
  std::set<std::string_view> uins;
  for (const auto& payment : session.Payments)
    if (payment.UIN.starts_with(prefix + "-")) uins.insert(payment.UIN);
  return uins.size();
}

// Counted from the sessions as etcd hands out their writes, not from the
// gateway's log: a payment counts once its session's write has committed.
int Applied(const std::string& endpoints, const std::string& prefix, int64_t n, int64_t stall_seconds) {
  auto client = Connect(endpoints);
  if (!client) return Fail("connect", client.error());
  auto [ctx, stop] = base::WithCancel(base::Background());
  etcd::WatchOptions options;
  options.prefix = true;
  options.created_notify = true;
  auto events = (*client)->Watch(ctx, std::string(storage::SessionsPrefix), options);

  std::map<std::string, size_t, std::less<>> held;  // payments counted, per session key
  int64_t total = 0;
  Clock::time_point first{};
  int rc = -1;
  base::Select select;
  select.OnRecv(events, [&](std::optional<etcd::WatchResponse> response) {
    if (!response) {
      rc = Fail("watch", base::NewError("the watch ended"));
      return;
    }
    if (response->canceled) {
      rc = Fail("watch", response->Err());
      return;
    }
    if (response->created) {
      std::printf("watching\n");
      std::fflush(stdout);
    }
    for (const auto& event : response->events) {
      size_t now = 0;
      if (event.type == etcd::Event::Type::Put) {
        auto count = PrefixedPayments(event.kv.value, prefix);
        if (!count) {
          rc = Fail("session " + event.kv.key, count.error());
          return;
        }
        now = *count;
      }
      size_t& before = held[event.kv.key];
      total += static_cast<int64_t>(now) - static_cast<int64_t>(before);
      before = now;
      if (total > 0 && first == Clock::time_point{}) first = Clock::now();
    }
    if (total >= n) {
      std::printf("%.3f\n", Since(first));
      rc = 0;
    }
  });
  select.OnTimeout(std::chrono::seconds(stall_seconds), [&] {
    rc = Fail("applied", base::NewError("no session written for " + std::to_string(stall_seconds) + " s, " +
                                        std::to_string(total) + " of " + std::to_string(n) + " payments in etcd"));
  });
  while (rc < 0 && select.Wait(ctx)) {
  }
  stop();
  return rc;
}

int Txns(const std::string& endpoints, int64_t seconds, int64_t concurrency, int64_t value_bytes) {
  auto client = Connect(endpoints);
  if (!client) return Fail("connect", client.error());
  const base::Context ctx = base::Background();
  const std::string value(value_bytes, 'v');
  const std::string prefix = "/bench/txn/";
  std::atomic<int64_t> done{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  {
    std::vector<std::jthread> callers;
    for (int64_t t = 0; t < concurrency; ++t) {
      callers.emplace_back([&, t] {
        for (int64_t i = 0; Clock::now() < deadline && !failed; ++i) {
          etcd::Txn txn;
          txn.Then({etcd::Op::Put(prefix + std::to_string(t) + "/" + std::to_string(i), value)});
          if (auto answer = (*client)->Commit(ctx, txn); !answer) {
            Fail("txn", answer.error());
            failed = true;
            return;
          }
          ++done;
        }
      });
    }
  }
  const double elapsed = Since(start);
  // Out of the measurement: the keys are of no use to the later figures.
  if (auto removed = (*client)->DeletePrefix(ctx, prefix); !removed) Fail("delete " + prefix, removed.error());
  if (failed) return 1;
  std::printf("%.0f\n", double(done) / elapsed);
  return 0;
}

int MdbFail(const std::string& what, int rc) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), mdb_strerror(rc));
  return 1;
}

// The gateway holds its flock on the file and writes on: the reader takes
// LMDB's own lock file (a reader slot) and never the flock, and no read
// transaction stays open between samples, so no page is pinned meanwhile.
int Depth(const std::string& path, int64_t interval_ms) {
  // A signal ends the wait between samples only: never one in the middle of
  // a read transaction, which would leave a stale reader slot behind.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  MDB_env* env = nullptr;
  if (int rc = mdb_env_create(&env); rc != 0) return MdbFail("create", rc);
  struct Close {
    MDB_env* env;
    ~Close() { mdb_env_close(env); }
  } close{env};
  if (int rc = mdb_env_set_maxdbs(env, 8); rc != 0) return MdbFail("max dbs", rc);
  if (int rc = mdb_env_open(env, path.c_str(), MDB_RDONLY | MDB_NOSUBDIR, 0600); rc != 0)
    return MdbFail("open " + path, rc);
  MDB_txn* txn = nullptr;
  MDB_dbi records = 0;
  if (int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn); rc != 0) return MdbFail("begin", rc);
  if (int rc = mdb_dbi_open(txn, std::string(database::kPaymentsBucket).c_str(), 0, &records); rc != 0) {
    mdb_txn_abort(txn);
    return MdbFail("open the payments table", rc);
  }
  // Committed, the table's handle stays open for the later transactions.
  if (int rc = mdb_txn_commit(txn); rc != 0) return MdbFail("commit", rc);

  const timespec interval{.tv_sec = interval_ms / 1000, .tv_nsec = (interval_ms % 1000) * 1'000'000};
  do {
    if (int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn); rc != 0) return MdbFail("begin", rc);
    MDB_stat stat;
    const int rc = mdb_stat(txn, records, &stat);
    mdb_txn_abort(txn);
    if (rc != 0) return MdbFail("stat", rc);
    std::printf("%zu\n", stat.ms_entries);
    std::fflush(stdout);
  } while (sigtimedwait(&stop_signals, nullptr, &interval) < 0);
  return 0;
}

int Usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s fill DIR N SESSIONS FIRST PREFIX\n"
               "       %s applied ENDPOINTS PREFIX N STALL_SECONDS\n"
               "       %s txn ENDPOINTS SECONDS CONCURRENCY VALUE_BYTES\n"
               "       %s depth PATH INTERVAL_MS\n",
               self, self, self, self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  clog::SetDefaultLevel(clog::Level::Warning);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fill" && argc == 7) {
    const int64_t n = Number(argv[3]), sessions = Number(argv[4]), first = Number(argv[5]);
    if (n > 0 && sessions > 0 && first >= 0 && *argv[6] != '\0') return Fill(argv[2], n, sessions, first, argv[6]);
  }
  if (mode == "applied" && argc == 6) {
    const int64_t n = Number(argv[4]), stall = Number(argv[5]);
    if (n > 0 && stall > 0 && *argv[3] != '\0') return Applied(argv[2], argv[3], n, stall);
  }
  if (mode == "txn" && argc == 6) {
    const int64_t seconds = Number(argv[3]), concurrency = Number(argv[4]), bytes = Number(argv[5]);
    if (seconds > 0 && concurrency > 0 && bytes > 0) return Txns(argv[2], seconds, concurrency, bytes);
  }
  if (mode == "depth" && argc == 4) {
    if (const int64_t interval = Number(argv[3]); interval > 0) return Depth(argv[2], interval);
  }
  return Usage(argv[0]);
}
