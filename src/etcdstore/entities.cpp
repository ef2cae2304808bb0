// Records kept one per key: sessions, cards, cars, events, external sessions
// and the blacklist.
#include "clog/clog.h"
#include "etcdstore/etcdstore.h"
#include "etcdstore/primitives.h"
#include "storage/owners.h"

namespace etcdstore {

namespace {

// Reads one record into a fresh object.
template <class T, class Getter>
base::Result<std::shared_ptr<T>> readNew(Getter&& get_into) {
  auto record = std::make_shared<T>();
  // The getter fills the object in place. On failure the object is dropped, so a partly decoded
  // record never reaches the caller.
  if (auto err = get_into(*record)) return base::Fail(err);
  return record;
}

}  // namespace

// Sessions.

base::Error Backend::UpdateSession(const base::Context& ctx, std::shared_ptr<model::Session> session,
                                   const std::vector<storage::Option>& options) {
  // The session is read before any check, so the pointer must not be null.
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.UpdateSession").WithField("session", session->ID);
  log.Trace("started");
  const clog::Completed completed(log, clog::Level::Trace);

  if (session->ID.empty()) return storage::ErrInvalidSessionID;
  auto con = connect(ctx);
  if (!con) return con.error();
  auto opts = storage::GetOptions(options);

  std::string key = storage::SessionKey(session->ID);
  log = log.WithField("prefix", key);
  log.Tracef("update session prefix [%s]", key);

  // One deadline covers the session write and the card write together.
  auto req = request(ctx);
  // With a revision given, the write succeeds only if the key is still at that revision. A
  // mismatch returns here, before the card is touched.
  if (opts.Revision) {
    auto json = encode(*session);
    if (!json) return json.error();
    if (auto err = setAtRevision(req.ctx(), key, *json, opts.TTL, *opts.Revision)) return err;
  } else if (auto err = setEncodedWithTTL(req.ctx(), key, *session, opts.TTL)) {
    return err;
  }
  log.Info("session update complete");

  // Only an active session updates its card; for any other status the stored card stays as it is.
  if (session->Status == model::SessionStatus::Active && session->Card) {
    log.Info("start card data update");
    // Set after the session was encoded, so the stored session keeps the card as it came in, while
    // the card record written next carries the session ID. The caller's object is changed as well.
    session->Card->Session = session->ID;
    // The card is written as a copy and without the caller's options, so a TTL or revision meant
    // for the session doesn't apply to it. The two writes are not one transaction: if this one
    // fails, the session is already stored.
    if (auto err = UpdateCard(req.ctx(), std::make_shared<model::Card>(*session->Card))) {
      log.Errorf("update card in etcd error: %s", err);
      return err;
    }
    log.Info("card info update complete");
  }
  return nullptr;
}

base::Result<std::shared_ptr<model::Session>> Backend::GetSession(const base::Context& ctx, const std::string& id) {
  return readNew<model::Session>([&](model::Session& s) { return get(ctx, storage::SessionKey(id), s); });
}

base::Result<storage::VersionedSession> Backend::GetVersionedSession(const base::Context& ctx, const std::string& id) {
  auto con = connect(ctx);
  if (!con) return base::Fail(con.error());
  auto req = request(ctx);
  auto resp = (*con)->Get(req.ctx(), storage::SessionKey(id));
  if (!resp) return base::Fail(resp.error());
  if (resp->kvs.empty()) return base::Fail(storage::ErrDataNotFound);
  auto session = json::UnmarshalShared<model::Session>(resp->kvs.front().value);
  if (!session) return base::Fail(session.error());
  // Value and revision come from the same response and so belong together. Passed back as the
  // revision option of UpdateSession, it guards a read-change-write: after a read at revision 120
  // and someone else's write at 125, the update fails with ErrRevisionMismatch instead of
  // overwriting that write.
  return storage::VersionedSession{*session, resp->kvs.front().mod_revision};
}

base::Result<std::shared_ptr<model::Session>> Backend::GetSessionByCard(const base::Context& ctx,
                                                                        const std::string& card_id) {
  // The lookup's result is handed over whole, error included, so SessionOf deals with a missing
  // card as well as a found one.
  return storage::SessionOf(*this, ctx, GetCard(ctx, card_id));
}

base::Result<std::shared_ptr<model::Session>> Backend::GetSessionByCar(const base::Context& ctx,
                                                                       const std::string& number) {
  return storage::SessionOf(*this, ctx, GetCar(ctx, number));
}

base::Result<std::vector<std::string>> Backend::GetSessionsKeys(const base::Context& ctx) {
  return Keys(ctx, std::string(storage::SessionsPrefix));
}

base::Result<std::vector<std::shared_ptr<model::Session>>> Backend::GetSessions(const base::Context& ctx) {
  return GetSessionsByPrefix(ctx, std::string(storage::SessionsPrefix));
}

// The prefix is a full key prefix, not just the start of a session ID; GetSessions passes
// SessionsPrefix itself.
base::Result<std::vector<std::shared_ptr<model::Session>>> Backend::GetSessionsByPrefix(const base::Context& ctx,
                                                                                        const std::string& prefix) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.GetSessionsByPrefix");
  auto kvs = readPrefix(ctx, prefix);
  if (!kvs) return base::Fail(kvs.error());
  std::vector<std::shared_ptr<model::Session>> sessions;
  for (const auto& kv : *kvs) {
    auto session = json::UnmarshalShared<model::Session>(kv.value);
    // One unreadable record is logged and left out so that it doesn't hide the others. The list
    // can therefore be shorter than the number of keys, or empty, without an error.
    if (!session) {
      log.Errorf("unmarshal data [%s] error: %s", kv.key, session.error());
      continue;
    }
    sessions.push_back(*session);
  }
  return sessions;
}

base::Error Backend::RemoveSession(const base::Context& ctx, const std::string& id) {
  // Only the session key is deleted. A card record that names this session stays unchanged.
  return del(ctx, storage::SessionKey(id));
}

// Cards.

base::Error Backend::UpdateCard(const base::Context& ctx, std::shared_ptr<model::Card> card,
                                const std::vector<storage::Option>& options) {
  // The ID is the variable part of the key, so a card without one has no place of its own.
  if (card->ID.empty()) return storage::ErrInvalidCardID;
  return setEncodedWithTTL(ctx, storage::CardKey(card->ID), *card, storage::GetOptions(options).TTL);
}

base::Result<std::shared_ptr<model::Card>> Backend::GetCard(const base::Context& ctx, const std::string& id) {
  return readNew<model::Card>([&](model::Card& c) { return get(ctx, storage::CardKey(id), c); });
}

base::Result<std::vector<std::shared_ptr<model::Card>>> Backend::GetCards(const base::Context& ctx) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.GetCards");
  // Loads the whole collection in one response; GetCardsBatch reads the same cards range by range
  // for large collections.
  auto kvs = readPrefix(ctx, std::string(storage::CardsPrefix));
  if (!kvs) return base::Fail(kvs.error());
  std::vector<std::shared_ptr<model::Card>> cards;
  for (const auto& kv : *kvs) {
    auto card = json::UnmarshalShared<model::Card>(kv.value);
    if (!card) {
      log.Errorf("unmarshal data [%s] error: %s", kv.key, card.error());
      continue;
    }
    cards.push_back(*card);
  }
  return cards;
}

base::Result<std::vector<std::string>> Backend::GetCardsKeys(const base::Context& ctx) {
  return Keys(ctx, std::string(storage::CardsPrefix));
}

base::Error Backend::RemoveCard(const base::Context& ctx, const std::string& id) {
  return del(ctx, storage::CardKey(id));
}

// Cars.

base::Error Backend::UpdateCar(const base::Context& ctx, const model::Car& car) {
  // Cars take no options: their lifetime comes from the configuration, 168h by default.
  return setEncodedWithTTL(ctx, storage::CarKey(car.Number), car, config_.StorageTTL);
}

base::Result<std::shared_ptr<model::Car>> Backend::GetCar(const base::Context& ctx, const std::string& number) {
  return readNew<model::Car>([&](model::Car& c) { return get(ctx, storage::CarKey(number), c); });
}

base::Error Backend::RemoveCar(const base::Context& ctx, const std::string& number) {
  return del(ctx, storage::CarKey(number));
}

base::Result<std::vector<std::string>> Backend::GetCarsKeys(const base::Context& ctx) {
  return Keys(ctx, std::string(storage::CarsPrefix));
}

// Events.

base::Error Backend::AddEvent(const base::Context& ctx, std::shared_ptr<model::Event> event) {
  // Must come before encoding, so that the stored JSON and the key carry the same date. The date
  // is also set in the caller's event.
  if (event->Date.IsZero()) event->Date = base::Time::Now();
  auto json = encode(*event);
  if (!json) return json.error();
  // The date is the whole variable part of the key, so two events with an identical date share a
  // key and the later write replaces the earlier one. A date that can't be formatted fails before
  // anything is sent.
  auto when = event->Date.FormatRFC3339Nano();
  if (!when) return when.error();
  auto con = connect(ctx);
  if (!con) return con.error();
  // One deadline covers the lease grant and the put.
  auto req = request(ctx);
  int64_t lease = getLease(req.ctx(), **con, config_.StorageTTL);
  auto put = (*con)->Put(req.ctx(), std::string(storage::EventsPrefix) + *when, *json, lease);
  return put ? nullptr : put.error();
}

base::Result<std::shared_ptr<model::Event>> Backend::GetEvent(const base::Context& ctx, const std::string& name) {
  // The name is the key without its prefix, as GetEventsKeys returns it, which is the formatted
  // date that AddEvent appended.
  return readNew<model::Event>([&](model::Event& e) { return get(ctx, std::string(storage::EventsPrefix) + name, e); });
}

base::Result<std::vector<std::string>> Backend::GetEventsKeys(const base::Context& ctx) {
  return Keys(ctx, std::string(storage::EventsPrefix));
}

// External sessions.

base::Error Backend::UpdateExternalSession(const base::Context& ctx, const std::string& session_id,
                                           const model::ExternalSession& session,
                                           const std::vector<storage::Option>& options) {
  // Both IDs form the key, so neither may be empty. The system ID comes from the record itself and
  // the session ID from the argument.
  if (session.SystemID.empty()) return base::NewError("invalid external session id");
  if (session_id.empty()) return base::NewError("invalid session id");
  // The same pair, system ID first, is needed by GetExternalSession and DeleteExternalSession to
  // find the record again.
  return setEncodedWithTTL(ctx, storage::GateKey(session.SystemID, session_id), session,
                           storage::GetOptions(options).TTL);
}

base::Result<model::ExternalSession> Backend::GetExternalSession(const base::Context& ctx, const std::string& system_id,
                                                                 const std::string& session_id) {
  model::ExternalSession session;
  if (auto err = get(ctx, storage::GateKey(system_id, session_id), session)) return base::Fail(err);
  return session;
}

base::Error Backend::DeleteExternalSession(const base::Context& ctx, const std::string& system_id,
                                           const std::string& session_id) {
  return del(ctx, storage::GateKey(system_id, session_id));
}

// Blacklist.

base::Error Backend::AddBlacklistCard(const base::Context& ctx, const std::string& card_id, const std::string& data) {
  // A zero TTL means no lease is requested, so the entry stays until DeleteBlacklistCard removes
  // it. The data is stored as given, without JSON encoding.
  return setWithTTL(ctx, storage::BlacklistKey(card_id), data, base::Duration::zero());
}

base::Error Backend::DeleteBlacklistCard(const base::Context& ctx, const std::string& card_id) {
  return del(ctx, storage::BlacklistKey(card_id));
}

base::Result<std::string> Backend::GetBlacklistCardData(const base::Context& ctx, const std::string& card_id) {
  return Get(ctx, storage::BlacklistKey(card_id));
}

base::Result<std::vector<std::string>> Backend::GetBlacklistKeys(const base::Context& ctx) {
  return Keys(ctx, std::string(storage::BlacklistPrefix));
}

base::Result<storage::Blacklist> Backend::GetBlacklist(const base::Context& ctx) {
  // One listing, then one read per card: 200 cards take 201 requests. The result is not a snapshot
  // of a single moment, since entries can change between the reads.
  auto cards = GetBlacklistKeys(ctx);
  if (!cards) return base::Fail(cards.error());
  storage::Blacklist blacklist;
  for (const auto& card : *cards) {
    // A card removed since the listing is simply not blacklisted any more.
    if (auto data = GetBlacklistCardData(ctx, card)) blacklist[card] = *data;
  }
  return blacklist;
}

// Fenced writes.

base::Error Backend::setAtRevision(const base::Context& ctx, const std::string& key, const std::string& value,
                                   base::Duration ttl, int64_t revision) {
  auto con = connect(ctx);
  if (!con) return con.error();
  auto req = request(ctx);
  // The lease is granted before the commit because the put needs its ID.
  int64_t lease = getLease(req.ctx(), **con, ttl);
  auto txn = etcd::Txn()
                 .If({etcd::Compare::ModRevision(key, etcd::Compare::Result::Equal, revision)})
                 .Then({etcd::Op::Put(key, value, lease)});
  auto resp = (*con)->Commit(req.ctx(), txn);
  if (!resp) return resp.error();
  // A commit without an error can still have written nothing: succeeded is false when the
  // comparison failed. The separate error lets a caller tell a lost race, where it can read again
  // and retry, from a failed request.
  return resp->succeeded ? nullptr : storage::ErrRevisionMismatch;
}

}  // namespace etcdstore
