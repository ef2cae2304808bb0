// The worker: applies watcher events one at a time and checks every interval
// whether the storage answers, switching between online and offline. A
// storage that turns out to be another store is warmed up from afresh.
#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "cache/dispatcher.h"
#include "cache/local_cache.h"
#include "clog/clog.h"
#include "json/json.h"

namespace cache {

using Handler = base::Error (LocalCache::*)(const base::Context&, const storage::WatcherEvent&);

struct Watch {
  std::string_view prefix;
  size_t capacity;
  Handler handler;
  std::string_view error_format;  // how the worker logs the handler's error
};

namespace {

// In the order the watchers are registered. The sessions queue buffers
// nothing: its watcher waits at each event until the worker takes it.
const std::array<Watch, 7> kWatches = {{
    {storage::SessionsPrefix, 0, &LocalCache::sessionEvent, "sessions change error: %s"},
    {storage::ClientsListPrefix, 10, &LocalCache::clientEvent, "clients change error: %s"},
    {storage::CardsPrefix, 10, &LocalCache::cardEvent, "cards change error: %s"},
    {storage::TasksPrefix, 10, &LocalCache::taskEvent, "tasks change error: %s"},
    {storage::BlacklistPrefix, 10, &LocalCache::blacklistEvent, "blacklist change error: %s"},
    {storage::ZonesKey, 10, &LocalCache::zonesEvent, "zones change error: %s"},
    {storage::GroupsKey, 10, &LocalCache::groupsEvent, "groups change error: %s"},
}};

// A change of a store without revisions (Redis), seen while a warm-up ran.
struct HeldChange {
  const Watch* watch;
  storage::WatcherEvent event;
};

// The key a change was seen on: the watched key itself, or one under the watched prefix.
std::string changedKey(const Watch& watch, const storage::WatcherEvent& event) {
  if (!watch.prefix.ends_with('/')) return std::string(watch.prefix);
  return std::string(watch.prefix) + event.Key;
}

void apply(LocalCache& cache, const base::Context& ctx, const clog::LogEntry& log, const Watch& watch,
           const storage::WatcherEvent& event) {
  if (auto err = (cache.*watch.handler)(ctx, event)) log.Errorf(watch.error_format, err);
}

}  // namespace

// A store without revisions reports a change with the value read when the
// change was seen, which may be older than what the tables already hold or
// what a running warm-up reads. Such a change is applied from the key's value
// read now, and one seen during a warm-up waits for its end.
void LocalCache::applyCurrent(const base::Context& ctx, const clog::LogEntry& log, const Watch& watch,
                              storage::WatcherEvent event) {
  auto value = store_->Get(ctx, changedKey(watch, event));
  if (!value && value.error() != storage::ErrDataNotFound) {
    log.Errorf(watch.error_format, value.error());
    return;
  }
  event.Deleted = !value;
  event.Data = value ? std::move(*value) : std::string();
  apply(*this, ctx, log, watch, event);
}

bool LocalCache::warmingUp() const {
  std::shared_lock lock(mu_);
  return building_ != nullptr;
}

void LocalCache::worker(const base::Context& ctx) {
  auto log = clog::Entry(ctx).WithField("func", "cache.worker");
  base::Select select;
  std::vector<HeldChange> held;
  for (const auto& watch : kWatches) {
    storage::WatcherQueue queue(watch.capacity);
    // Without session caching the sessions queue stays silent.
    if (watch.handler != &LocalCache::sessionEvent || !config_.NoCacheSessions) {
      store_->RegisterWatcher(ctx, std::string(watch.prefix), queue);
    }
    select.OnRecv(queue, [this, &ctx, &log, &watch, &held](std::optional<storage::WatcherEvent> event) {
      if (!event) return;
      if (event->Revision != 0) return apply(*this, ctx, log, watch, *event);
      if (warmingUp()) return held.push_back({&watch, std::move(*event)});
      applyCurrent(ctx, log, watch, std::move(*event));
    });
  }
  select.OnRecv(warmUpEnded_, [this, &ctx, &log, &held](std::optional<bool>) {
    for (auto& change : std::exchange(held, {})) applyCurrent(ctx, log, *change.watch, std::move(change.event));
  });

  base::Chan<bool> storeChanged(1);
  store_->RegisterStoreChangeWatcher(ctx, storeChanged);
  select.OnRecv(storeChanged, [this, &ctx](std::optional<bool>) { warmUpAgain(ctx); });

  check(ctx);
  base::Ticker ticker(check_interval_);
  select.OnRecv(ticker.C(), [this, &ctx](std::optional<base::Clock::time_point>) { check(ctx); });
  while (select.Wait(ctx)) {
  }

  log.Warning("exit due to context cancel");
  if (cancel_) cancel_();
  ticker.Stop();
}

void LocalCache::check(const base::Context& ctx) {
  auto log = clog::Entry(ctx).WithField("func", "cache.check");
  if (auto err = store_->Ping(ctx)) {
    log.Errorf("storage ping error: %s", err);
    if (IsOffline()) return;
    {
      std::unique_lock lock(mu_);
      offline_ = true;
    }
    dispatcher::Notify(ctx, OfflineMode{true});
    if (cancel_) cancel_();
    log.Error("OFFLINE mode");
    return;
  }
  if (!IsOffline()) return;
  log.Warning("storage was connected successfuly");
  log.Warning("start cache initializing");
  startWarmUp(ctx);
  {
    std::unique_lock lock(mu_);
    offline_ = false;
  }
  dispatcher::Notify(ctx, OfflineMode{false});
  log.Warning("ONLINE mode");
}

void LocalCache::startWarmUp(const base::Context& ctx) {
  if (cancel_) cancel_();
  cancel_ = initCache(ctx);
}

// Offline, the return to online warms up anyway.
void LocalCache::warmUpAgain(const base::Context& ctx) {
  if (IsOffline()) return;
  clog::Entry(ctx).WithField("func", "cache.warmUpAgain").Warning("start cache initializing");
  startWarmUp(ctx);
}

// Event handlers.

base::Error LocalCache::sessionEvent(const base::Context& ctx, const storage::WatcherEvent& event) {
  auto log = clog::Entry(ctx).WithField("func", "cache.sessionEvent").WithField("session", event.Key);
  if (event.Deleted) {
    log.Tracef("delete session [%s][%s]", event.Key, event.Data);
    deleteSession(event.Key, event.Revision);
    return nullptr;
  }
  auto session = json::Unmarshal<model::Session>(event.Data);
  if (!session) {
    log.Errorf("unmarshal session [%s] data error: %s", event.Key, session.error());
    return session.error();
  }
  // Keyed by the id in the data: that is the id lookups go by.
  switch (session->Status) {
    case model::SessionStatus::Active: addSession(*session, event.Revision); break;
    case model::SessionStatus::ClosedForcibly:
    case model::SessionStatus::Closed: deleteSession(session->ID, event.Revision); break;
    default:  // EMPTY and NOT_ACTIVE keep what the cache holds
      break;
  }
  return nullptr;
}

// A card that became LOST stays, with its new status.
base::Error LocalCache::cardEvent(const base::Context& ctx, const storage::WatcherEvent& event) {
  auto log = clog::Entry(ctx).WithField("func", "cache.cardEvent").WithField("card", event.Key);
  if (event.Deleted) {
    log.Tracef("delete card [%s][%s]", event.Key, event.Data);
    deleteCard(event.Key, event.Revision);
    return nullptr;
  }
  auto card = json::Unmarshal<model::Card>(event.Data);
  if (!card) {
    log.Errorf("unmarshal card [%s] data error: %s", event.Key, card.error());
    return card.error();
  }
  addCard(*card, event.Revision);
  return nullptr;
}

base::Error LocalCache::clientEvent(const base::Context& ctx, const storage::WatcherEvent& event) {
  auto log = clog::Entry(ctx).WithField("func", "cache.clientEvent").WithField("client", event.Key);
  if (event.Deleted) {
    log.Tracef("delete client [%s]", event.Key);
    auto id = model::StringToClientID(event.Key);
    if (!id) return id.error();
    deleteClient(*id);
    return nullptr;
  }
  auto client = json::Unmarshal<model::Client>(event.Data);
  if (!client) {
    log.Errorf("unmarshal client [%s] data [%s] error: %s", event.Key, event.Data, client.error());
    return client.error();
  }
  addClient(*client);
  return nullptr;
}

base::Error LocalCache::taskEvent(const base::Context& ctx, const storage::WatcherEvent& event) {
  auto log = clog::Entry(ctx).WithField("func", "cache.taskEvent");
  if (event.Deleted) {
    change([&](Tables& t) { t.tasks.erase(event.Key); });
    return nullptr;
  }
  auto tasks = json::Unmarshal<std::vector<model::Task>>(event.Data);
  if (!tasks) {
    log.Errorf("unmarshal card [%s] tasks error: %s", event.Key, tasks.error());
    return tasks.error();
  }
  log.Tracef("get card [%s] task", event.Key);
  change([&](Tables& t) { t.tasks.insert_or_assign(event.Key, *tasks); });
  return nullptr;
}

base::Error LocalCache::blacklistEvent(const base::Context& ctx, const storage::WatcherEvent& event) {
  auto log = clog::Entry(ctx).WithField("func", "cache.blacklistEvent").WithField("card", event.Key);
  if (event.Deleted) {
    log.Tracef("delete blacklist card [%s][%s]", event.Key, event.Data);
    change([&](Tables& t) { t.blacklist.erase(event.Key); });
    return nullptr;
  }
  log.Tracef("receive blacklist card [%s][%s]", event.Key, event.Data);
  change([&](Tables& t) { t.blacklist.insert_or_assign(event.Key, event.Data); });
  return nullptr;
}

// A deleted list key keeps the last list: the parking never runs without one.
base::Error LocalCache::zonesEvent(const base::Context& ctx, const storage::WatcherEvent& event) {
  auto log = clog::Entry(ctx).WithField("func", "cache.zonesEvent");
  if (event.Deleted) return nullptr;
  auto zones = json::Unmarshal<std::vector<model::TariffZone>>(event.Data);
  if (!zones) {
    log.Errorf("get zones info error: %s", zones.error());
    return zones.error();
  }
  log.Tracef("get zones [%v]", *zones);
  change([&](Tables& t) { t.zones = *zones; });
  return nullptr;
}

base::Error LocalCache::groupsEvent(const base::Context& ctx, const storage::WatcherEvent& event) {
  auto log = clog::Entry(ctx).WithField("func", "cache.groupsEvent");
  if (event.Deleted) return nullptr;
  auto groups = json::Unmarshal<std::vector<model::Group>>(event.Data);
  if (!groups) {
    log.Errorf("get groups info error: %s", groups.error());
    return groups.error();
  }
  log.Tracef("get groups [%v]", *groups);
  change([&](Tables& t) { t.groups = *groups; });
  return nullptr;
}

}  // namespace cache
