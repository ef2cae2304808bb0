// Lookups by card under the cache's read lock, from two threads, with and
// without a writer applying session and card events all the while. The cache
// is filled in memory; no storage is involved.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/local_cache.h"
#include "clog/clog.h"
#include "json/json.h"

namespace {

constexpr int kCards = 100000;

std::string CardID(int i) { return "card-" + std::to_string(i); }

model::Session MakeSession(int i) {
  model::Session session;
  session.ID = "session-" + std::to_string(i);
  session.Status = model::SessionStatus::Active;
  session.Card.emplace();
  session.Card->ID = CardID(i);
  session.Card->Session = session.ID;
  session.Car.emplace();
  session.Car->Number = "A" + std::to_string(i) + "AA77";
  session.Car->Session = session.ID;
  session.Start = base::Time::Now();
  return session;
}

std::unique_ptr<cache::LocalCache> Filled() {
  auto c = std::make_unique<cache::LocalCache>(cache::Config{}, std::chrono::seconds(60));
  for (int i = 0; i < kCards; ++i) {
    auto session = MakeSession(i);
    c->addCard(*session.Card);
    c->addSession(session);
  }
  return c;
}

// Applies card and session events, as the worker would, until stopped.
class EventWriter {
 public:
  explicit EventWriter(cache::LocalCache& c) {
    // These IDs repeat the first 1000 that Filled loads, so the events concern cards and sessions
    // the cache already holds.
    for (int i = 0; i < 1000; ++i) {
      auto session = MakeSession(i);
      sessions_.push_back({"/store/sessions/", session.ID, *json::Marshal(session), false});
      cards_.push_back({"/store/cards/", session.Card->ID, *json::Marshal(*session.Card), false});
    }
    // Started only after both vectors are full, since the thread reads them without a lock. It
    // holds c by reference, so the cache must outlive the writer.
    thread_ = std::jthread([this, &c](std::stop_token stop) {
      auto ctx = base::Background();
      for (size_t i = 0; !stop.stop_requested(); i = (i + 1) % sessions_.size()) {
        c.sessionEvent(ctx, sessions_[i]);
        c.cardEvent(ctx, cards_[i]);
        applied_ += 2;
      }
    });
  }
  int64_t Applied() const { return applied_.load(); }

 private:
  std::vector<storage::WatcherEvent> sessions_;
  std::vector<storage::WatcherEvent> cards_;
  std::atomic<int64_t> applied_{0};
  // Declared last so that it is destroyed first: its destructor requests a stop and joins while
  // the vectors and the counter still exist.
  std::jthread thread_;
};

cache::LocalCache& Shared() {
  // Initialised once even when both benchmark threads arrive together; the later one waits until
  // the cache is filled.
  static auto c = [] {
    // Lookups log at trace level; a running service logs at its configured level.
    clog::SetDefaultLevel(clog::Level::Warning);
    return Filled();
  }();
  return *c;
}

void Lookups(benchmark::State& state, cache::LocalCache& c) {
  auto ctx = base::Background();
  // Thread 0 starts at card 0 and thread 1 at card 7919, so they do not ask for the same cards in
  // step.
  int i = static_cast<int>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto session = c.GetSessionByCard(ctx, CardID(i));
    benchmark::DoNotOptimize(session);
    i = (i + 1) % kCards;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GetSessionByCard(benchmark::State& state) { Lookups(state, Shared()); }
// Wall-clock time makes waiting for the lock count, which CPU time would largely miss.
BENCHMARK(BM_GetSessionByCard)->Threads(2)->UseRealTime();

void BM_GetSessionByCardWhileEventsApply(benchmark::State& state) {
  static std::unique_ptr<EventWriter> writer;
  // Only thread 0 touches the writer. The library holds all threads at the start of the timed loop
  // until each has arrived, so events are already being produced when lookups begin, and it lets
  // none leave the loop before all are done, so the reset below cannot cut the load short.
  if (state.thread_index() == 0) writer = std::make_unique<EventWriter>(Shared());
  Lookups(state, Shared());
  if (state.thread_index() == 0) {
    state.counters["events"] = benchmark::Counter(static_cast<double>(writer->Applied()), benchmark::Counter::kIsRate);
    writer.reset();
  }
}
BENCHMARK(BM_GetSessionByCardWhileEventsApply)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
