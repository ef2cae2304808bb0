/*
 * Wraps a storage backend so that a test can change one call and leave the rest real. The base
 * class passes arguments and results through and holds nothing but the shared backend, so it adds
 * no state of its own. The derived class replaces the card stream: a test arms a step, and the
 * next GetCardsBatch that yields a stream reads one page, runs the step, reads the rest and
 * returns a closed channel with the pages. Arm must therefore come before the call it is meant
 * for; with nothing armed, calls go straight through.
 */
#pragma once
// Storages for tests that put one fault in front of a real backend: every
// call goes to the real one, except the one a test changes.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/storage.h"

namespace testsupport {

// Hands every call to inner; a test derives from it and overrides a call.
class ForwardingStorage : public storage::Storager {
 public:
  // inner must not be null, since the calls dereference it without a check. Ownership is shared,
  // so a test can keep its own pointer and look at the backend without passing the wrapper.
  explicit ForwardingStorage(std::shared_ptr<storage::Storager> inner) : inner_(std::move(inner)) {}

  // Reaches the shared backend, and so whoever else holds the same pointer. Dropping the wrapper
  // does not call Close; it only releases its share of inner_.
  base::Error Close(const base::Context& ctx) override { return inner_->Close(ctx); }
  base::Error Ping(const base::Context& ctx) override { return inner_->Ping(ctx); }
  base::Result<std::string> Version(const base::Context& ctx) override { return inner_->Version(ctx); }
  // An override is seen only by callers that hold the wrapper. When the backend uses its own Get
  // inside another call, that stays within the backend and misses the override.
  base::Result<std::string> Get(const base::Context& ctx, const std::string& key) override {
    return inner_->Get(ctx, key);
  }
  // An override can fail a write at two points: returning an error without calling inner_ leaves
  // the store as it was, while calling inner_ first and then returning an error makes a write that
  // landed look lost.
  base::Error Set(const base::Context& ctx, const std::string& key, const std::string& value) override {
    return inner_->Set(ctx, key, value);
  }
  base::Result<std::vector<std::string>> Keys(const base::Context& ctx, const std::string& prefix) override {
    return inner_->Keys(ctx, prefix);
  }
  // The queue is taken by value and moved on, so the wrapper keeps no hold on it. What the backend
  // puts in it does not pass through here; a test that wants to drop or delay events has to give
  // inner_ a queue of its own.
  void RegisterWatcher(const base::Context& ctx, const std::string& prefix,
                       std::optional<storage::WatcherQueue> queue) override {
    return inner_->RegisterWatcher(ctx, prefix, std::move(queue));
  }
  base::Error WatchersStarted(const base::Context& ctx) override { return inner_->WatchersStarted(ctx); }
  void RegisterStoreChangeWatcher(const base::Context& ctx, const base::Chan<bool>& changed) override {
    return inner_->RegisterStoreChangeWatcher(ctx, changed);
  }
  // Lock and unlock are forwarded independently, and no record is kept of what is held. An
  // override that reports a lock as taken without asking the backend needs a matching unlock
  // override, or the backend is asked to release a lock it never gave.
  base::Error LockPrefix(const base::Context& ctx, const std::string& name) override {
    return inner_->LockPrefix(ctx, name);
  }
  base::Error UnLockPrefix(const base::Context& ctx, const std::string& name) override {
    return inner_->UnLockPrefix(ctx, name);
  }
  base::Error LockSession(const base::Context& ctx, const std::string& id) override {
    return inner_->LockSession(ctx, id);
  }
  base::Error UnlockSession(const base::Context& ctx, const std::string& id) override {
    return inner_->UnlockSession(ctx, id);
  }
  base::Error LockCard(const base::Context& ctx, const std::string& id) override { return inner_->LockCard(ctx, id); }
  base::Error UnlockCard(const base::Context& ctx, const std::string& id) override {
    return inner_->UnlockCard(ctx, id);
  }
  base::Error LockClient(const base::Context& ctx, model::ClientID id) override { return inner_->LockClient(ctx, id); }
  base::Error UnlockClient(const base::Context& ctx, model::ClientID id) override {
    return inner_->UnlockClient(ctx, id);
  }
  // Both ids are plain strings, so swapping them in an override still compiles; the order is
  // system, then session.
  base::Error LockExternalSession(const base::Context& ctx, const std::string& system_id,
                                  const std::string& session_id) override {
    return inner_->LockExternalSession(ctx, system_id, session_id);
  }
  base::Error UnlockExternalSession(const base::Context& ctx, const std::string& system_id,
                                    const std::string& session_id) override {
    return inner_->UnlockExternalSession(ctx, system_id, session_id);
  }
  // An override that swallows this call should also override ServiceRecordWritten and
  // ServiceKeepAliveFailures, which otherwise go on reporting the backend's own state.
  base::Error RegisterService(const base::Context& ctx, std::shared_ptr<model::Service> service) override {
    return inner_->RegisterService(ctx, std::move(service));
  }
  base::Result<std::shared_ptr<model::Service>> GetService(const base::Context& ctx, const std::string& id) override {
    return inner_->GetService(ctx, id);
  }
  base::Result<std::vector<std::shared_ptr<model::Service>>> GetServices(const base::Context& ctx) override {
    return inner_->GetServices(ctx);
  }
  base::Result<std::shared_ptr<model::Service>> GetActiveService(const base::Context& ctx,
                                                                 model::ServiceType type) override {
    return inner_->GetActiveService(ctx, type);
  }
  bool ServiceRecordWritten() const override { return inner_->ServiceRecordWritten(); }
  int64_t ServiceKeepAliveFailures() const override { return inner_->ServiceKeepAliveFailures(); }
  // The default for options is repeated here because C++ picks default arguments by the static
  // type of the call. The forward passes options explicitly, so a default declared by the
  // backend's class plays no part.
  base::Error UpdateSession(const base::Context& ctx, std::shared_ptr<model::Session> session,
                            const std::vector<storage::Option>& options = {}) override {
    return inner_->UpdateSession(ctx, std::move(session), options);
  }
  base::Result<std::shared_ptr<model::Session>> GetSession(const base::Context& ctx, const std::string& id) override {
    return inner_->GetSession(ctx, id);
  }
  // Separate from GetSession: a fault put on one read leaves the other working, so a test has to
  // override the one its code under test really calls.
  base::Result<storage::VersionedSession> GetVersionedSession(const base::Context& ctx,
                                                              const std::string& id) override {
    return inner_->GetVersionedSession(ctx, id);
  }
  // The caller owns the returned lock, which the backend made without knowing of this wrapper.
  // What the lock does later therefore does not pass through overrides such as UnlockSession or
  // UpdateSession.
  base::Result<std::unique_ptr<storage::SessionLock>> LockSessionForUpdate(const base::Context& ctx,
                                                                           const std::string& id,
                                                                           const std::string& card_id) override {
    return inner_->LockSessionForUpdate(ctx, id, card_id);
  }
  base::Result<std::shared_ptr<model::Session>> GetSessionByCard(const base::Context& ctx,
                                                                 const std::string& card_id) override {
    return inner_->GetSessionByCard(ctx, card_id);
  }
  base::Result<std::shared_ptr<model::Session>> GetSessionByCar(const base::Context& ctx,
                                                                const std::string& number) override {
    return inner_->GetSessionByCar(ctx, number);
  }
  base::Result<std::vector<std::string>> GetSessionsKeys(const base::Context& ctx) override {
    return inner_->GetSessionsKeys(ctx);
  }
  // Only the opening of the stream passes here; its pages go from the backend to the reader
  // directly. A fault in mid-stream needs the stream itself replaced, as AfterFirstCardPage does
  // for cards.
  base::Result<storage::Batch<model::Session>> GetSessionsBatch(const base::Context& ctx, int64_t size) override {
    return inner_->GetSessionsBatch(ctx, size);
  }
  base::Error RemoveSession(const base::Context& ctx, const std::string& id) override {
    return inner_->RemoveSession(ctx, id);
  }
  base::Error UpdateCard(const base::Context& ctx, std::shared_ptr<model::Card> card,
                         const std::vector<storage::Option>& options = {}) override {
    return inner_->UpdateCard(ctx, std::move(card), options);
  }
  base::Result<std::shared_ptr<model::Card>> GetCard(const base::Context& ctx, const std::string& id) override {
    return inner_->GetCard(ctx, id);
  }
  // Reads the cards without GetCardsBatch as far as this wrapper is concerned, so it neither fires
  // nor uses up a step armed in AfterFirstCardPage.
  base::Result<std::vector<std::shared_ptr<model::Card>>> GetCards(const base::Context& ctx) override {
    return inner_->GetCards(ctx);
  }
  base::Result<std::vector<std::string>> GetCardsKeys(const base::Context& ctx) override {
    return inner_->GetCardsKeys(ctx);
  }
  base::Result<storage::Batch<model::Card>> GetCardsBatch(const base::Context& ctx, int64_t size) override {
    return inner_->GetCardsBatch(ctx, size);
  }
  base::Error RemoveCard(const base::Context& ctx, const std::string& id) override {
    return inner_->RemoveCard(ctx, id);
  }
  // The backend receives the caller's own client object, not a copy made here, so a change it
  // makes to that object is visible to the caller.
  base::Result<model::ClientID> CreateClient(const base::Context& ctx, std::shared_ptr<model::Client> client,
                                             const std::vector<storage::Option>& options = {}) override {
    return inner_->CreateClient(ctx, std::move(client), options);
  }
  base::Error UpdateClient(const base::Context& ctx, std::shared_ptr<model::Client> client,
                           const std::vector<storage::Option>& options = {}) override {
    return inner_->UpdateClient(ctx, std::move(client), options);
  }
  base::Result<std::shared_ptr<model::Client>> GetClient(const base::Context& ctx,
                                                         const model::ClientIdentificator& identificator) override {
    return inner_->GetClient(ctx, identificator);
  }
  // A lookup by id does not go through GetClient, so a test that wants a client to be unreachable
  // has to override both.
  base::Result<std::shared_ptr<model::Client>> GetClientByID(const base::Context& ctx, model::ClientID id) override {
    return inner_->GetClientByID(ctx, id);
  }
  base::Result<std::vector<std::shared_ptr<model::Client>>> GetClients(const base::Context& ctx) override {
    return inner_->GetClients(ctx);
  }
  base::Result<std::map<std::string, model::ClientID>> GetClientIdentificators(
      const base::Context& ctx, model::ClientIdentificatorType type) override {
    return inner_->GetClientIdentificators(ctx, type);
  }
  base::Error RemoveClient(const base::Context& ctx, model::ClientID id) override {
    return inner_->RemoveClient(ctx, id);
  }
  base::Error RemoveClientIdentificator(const base::Context& ctx,
                                        const model::ClientIdentificator& identificator) override {
    return inner_->RemoveClientIdentificator(ctx, identificator);
  }
  base::Result<std::vector<model::Group>> GetGroups(const base::Context& ctx) override {
    return inner_->GetGroups(ctx);
  }
  base::Result<model::Group> GetGroup(const base::Context& ctx, model::GroupID id) override {
    return inner_->GetGroup(ctx, id);
  }
  // Handed over as one call, not split into UpdateGroup calls, so an override of UpdateGroup does
  // not see these groups.
  base::Error UpdateGroups(const base::Context& ctx, const std::vector<model::Group>& groups) override {
    return inner_->UpdateGroups(ctx, groups);
  }
  base::Error UpdateGroup(const base::Context& ctx, const model::Group& group) override {
    return inner_->UpdateGroup(ctx, group);
  }
  // Unlike a read, this must not be repeated freely: an override that calls inner_ twice, say to
  // imitate a retry, asks the backend for two increments.
  base::Result<int64_t> GroupCounterIncrement(const base::Context& ctx, model::GroupID id) override {
    return inner_->GroupCounterIncrement(ctx, id);
  }
  base::Result<int64_t> GroupCounterDecrement(const base::Context& ctx, model::GroupID id) override {
    return inner_->GroupCounterDecrement(ctx, id);
  }
  base::Result<std::vector<std::shared_ptr<model::TariffZone>>> GetZones(const base::Context& ctx) override {
    return inner_->GetZones(ctx);
  }
  base::Error UpdateZones(const base::Context& ctx,
                          const std::vector<std::shared_ptr<model::TariffZone>>& zones) override {
    return inner_->UpdateZones(ctx, zones);
  }
  // The tariff zone id comes before the virtual zone id, here and in the other virtual zone calls;
  // both are strings, so the compiler does not catch a swap.
  base::Result<std::shared_ptr<model::VirtualZone>> GetVirtualZone(const base::Context& ctx,
                                                                   const std::string& tariff_zone_id,
                                                                   const std::string& virtual_zone_id) override {
    return inner_->GetVirtualZone(ctx, tariff_zone_id, virtual_zone_id);
  }
  base::Result<std::shared_ptr<model::VirtualZone>> InitVirtualZoneFreePlaces(
      const base::Context& ctx, const std::string& tariff_zone_id, const std::string& virtual_zone_id) override {
    return inner_->InitVirtualZoneFreePlaces(ctx, tariff_zone_id, virtual_zone_id);
  }
  base::Result<std::shared_ptr<model::VirtualZone>> VirtualZoneFreePlacesIncrement(
      const base::Context& ctx, const std::string& tariff_zone_id, const std::string& virtual_zone_id) override {
    return inner_->VirtualZoneFreePlacesIncrement(ctx, tariff_zone_id, virtual_zone_id);
  }
  base::Result<std::shared_ptr<model::VirtualZone>> VirtualZoneFreePlacesDecrement(
      const base::Context& ctx, const std::string& tariff_zone_id, const std::string& virtual_zone_id) override {
    return inner_->VirtualZoneFreePlacesDecrement(ctx, tariff_zone_id, virtual_zone_id);
  }
  // Operation and value go to the backend together, not translated into the increment and
  // decrement calls above, so a fault on those does not cover this path.
  base::Result<std::shared_ptr<model::VirtualZone>> UpdateVirtualZoneFreePlaces(const base::Context& ctx,
                                                                                const std::string& tariff_zone_id,
                                                                                const std::string& virtual_zone_id,
                                                                                storage::PlacesOperation operation,
                                                                                int64_t value) override {
    return inner_->UpdateVirtualZoneFreePlaces(ctx, tariff_zone_id, virtual_zone_id, operation, value);
  }
  base::Error AddCardTask(const base::Context& ctx, const std::string& card_id,
                          const std::vector<model::Task>& tasks) override {
    return inner_->AddCardTask(ctx, card_id, tasks);
  }
  base::Error DeleteCardTask(const base::Context& ctx, const std::string& card_id,
                             const std::vector<storage::TaskID>& task_ids) override {
    return inner_->DeleteCardTask(ctx, card_id, task_ids);
  }
  base::Result<std::vector<model::Task>> GetCardTasks(const base::Context& ctx, const std::string& card_id) override {
    return inner_->GetCardTasks(ctx, card_id);
  }
  base::Result<std::map<std::string, std::vector<model::Task>>> GetTasks(const base::Context& ctx) override {
    return inner_->GetTasks(ctx);
  }
  base::Error AddBlacklistCard(const base::Context& ctx, const std::string& card_id, const std::string& data) override {
    return inner_->AddBlacklistCard(ctx, card_id, data);
  }
  base::Error DeleteBlacklistCard(const base::Context& ctx, const std::string& card_id) override {
    return inner_->DeleteBlacklistCard(ctx, card_id);
  }
  base::Result<storage::Blacklist> GetBlacklist(const base::Context& ctx) override { return inner_->GetBlacklist(ctx); }
  // The pointer is moved on, and a moved-from shared_ptr is null. An override that records the
  // event has to do so before it passes the event along with std::move.
  base::Error AddEvent(const base::Context& ctx, std::shared_ptr<model::Event> event) override {
    return inner_->AddEvent(ctx, std::move(event));
  }
  base::Result<std::shared_ptr<model::Event>> GetEvent(const base::Context& ctx, const std::string& name) override {
    return inner_->GetEvent(ctx, name);
  }
  base::Result<std::vector<std::string>> GetEventsKeys(const base::Context& ctx) override {
    return inner_->GetEventsKeys(ctx);
  }
  // Takes only the session id as a separate argument, where the get and delete calls below also
  // take a system id.
  base::Error UpdateExternalSession(const base::Context& ctx, const std::string& session_id,
                                    const model::ExternalSession& session,
                                    const std::vector<storage::Option>& options = {}) override {
    return inner_->UpdateExternalSession(ctx, session_id, session, options);
  }
  base::Result<model::ExternalSession> GetExternalSession(const base::Context& ctx, const std::string& system_id,
                                                          const std::string& session_id) override {
    return inner_->GetExternalSession(ctx, system_id, session_id);
  }
  base::Error DeleteExternalSession(const base::Context& ctx, const std::string& system_id,
                                    const std::string& session_id) override {
    return inner_->DeleteExternalSession(ctx, system_id, session_id);
  }
  base::Result<std::vector<std::shared_ptr<model::User>>> GetUsers(const base::Context& ctx) override {
    return inner_->GetUsers(ctx);
  }
  base::Error UpdateUsers(const base::Context& ctx, const std::vector<std::shared_ptr<model::User>>& users) override {
    return inner_->UpdateUsers(ctx, users);
  }

 protected:
  // Protected so that an override can reach the real backend directly, without going through
  // another override of the same test class.
  std::shared_ptr<storage::Storager> inner_;
};

// Runs a step once, right after the first page of the next card stream has
// arrived: a fault that strikes half-way through a warm-up. The rest of the
// stream is read from the real backend, so it tells what the step did to it.
class AfterFirstCardPage : public ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;

  // Replaces a step that has not run yet, so at most one is pending; an empty function disarms.
  // The lock allows arming from one thread while another opens a card stream.
  void Arm(std::function<void()> step) {
    std::lock_guard lock(mu_);
    step_ = std::move(step);
  }

  // Drains the whole stream on the caller's thread before returning. With pages A, B and C it
  // reads A, runs the step, reads B and C as the backend then delivers them, and returns a channel
  // holding A, B, C in that order. The caller thus sees A only after C has been read, and the
  // pages are all in memory at once. Only Stream is replaced; the rest of the batch stays as the
  // backend returned it.
  base::Result<storage::Batch<model::Card>> GetCardsBatch(const base::Context& ctx, int64_t size) override {
    auto batch = inner_->GetCardsBatch(ctx, size);
    // Checked before take(), so a failed call or a batch without a stream leaves the step armed
    // for a later call.
    if (!batch || !batch->Stream) return batch;
    auto step = take();
    if (!step) return batch;
    std::vector<storage::Page<model::Card>> pages;
    // Waiting for one page puts the step after the stream has begun to deliver. If the stream ends
    // without a page, the step still runs.
    if (auto first = batch->Stream->Recv(ctx)) pages.push_back(std::move(*first));
    // Runs with mu_ released, so the step may call Arm or read cards through this same storage; a
    // nested GetCardsBatch finds nothing armed and passes through.
    step();
    while (auto page = batch->Stream->Recv(ctx)) pages.push_back(std::move(*page));
    // The capacity equals the number of pages: with 3 pages, each of the 3 TrySend calls has room,
    // though no reader can exist before this method returns.
    base::Chan<storage::Page<model::Card>> relayed(pages.size());
    for (auto& page : pages) relayed.TrySend(std::move(page));
    // Marks the end of the stream; without it, a reader looping on Recv, as above, would wait
    // after the last page.
    relayed.Close();
    batch->Stream = relayed;
    return batch;
  }

 private:
  // Reads and clears the step under one lock, so of two concurrent calls only one gets it and the
  // other receives an empty function.
  std::function<void()> take() {
    std::lock_guard lock(mu_);
    return std::exchange(step_, nullptr);
  }

  // Guards step_ and is held just for the swap or the assignment, not while a step runs.
  std::mutex mu_;
  std::function<void()> step_;
};

}  // namespace testsupport
