#pragma once
// The etcd v3 backend of storage::Storager. It connects lazily (and again after
// a loss), checks the storage version, keeps storage-side locks with etcd's
// mutex recipe, runs watchers and the service registry worker.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/tasks.h"
#include "etcd/client.h"
#include "etcdstore/config.h"
#include "etcdstore/lock_table.h"
#include "storage/services.h"
#include "storage/storage.h"

namespace etcdstore {

class Backend;

// Opens the backend and connects at once; a missing configuration gives
// storage::ErrInvalidConfiguration, a failed connection its error.
base::Result<std::shared_ptr<Backend>> New(const base::Context& ctx, const Config* config);

class Backend final : public storage::Storager {
 public:
  explicit Backend(Config config);
  ~Backend() override;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  const Config& GetConfig() const { return config_; }

  // Connection and raw access.
  base::Error Close(const base::Context& ctx) override;
  base::Error Ping(const base::Context& ctx) override;
  base::Result<std::string> Version(const base::Context& ctx) override;
  base::Result<std::string> Get(const base::Context& ctx, const std::string& key) override;
  base::Error Set(const base::Context& ctx, const std::string& key, const std::string& value) override;
  base::Result<std::vector<std::string>> Keys(const base::Context& ctx, const std::string& prefix) override;
  void RegisterWatcher(const base::Context& ctx, const std::string& prefix,
                       std::optional<storage::WatcherQueue> queue) override;
  base::Error WatchersStarted(const base::Context& ctx) override;
  void RegisterStoreChangeWatcher(const base::Context& ctx, const base::Chan<bool>& changed) override;

  // Locks.
  base::Error LockPrefix(const base::Context& ctx, const std::string& name) override;
  base::Error UnLockPrefix(const base::Context& ctx, const std::string& name) override;
  base::Error LockSession(const base::Context& ctx, const std::string& id) override;
  base::Error UnlockSession(const base::Context& ctx, const std::string& id) override;
  base::Error LockCard(const base::Context& ctx, const std::string& id) override;
  base::Error UnlockCard(const base::Context& ctx, const std::string& id) override;
  base::Error LockCar(const base::Context& ctx, const std::string& number);
  base::Error UnlockCar(const base::Context& ctx, const std::string& number);
  base::Error LockClient(const base::Context& ctx, model::ClientID id) override;
  base::Error UnlockClient(const base::Context& ctx, model::ClientID id) override;
  base::Error LockExternalSession(const base::Context& ctx, const std::string& system_id,
                                  const std::string& session_id) override;
  base::Error UnlockExternalSession(const base::Context& ctx, const std::string& system_id,
                                    const std::string& session_id) override;

  // Service registry.
  base::Error RegisterService(const base::Context& ctx, std::shared_ptr<model::Service> service) override;
  base::Error UpdateService(const base::Context& ctx, std::shared_ptr<model::Service> service);
  base::Result<std::shared_ptr<model::Service>> GetService(const base::Context& ctx, const std::string& id) override;
  base::Result<std::vector<std::shared_ptr<model::Service>>> GetServices(const base::Context& ctx) override;
  base::Result<std::vector<std::shared_ptr<model::Service>>> GetServicesByType(const base::Context& ctx,
                                                                               model::ServiceType type);
  base::Result<std::vector<std::shared_ptr<model::Service>>> GetActiveServices(const base::Context& ctx,
                                                                               model::ServiceType type);
  base::Result<std::shared_ptr<model::Service>> GetActiveService(const base::Context& ctx,
                                                                 model::ServiceType type) override;
  bool ServiceRecordWritten() const override;
  int64_t ServiceKeepAliveFailures() const override;

  // Sessions.
  base::Error UpdateSession(const base::Context& ctx, std::shared_ptr<model::Session> session,
                            const std::vector<storage::Option>& options = {}) override;
  base::Result<std::shared_ptr<model::Session>> GetSession(const base::Context& ctx, const std::string& id) override;
  base::Result<storage::VersionedSession> GetVersionedSession(const base::Context& ctx, const std::string& id) override;
  base::Result<std::unique_ptr<storage::SessionLock>> LockSessionForUpdate(const base::Context& ctx,
                                                                           const std::string& id,
                                                                           const std::string& card_id) override;
  base::Result<std::shared_ptr<model::Session>> GetSessionByCard(const base::Context& ctx,
                                                                 const std::string& card_id) override;
  base::Result<std::shared_ptr<model::Session>> GetSessionByCar(const base::Context& ctx,
                                                                const std::string& number) override;
  base::Result<std::vector<std::string>> GetSessionsKeys(const base::Context& ctx) override;
  base::Result<std::vector<std::shared_ptr<model::Session>>> GetSessions(const base::Context& ctx);
  base::Result<std::vector<std::shared_ptr<model::Session>>> GetSessionsByPrefix(const base::Context& ctx,
                                                                                 const std::string& prefix);
  base::Result<storage::Batch<model::Session>> GetSessionsBatch(const base::Context& ctx, int64_t size) override;
  base::Error RemoveSession(const base::Context& ctx, const std::string& id) override;

  // Cards.
  base::Error UpdateCard(const base::Context& ctx, std::shared_ptr<model::Card> card,
                         const std::vector<storage::Option>& options = {}) override;
  base::Result<std::shared_ptr<model::Card>> GetCard(const base::Context& ctx, const std::string& id) override;
  base::Result<std::vector<std::shared_ptr<model::Card>>> GetCards(const base::Context& ctx) override;
  base::Result<std::vector<std::string>> GetCardsKeys(const base::Context& ctx) override;
  base::Result<storage::Batch<model::Card>> GetCardsBatch(const base::Context& ctx, int64_t size) override;
  // Cards whose relative names lie in [from, to); those that do not decode
  // are left out, logged and counted in the page.
  base::Result<storage::Page<model::Card>> GetCardsRange(const base::Context& ctx, const std::string& from,
                                                         const std::string& to);
  base::Error RemoveCard(const base::Context& ctx, const std::string& id) override;

  // Cars (shared with the other services; not part of Storager).
  base::Error UpdateCar(const base::Context& ctx, const model::Car& car);
  base::Result<std::shared_ptr<model::Car>> GetCar(const base::Context& ctx, const std::string& number);
  base::Error RemoveCar(const base::Context& ctx, const std::string& number);
  base::Result<std::vector<std::string>> GetCarsKeys(const base::Context& ctx);
  base::Result<storage::Batch<model::Car>> GetCarsBatch(const base::Context& ctx, int64_t size);
  base::Result<storage::Page<model::Car>> GetCarsRange(const base::Context& ctx, const std::string& from,
                                                       const std::string& to);

  // Clients.
  base::Result<model::ClientID> CreateClient(const base::Context& ctx, std::shared_ptr<model::Client> client,
                                             const std::vector<storage::Option>& options = {}) override;
  base::Error UpdateClient(const base::Context& ctx, std::shared_ptr<model::Client> client,
                           const std::vector<storage::Option>& options = {}) override;
  base::Result<std::shared_ptr<model::Client>> GetClient(const base::Context& ctx,
                                                         const model::ClientIdentificator& identificator) override;
  base::Result<std::shared_ptr<model::Client>> GetClientByID(const base::Context& ctx, model::ClientID id) override;
  base::Result<std::vector<std::shared_ptr<model::Client>>> GetClients(const base::Context& ctx) override;
  base::Result<std::map<std::string, model::ClientID>> GetClientIdentificators(
      const base::Context& ctx, model::ClientIdentificatorType type) override;
  base::Error RemoveClient(const base::Context& ctx, model::ClientID id) override;
  base::Error RemoveClientIdentificator(const base::Context& ctx,
                                        const model::ClientIdentificator& identificator) override;

  // Groups.
  base::Result<std::vector<model::Group>> GetGroups(const base::Context& ctx) override;
  base::Result<model::Group> GetGroup(const base::Context& ctx, model::GroupID id) override;
  base::Error UpdateGroups(const base::Context& ctx, const std::vector<model::Group>& groups) override;
  base::Error UpdateGroup(const base::Context& ctx, const model::Group& group) override;
  base::Result<int64_t> GroupCounterIncrement(const base::Context& ctx, model::GroupID id) override;
  base::Result<int64_t> GroupCounterDecrement(const base::Context& ctx, model::GroupID id) override;

  // Zones.
  base::Result<std::vector<std::shared_ptr<model::TariffZone>>> GetZones(const base::Context& ctx) override;
  base::Error UpdateZones(const base::Context& ctx,
                          const std::vector<std::shared_ptr<model::TariffZone>>& zones) override;
  base::Result<std::shared_ptr<model::VirtualZone>> GetVirtualZone(const base::Context& ctx,
                                                                   const std::string& tariff_zone_id,
                                                                   const std::string& virtual_zone_id) override;
  base::Result<std::shared_ptr<model::VirtualZone>> InitVirtualZoneFreePlaces(
      const base::Context& ctx, const std::string& tariff_zone_id, const std::string& virtual_zone_id) override;
  base::Result<std::shared_ptr<model::VirtualZone>> VirtualZoneFreePlacesIncrement(
      const base::Context& ctx, const std::string& tariff_zone_id, const std::string& virtual_zone_id) override;
  base::Result<std::shared_ptr<model::VirtualZone>> VirtualZoneFreePlacesDecrement(
      const base::Context& ctx, const std::string& tariff_zone_id, const std::string& virtual_zone_id) override;
  base::Result<std::shared_ptr<model::VirtualZone>> UpdateVirtualZoneFreePlaces(const base::Context& ctx,
                                                                                const std::string& tariff_zone_id,
                                                                                const std::string& virtual_zone_id,
                                                                                storage::PlacesOperation operation,
                                                                                int64_t value) override;

  // Card tasks.
  base::Error AddCardTask(const base::Context& ctx, const std::string& card_id,
                          const std::vector<model::Task>& tasks) override;
  base::Error DeleteCardTask(const base::Context& ctx, const std::string& card_id,
                             const std::vector<storage::TaskID>& task_ids) override;
  base::Result<std::vector<model::Task>> GetCardTasks(const base::Context& ctx, const std::string& card_id) override;
  base::Result<std::map<std::string, std::vector<model::Task>>> GetTasks(const base::Context& ctx) override;

  // Blacklist.
  base::Error AddBlacklistCard(const base::Context& ctx, const std::string& card_id, const std::string& data) override;
  base::Error DeleteBlacklistCard(const base::Context& ctx, const std::string& card_id) override;
  base::Result<std::string> GetBlacklistCardData(const base::Context& ctx, const std::string& card_id);
  base::Result<std::vector<std::string>> GetBlacklistKeys(const base::Context& ctx);
  base::Result<storage::Blacklist> GetBlacklist(const base::Context& ctx) override;

  // Events.
  base::Error AddEvent(const base::Context& ctx, std::shared_ptr<model::Event> event) override;
  base::Result<std::shared_ptr<model::Event>> GetEvent(const base::Context& ctx, const std::string& name) override;
  base::Result<std::vector<std::string>> GetEventsKeys(const base::Context& ctx) override;

  // External sessions.
  base::Error UpdateExternalSession(const base::Context& ctx, const std::string& session_id,
                                    const model::ExternalSession& session,
                                    const std::vector<storage::Option>& options = {}) override;
  base::Result<model::ExternalSession> GetExternalSession(const base::Context& ctx, const std::string& system_id,
                                                          const std::string& session_id) override;
  base::Error DeleteExternalSession(const base::Context& ctx, const std::string& system_id,
                                    const std::string& session_id) override;

  // Users.
  base::Result<std::vector<std::shared_ptr<model::User>>> GetUsers(const base::Context& ctx) override;
  base::Error UpdateUsers(const base::Context& ctx, const std::vector<std::shared_ptr<model::User>>& users) override;

 private:
  friend base::Result<std::shared_ptr<Backend>> New(const base::Context& ctx, const Config* config);

  // A context with the request deadline; cancelled when it goes out of scope.
  class Request {
   public:
    Request(const base::Context& parent, base::Duration timeout);
    ~Request();
    const base::Context& ctx() const { return ctx_; }

   private:
    base::Context ctx_;
    base::CancelFunc cancel_;
  };
  Request request(const base::Context& ctx) const { return Request(ctx, config_.RequestTimeout); }

  // One open connection: the etcd client, the lock session opened with it
  // (every storage-side lock's key is put with its lease; replaced once the
  // lease is lost), and the signal closed when the connection ends.
  struct Connection {
    std::shared_ptr<etcd::Client> con;
    std::shared_ptr<etcd::Session> concurrencySession;
    base::Chan<bool> disconnect;
  };

  // Connection primitives.
  base::Result<std::shared_ptr<etcd::Client>> connect(const base::Context& ctx);
  // The open connection; one is opened first when there is none.
  base::Result<Connection> connection(const base::Context& ctx);
  // A new connection, not yet the object's.
  base::Result<Connection> open(const base::Context& ctx) const;
  base::Error checkVersion(const base::Context& ctx, etcd::Client& client) const;
  // Ends a connection that is no longer the object's.
  static base::Error shut(const base::Context& ctx, const Connection& connection);
  base::Result<int64_t> grantLease(const base::Context& ctx, etcd::Client& client, base::Duration ttl);
  int64_t getLease(const base::Context& ctx, etcd::Client& client, base::Duration ttl);
  base::Error setWithTTL(const base::Context& ctx, const std::string& key, const std::string& value,
                         base::Duration ttl);
  template <class T>
  base::Error get(const base::Context& ctx, const std::string& key, T& target);
  template <class T>
  base::Error setEncoded(const base::Context& ctx, const std::string& key, const T& record);
  template <class T>
  base::Error setEncodedWithTTL(const base::Context& ctx, const std::string& key, const T& record, base::Duration ttl);
  base::Error del(const base::Context& ctx, const std::string& key);
  // setWithTTL in a transaction that writes only while key is at revision.
  base::Error setAtRevision(const base::Context& ctx, const std::string& key, const std::string& value,
                            base::Duration ttl, int64_t revision);
  // Every key and value under prefix, in ascending key order.
  base::Result<std::vector<etcd::KeyValue>> readPrefix(const base::Context& ctx, const std::string& prefix);

  // Locks.
  base::Error lockPrefix(const base::Context& ctx, const std::string& name);
  base::Error unlockPrefix(const base::Context& ctx, const std::string& name);
  // The connection's lock session; a fresh one once its lease is lost.
  base::Result<std::shared_ptr<etcd::Session>> lockSession(const base::Context& ctx);
  // Takes name's lock, in the process and then in etcd, with `reads` run in
  // the acquire transaction (see Mutex::LockAndRead); gives up after the
  // acquire timeout. Their answers come back when they were read under the lock.
  struct TakenLock {
    LockTable::Held held;
    std::optional<std::vector<etcd::OpResponse>> reads;
  };
  base::Result<TakenLock> takeLock(const base::Context& ctx, const std::string& name,
                                   const std::vector<etcd::Op>& reads = {});
  // Removes the keys locks left behind, in a task of this object started
  // with the first lock: ctx is the task's.
  void removeLeftovers(const base::Context& ctx);
  // One round of it; true when no key is left to remove.
  bool removeLeftoversOnce(const base::Context& ctx);

  // Watchers.
  void watch(const base::Context& ctx, const std::string& prefix, storage::WatcherQueue queue);
  uint64_t storeGeneration();
  // The generation of watched stores now, and the revision a watch last
  // created under generation `watched` reopens from: `next` on the same store
  // (0 = from now on), else the revision after the change was found.
  std::pair<uint64_t, int64_t> watchStart(uint64_t watched, int64_t next);
  // The watch of prefix, opened under generation `watched`, ended with resp
  // because the store is not the one it watched. Unless another watcher has
  // reported it already: logs why, starts the next generation (every watch
  // reopens after the revision resp was answered at) and drops the
  // connection; the next connection announces the change.
  void storeChanged(const base::Context& ctx, const std::string& prefix, uint64_t watched,
                    const etcd::WatchResponse& resp);
  // A watch could not resume where it stopped on the same store: the store
  // change watchers are told to read again, once for the watches that find
  // it out together.
  void historyLost(const base::Context& ctx);
  // Signals the store change watchers.
  void announceStoreChange();

  // Batch reads.
  template <class T, class RangeRead>
  base::Result<storage::Batch<T>> batch(const base::Context& ctx, std::string_view prefix, int64_t size,
                                        RangeRead range_read);
  // The records of kind T under prefix whose relative names lie in [from, to);
  // func names the caller in the log lines of those that do not decode.
  template <class T>
  base::Result<storage::Page<T>> decodedRange(const base::Context& ctx, std::string_view func, std::string_view prefix,
                                              const std::string& from, const std::string& to);
  base::Result<storage::Page<model::Session>> getSessionsRange(const base::Context& ctx, const std::string& from,
                                                               const std::string& to);

  // Registry.
  void activateService(const base::Context& ctx);
  struct KeepAlive {
    base::Chan<etcd::LeaseKeepAliveResponse> renewals;
    base::CancelFunc stop;
  };
  base::Result<KeepAlive> updateService(const base::Context& ctx);
  void workerServiceUpdater(const base::Context& ctx);
  // The pause before the next attempt to restore the record; true when ctx ended.
  bool pauseRestore(const base::Context& ctx);

  // Lists.
  base::Error updateGroups(const base::Context& ctx, const std::vector<model::Group>& groups);
  base::Result<int64_t> changeGroupCounter(const base::Context& ctx, model::GroupID id, int64_t delta);
  base::Error writeZones(const base::Context& ctx, const std::vector<std::shared_ptr<model::TariffZone>>& zones);
  template <class Merge>
  base::Error changeCardTasks(const base::Context& ctx, const std::string& card_id, Merge merge);

  const Config config_;

  // Guards the fields below it; never held across a call to etcd.
  std::shared_mutex mu_;
  std::optional<Connection> connection_;
  std::shared_ptr<model::Service> service_;
  // Counts the times the watched store turned out to be another one; watches
  // created under an earlier count reopen after resumeRevision_.
  uint64_t storeGeneration_ = 0;
  int64_t resumeRevision_ = 0;
  bool storeChangeUnannounced_ = false;
  bool rereadPending_ = false;
  // Registered watches that have not started yet.
  int64_t unstartedWatches_ = 0;
  std::vector<std::pair<base::Context, base::Chan<bool>>> storeChangeWatchers_;

  base::Chan<bool> chUpdate_{1};
  storage::RecordState record_;

  // Storage-side locks held by this process, and the keys to remove.
  const std::shared_ptr<LockTable> locks_ = std::make_shared<LockTable>();
  std::once_flag leftoversTask_;

  // Background tasks, stopped when the object goes.
  base::Tasks tasks_;
};

}  // namespace etcdstore
