#pragma once
// Storager: what the rest of the system sees of the shared key-value storage.
// Every backend keeps the same logical key layout (keys.h), value encodings and
// lock names, because the other services of the parking share them.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "clog/clog.h"
#include "model/blacklist.h"
#include "model/client.h"
#include "model/event.h"
#include "model/external_session.h"
#include "model/group.h"
#include "model/service.h"
#include "model/session.h"
#include "model/task.h"
#include "model/user.h"
#include "model/zone.h"
#include "storage/errors.h"
#include "storage/keys.h"
#include "storage/options.h"

namespace storage {

// One change seen by a watcher.
struct WatcherEvent {
  std::string Prefix;  // the prefix the watcher was registered for
  std::string Key;     // the changed key without Prefix; "" when it is the prefix itself
  std::string Data;    // the value after a write; empty for a deletion
  bool Deleted = false;
  int64_t Revision = 0;  // the store revision of the change; 0 where unknown
};

using WatcherQueue = base::Chan<WatcherEvent>;

// The change UpdateVirtualZoneFreePlaces makes to a zone's free places.
enum PlacesOperation : int64_t {
  PlacesInit = 0,       // the zone's total places
  PlacesIncrement = 1,  // plus 1
  PlacesDecrement = 2,  // minus 1
  PlacesSet = 3,        // the value passed with the call
};

// Records read together, as the store held them at one revision.
template <class T>
struct Page {
  std::vector<std::shared_ptr<T>> Records;
  int64_t Revision = 0;  // the store revision they were read at; 0 where unknown
  int64_t Skipped = 0;   // values left out because they did not decode (each logged)
  // Set on the last page of a stream whose read failed; that page holds no
  // records and the records after the failure are not delivered.
  base::Error Error;

  // The last page of a stream whose read failed with err.
  static Page Failed(base::Error err) {
    Page page;
    page.Error = std::move(err);
    return page;
  }
};

// Adds to page the record a batch read decoded from the value under key. A
// value that did not decode is logged and counted instead: one bad record
// does not cost the batch the records after it.
template <class T>
void AddDecoded(Page<T>& page, const clog::LogEntry& log, std::string_view key,
                base::Result<std::shared_ptr<T>> decoded) {
  if (!decoded) {
    log.Errorf("unmarshal data [%s] error: %s", std::string(key), decoded.error());
    ++page.Skipped;
    return;
  }
  page.Records.push_back(std::move(*decoded));
}

// Hands a page read to stream, or, when the read failed, the failed page that
// ends it; false once the stream is to end (the read failed, or ctx ended).
template <class T>
bool SendPage(const base::Chan<Page<T>>& stream, const base::Context& ctx, base::Result<Page<T>> page) {
  if (!page) {
    stream.Send(ctx, Page<T>::Failed(page.error()));
    return false;
  }
  return stream.Send(ctx, std::move(*page));
}

// A batch read: the number of records announced and the stream that delivers
// them in pages. No stream when there is nothing to read. The stream closes
// after its last page: a page with an Error, when a read failed, so that a
// close after a page without one means every record listed was read (or the
// caller's context ended first). Keys deleted since the listing leave pages
// short.
template <class T>
struct Batch {
  int64_t Count = 0;
  std::optional<base::Chan<Page<T>>> Stream;
};

// A session with the revision its key had when it was read, for a write
// fenced with WithRevision.
struct VersionedSession {
  std::shared_ptr<model::Session> Session;
  int64_t Revision = 0;
};

// A session held under its storage-side lock, as read while the lock is held.
// Dropping the handle releases the lock (with a short deadline of its own)
// unless Commit or Release did already.
class SessionLock {
 public:
  virtual ~SessionLock() = default;
  // The session as stored while the lock is held, and its revision.
  virtual const VersionedSession& Current() const = 0;
  // Writes session, fenced by Current()'s revision, and releases the lock, in
  // one step where the backend allows. A mismatch, or a lock that lapsed
  // meanwhile, writes nothing and returns ErrRevisionMismatch. A write made
  // but not acknowledged by the replicas the backend waits for returns an
  // error wrapping ErrNotReplicated: it is to be made again later. The card
  // of an active session is written as UpdateSession writes it, unless the
  // card record now names another session: then it is left as it is. The
  // lock is released whatever the outcome.
  virtual base::Error Commit(const base::Context& ctx, const model::Session& session) = 0;
  // Releases the lock without writing.
  virtual base::Error Release(const base::Context& ctx) = 0;
};

using Blacklist = model::Blacklist;
using TaskID = decltype(model::Task{}.ID);

class Storager {
 public:
  virtual ~Storager() = default;

  // Connection and raw access.
  virtual base::Error Close(const base::Context& ctx) = 0;
  virtual base::Error Ping(const base::Context& ctx) = 0;
  virtual base::Result<std::string> Version(const base::Context& ctx) = 0;
  virtual base::Result<std::string> Get(const base::Context& ctx, const std::string& key) = 0;
  virtual base::Error Set(const base::Context& ctx, const std::string& key, const std::string& value) = 0;
  virtual base::Result<std::vector<std::string>> Keys(const base::Context& ctx, const std::string& prefix) = 0;
  // Watches every key under prefix until ctx ends; no queue: nothing starts.
  // A watch reopened on the same store goes on after the last change it
  // delivered.
  virtual void RegisterWatcher(const base::Context& ctx, const std::string& prefix,
                               std::optional<WatcherQueue> queue) = 0;
  // Waits until every watch registered so far has started (changes from then
  // on reach its queue) or ctx ends (its error): what is read afterwards and
  // what the watchers deliver miss no change between them.
  virtual base::Error WatchersStarted(const base::Context& /*ctx*/) { return nullptr; }
  // Until ctx ends, offers a signal on `changed` (without waiting: a queue
  // with room for one folds several into one) each time the watchers have
  // found that the storage is not the store they watched before (it lost its
  // data, say) and it can be used again, or that they missed changes they
  // cannot replay (the store compacted them away). The watchers go on from
  // the store's state when they found it; what was read before should be
  // read again. A backend without that notion never signals.
  virtual void RegisterStoreChangeWatcher(const base::Context& /*ctx*/, const base::Chan<bool>& /*changed*/) {}

  // Storage-side locks.
  virtual base::Error LockPrefix(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Error UnLockPrefix(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Error LockSession(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Error UnlockSession(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Error LockCard(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Error UnlockCard(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Error LockClient(const base::Context& ctx, model::ClientID id) = 0;
  virtual base::Error UnlockClient(const base::Context& ctx, model::ClientID id) = 0;
  virtual base::Error LockExternalSession(const base::Context& ctx, const std::string& system_id,
                                          const std::string& session_id) = 0;
  virtual base::Error UnlockExternalSession(const base::Context& ctx, const std::string& system_id,
                                            const std::string& session_id) = 0;

  // Service registry.
  virtual base::Error RegisterService(const base::Context& ctx, std::shared_ptr<model::Service> service) = 0;
  virtual base::Result<std::shared_ptr<model::Service>> GetService(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<std::vector<std::shared_ptr<model::Service>>> GetServices(const base::Context& ctx) = 0;
  virtual base::Result<std::shared_ptr<model::Service>> GetActiveService(const base::Context& ctx,
                                                                         model::ServiceType type) = 0;
  // Whether our record is in the storage now, as far as the registry worker
  // knows: written since RegisterService, and its lifetime renewed since.
  // A backend without a registry never writes one.
  virtual bool ServiceRecordWritten() const { return false; }
  // How many times keeping our record alive failed since the start.
  virtual int64_t ServiceKeepAliveFailures() const { return 0; }

  // Sessions.
  virtual base::Error UpdateSession(const base::Context& ctx, std::shared_ptr<model::Session> session,
                                    const std::vector<Option>& options = {}) = 0;
  virtual base::Result<std::shared_ptr<model::Session>> GetSession(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<VersionedSession> GetVersionedSession(const base::Context& ctx, const std::string& id) = 0;
  // Takes the session's lock (the one LockSession takes) and reads the session
  // under it. A session that is not stored gives ErrDataNotFound, the lock
  // released again. card_id names the card the session is expected to carry
  // ("" for none): read with the lock, it spares Commit a read of its own.
  virtual base::Result<std::unique_ptr<SessionLock>> LockSessionForUpdate(const base::Context& ctx,
                                                                          const std::string& id,
                                                                          const std::string& card_id) = 0;
  virtual base::Result<std::shared_ptr<model::Session>> GetSessionByCard(const base::Context& ctx,
                                                                         const std::string& card_id) = 0;
  virtual base::Result<std::shared_ptr<model::Session>> GetSessionByCar(const base::Context& ctx,
                                                                        const std::string& number) = 0;
  virtual base::Result<std::vector<std::string>> GetSessionsKeys(const base::Context& ctx) = 0;
  // All sessions in pages of at most size records, read range by range.
  virtual base::Result<Batch<model::Session>> GetSessionsBatch(const base::Context& ctx, int64_t size) = 0;
  virtual base::Error RemoveSession(const base::Context& ctx, const std::string& id) = 0;

  // Cards.
  virtual base::Error UpdateCard(const base::Context& ctx, std::shared_ptr<model::Card> card,
                                 const std::vector<Option>& options = {}) = 0;
  virtual base::Result<std::shared_ptr<model::Card>> GetCard(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<std::vector<std::shared_ptr<model::Card>>> GetCards(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<std::string>> GetCardsKeys(const base::Context& ctx) = 0;
  virtual base::Result<Batch<model::Card>> GetCardsBatch(const base::Context& ctx, int64_t size) = 0;
  virtual base::Error RemoveCard(const base::Context& ctx, const std::string& id) = 0;

  // Clients.
  virtual base::Result<model::ClientID> CreateClient(const base::Context& ctx, std::shared_ptr<model::Client> client,
                                                     const std::vector<Option>& options = {}) = 0;
  virtual base::Error UpdateClient(const base::Context& ctx, std::shared_ptr<model::Client> client,
                                   const std::vector<Option>& options = {}) = 0;
  virtual base::Result<std::shared_ptr<model::Client>> GetClient(const base::Context& ctx,
                                                                 const model::ClientIdentificator& identificator) = 0;
  virtual base::Result<std::shared_ptr<model::Client>> GetClientByID(const base::Context& ctx, model::ClientID id) = 0;
  virtual base::Result<std::vector<std::shared_ptr<model::Client>>> GetClients(const base::Context& ctx) = 0;
  virtual base::Result<std::map<std::string, model::ClientID>> GetClientIdentificators(
      const base::Context& ctx, model::ClientIdentificatorType type) = 0;
  virtual base::Error RemoveClient(const base::Context& ctx, model::ClientID id) = 0;
  virtual base::Error RemoveClientIdentificator(const base::Context& ctx,
                                                const model::ClientIdentificator& identificator) = 0;

  // Groups.
  virtual base::Result<std::vector<model::Group>> GetGroups(const base::Context& ctx) = 0;
  virtual base::Result<model::Group> GetGroup(const base::Context& ctx, model::GroupID id) = 0;
  virtual base::Error UpdateGroups(const base::Context& ctx, const std::vector<model::Group>& groups) = 0;
  virtual base::Error UpdateGroup(const base::Context& ctx, const model::Group& group) = 0;
  virtual base::Result<int64_t> GroupCounterIncrement(const base::Context& ctx, model::GroupID id) = 0;
  virtual base::Result<int64_t> GroupCounterDecrement(const base::Context& ctx, model::GroupID id) = 0;

  // Zones.
  virtual base::Result<std::vector<std::shared_ptr<model::TariffZone>>> GetZones(const base::Context& ctx) = 0;
  virtual base::Error UpdateZones(const base::Context& ctx,
                                  const std::vector<std::shared_ptr<model::TariffZone>>& zones) = 0;
  virtual base::Result<std::shared_ptr<model::VirtualZone>> GetVirtualZone(const base::Context& ctx,
                                                                           const std::string& tariff_zone_id,
                                                                           const std::string& virtual_zone_id) = 0;
  virtual base::Result<std::shared_ptr<model::VirtualZone>> InitVirtualZoneFreePlaces(
      const base::Context& ctx, const std::string& tariff_zone_id, const std::string& virtual_zone_id) = 0;
  virtual base::Result<std::shared_ptr<model::VirtualZone>> VirtualZoneFreePlacesIncrement(
      const base::Context& ctx, const std::string& tariff_zone_id, const std::string& virtual_zone_id) = 0;
  virtual base::Result<std::shared_ptr<model::VirtualZone>> VirtualZoneFreePlacesDecrement(
      const base::Context& ctx, const std::string& tariff_zone_id, const std::string& virtual_zone_id) = 0;
  virtual base::Result<std::shared_ptr<model::VirtualZone>> UpdateVirtualZoneFreePlaces(
      const base::Context& ctx, const std::string& tariff_zone_id, const std::string& virtual_zone_id,
      PlacesOperation operation, int64_t value) = 0;

  // Card tasks.
  virtual base::Error AddCardTask(const base::Context& ctx, const std::string& card_id,
                                  const std::vector<model::Task>& tasks) = 0;
  virtual base::Error DeleteCardTask(const base::Context& ctx, const std::string& card_id,
                                     const std::vector<TaskID>& task_ids) = 0;
  virtual base::Result<std::vector<model::Task>> GetCardTasks(const base::Context& ctx, const std::string& card_id) = 0;
  virtual base::Result<std::map<std::string, std::vector<model::Task>>> GetTasks(const base::Context& ctx) = 0;

  // Blacklist.
  virtual base::Error AddBlacklistCard(const base::Context& ctx, const std::string& card_id,
                                       const std::string& data) = 0;
  virtual base::Error DeleteBlacklistCard(const base::Context& ctx, const std::string& card_id) = 0;
  virtual base::Result<Blacklist> GetBlacklist(const base::Context& ctx) = 0;

  // Events.
  virtual base::Error AddEvent(const base::Context& ctx, std::shared_ptr<model::Event> event) = 0;
  virtual base::Result<std::shared_ptr<model::Event>> GetEvent(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Result<std::vector<std::string>> GetEventsKeys(const base::Context& ctx) = 0;

  // External sessions.
  virtual base::Error UpdateExternalSession(const base::Context& ctx, const std::string& session_id,
                                            const model::ExternalSession& session,
                                            const std::vector<Option>& options = {}) = 0;
  virtual base::Result<model::ExternalSession> GetExternalSession(const base::Context& ctx,
                                                                  const std::string& system_id,
                                                                  const std::string& session_id) = 0;
  virtual base::Error DeleteExternalSession(const base::Context& ctx, const std::string& system_id,
                                            const std::string& session_id) = 0;

  // Users.
  virtual base::Result<std::vector<std::shared_ptr<model::User>>> GetUsers(const base::Context& ctx) = 0;
  virtual base::Error UpdateUsers(const base::Context& ctx, const std::vector<std::shared_ptr<model::User>>& users) = 0;
};

}  // namespace storage
