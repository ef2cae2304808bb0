// Driver of bench/cache_warmup.sh.
//   cache_warmup seed URL N   writes N active cards, each with its active session
//   cache_warmup warm URL     warms a cache up and prints the seconds it logged
//   cache_warmup single URL   reads every card's session one by one (the
//                             per-card baseline) and prints the seconds taken
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/context.h"
#include "bench_parking.h"
#include "cache/cache.h"
#include "clog/clog.h"
#include "connector/storage.h"

namespace {

using namespace std::chrono_literals;

int Fail(const std::string& what, const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), base::ErrorText(err).c_str());
  return 1;
}

// Waits for the cache's own "cache was warmed up in %s" line.
int Warm(const base::Context& ctx, std::shared_ptr<storage::Storager> store) {
  std::mutex mu;
  std::condition_variable cv;
  std::string line;
  clog::SetOutputOverride([&](std::string_view text) {
    if (text.find("cache was warmed up in ") == std::string_view::npos) return;
    std::lock_guard lock(mu);
    line = text;
    cv.notify_all();
  });
  auto [cache_ctx, stop] = base::WithCancel(ctx);
  cache::Config config;
  config.Storage = std::move(store);
  auto made = cache::New(cache_ctx, config);
  if (!made) return Fail("cache", made.error());
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, 600s, [&] { return !line.empty(); })) return Fail("warm-up", base::NewError("timed out"));
  const auto at = line.find("cache was warmed up in ") + std::string("cache was warmed up in ").size();
  auto text = line.substr(at, line.find(' ', at) - at);
  auto d = base::ParseDuration(text);
  if (!d) return Fail("duration " + text, d.error());
  std::printf("%.3f\n", std::chrono::duration<double>(*d).count());
  stop();
  return 0;
}

int Single(const base::Context& ctx, storage::Storager& store) {
  const auto start = std::chrono::steady_clock::now();
  auto cards = store.GetCards(ctx);
  if (!cards) return Fail("cards", cards.error());
  int64_t found = 0;
  for (const auto& card : *cards) found += store.GetSession(ctx, card->Session).has_value();
  std::printf("%.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  std::fprintf(stderr, "%lld sessions read one by one\n", static_cast<long long>(found));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s seed URL N | warm URL | single URL\n", argv[0]);
    return 2;
  }
  clog::SetDefaultLevel(clog::Level::Warning);
  const std::string mode = argv[1];
  auto ctx = base::Background();
  auto store = connector::NewStorage(ctx, argv[2]);
  if (!store) return Fail("storage", store.error());
  if (mode == "seed" && argc == 4) {
    if (base::Error err = bench::SeedSessions(ctx, **store, 0, std::stoll(argv[3]))) return Fail("seed", err);
    return 0;
  }
  if (mode == "warm") return Warm(ctx, *store);
  if (mode == "single") return Single(ctx, **store);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
