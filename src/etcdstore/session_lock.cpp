// A session read and written under its storage-side lock: the lock taken and
// the session read in one transaction, the write and the release in another.
#include "clog/clog.h"
#include "etcdstore/etcdstore.h"
#include "etcdstore/primitives.h"

namespace etcdstore {

namespace {

const base::Error ErrLockReleased = base::NewError("etcdhelper: session lock is released");

// How a commit treats the card of an active session.
struct CardWrite {
  etcd::Compare unchanged;      // the card record is still as it was read
  std::optional<etcd::Op> put;  // none: the card names another session and stays
  std::string other;            // that session
};

// A card record as read with the lock.
struct CardRead {
  std::string id;
  etcd::GetResponse read;
};

// Decides on the card record the commit of session would write, from the
// record read with the lock when that is the session's card, else from a
// read now. Either way the commit compares its revision.
base::Result<std::optional<CardWrite>> planCard(const base::Context& ctx, etcd::Client& client,
                                                const model::Session& session, const std::optional<CardRead>& known) {
  if (session.Status != model::SessionStatus::Active || !session.Card) return std::nullopt;
  if (session.Card->ID.empty()) return base::Fail(storage::ErrInvalidCardID);
  const std::string key = storage::CardKey(session.Card->ID);
  base::Result<etcd::GetResponse> stored = known && known->id == session.Card->ID ? known->read : client.Get(ctx, key);
  if (!stored) return base::Fail(stored.error());

  CardWrite plan;
  if (stored->kvs.empty()) {
    plan.unchanged = etcd::Compare::CreateRevision(key, etcd::Compare::Result::Equal, 0);
  } else {
    plan.unchanged = etcd::Compare::ModRevision(key, etcd::Compare::Result::Equal, stored->kvs[0].mod_revision);
    // A record that does not decode names nobody: it is overwritten, as UpdateSession would.
    model::Card current;
    if (!decode(stored->kvs[0].value, current) && !current.Session.empty() && current.Session != session.ID) {
      plan.other = current.Session;
      return plan;
    }
  }
  model::Card card = *session.Card;
  card.Session = session.ID;
  auto json = encode(card);
  if (!json) return base::Fail(json.error());
  plan.put = etcd::Op::Put(key, *json);
  return plan;
}

class EtcdSessionLock final : public storage::SessionLock {
 public:
  EtcdSessionLock(std::shared_ptr<LockTable> table, std::string name, LockTable::Held held,
                  storage::VersionedSession current, std::optional<CardRead> card)
      : table_(std::move(table)),
        name_(std::move(name)),
        held_(std::move(held)),
        current_(std::move(current)),
        card_(std::move(card)) {}

  // Dropped without Commit or Release: the key goes under a deadline of its own.
  ~EtcdSessionLock() override {
    if (held_.mutex) table_->Remove(name_, *held_.mutex);
  }

  const storage::VersionedSession& Current() const override { return current_; }

  base::Error Commit(const base::Context& ctx, const model::Session& session) override;

  base::Error Release(const base::Context& ctx) override {
    if (!held_.mutex) return ErrLockReleased;
    LockTable::Held held = std::move(held_);
    return table_->Unlock(ctx, name_, *held.mutex);
  }

 private:
  // What a commit writes: the session's record and its card's write, if any.
  struct Plan {
    std::string json;
    std::optional<CardWrite> card;
  };
  base::Result<Plan> plan(const base::Context& ctx, etcd::Client& client, const model::Session& session);
  // The commit's transaction; its error, or whether its compares held.
  base::Result<bool> write(const base::Context& ctx, etcd::Mutex& mutex, const std::string& json,
                           const std::optional<CardWrite>& card);

  std::shared_ptr<LockTable> table_;
  std::string name_;
  LockTable::Held held_;  // empty once committed or released
  storage::VersionedSession current_;
  std::optional<CardRead> card_;
};

base::Error EtcdSessionLock::Commit(const base::Context& ctx, const model::Session& session) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.SessionLock.Commit").WithField("session", session.ID);
  if (!held_.mutex) return ErrLockReleased;
  // Held until the lock key is gone, whatever happens below.
  LockTable::Held held = std::move(held_);
  auto& client = *held.mutex->GetSession()->GetClient();

  auto planned = plan(ctx, client, session);
  if (!planned) {
    table_->Unlock(ctx, name_, *held.mutex);
    return planned.error();
  }
  const auto& [json, card] = *planned;

  auto written = write(ctx, *held.mutex, json, card);
  if (!written) {
    // It may or may not have been applied; either way the lock key must go.
    table_->Remove(name_, *held.mutex);
    return written.error();
  }
  if (!*written) return storage::ErrRevisionMismatch;
  log.Info("session update complete");
  if (card && card->put) log.Info("card info update complete");
  if (card && !card->put) {
    log.Warningf("card [%s] belongs to session [%s]: it is left as it is", session.Card->ID, card->other);
  }
  return nullptr;
}

base::Result<EtcdSessionLock::Plan> EtcdSessionLock::plan(const base::Context& ctx, etcd::Client& client,
                                                          const model::Session& session) {
  if (session.ID != current_.Session->ID) return base::Fail(storage::ErrInvalidSessionID);
  auto json = encode(session);
  if (!json) return base::Fail(json.error());
  auto card = planCard(ctx, client, session, card_);
  if (!card) return base::Fail(card.error());
  return Plan{std::move(*json), std::move(*card)};
}

base::Result<bool> EtcdSessionLock::write(const base::Context& ctx, etcd::Mutex& mutex, const std::string& json,
                                          const std::optional<CardWrite>& card) {
  const std::string key = storage::SessionKey(current_.Session->ID);
  std::vector<etcd::Compare> fence{
      etcd::Compare::ModRevision(key, etcd::Compare::Result::Equal, current_.Revision),
      etcd::Compare::CreateRevision(mutex.Key(), etcd::Compare::Result::Equal, mutex.Revision())};
  std::vector<etcd::Op> writes{etcd::Op::Put(key, json)};
  if (card) {
    fence.push_back(card->unchanged);
    if (card->put) writes.push_back(*card->put);
  }
  // The lock goes in the same step, written or not.
  const etcd::Op unlock = etcd::Op::Delete(mutex.Key());
  writes.push_back(unlock);
  auto resp = mutex.GetSession()->GetClient()->Commit(ctx, etcd::Txn().If(fence).Then(writes).Else({unlock}));
  if (!resp) return base::Fail(resp.error());
  return resp->succeeded;
}

}  // namespace

base::Result<std::unique_ptr<storage::SessionLock>> Backend::LockSessionForUpdate(const base::Context& ctx,
                                                                                  const std::string& id,
                                                                                  const std::string& card_id) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.LockSessionForUpdate").WithField("session", id);
  if (id.empty()) return base::Fail(storage::ErrInvalidSessionID);
  const std::string name = storage::SessionLockName(id);
  const std::string key = storage::SessionKey(id);
  std::vector<etcd::Op> reads{etcd::Op::Get(key)};
  if (!card_id.empty()) reads.push_back(etcd::Op::Get(storage::CardKey(card_id)));
  auto taken = takeLock(ctx, name, reads);
  if (!taken) return base::Fail(taken.error());
  log.WithField("prefix", name).Trace("prefix is locked");
  LockTable::Held& held = taken->held;

  // Read with the lock when it was free at once; after a wait, read now.
  etcd::GetResponse read;
  std::optional<CardRead> card;
  if (taken->reads) {
    read = std::get<etcd::GetResponse>(taken->reads->front());
    if (!card_id.empty()) card = CardRead{card_id, std::get<etcd::GetResponse>(taken->reads->back())};
  } else {
    auto req = request(ctx);
    auto now = held.mutex->GetSession()->GetClient()->Get(req.ctx(), key);
    if (!now) {
      locks_->Unlock(ctx, name, *held.mutex);
      return base::Fail(now.error());
    }
    read = std::move(*now);
  }
  base::Result<std::shared_ptr<model::Session>> session = base::Fail(storage::ErrDataNotFound);
  if (!read.kvs.empty()) session = json::UnmarshalShared<model::Session>(read.kvs.front().value);
  if (!session) {
    locks_->Unlock(ctx, name, *held.mutex);
    return base::Fail(session.error());
  }
  storage::VersionedSession current{*session, read.kvs.front().mod_revision};
  return std::make_unique<EtcdSessionLock>(locks_, name, std::move(held), std::move(current), std::move(card));
}

}  // namespace etcdstore
