#pragma once
// LocalCache: the Cache kept in process memory. One reader/writer lock guards
// every table, list and flag; it is never held across a storage call.
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "cache/cache.h"
#include "cache/tables.h"
#include "clog/clog.h"
#include "model/blacklist.h"
#include "model/group.h"
#include "model/task.h"
#include "model/zone.h"
#include "storage/storage.h"

namespace cache {

// Sessions are read in ranges of this many at warm-up.
inline constexpr int64_t kSessionsBatchSize = 1000;
// How long a failed warm-up waits before it is tried again.
inline constexpr base::Duration kWarmUpRetryPause = std::chrono::seconds(2);

struct Watch;  // one prefix the worker watches, and its handler

class LocalCache final : public Cache {
 public:
  // Does not start the worker (Start does); config.BatchSize is taken as given.
  LocalCache(Config config, base::Duration check_interval);
  // Stops the worker and waits for it and for a running warm-up.
  ~LocalCache() override;
  LocalCache(const LocalCache&) = delete;
  LocalCache& operator=(const LocalCache&) = delete;

  // Starts the worker, which ends with ctx or with the cache.
  void Start(const base::Context& ctx);

  bool IsOffline() const override;
  bool IsWarm() const override;
  cache::Stats Stats() const override;
  base::Result<std::shared_ptr<model::Session>> GetSessionByCard(const base::Context& ctx,
                                                                 const std::string& card_id) override;
  std::shared_ptr<model::Session> GetSessionByCardInMemory(const base::Context& ctx,
                                                           const std::string& card_id) override;
  base::Result<std::shared_ptr<model::Session>> GetSessionByCar(const base::Context& ctx,
                                                                const std::string& number) override;
  base::Result<std::shared_ptr<model::Card>> GetCard(const base::Context& ctx, const std::string& card_id) override;
  base::Result<std::shared_ptr<model::Card>> GetCardByUID(const base::Context& ctx, const std::string& uid) override;
  base::Result<std::shared_ptr<model::Client>> GetClient(const base::Context& ctx,
                                                         const model::ClientIdentificator& identificator) override;

  // Counted lookups of every table, and those of them answered from memory.
  int64_t Requests() const;
  int64_t Hits() const;
  // A copy of the tariff zones held.
  std::vector<model::TariffZone> Zones() const;

  // The cache's own lock, for callers that need several reads to agree.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }
  bool TryLock() { return mu_.try_lock(); }
  bool TryRLock() { return mu_.try_lock_shared(); }
  // A lock object whose lock() and unlock() take and release the read lock.
  std::shared_lock<std::shared_mutex> RLocker() { return std::shared_lock(mu_, std::defer_lock); }

  // Table operations; each takes the lock for its own access only. Changes
  // reach the live tables and those a warm-up is filling; a copy older than
  // what they hold (by store revision, 0 where unknown) changes nothing.
  void addSession(const model::Session& session, int64_t revision = 0);
  void deleteSession(const std::string& id, int64_t revision = 0);
  base::Result<model::Session> getSession(const std::string& id) const;
  base::Result<model::Session> getSessionByCard(const std::string& card_id) const;
  base::Result<model::Session> getSessionByCar(const std::string& number) const;
  void addCard(const model::Card& card, int64_t revision = 0);
  void deleteCard(const std::string& id, int64_t revision = 0);
  base::Result<model::Card> getCard(const std::string& id) const;
  void addClient(const model::Client& client);
  void deleteClient(model::ClientID id);
  base::Result<model::Client> getClient(const model::ClientIdentificator& identificator) const;

  // Watcher event handlers; the worker applies one event at a time.
  base::Error sessionEvent(const base::Context& ctx, const storage::WatcherEvent& event);
  base::Error cardEvent(const base::Context& ctx, const storage::WatcherEvent& event);
  base::Error clientEvent(const base::Context& ctx, const storage::WatcherEvent& event);
  base::Error taskEvent(const base::Context& ctx, const storage::WatcherEvent& event);
  base::Error blacklistEvent(const base::Context& ctx, const storage::WatcherEvent& event);
  base::Error zonesEvent(const base::Context& ctx, const storage::WatcherEvent& event);
  base::Error groupsEvent(const base::Context& ctx, const storage::WatcherEvent& event);

 private:
  // Worker and reachability check.
  void worker(const base::Context& ctx);
  void check(const base::Context& ctx);
  // Cancels the running warm-up and starts a new one.
  void startWarmUp(const base::Context& ctx);
  // The storage turned out to be another store: what the tables hold is stale.
  void warmUpAgain(const base::Context& ctx);
  bool warmingUp() const;
  // Applies a change of a store without revisions from its key's value now.
  void applyCurrent(const base::Context& ctx, const clog::LogEntry& log, const Watch& watch,
                    storage::WatcherEvent event);

  // Warm-up: starts filling new tables beside the live ones and returns the
  // cancel of it; the new tables replace the live ones when every step
  // succeeded. A failed warm-up is tried again until one succeeds.
  base::CancelFunc initCache(const base::Context& ctx);
  void warmUp(const base::Context& ctx);
  // One warm-up: the first step failure, or ctx's error when cancelled;
  // either leaves the live tables as they are.
  base::Error runWarmUp(const base::Context& ctx);
  base::Error loadTables(const base::Context& ctx);
  base::Error initCardsBatch(const base::Context& ctx);
  base::Error initSessions(const base::Context& ctx);
  base::Error initTasks(const base::Context& ctx);
  // Leaves the identificator index loading in index_task, which may outlive
  // the step, and its outcome in index_error.
  base::Error initClients(const base::Context& ctx, std::jthread& index_task, base::Error& index_error);
  base::Error initClientIdentificators(const base::Context& ctx, base::Clock::time_point start);
  base::Error initBlacklist(const base::Context& ctx);
  base::Error initZones(const base::Context& ctx);
  base::Error initGroups(const base::Context& ctx);

  // Runs change on the live tables and on those being filled, under the
  // write lock.
  template <class Change>
  void change(Change change);
  // Runs fill on the tables being filled, if any, under the write lock.
  template <class Fill>
  void fill(Fill fill);

  Config config_;
  std::shared_ptr<storage::Storager> store_;
  const base::Duration check_interval_;

  mutable std::shared_mutex mu_;
  Tables tables_;                     // the live tables
  std::unique_ptr<Tables> building_;  // those the running warm-up fills
  bool offline_ = true;
  bool warm_ = false;

  // Read and written by the worker task only.
  base::CancelFunc cancel_;

  // A table's counted lookups and those of them answered from memory.
  struct Lookups {
    std::atomic<int64_t> all{0};
    std::atomic<int64_t> hits{0};
  };
  Lookups sessionLookups_;
  Lookups cardLookups_;
  Lookups clientLookups_;
  // Records the warm-ups left out because they did not decode.
  std::atomic<int64_t> sessionsSkipped_{0};
  std::atomic<int64_t> cardsSkipped_{0};

  base::CancelFunc stop_;  // ends the worker
  std::jthread warmUp_;    // the running (or last) warm-up
  // A signal each time a warm-up ends otherwise than cancelled: the changes
  // held back while it ran can reach the tables in use.
  base::Chan<bool> warmUpEnded_{1};
  std::jthread worker_;
};

template <class Change>
void LocalCache::change(Change change) {
  std::unique_lock lock(mu_);
  change(tables_);
  if (building_) change(*building_);
}

template <class Fill>
void LocalCache::fill(Fill fill) {
  std::unique_lock lock(mu_);
  if (building_) fill(*building_);
}

}  // namespace cache
