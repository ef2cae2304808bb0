// Records kept one per key: sessions, cards, cars, events, external sessions
// and the blacklist.
#include <cstdio>

#include "clog/clog.h"
#include "redisstore/primitives.h"
#include "redisstore/record_keys.h"
#include "storage/owners.h"

namespace redisstore {

namespace {

// Passes a failed read on unchanged, so callers can still tell ErrDataNotFound from a decoding
// error; otherwise it decodes the text into a new object.
template <class T>
base::Result<std::shared_ptr<T>> readNew(base::Result<std::string> value) {
  if (!value) return base::Fail(value.error());
  return json::UnmarshalShared<T>(*value);
}

// The event's own clock reading without a zone, "20230517140309.12": the
// fraction with up to nine digits, trailing zeros dropped, none when zero.
std::string eventTime(const base::Time& date) {
  const base::CivilTime c = date.Civil();
  char text[40];
  std::snprintf(text, sizeof text, "%04lld%02d%02d%02d%02d%02d", static_cast<long long>(c.year), c.month, c.day, c.hour,
                c.minute, c.second);
  std::string out(text);
  // 120000000 nanoseconds print as ".120000000" and are cut to ".12". As the value is not zero
  // here, at least one digit stays after the point.
  if (c.nanosecond != 0) {
    std::snprintf(text, sizeof text, ".%09d", c.nanosecond);
    std::string fraction(text);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += fraction;
  }
  return out;
}

}  // namespace

// Sessions.

base::Error Backend::UpdateSession(const base::Context& ctx, std::shared_ptr<model::Session> session,
                                   const std::vector<storage::Option>& options) {
  auto log = clog::Entry(ctx).WithField("func", "redishelper.UpdateSession").WithField("session", session->ID);
  log.Trace("started");
  const clog::Completed completed(log, clog::Level::Trace);

  if (auto err = connect(ctx)) return err;
  // Checked before anything is encoded or written, since the ID is what the session's key is made
  // of.
  if (session->ID.empty()) return storage::ErrInvalidSessionID;
  const auto ttl = storage::GetOptions(options).TTL;
  auto json = json::Marshal(*session);
  if (!json) return json.error();

  // The session and its card in one transaction, seen whole or not at all.
  std::vector<Command> writes{setCommand(sessionKey(session->ID), *json, ttl)};
  // Only an active session brings its card along. In any other status, or without a card, the
  // session is written alone and the stored card stays as it is.
  if (session->Status == model::SessionStatus::Active && session->Card) {
    // Links the card to the session before it is encoded, so the card read back by its ID names
    // the session. This changes the caller's card object too.
    session->Card->Session = session->ID;
    auto card = json::Marshal(*session->Card);
    if (!card) return card.error();
    const bool ticket = session->Card->Type == model::CardType::Ticket;
    // The card does not follow the session's ttl from the options. A ticket gets StorageTTL, by
    // default 168h or "PX 604800000"; other card types get zero, which means no expiry.
    writes.push_back(setCommand(cardKey(session->Card->ID), *card, ticket ? config_.StorageTTL : base::Duration{0}));
  }
  auto replies = exec(ctx, writes);
  return replies ? nullptr : replies.error();
}

base::Result<std::shared_ptr<model::Session>> Backend::GetSession(const base::Context& ctx, const std::string& id) {
  return readNew<model::Session>(get(ctx, sessionKey(id)));
}

base::Result<std::shared_ptr<model::Session>> Backend::GetSessionByCard(const base::Context& ctx,
                                                                        const std::string& card_id) {
  // The result of GetCard goes in as it is, error included, and SessionOf continues from there
  // with this backend. Card and session are separate reads, so the pair is not a snapshot.
  return storage::SessionOf(*this, ctx, GetCard(ctx, card_id));
}

base::Result<std::shared_ptr<model::Session>> Backend::GetSessionByCar(const base::Context& ctx,
                                                                       const std::string& number) {
  // Works as GetSessionByCard does, but starts from the car record found by its number.
  return storage::SessionOf(*this, ctx, GetCar(ctx, number));
}

base::Result<std::vector<std::string>> Backend::GetSessionsKeys(const base::Context& ctx) {
  return keys(ctx, RedisKey(storage::SessionsPrefix));
}

// Deletes the session record only. A card that UpdateSession stored with it remains, with its
// Session field still set.
base::Error Backend::RemoveSession(const base::Context& ctx, const std::string& id) { return del(ctx, sessionKey(id)); }

// Cards.

base::Error Backend::UpdateCard(const base::Context& ctx, std::shared_ptr<model::Card> card,
                                const std::vector<storage::Option>& options) {
  auto log = clog::Entry(ctx).WithField("func", "redishelper.UpdateCard").WithField("card", card->ID);
  log.Trace("start update card");
  const clog::Completed completed(log, clog::Level::Trace);
  // The ID is checked before any contact with Redis, so a card without one is refused even when
  // the server cannot be reached.
  if (card->ID.empty()) return storage::ErrInvalidCardID;
  return setEncodedWithTTL(ctx, cardKey(card->ID), *card, storage::GetOptions(options).TTL);
}

base::Result<std::shared_ptr<model::Card>> Backend::GetCard(const base::Context& ctx, const std::string& id) {
  return readNew<model::Card>(get(ctx, cardKey(id)));
}

// Reads all cards through readPrefix, which already leaves out cards deleted since the listing. A
// card that cannot be decoded is logged and skipped, so the result may be shorter than the list
// from GetCardsKeys.
base::Result<std::vector<std::shared_ptr<model::Card>>> Backend::GetCards(const base::Context& ctx) {
  auto log = clog::Entry(ctx).WithField("func", "redisdhelper.GetCards");
  auto stored = readPrefix(ctx, RedisKey(storage::CardsPrefix));
  if (!stored) return base::Fail(stored.error());
  std::vector<std::shared_ptr<model::Card>> cards;
  for (const Stored& record : *stored) {
    auto card = json::UnmarshalShared<model::Card>(record.value);
    if (!card) {
      log.Errorf("unmarshal data [%s] error: %s", record.key, card.error());
      continue;
    }
    cards.push_back(*card);
  }
  return cards;
}

base::Result<std::vector<std::string>> Backend::GetCardsKeys(const base::Context& ctx) {
  return keys(ctx, RedisKey(storage::CardsPrefix));
}

base::Error Backend::RemoveCard(const base::Context& ctx, const std::string& id) { return del(ctx, cardKey(id)); }

// Cars.

base::Error Backend::UpdateCar(const base::Context& ctx, const model::Car& car) {
  // Each save starts the StorageTTL anew, so a car that is not saved again within that time
  // disappears by itself.
  return setEncodedWithTTL(ctx, carKey(car.Number), car, config_.StorageTTL);
}

base::Result<std::shared_ptr<model::Car>> Backend::GetCar(const base::Context& ctx, const std::string& number) {
  return readNew<model::Car>(get(ctx, carKey(number)));
}

base::Error Backend::RemoveCar(const base::Context& ctx, const std::string& number) { return del(ctx, carKey(number)); }

base::Result<std::vector<std::string>> Backend::GetCarsKeys(const base::Context& ctx) {
  return keys(ctx, RedisKey(storage::CarsPrefix));
}

// Events.

base::Error Backend::AddEvent(const base::Context& ctx, std::shared_ptr<model::Event> event) {
  // The key is built from the date, so an event without one gets the current time first. The
  // caller sees it as well, because the event object is shared.
  if (event->Date.IsZero()) event->Date = base::Time::Now();
  // Saving an event again with the same Date replaces the earlier record, as both lead to the same
  // key.
  return setEncodedWithTTL(ctx, recordKey(storage::EventsPrefix, eventTime(event->Date)), *event, config_.StorageTTL);
}

// The name is the time text made by eventTime, such as "20230517140309.12", in the form
// GetEventsKeys lists it.
base::Result<std::shared_ptr<model::Event>> Backend::GetEvent(const base::Context& ctx, const std::string& name) {
  return readNew<model::Event>(get(ctx, recordKey(storage::EventsPrefix, name)));
}

base::Result<std::vector<std::string>> Backend::GetEventsKeys(const base::Context& ctx) {
  return keys(ctx, RedisKey(storage::EventsPrefix));
}

// External sessions: the whole logical key is converted, IDs included.

base::Error Backend::UpdateExternalSession(const base::Context& ctx, const std::string& session_id,
                                           const model::ExternalSession& session,
                                           const std::vector<storage::Option>& options) {
  // Both IDs are parts of the key, so neither may be empty; the check comes before any Redis call.
  if (session.SystemID.empty()) return base::NewError("invalid external session id");
  if (session_id.empty()) return base::NewError("invalid session id");
  // A "/" inside an ID turns into ":" here, so "a/b" is stored as "a:b". Reading and deleting
  // build the key by the same two steps and must keep doing so to find the record.
  return setEncodedWithTTL(ctx, RedisKey(storage::GateKey(session.SystemID, session_id)), session,
                           storage::GetOptions(options).TTL);
}

base::Result<model::ExternalSession> Backend::GetExternalSession(const base::Context& ctx, const std::string& system_id,
                                                                 const std::string& session_id) {
  model::ExternalSession session;
  if (auto err = getEncoded(ctx, RedisKey(storage::GateKey(system_id, session_id)), session)) {
    return base::Fail(err);
  }
  return session;
}

base::Error Backend::DeleteExternalSession(const base::Context& ctx, const std::string& system_id,
                                           const std::string& session_id) {
  return del(ctx, RedisKey(storage::GateKey(system_id, session_id)));
}

// Blacklist: raw texts, not JSON.

base::Error Backend::AddBlacklistCard(const base::Context& ctx, const std::string& card_id, const std::string& data) {
  // The zero duration means no expiry: a card stays on the list until DeleteBlacklistCard removes
  // it. Adding it again replaces its text.
  return setWithTTL(ctx, recordKey(storage::BlacklistPrefix, card_id), data, base::Duration::zero());
}

base::Error Backend::DeleteBlacklistCard(const base::Context& ctx, const std::string& card_id) {
  return del(ctx, recordKey(storage::BlacklistPrefix, card_id));
}

// A card that is not on the list gives ErrDataNotFound, while one stored with an empty text gives
// that empty text.
base::Result<std::string> Backend::GetBlacklistCardData(const base::Context& ctx, const std::string& card_id) {
  return get(ctx, recordKey(storage::BlacklistPrefix, card_id));
}

base::Result<std::vector<std::string>> Backend::GetBlacklistKeys(const base::Context& ctx) {
  return keys(ctx, RedisKey(storage::BlacklistPrefix));
}

// Lists the card names first and then fetches each text with its own GET, so the time grows with
// the list and the result is no snapshot: a card added after the listing is not in it.
base::Result<storage::Blacklist> Backend::GetBlacklist(const base::Context& ctx) {
  auto cards = GetBlacklistKeys(ctx);
  if (!cards) return base::Fail(cards.error());
  storage::Blacklist blacklist;
  for (const auto& card : *cards) {
    // A card removed since the listing is simply not blacklisted any more.
    if (auto data = GetBlacklistCardData(ctx, card)) blacklist[card] = *data;
  }
  return blacklist;
}

}  // namespace redisstore
