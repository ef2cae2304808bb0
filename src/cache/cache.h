#pragma once
// The in-memory replica of the sessions, cards and clients that terminal
// requests need, filled from the shared storage and kept current by watchers.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "cache/config.h"
#include "model/client.h"
#include "model/session.h"

namespace cache {

// Fixed error values, compared by identity.
extern const base::Error ErrDataNotFound;  // "cache: data not found": not in memory, storage not asked
extern const base::Error ErrNotWarmed;     // "cache: is not warmed": the current warm-up has not finished

// One table of the cache: what it holds and how its lookups went.
struct TableStats {
  std::string Table;    // "sessions", "cards", "clients", "tasks", "blacklist", "zones", "groups"
  int64_t Entries = 0;  // records held now (tasks: every task of every card)
  // The counted lookups since the start and those of them memory answered;
  // only the tables looked up by key (sessions, cards, clients) have them.
  std::optional<int64_t> Lookups;
  std::optional<int64_t> Hits;
  // Records the warm-ups left out because they did not decode, since the
  // start; only the tables read in batches (sessions, cards) have them.
  std::optional<int64_t> Skipped;
};

// A snapshot of the cache for the service's metrics.
struct Stats {
  bool Online = false;
  bool Warm = false;
  std::vector<TableStats> Tables;
};

// How often the worker checks that the storage is reachable.
inline constexpr base::Duration kDefaultCheckInterval = std::chrono::seconds(60);

class Cache {
 public:
  virtual ~Cache() = default;
  virtual bool IsOffline() const = 0;
  virtual bool IsWarm() const = 0;
  // What the tables hold and how their lookups went, for the metrics.
  virtual cache::Stats Stats() const = 0;
  virtual base::Result<std::shared_ptr<model::Session>> GetSessionByCard(const base::Context& ctx,
                                                                         const std::string& card_id) = 0;
  // The session of a card when memory holds it, nullptr otherwise. It never
  // asks the storage, so it never waits on the network: callers on threads
  // that must not block try it before GetSessionByCard. A hit counts and logs
  // as GetSessionByCard's does; a miss leaves both to the GetSessionByCard
  // that follows it.
  virtual std::shared_ptr<model::Session> GetSessionByCardInMemory(const base::Context& /*ctx*/,
                                                                   const std::string& /*card_id*/) {
    return nullptr;
  }
  // Answered from memory alone: the storage has no index by car number.
  virtual base::Result<std::shared_ptr<model::Session>> GetSessionByCar(const base::Context& ctx,
                                                                        const std::string& number) = 0;
  virtual base::Result<std::shared_ptr<model::Card>> GetCard(const base::Context& ctx, const std::string& card_id) = 0;
  virtual base::Result<std::shared_ptr<model::Card>> GetCardByUID(const base::Context& ctx, const std::string& uid) = 0;
  virtual base::Result<std::shared_ptr<model::Client>> GetClient(const base::Context& ctx,
                                                                 const model::ClientIdentificator& identificator) = 0;
};

// Creates the cache and starts its worker, which ends with ctx.
base::Result<std::shared_ptr<Cache>> New(const base::Context& ctx, Config config,
                                         base::Duration check_interval = kDefaultCheckInterval);

}  // namespace cache
