#pragma once
// The Redis backend of storage::Storager, over one server or the master that
// Sentinels name. It connects on first use (checking the storage version),
// keeps storage-side locks as compare-and-delete keys, watches keys through
// keyspace notifications and keeps the service registry record alive.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/tasks.h"
#include "redisstore/client.h"
#include "redisstore/config.h"
#include "redisstore/keys.h"
#include "storage/services.h"
#include "storage/storage.h"

namespace redisstore {

class Backend;
class Subscriber;

// A storage-side lock held: its key and our value in it.
struct HeldLock {
  std::string key;
  std::string value;
};

// A lock still held by another after every attempt.
extern const base::Error ErrLockNotAcquired;  // "failed to acquire lock"
// A release that found the lock's key gone or holding another's value.
extern const base::Error ErrLockExpired;  // "failed to unlock, lock was already expired"

// Makes the backend without connecting: an unreachable server or a wrong
// storage version shows at the first operation. A missing configuration
// gives storage::ErrInvalidConfiguration.
base::Result<std::shared_ptr<Backend>> New(const base::Context& ctx, const Config* config);

class Backend final : public storage::Storager {
 public:
  explicit Backend(Config config);
  ~Backend() override;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  const Config& GetConfig() const { return config_; }

  // core.cpp: connection and raw access. Get and Set take logical or Redis keys.
  base::Error Close(const base::Context& ctx) override;
  base::Error Ping(const base::Context& ctx) override;
  base::Result<std::string> Version(const base::Context& ctx) override;
  base::Result<std::string> Get(const base::Context& ctx, const std::string& key) override;
  base::Error Set(const base::Context& ctx, const std::string& key, const std::string& value) override;
  base::Result<std::vector<std::string>> Keys(const base::Context& ctx, const std::string& prefix) override;

  // watcher.cpp
  void RegisterWatcher(const base::Context& ctx, const std::string& prefix,
                       std::optional<storage::WatcherQueue> queue) override;
  base::Error WatchersStarted(const base::Context& ctx) override;
  // Signals each time a watcher subscribed again after losing its connection:
  // what changed meanwhile was not reported.
  void RegisterStoreChangeWatcher(const base::Context& ctx, const base::Chan<bool>& changed) override;

  // locks.cpp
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

  // registry.cpp
  base::Error RegisterService(const base::Context& ctx, std::shared_ptr<model::Service> service) override;
  base::Result<std::shared_ptr<model::Service>> GetService(const base::Context& ctx, const std::string& id) override;
  base::Result<std::vector<std::shared_ptr<model::Service>>> GetServices(const base::Context& ctx) override;
  base::Result<std::vector<std::string>> GetServicesKeys(const base::Context& ctx);
  bool ServiceRecordWritten() const override;
  int64_t ServiceKeepAliveFailures() const override;
  base::Result<std::vector<std::shared_ptr<model::Service>>> GetServicesByType(const base::Context& ctx,
                                                                               model::ServiceType type);
  base::Result<std::vector<std::shared_ptr<model::Service>>> GetActiveServices(const base::Context& ctx,
                                                                               model::ServiceType type);
  base::Result<std::shared_ptr<model::Service>> GetActiveService(const base::Context& ctx,
                                                                 model::ServiceType type) override;

  // batch.cpp
  base::Result<storage::Batch<model::Session>> GetSessionsBatch(const base::Context& ctx, int64_t size) override;
  base::Result<storage::Batch<model::Card>> GetCardsBatch(const base::Context& ctx, int64_t size) override;
  base::Result<storage::Batch<model::Car>> GetCarsBatch(const base::Context& ctx, int64_t size);

  // entities.cpp: sessions.
  base::Error UpdateSession(const base::Context& ctx, std::shared_ptr<model::Session> session,
                            const std::vector<storage::Option>& options = {}) override;
  base::Result<std::shared_ptr<model::Session>> GetSession(const base::Context& ctx, const std::string& id) override;
  base::Result<std::shared_ptr<model::Session>> GetSessionByCard(const base::Context& ctx,
                                                                 const std::string& card_id) override;
  base::Result<std::shared_ptr<model::Session>> GetSessionByCar(const base::Context& ctx,
                                                                const std::string& number) override;
  base::Result<std::vector<std::string>> GetSessionsKeys(const base::Context& ctx) override;
  base::Error RemoveSession(const base::Context& ctx, const std::string& id) override;

  // entities.cpp: cards.
  base::Error UpdateCard(const base::Context& ctx, std::shared_ptr<model::Card> card,
                         const std::vector<storage::Option>& options = {}) override;
  base::Result<std::shared_ptr<model::Card>> GetCard(const base::Context& ctx, const std::string& id) override;
  base::Result<std::vector<std::shared_ptr<model::Card>>> GetCards(const base::Context& ctx) override;
  base::Result<std::vector<std::string>> GetCardsKeys(const base::Context& ctx) override;
  base::Error RemoveCard(const base::Context& ctx, const std::string& id) override;

  // entities.cpp: cars (shared with the other services; not part of Storager).
  base::Error UpdateCar(const base::Context& ctx, const model::Car& car);
  base::Result<std::shared_ptr<model::Car>> GetCar(const base::Context& ctx, const std::string& number);
  base::Error RemoveCar(const base::Context& ctx, const std::string& number);
  base::Result<std::vector<std::string>> GetCarsKeys(const base::Context& ctx);

  // entities.cpp: blacklist.
  base::Error AddBlacklistCard(const base::Context& ctx, const std::string& card_id, const std::string& data) override;
  base::Error DeleteBlacklistCard(const base::Context& ctx, const std::string& card_id) override;
  base::Result<std::string> GetBlacklistCardData(const base::Context& ctx, const std::string& card_id);
  base::Result<std::vector<std::string>> GetBlacklistKeys(const base::Context& ctx);
  base::Result<storage::Blacklist> GetBlacklist(const base::Context& ctx) override;

  // entities.cpp: events.
  base::Error AddEvent(const base::Context& ctx, std::shared_ptr<model::Event> event) override;
  base::Result<std::shared_ptr<model::Event>> GetEvent(const base::Context& ctx, const std::string& name) override;
  base::Result<std::vector<std::string>> GetEventsKeys(const base::Context& ctx) override;

  // entities.cpp: external sessions.
  base::Error UpdateExternalSession(const base::Context& ctx, const std::string& session_id,
                                    const model::ExternalSession& session,
                                    const std::vector<storage::Option>& options = {}) override;
  base::Result<model::ExternalSession> GetExternalSession(const base::Context& ctx, const std::string& system_id,
                                                          const std::string& session_id) override;
  base::Error DeleteExternalSession(const base::Context& ctx, const std::string& system_id,
                                    const std::string& session_id) override;

  // clients.cpp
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

  // lists.cpp: groups, zones, card tasks, users.
  base::Result<std::vector<model::Group>> GetGroups(const base::Context& ctx) override;
  base::Result<model::Group> GetGroup(const base::Context& ctx, model::GroupID id) override;
  base::Error UpdateGroups(const base::Context& ctx, const std::vector<model::Group>& groups) override;
  base::Error UpdateGroup(const base::Context& ctx, const model::Group& group) override;
  base::Result<int64_t> GroupCounterIncrement(const base::Context& ctx, model::GroupID id) override;
  base::Result<int64_t> GroupCounterDecrement(const base::Context& ctx, model::GroupID id) override;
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
  base::Error AddCardTask(const base::Context& ctx, const std::string& card_id,
                          const std::vector<model::Task>& tasks) override;
  base::Error DeleteCardTask(const base::Context& ctx, const std::string& card_id,
                             const std::vector<storage::TaskID>& task_ids) override;
  base::Result<std::vector<model::Task>> GetCardTasks(const base::Context& ctx, const std::string& card_id) override;
  base::Result<std::map<std::string, std::vector<model::Task>>> GetTasks(const base::Context& ctx) override;
  base::Result<std::vector<std::shared_ptr<model::User>>> GetUsers(const base::Context& ctx) override;
  base::Error UpdateUsers(const base::Context& ctx, const std::vector<std::shared_ptr<model::User>>& users) override;

  // session_lock.cpp
  base::Result<storage::VersionedSession> GetVersionedSession(const base::Context& ctx, const std::string& id) override;
  base::Result<std::unique_ptr<storage::SessionLock>> LockSessionForUpdate(const base::Context& ctx,
                                                                           const std::string& id,
                                                                           const std::string& card_id) override;

 private:
  // ---- core.cpp: the primitives every operation is built from. Each one
  // connects first and returns that error.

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
  // The deadline RequestTimeout on top of ctx (the list documents' writes).
  Request request(const base::Context& ctx) const { return Request(ctx, config_.RequestTimeout); }

  // Makes the Redis client on first use, checking the storage version unless
  // DontCheckVersion; after a failure the next call tries again. Holds mu_.
  base::Error connect(const base::Context& ctx);
  // The Redis client; only after connect succeeded.
  Client& client();
  // Get (logical or Redis key; absent: storage::ErrDataNotFound) decoded as
  // JSON into target. The templates are defined in primitives.h.
  template <class T>
  base::Error getEncoded(const base::Context& ctx, const std::string& key, T& target);
  // Writes record's JSON under the Redis key unchanged, without expiry.
  template <class T>
  base::Error setEncoded(const base::Context& ctx, const std::string& redis_key, const T& record);
  // Writes value under the Redis key unchanged; ttl 0: no expiry.
  base::Error setWithTTL(const base::Context& ctx, const std::string& redis_key, const std::string& value,
                         base::Duration ttl);
  // Encodes first (nothing written on an encoding error), then setWithTTL.
  template <class T>
  base::Error setEncodedWithTTL(const base::Context& ctx, const std::string& redis_key, const T& record,
                                base::Duration ttl);
  // GET of the Redis key unchanged; absent: storage::ErrDataNotFound.
  base::Result<std::string> get(const base::Context& ctx, const std::string& redis_key);
  // Deletes the Redis key; an absent key is no error.
  base::Error del(const base::Context& ctx, const std::string& redis_key);
  // The names under the Redis prefix (prefix and one leading ":" cut off), in
  // the server's order.
  base::Result<std::vector<std::string>> keys(const base::Context& ctx, const std::string& redis_prefix);
  // One MGET of the full Redis keys; a vanished key's value is empty.
  base::Result<std::vector<std::optional<std::string>>> mget(const base::Context& ctx,
                                                             const std::vector<std::string>& full_keys);

  // A record read under a prefix: its name as keys gives it, its full key.
  struct Stored {
    std::string name;
    std::string key;
    std::string value;
  };
  // keys, then one MGET of them: the records still there, in the server's order.
  base::Result<std::vector<Stored>> readPrefix(const base::Context& ctx, const std::string& redis_prefix);

  // The SET command of value under key, with PX ttl unless ttl is 0 (a plain
  // SET: "EX 0" fails inside EXEC).
  static Command setCommand(const std::string& key, const std::string& value, base::Duration ttl);
  // A reply read as a value: a failed request or an error reply gives its
  // error, nil gives storage::ErrDataNotFound, else the reply's text.
  static base::Result<std::string> valueOf(base::Result<Reply> reply);
  // Runs commands as MULTI ... EXEC on connection, in one pipeline, after
  // whatever WATCH the caller sent on it. Every reply is checked, each
  // command's result inside EXEC too: the first failure is the error. A nil
  // EXEC (a watched key changed) gives storage::ErrRevisionMismatch. Returns
  // the replies of the commands, in order.
  base::Result<std::vector<Reply>> execOn(const base::Context& ctx, Connection& connection,
                                          const std::vector<Command>& commands);
  // execOn on a pooled connection (connects first).
  base::Result<std::vector<Reply>> exec(const base::Context& ctx, const std::vector<Command>& commands);

  // ---- locks.cpp
  // Takes the lock key "lock:" + name: 32 attempts of SET NX PX LockTimeout,
  // a random pause of 50 to 249 ms after each failed one.
  base::Error lockPrefix(const base::Context& ctx, const std::string& name);
  // Releases it if its key still holds our value; the held entry goes anyway.
  base::Error unlockPrefix(const base::Context& ctx, const std::string& name);
  // A lock we hold: its key and our value in it.
  base::Result<HeldLock> heldLock(const std::string& name);

  // ---- replication.cpp
  // After a write on connection: waits until the replicas WaitReplicas asks for have
  // acknowledged it, at most WaitTimeout. Fewer give storage::ErrNotReplicated,
  // unless the Sentinels see no replica of the master at all: then the write
  // counts as it is, with a warning at most once a minute.
  base::Error awaitReplicas(const base::Context& ctx, Connection& connection);
  // Whether the Sentinels, asked at most once a second, see connection's
  // server as the master with no replica up.
  bool masterAlone(const base::Context& ctx, const Connection& connection);

  // ---- watcher.cpp
  struct Watch;
  void registerPrefixWatcher(const base::Context& ctx, const std::string& redis_prefix,
                             std::optional<storage::WatcherQueue> queue);
  void registerKeyWatcher(const base::Context& ctx, const std::string& redis_key,
                          std::optional<storage::WatcherQueue> queue);
  void startWatch(const base::Context& ctx, Watch w);
  // The watcher task: subscribes (again after a lost connection) and serves
  // until ctx ends.
  void watch(const base::Context& ctx, const Watch& w);
  // Subscribes on connection; true once the subscription's first message came.
  bool subscribe(const base::Context& ctx, const Watch& w, Subscriber& connection);
  // Turns notifications into events until ctx ends or the connection is lost.
  void serve(const base::Context& ctx, const Watch& w, Subscriber& connection);
  // One notification onto the queue; false when ctx ended while waiting.
  bool deliver(const base::Context& ctx, const Watch& w, const std::string& channel, const std::string& event_name);
  // The value of a key just set, read again after a failure.
  base::Result<std::string> readChanged(const base::Context& ctx, const std::string& key);
  void watcherStarted();
  void announceStoreChange();

  // ---- registry.cpp
  void activateService(const base::Context& ctx);
  base::Error updateService(const base::Context& ctx);
  void workerServiceUpdater(const base::Context& ctx);
  // PEXPIRE of the record when connected; true when it was sent. Its answer
  // tells record_ whether the record is still there.
  bool prolongService(const base::Context& ctx);

  // ---- lists.cpp
  // Holds a storage lock taken by the caller; releases it when the scope ends,
  // without looking at the release's result.
  class Held;
  base::Result<int64_t> changeGroupCounter(const base::Context& ctx, model::GroupID id, int64_t delta);
  // Rewrites a card's task list with merge(stored) under the list's lock.
  template <class Merge>
  base::Error changeCardTasks(const base::Context& ctx, const std::string& card_id, Merge merge);

  // ---- session_lock.cpp
  // The lock LockSessionForUpdate hands out; it commits and releases through
  // the primitives above.
  class RedisSessionLock;

  // ---- batch.cpp
  // Pages of size records under the Redis prefix.
  template <class T>
  base::Result<storage::Batch<T>> batch(const base::Context& ctx, const std::string& redis_prefix, int64_t size);
  // The records under full_keys, read with one MGET.
  template <class T>
  base::Result<storage::Page<T>> readPage(const base::Context& ctx, const std::vector<std::string>& full_keys);

  const Config config_;

  // Guards the fields below it; held for the whole of connect.
  std::mutex mu_;
  std::unique_ptr<Client> client_;              // set by the first successful connect, kept after Close
  std::map<std::string, std::string> mutexes_;  // held lock keys -> our value in them
  std::shared_ptr<model::Service> service_;

  // What the Sentinels last said of the group, and when; guarded by mu_.
  std::optional<GroupState> group_;
  base::Clock::time_point groupAsked_{};
  std::optional<base::Clock::time_point> unreplicatedWarned_;

  base::Chan<bool> chUpdate_{1};
  storage::RecordState record_;

  // Watchers not yet subscribed, and who wants to hear of a resubscription.
  std::mutex watch_mu_;
  int64_t unstartedWatches_ = 0;
  std::vector<std::pair<base::Context, base::Chan<bool>>> storeChangeWatchers_;

  // Background tasks, stopped when the object goes.
  base::Tasks tasks_;
};

}  // namespace redisstore
