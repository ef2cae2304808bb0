// Creation, table operations and lookups. Lookups hand out copies: callers
// change what they get (the stop time, the tariff) without touching the cache.
#include <chrono>
#include <mutex>

#include "cache/local_cache.h"
#include "clog/clog.h"

namespace cache {

// Answers lookups of sessions, cards and clients from tables in memory, and on a miss either asks
// the storage or fails, depending on the mode. The public Get methods count and log, then call the
// lower-case getters, which read the tables under the shared lock and return copies. Table changes
// go through change(), which takes the exclusive lock. The offline and warm flags share that lock,
// while the lookup counters are atomics outside it. New builds the object and starts its worker.
const base::Error ErrDataNotFound = base::NewError("cache: data not found");
const base::Error ErrNotWarmed = base::NewError("cache: is not warmed");

base::Result<std::shared_ptr<Cache>> New(const base::Context& ctx, Config config, base::Duration check_interval) {
  // Only exactly 0 selects the default; any other value is passed on as it is.
  if (config.BatchSize == 0) config.BatchSize = kDefaultBatchSize;
  auto cache = std::make_shared<LocalCache>(std::move(config), check_interval);
  ctx.WaitFor(std::chrono::seconds(1));
  cache->Start(ctx);
  return cache;
}

// store_ is read from the member config_, not from the parameter, which has been moved from by
// then. This relies on config_ being declared before store_.
LocalCache::LocalCache(Config config, base::Duration check_interval)
    : config_(std::move(config)), store_(config_.Storage), check_interval_(check_interval) {}

// This only asks the worker to end; the join happens when the members are destroyed. worker_ is
// declared last, so it is joined first, while the members it uses still exist. stop_ is empty if
// Start never ran.
LocalCache::~LocalCache() {
  if (stop_) stop_();
}

// Call it once: assigning worker_ would first join a thread already held there. The thread
// captures this as a raw pointer, so the object must outlive it, which the destructor ensures. The
// worker's context derives from ctx, so cancelling ctx or calling stop_ ends it.
void LocalCache::Start(const base::Context& ctx) {
  auto [worker_ctx, stop] = base::WithCancel(ctx);
  stop_ = stop;
  worker_ = std::jthread([this, worker_ctx] { worker(worker_ctx); });
}

// Takes the lock itself, and std::shared_mutex is not recursive, so a thread already holding mu_
// must not call it. The answer may be out of date once it returns.
bool LocalCache::IsOffline() const {
  std::shared_lock lock(mu_);
  return offline_;
}

bool LocalCache::IsWarm() const {
  std::shared_lock lock(mu_);
  return warm_;
}

// The tables and both flags are read under one lock and so agree with each other. The counters are
// atomics that lookups can move while the snapshot is being taken.
cache::Stats LocalCache::Stats() const {
  auto count = [](const std::string& table, size_t entries, const Lookups* lookups = nullptr,
                  const std::atomic<int64_t>* skipped = nullptr) {
    TableStats stats{
        .Table = table, .Entries = static_cast<int64_t>(entries), .Lookups = {}, .Hits = {}, .Skipped = {}};
    // Without counters the optionals stay empty, which keeps "not counted" distinct from a count
    // of zero.
    if (lookups) {
      stats.Lookups = lookups->all.load();
      stats.Hits = lookups->hits.load();
    }
    if (skipped) stats.Skipped = skipped->load();
    return stats;
  };
  std::shared_lock lock(mu_);
  size_t tasks = 0;
  // Adds up the tasks, not the cards: one card with 2 tasks and another with 3 give 5.
  for (const auto& [card, list] : tables_.tasks) tasks += list.size();
  return {.Online = !offline_,
          .Warm = warm_,
          .Tables = {count("sessions", tables_.sessionCount(), &sessionLookups_, &sessionsSkipped_),
                     count("cards", tables_.cardCount(), &cardLookups_, &cardsSkipped_),
                     count("clients", tables_.clientCount(), &clientLookups_), count("tasks", tasks),
                     count("blacklist", tables_.blacklist.size()), count("zones", tables_.zones.size()),
                     count("groups", tables_.groups.size())}};
}

// GetCardByUID can add two to this sum, one client lookup and then one card lookup.
int64_t LocalCache::Requests() const {
  return sessionLookups_.all.load() + cardLookups_.all.load() + clientLookups_.all.load();
}

int64_t LocalCache::Hits() const {
  return sessionLookups_.hits.load() + cardLookups_.hits.load() + clientLookups_.hits.load();
}

std::vector<model::TariffZone> LocalCache::Zones() const {
  std::shared_lock lock(mu_);
  return tables_.zones;
}

// Table operations.

void LocalCache::addSession(const model::Session& session, int64_t revision) {
  // change() may run this lambda twice, on the live tables and on those being filled, so it must
  // copy the session rather than move from it.
  change([&](Tables& t) { t.putSession(session, revision); });
}

void LocalCache::deleteSession(const std::string& id, int64_t revision) {
  change([&](Tables& t) { t.removeSession(id, revision); });
}

base::Result<model::Session> LocalCache::getSession(const std::string& id) const {
  std::shared_lock lock(mu_);
  const auto* session = tables_.session(id);
  if (!session) return base::Fail(ErrDataNotFound);
  // The copy is made before the lock is released; the pointer into the table must not be used
  // after that.
  return *session;
}

base::Result<model::Session> LocalCache::getSessionByCard(const std::string& card_id) const {
  std::shared_lock lock(mu_);
  const auto* card = tables_.card(card_id);
  // Both steps run under one lock, so the card and its session come from the same state. An
  // unknown card and a card whose session is not held give the same error.
  const auto* session = card ? tables_.session(card->Session) : nullptr;
  if (!session) return base::Fail(ErrDataNotFound);
  return *session;
}

base::Result<model::Session> LocalCache::getSessionByCar(const std::string& number) const {
  std::shared_lock lock(mu_);
  const auto* session = tables_.sessionByCar(number);
  if (!session) return base::Fail(ErrDataNotFound);
  return *session;
}

void LocalCache::addCard(const model::Card& card, int64_t revision) {
  change([&](Tables& t) { t.putCard(card, revision); });
}

void LocalCache::deleteCard(const std::string& id, int64_t revision) {
  change([&](Tables& t) { t.removeCard(id, revision); });
}

base::Result<model::Card> LocalCache::getCard(const std::string& id) const {
  std::shared_lock lock(mu_);
  const auto* card = tables_.card(id);
  if (!card) return base::Fail(ErrDataNotFound);
  return *card;
}

void LocalCache::addClient(const model::Client& client) {
  // Clients carry no revision, so the last change applied wins.
  change([&](Tables& t) { t.putClient(client); });
}

void LocalCache::deleteClient(model::ClientID id) {
  change([&](Tables& t) { t.removeClient(id); });
}

base::Result<model::Client> LocalCache::getClient(const model::ClientIdentificator& identificator) const {
  std::shared_lock lock(mu_);
  const auto* client = tables_.client(identificator);
  if (!client) return base::Fail(ErrDataNotFound);
  return *client;
}

// Lookups.

std::shared_ptr<model::Session> LocalCache::GetSessionByCardInMemory(const base::Context& ctx,
                                                                     const std::string& card_id) {
  auto session = getSessionByCard(card_id);
  // A miss is left uncounted because GetSessionByCard counts it; counting here too would record
  // one request twice.
  if (!session) return nullptr;
  ++sessionLookups_.all;
  ++sessionLookups_.hits;
  clog::Entry(ctx)
      .WithField("func", "cache.GetSessionByCard")
      .Tracef("session [%s] by card/ticket [%s] was found in cache", session->ID, card_id);
  return std::make_shared<model::Session>(std::move(*session));
}

base::Result<std::shared_ptr<model::Session>> LocalCache::GetSessionByCard(const base::Context& ctx,
                                                                           const std::string& card_id) {
  // A hit has already been counted inside the call, so the increment below runs for misses only:
  // one hit and one miss give 2 lookups and 1 hit.
  if (auto session = GetSessionByCardInMemory(ctx, card_id)) return session;
  auto log = clog::Entry(ctx).WithField("func", "cache.GetSessionByCard");
  ++sessionLookups_.all;
  log.Tracef("session was not found in cache by card [%s]", card_id);
  // The mode matters only after a miss, so memory still answers while offline. The error tells the
  // cases apart: the cache's own when offline, the storage's when DontRequestStorage is set.
  if (IsOffline()) {
    log.Warning("offline mode");
    return base::Fail(ErrDataNotFound);
  }
  if (config_.DontRequestStorage) return base::Fail(storage::ErrDataNotFound);
  // The storage's answer is passed straight on and not added to the tables.
  return store_->GetSessionByCard(ctx, card_id);
}

base::Result<std::shared_ptr<model::Session>> LocalCache::GetSessionByCar(const base::Context& ctx,
                                                                          const std::string& number) {
  // With no storage to fall back on, a miss in tables not yet warm would prove nothing, so it gets
  // its own error. Such calls are not counted.
  if (!IsWarm()) return base::Fail(ErrNotWarmed);
  auto log = clog::Entry(ctx).WithField("func", "cache.GetSessionByCar");
  ++sessionLookups_.all;
  auto session = getSessionByCar(number);
  if (!session) {
    log.Tracef("session was not found in cache by car [%s]", number);
    return base::Fail(session.error());
  }
  ++sessionLookups_.hits;
  log.Tracef("session [%s] by car [%s] was found in cache", session->ID, number);
  return std::make_shared<model::Session>(std::move(*session));
}

base::Result<std::shared_ptr<model::Card>> LocalCache::GetCard(const base::Context& ctx, const std::string& card_id) {
  auto log = clog::Entry(ctx).WithField("func", "cache.GetCard");
  ++cardLookups_.all;
  auto card = getCard(card_id);
  if (card) {
    ++cardLookups_.hits;
    log.Tracef("card [%s] was found in cache", card_id);
    return std::make_shared<model::Card>(std::move(*card));
  }
  log.Warningf("card [%s] was search in cache with error: %s", card_id, card.error());
  if (IsOffline()) {
    log.Warning("offline mode");
    return base::Fail(ErrDataNotFound);
  }
  if (config_.DontRequestStorage) return base::Fail(storage::ErrDataNotFound);
  return store_->GetCard(ctx, card_id);
}

base::Result<std::shared_ptr<model::Card>> LocalCache::GetCardByUID(const base::Context& ctx, const std::string& uid) {
  // Checked before the client lookup, so a cache that is not warm fails here even when the storage
  // could answer.
  if (!IsWarm()) return base::Fail(ErrNotWarmed);
  auto client = GetClient(ctx, model::ClientIdentificator{uid, model::ClientIdentificatorType::CardUID});
  if (!client) return base::Fail(client.error());
  // The client only supplies the card id. Even if the client came from the storage, the card is
  // looked up in memory first.
  return GetCard(ctx, (*client)->Card);
}

// "dont_request_storage" does not apply here: a client missing from memory is
// always looked up in the storage while online.
base::Result<std::shared_ptr<model::Client>> LocalCache::GetClient(const base::Context& ctx,
                                                                   const model::ClientIdentificator& identificator) {
  auto log = clog::Entry(ctx).WithField("func", "cache.GetClient");
  ++clientLookups_.all;
  auto client = getClient(identificator);
  if (client) {
    ++clientLookups_.hits;
    log.Tracef("client [%d] was found in cache", client->ID);
    return std::make_shared<model::Client>(std::move(*client));
  }
  log.Warningf("found client [%s][%s] in cache error: %s", identificator.ID, identificator.Type, client.error());
  if (IsOffline()) {
    log.Warning("offline mode");
    return base::Fail(ErrDataNotFound);
  }
  return store_->GetClient(ctx, identificator);
}

}  // namespace cache
