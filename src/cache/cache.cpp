// Creation, table operations and lookups. Lookups hand out copies: callers
// change what they get (the stop time, the tariff) without touching the cache.
#include <chrono>
#include <mutex>

#include "cache/local_cache.h"
#include "clog/clog.h"

namespace cache {

const base::Error ErrDataNotFound = base::NewError("cache: data not found");
const base::Error ErrNotWarmed = base::NewError("cache: is not warmed");

base::Result<std::shared_ptr<Cache>> New(const base::Context& ctx, Config config, base::Duration check_interval) {
  if (config.BatchSize == 0) config.BatchSize = kDefaultBatchSize;
  auto cache = std::make_shared<LocalCache>(std::move(config), check_interval);
  ctx.WaitFor(std::chrono::seconds(1));
  cache->Start(ctx);
  return cache;
}

LocalCache::LocalCache(Config config, base::Duration check_interval)
    : config_(std::move(config)), store_(config_.Storage), check_interval_(check_interval) {}

LocalCache::~LocalCache() {
  if (stop_) stop_();
}

void LocalCache::Start(const base::Context& ctx) {
  auto [worker_ctx, stop] = base::WithCancel(ctx);
  stop_ = stop;
  worker_ = std::jthread([this, worker_ctx] { worker(worker_ctx); });
}

bool LocalCache::IsOffline() const {
  std::shared_lock lock(mu_);
  return offline_;
}

bool LocalCache::IsWarm() const {
  std::shared_lock lock(mu_);
  return warm_;
}

std::vector<model::TariffZone> LocalCache::Zones() const {
  std::shared_lock lock(mu_);
  return zones_;
}

LocalCache::IdentificatorIndex* LocalCache::index(model::ClientIdentificatorType type) {
  auto i = static_cast<size_t>(model::Code(type));
  return i < clientIdentificators_.size() ? &clientIdentificators_[i] : nullptr;
}

const LocalCache::IdentificatorIndex* LocalCache::index(model::ClientIdentificatorType type) const {
  return const_cast<LocalCache*>(this)->index(type);
}

// Table operations.

// An empty number is not indexed: a typed number that normalises to nothing
// must not find a stranger's session whose car number is empty.
void LocalCache::indexCar(const model::Session& session) {
  if (session.Car && !session.Car->Number.empty()) sessionsByCar_.emplace(session.Car->Number, session.ID);
}

void LocalCache::unindexCar(const model::Session& session) {
  if (!session.Car) return;
  auto [first, last] = sessionsByCar_.equal_range(session.Car->Number);
  for (auto it = first; it != last; ++it) {
    if (it->second == session.ID) {
      sessionsByCar_.erase(it);
      return;
    }
  }
}

void LocalCache::addSession(const model::Session& session) {
  std::unique_lock lock(mu_);
  auto [it, inserted] = sessions_.try_emplace(session.ID, session);
  if (!inserted) {
    unindexCar(it->second);
    it->second = session;
  }
  indexCar(it->second);
}

void LocalCache::deleteSession(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  unindexCar(it->second);
  sessions_.erase(it);
}

base::Result<model::Session> LocalCache::getSession(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return base::Fail(ErrDataNotFound);
  return it->second;
}

base::Result<model::Session> LocalCache::getSessionByCard(const std::string& card_id) const {
  std::string session_id;
  {
    std::shared_lock lock(mu_);
    auto it = cards_.find(card_id);
    if (it == cards_.end()) return base::Fail(ErrDataNotFound);
    session_id = it->second.Session;
  }
  return getSession(session_id);
}

// When several sessions carry the number, any one of them answers.
base::Result<model::Session> LocalCache::getSessionByCar(const std::string& number) const {
  std::shared_lock lock(mu_);
  auto entry = sessionsByCar_.find(number);
  if (entry == sessionsByCar_.end()) return base::Fail(ErrDataNotFound);
  auto it = sessions_.find(entry->second);
  if (it == sessions_.end()) return base::Fail(ErrDataNotFound);
  return it->second;
}

void LocalCache::addCard(const model::Card& card) {
  std::unique_lock lock(mu_);
  cards_.insert_or_assign(card.ID, card);
}

void LocalCache::deleteCard(const std::string& id) {
  std::unique_lock lock(mu_);
  cards_.erase(id);
}

base::Result<model::Card> LocalCache::getCard(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = cards_.find(id);
  if (it == cards_.end()) return base::Fail(ErrDataNotFound);
  return it->second;
}

// Identificators an earlier version of the client had are kept: they still
// point to the client until it is deleted or the cache is warmed again.
void LocalCache::addClient(const model::Client& client) {
  std::unique_lock lock(mu_);
  clients_.insert_or_assign(client.ID, client);
  for (const auto& identificator : client.Identificators) {
    if (auto* table = index(identificator.Type)) table->insert_or_assign(identificator.ID, client.ID);
  }
}

void LocalCache::deleteClient(model::ClientID id) {
  std::unique_lock lock(mu_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  for (const auto& identificator : it->second.Identificators) {
    if (auto* table = index(identificator.Type)) table->erase(identificator.ID);
  }
  clients_.erase(it);
}

base::Result<model::Client> LocalCache::getClient(const model::ClientIdentificator& identificator) const {
  std::shared_lock lock(mu_);
  const auto* table = index(identificator.Type);
  if (!table) return base::Fail(ErrDataNotFound);
  auto owner = table->find(identificator.ID);
  if (owner == table->end()) return base::Fail(ErrDataNotFound);
  auto it = clients_.find(owner->second);
  if (it == clients_.end()) return base::Fail(ErrDataNotFound);
  return it->second;
}

// Lookups.

std::shared_ptr<model::Session> LocalCache::GetSessionByCardInMemory(const base::Context& ctx,
                                                                     const std::string& card_id) {
  auto session = getSessionByCard(card_id);
  if (!session) return nullptr;
  ++requests_;
  ++hits_;
  clog::Entry(ctx)
      .WithField("func", "cache.GetSessionByCard")
      .Tracef("session [%s] by card/ticket [%s] was found in cache", session->ID, card_id);
  return std::make_shared<model::Session>(std::move(*session));
}

base::Result<std::shared_ptr<model::Session>> LocalCache::GetSessionByCard(const base::Context& ctx,
                                                                           const std::string& card_id) {
  if (auto session = GetSessionByCardInMemory(ctx, card_id)) return session;
  auto log = clog::Entry(ctx).WithField("func", "cache.GetSessionByCard");
  ++requests_;
  log.Tracef("session was not found in cache by card [%s]", card_id);
  if (IsOffline()) {
    log.Warning("offline mode");
    return base::Fail(ErrDataNotFound);
  }
  if (config_.DontRequestStorage) return base::Fail(storage::ErrDataNotFound);
  return store_->GetSessionByCard(ctx, card_id);
}

base::Result<std::shared_ptr<model::Session>> LocalCache::GetSessionByCar(const base::Context& ctx,
                                                                          const std::string& number) {
  if (!IsWarm()) return base::Fail(ErrNotWarmed);
  auto log = clog::Entry(ctx).WithField("func", "cache.GetSessionByCar");
  ++requests_;
  auto session = getSessionByCar(number);
  if (!session) {
    log.Tracef("session was not found in cache by car [%s]", number);
    return base::Fail(session.error());
  }
  ++hits_;
  log.Tracef("session [%s] by car [%s] was found in cache", session->ID, number);
  return std::make_shared<model::Session>(std::move(*session));
}

base::Result<std::shared_ptr<model::Card>> LocalCache::GetCard(const base::Context& ctx, const std::string& card_id) {
  auto log = clog::Entry(ctx).WithField("func", "cache.GetCard");
  ++requests_;
  auto card = getCard(card_id);
  if (card) {
    ++hits_;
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
  if (!IsWarm()) return base::Fail(ErrNotWarmed);
  auto client = GetClient(ctx, model::ClientIdentificator{uid, model::ClientIdentificatorType::CardUID});
  if (!client) return base::Fail(client.error());
  return GetCard(ctx, (*client)->Card);
}

// "dont_request_storage" does not apply here: a client missing from memory is
// always looked up in the storage while online.
base::Result<std::shared_ptr<model::Client>> LocalCache::GetClient(const base::Context& ctx,
                                                                   const model::ClientIdentificator& identificator) {
  auto log = clog::Entry(ctx).WithField("func", "cache.GetClient");
  ++requests_;
  auto client = getClient(identificator);
  if (client) {
    ++hits_;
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
