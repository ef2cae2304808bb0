// Warm-up: new tables are filled beside the live ones by six loading steps
// running in parallel, and replace them when every step succeeded; card and
// session tables, the largest, stream in by ranges. A failed warm-up leaves
// the live tables in use (the watchers keep them current) and is tried again.
#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cache/local_cache.h"
#include "clog/clog.h"

namespace cache {

namespace {

base::Duration since(base::Clock::time_point start) { return base::Clock::now() - start; }

constexpr std::array<model::ClientIdentificatorType, 4> kIdentificatorTypeList = {
    model::ClientIdentificatorType::CardTicketID, model::ClientIdentificatorType::CardUID,
    model::ClientIdentificatorType::CarNumber, model::ClientIdentificatorType::Transponder};

// A list not stored at all (no zones yet, no clients) leaves its table empty:
// no failure of the warm-up.
base::Error failure(const base::Error& err) { return err == storage::ErrDataNotFound ? nullptr : err; }

// The first failure of steps that run in parallel, named by its step.
class FirstFailure {
 public:
  void note(std::string_view step, const base::Error& err) {
    if (!err) return;
    std::lock_guard lock(mu_);
    if (!first_) first_ = base::WrapError(std::string(step) + ": " + base::ErrorText(err), err);
  }
  base::Error get() const {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  mutable std::mutex mu_;
  base::Error first_;
};

}  // namespace

base::CancelFunc LocalCache::initCache(const base::Context& ctx) {
  // A warm-up cancelled earlier finishes first, so that none of its late
  // writes lands in the tables of this one.
  if (warmUp_.joinable()) warmUp_.join();
  auto [warm_ctx, cancel] = base::WithCancel(ctx);
  warmUp_ = std::jthread([this, warm_ctx] { warmUp(warm_ctx); });
  return cancel;
}

void LocalCache::warmUp(const base::Context& ctx) {
  auto log = clog::Entry(ctx).WithField("func", "cache.initCache");
  while (true) {
    log.Warning("cache warm-up run");
    const auto start = base::Clock::now();
    auto err = runWarmUp(ctx);
    if (err && ctx.IsDone()) {
      log.Warning("cache warm-up was cancelled");
      return;
    }
    warmUpEnded_.TrySend(true);
    if (!err) {
      log.Warningf("cache was warmed up in %s", since(start));
      return;
    }
    log.Errorf("cache warm-up failed, tried again in %s: %s", kWarmUpRetryPause, err);
    if (ctx.WaitFor(kWarmUpRetryPause)) {
      log.Warning("cache warm-up was cancelled");
      return;
    }
  }
}

base::Error LocalCache::runWarmUp(const base::Context& ctx) {
  {
    std::unique_lock lock(mu_);
    building_ = std::make_unique<Tables>(/*keep_deletions=*/true);
  }
  auto err = loadTables(ctx);
  if (ctx.IsDone()) err = ctx.Err();
  std::unique_lock lock(mu_);
  if (!err) {
    tables_ = std::move(*building_);
    tables_.forgetDeletions();
    warm_ = true;
  }
  building_.reset();
  return err;
}

base::Error LocalCache::loadTables(const base::Context& ctx) {
  // What is read from here on and what the watchers deliver meet without a gap.
  if (auto err = store_->WatchersStarted(ctx)) return err;
  FirstFailure failed;
  base::Error index_error;
  {
    std::jthread index_task;  // declared first: may run on after the steps
    std::array<std::jthread, 6> steps = {
        std::jthread([&] {
          auto cards = initCardsBatch(ctx);
          failed.note("initCardsBatch", cards);
          // Sessions are found through the cards: without all of them, the warm-up has failed already.
          if (!cards) failed.note("initSessions", initSessions(ctx));
        }),
        std::jthread([&] { failed.note("initTasks", initTasks(ctx)); }),
        std::jthread([&] { failed.note("initClients", initClients(ctx, index_task, index_error)); }),
        std::jthread([&] { failed.note("initBlacklist", initBlacklist(ctx)); }),
        std::jthread([&] { failed.note("initZones", initZones(ctx)); }),
        std::jthread([&] { failed.note("initGroups", initGroups(ctx)); }),
    };
  }
  failed.note("initClients", index_error);
  return failed.get();
}

base::Error LocalCache::initCardsBatch(const base::Context& ctx) {
  const auto log = clog::Entry(ctx).WithField("func", "cache.initCardsBatch");
  log.Trace("started");
  const clog::Completed completed(log, clog::Level::Trace);
  auto batch = store_->GetCardsBatch(ctx, config_.BatchSize);
  if (!batch) {
    log.Errorf("get cards error: %s", batch.error());
    return batch.error();
  }
  log.Tracef("total cards to process: %d", batch->Count);
  if (batch->Count == 0 || !batch->Stream) return nullptr;

  const auto start = base::Clock::now();
  int64_t added = 0;
  while (auto page = batch->Stream->Recv(ctx)) {
    if (page->Error) {
      log.Errorf("get cards error: %s", page->Error);
      return page->Error;
    }
    cardsSkipped_ += page->Skipped;
    fill([&](Tables& t) {
      for (const auto& card : page->Records) {
        if (card->Status != model::CardStatus::Active) continue;
        t.putCard(*card, page->Revision);
        ++added;
      }
    });
    // Checked once per page, as the pages arrive.
    if (added % 500 == 0) log.Warningf("%d active cards was processed at %s", added, since(start));
  }
  if (ctx.IsDone()) {
    log.Warning("exit due to context cancel");
    return ctx.Err();
  }
  log.Tracef("total %d cards was processed at %s", added, since(start));
  return nullptr;
}

// The sessions the active cards point to (by their "session_id") are read in
// ranges and joined with the cards here, instead of one read per card: the
// same table, the same counting, a small fraction of the round trips.
base::Error LocalCache::initSessions(const base::Context& ctx) {
  const auto log = clog::Entry(ctx).WithField("func", "cache.initSessions");
  log.Trace("started");
  const clog::Completed completed(log, clog::Level::Trace);
  if (config_.NoCacheSessions) {
    log.Warning("init sessions skipped due config");
    return nullptr;
  }
  const auto start = base::Clock::now();
  // Session id -> how many cards read point to it; each of them counts.
  std::unordered_map<std::string, int64_t> wanted;
  {
    std::shared_lock lock(mu_);
    if (building_) wanted = building_->sessionsOfCards();
  }

  int64_t loaded = 0;
  if (!wanted.empty()) {
    auto batch = store_->GetSessionsBatch(ctx, kSessionsBatchSize);
    if (!batch) {
      log.Errorf("get sessions error: %s", batch.error());
      return batch.error();
    }
    while (auto page = batch->Stream ? batch->Stream->Recv(ctx) : std::nullopt) {
      if (page->Error) {
        log.Errorf("get sessions error: %s", page->Error);
        return page->Error;
      }
      sessionsSkipped_ += page->Skipped;
      std::vector<int64_t> milestones;  // logged outside the lock
      fill([&](Tables& t) {
        for (const auto& session : page->Records) {
          auto it = wanted.find(session->ID);
          if (it == wanted.end() || session->Status != model::SessionStatus::Active) continue;
          t.putSession(*session, page->Revision);
          for (int64_t i = 0; i < it->second; ++i) {
            if (++loaded % 100 == 0) milestones.push_back(loaded);
          }
        }
      });
      for (int64_t count : milestones) log.Warningf("%d active sessions was loaded", count);
    }
    if (ctx.IsDone()) return ctx.Err();
  }
  log.Tracef("total %d sessions was processed at %s", loaded, since(start));
  return nullptr;
}

base::Error LocalCache::initTasks(const base::Context& ctx) {
  auto log = clog::Entry(ctx).WithField("func", "cache.initTasks");
  auto tasks = store_->GetTasks(ctx);
  if (!tasks) {
    log.Errorf("request tasks error: %s", tasks.error());
    return failure(tasks.error());
  }
  fill([&](Tables& t) { t.tasks = std::move(*tasks); });
  return nullptr;
}

base::Error LocalCache::initClients(const base::Context& ctx, std::jthread& index_task, base::Error& index_error) {
  auto log = clog::Entry(ctx).WithField("func", "cache.initClients");
  const auto start = base::Clock::now();
  index_task = std::jthread([this, ctx, start, &index_error] { index_error = initClientIdentificators(ctx, start); });

  auto clients = store_->GetClients(ctx);
  if (!clients) return failure(clients.error());
  size_t count = 0;
  fill([&](Tables& t) {
    for (const auto& client : *clients) t.putClient(*client);
    count = t.clientCount();
  });
  log.Tracef("total %d clients was processed at %s", count, since(start));
  return nullptr;
}

// A type whose list fails is logged and the next type read all the same;
// the first failure is the result.
base::Error LocalCache::initClientIdentificators(const base::Context& ctx, base::Clock::time_point start) {
  auto log = clog::Entry(ctx).WithField("func", "cache.initClients");
  base::Error first;
  for (auto type : kIdentificatorTypeList) {
    auto identificators = store_->GetClientIdentificators(ctx, type);
    if (!identificators) {
      log.Errorf("get clients identificators %s list error: %s", type, identificators.error());
      if (!first) first = failure(identificators.error());
      continue;
    }
    fill([&](Tables& t) {
      *t.index(type) = Tables::IdentificatorIndex(identificators->begin(), identificators->end());
    });
    log.Tracef("init client identificators %s with length %d complete at %s", type, identificators->size(),
               since(start));
  }
  log.Tracef("total init client identificators complete at %s", since(start));
  return first;
}

base::Error LocalCache::initBlacklist(const base::Context& ctx) {
  auto log = clog::Entry(ctx).WithField("func", "cache.initBlacklist");
  auto blacklist = store_->GetBlacklist(ctx);
  if (!blacklist) {
    log.Errorf("get blacklist error: %s", blacklist.error());
    return failure(blacklist.error());
  }
  const size_t count = blacklist->size();
  fill([&](Tables& t) { t.blacklist = std::move(*blacklist); });
  log.Tracef("loaded [%d] blacklist cards", count);
  return nullptr;
}

base::Error LocalCache::initZones(const base::Context& ctx) {
  auto log = clog::Entry(ctx).WithField("func", "cache.initZones");
  auto stored = store_->GetZones(ctx);
  if (!stored) {
    log.Errorf("request zones info error: %s", stored.error());
    return failure(stored.error());
  }
  std::vector<model::TariffZone> zones;
  zones.reserve(stored->size());
  for (const auto& zone : *stored) {
    if (zone) zones.push_back(*zone);
  }
  log.Debugf("parking zones on start: %s", zones);
  fill([&](Tables& t) { t.zones = std::move(zones); });
  return nullptr;
}

base::Error LocalCache::initGroups(const base::Context& ctx) {
  auto log = clog::Entry(ctx).WithField("func", "cache.initGroups");
  auto groups = store_->GetGroups(ctx);
  if (!groups) {
    log.Errorf("request groups info error: %s", groups.error());
    return failure(groups.error());
  }
  log.Debugf("parking groups on start: %v", *groups);
  fill([&](Tables& t) { t.groups = std::move(*groups); });
  return nullptr;
}

}  // namespace cache
