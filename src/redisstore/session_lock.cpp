// A session read and written under its storage-side lock. Redis keeps no
// revisions: the session key and our lock's key are WATCHed on one
// connection from the read to the commit's EXEC, which writes nothing when
// anyone changed either meanwhile. A write counts once the replicas the
// configuration asks for have acknowledged it.
#include <optional>

#include "clog/clog.h"
#include "redisstore/primitives.h"
#include "redisstore/record_keys.h"

namespace redisstore {

namespace {

const base::Error ErrLockReleased = base::NewError("redishelper: session lock is released");
const base::Error ErrLockLapsed = base::NewError("redishelper: session lock lapsed before the write");

// A reply read as a stored value: none for nil.
base::Result<std::optional<std::string>> valueOf(const Reply& reply) {
  if (auto err = ReplyError(reply)) return base::Fail(err);
  if (reply.IsNil()) return std::nullopt;
  return reply.text;
}

// The session record and the expected card's, read under a WATCH of both
// and of our lock's key: a lock that lapses, or that another takes, before
// the commit makes its EXEC write nothing.
struct WatchedRead {
  std::optional<std::string> session;  // none when absent
  std::optional<std::string> card;
};

base::Result<WatchedRead> readWatched(const base::Context& ctx, Connection& connection, const HeldLock& lock,
                                      const std::string& id, const std::string& card_id) {
  Command watch{"WATCH", lock.key, sessionKey(id)};
  std::vector<Command> commands{{"GET", lock.key}, {"GET", sessionKey(id)}};
  if (!card_id.empty()) {
    watch.push_back(cardKey(card_id));
    commands.push_back({"GET", cardKey(card_id)});
  }
  commands.insert(commands.begin(), std::move(watch));
  auto replies = connection.Pipeline(ctx, commands);
  if (!replies) return base::Fail(replies.error());
  if (auto err = ReplyError((*replies)[0])) return base::Fail(err);
  auto holder = valueOf((*replies)[1]);
  if (!holder) return base::Fail(holder.error());
  if (*holder != lock.value) return base::Fail(ErrLockLapsed);
  WatchedRead read;
  auto session = valueOf((*replies)[2]);
  if (!session) return base::Fail(session.error());
  read.session = std::move(*session);
  if (card_id.empty()) return read;
  auto card = valueOf((*replies)[3]);
  if (!card) return base::Fail(card.error());
  read.card = std::move(*card);
  return read;
}

}  // namespace

class Backend::RedisSessionLock final : public storage::SessionLock {
 public:
  RedisSessionLock(Backend& store, std::string name, Lease lease, storage::VersionedSession current,
                   std::string card_id, std::optional<std::string> card)
      : store_(store),
        name_(std::move(name)),
        lease_(std::move(lease)),
        current_(std::move(current)),
        card_id_(std::move(card_id)),
        card_(std::move(card)) {}

  // Dropped without Commit or Release: released under a deadline of its own.
  ~RedisSessionLock() override {
    if (!lease_) return;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), store_.config_.RequestTimeout);
    Release(ctx);
    cancel();
  }

  const storage::VersionedSession& Current() const override { return current_; }

  base::Error Commit(const base::Context& ctx, const model::Session& session) override;

  base::Error Release(const base::Context& ctx) override {
    if (!lease_) return ErrLockReleased;
    unwatch(ctx);
    return store_.unlockPrefix(ctx, name_);
  }

 private:
  // The writes of a commit; a card that names another session now stays.
  base::Result<std::vector<Command>> plan(const base::Context& ctx, const model::Session& session);
  // The stored card record, read under the WATCH.
  base::Result<std::optional<std::string>> storedCard(const base::Context& ctx, const std::string& id);
  // Gives the connection back without a WATCH left on it.
  void unwatch(const base::Context& ctx) {
    (*lease_)->Do(ctx, {"UNWATCH"});
    lease_.reset();
  }

  Backend& store_;
  std::string name_;            // the session's storage lock
  std::optional<Lease> lease_;  // empty once committed or released
  storage::VersionedSession current_;
  std::string card_id_;              // the card read with the session, "" for none
  std::optional<std::string> card_;  // its stored record, none when absent
};

base::Error Backend::RedisSessionLock::Commit(const base::Context& ctx, const model::Session& session) {
  auto log = clog::Entry(ctx).WithField("func", "redishelper.SessionLock.Commit").WithField("session", session.ID);
  if (!lease_) return ErrLockReleased;
  auto writes = plan(ctx, session);
  if (!writes) {
    Release(ctx);
    return writes.error();
  }
  // A server the Sentinels replaced since the read is not written to.
  if (!store_.client().Current(**lease_)) {
    auto err = base::NewError(base::Format("redis: %s is no longer the master", (*lease_)->Address()));
    Release(ctx);
    return err;
  }
  auto replies = store_.execOn(ctx, **lease_, *writes);
  base::Error replicated = replies ? store_.awaitReplicas(ctx, **lease_) : nullptr;
  // EXEC ends the WATCH whatever its outcome; a broken connection is not reused.
  lease_.reset();
  base::Error unlocked = store_.unlockPrefix(ctx, name_);
  if (!replies) return replies.error();
  log.Info("session update complete");
  if (writes->size() > 1) log.Info("card info update complete");
  if (unlocked) log.Errorf("unlock session error: %s", unlocked);
  return replicated;
}

base::Result<std::optional<std::string>> Backend::RedisSessionLock::storedCard(const base::Context& ctx,
                                                                               const std::string& id) {
  if (id == card_id_) return card_;
  auto replies = (*lease_)->Pipeline(ctx, {{"WATCH", cardKey(id)}, {"GET", cardKey(id)}});
  if (!replies) return base::Fail(replies.error());
  if (auto err = ReplyError(replies->front())) return base::Fail(err);
  return valueOf(replies->back());
}

base::Result<std::vector<Command>> Backend::RedisSessionLock::plan(const base::Context& ctx,
                                                                   const model::Session& session) {
  if (session.ID != current_.Session->ID) return base::Fail(storage::ErrInvalidSessionID);
  auto json = json::Marshal(session);
  if (!json) return base::Fail(json.error());
  std::vector<Command> writes{setCommand(sessionKey(session.ID), *json, base::Duration::zero())};
  if (session.Status != model::SessionStatus::Active || !session.Card) return writes;
  if (session.Card->ID.empty()) return base::Fail(storage::ErrInvalidCardID);

  auto stored = storedCard(ctx, session.Card->ID);
  if (!stored) return base::Fail(stored.error());
  model::Card current;
  // A record that does not decode names nobody: it is overwritten, as UpdateSession would.
  if (*stored && !json::Unmarshal(**stored, current) && !current.Session.empty() && current.Session != session.ID) {
    clog::Entry(ctx).Warningf("card [%s] belongs to session [%s]: it is left as it is", session.Card->ID,
                              current.Session);
    return writes;
  }
  model::Card card = *session.Card;
  card.Session = session.ID;
  auto card_json = json::Marshal(card);
  if (!card_json) return base::Fail(card_json.error());
  const bool ticket = card.Type == model::CardType::Ticket;
  writes.push_back(
      setCommand(cardKey(card.ID), *card_json, ticket ? store_.config_.StorageTTL : base::Duration::zero()));
  return writes;
}

base::Result<storage::VersionedSession> Backend::GetVersionedSession(const base::Context& ctx, const std::string& id) {
  auto session = GetSession(ctx, id);
  if (!session) return base::Fail(session.error());
  return storage::VersionedSession{*session, 0};
}

base::Result<std::unique_ptr<storage::SessionLock>> Backend::LockSessionForUpdate(const base::Context& ctx,
                                                                                  const std::string& id,
                                                                                  const std::string& card_id) {
  auto log = clog::Entry(ctx).WithField("func", "redishelper.LockSessionForUpdate").WithField("session", id);
  if (id.empty()) return base::Fail(storage::ErrInvalidSessionID);
  const std::string name = storage::SessionLockName(id);
  if (auto err = lockPrefix(ctx, name)) return base::Fail(err);
  log.WithField("prefix", name).Trace("prefix is locked");
  auto fail = [&](base::Error err) {
    unlockPrefix(ctx, name);
    return base::Fail(std::move(err));
  };

  auto held = heldLock(name);
  if (!held) return fail(held.error());
  auto lease = client().Acquire(ctx);
  if (!lease) return fail(lease.error());
  auto read = readWatched(ctx, **lease, *held, id, card_id);
  base::Result<std::shared_ptr<model::Session>> session = base::Fail(storage::ErrDataNotFound);
  if (!read) {
    session = base::Fail(read.error());
  } else if (read->session) {
    session = json::UnmarshalShared<model::Session>(*read->session);
  }
  if (!session) {
    (*lease)->Do(ctx, {"UNWATCH"});
    return fail(session.error());
  }

  return std::make_unique<RedisSessionLock>(*this, name, std::move(*lease), storage::VersionedSession{*session, 0},
                                            card_id, std::move(read->card));
}

}  // namespace redisstore
