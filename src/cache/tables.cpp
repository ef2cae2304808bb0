/*
 * Stores one set of records together with the indexes that lead to them. Puts and removals of
 * sessions and cards first pass newer(), which drops stale copies by revision, and then update the
 * record and its index together. Lookups return pointers into the maps, valid only until the
 * record changes, so the caller must hold a lock around them; nothing here locks.
 */
#include "cache/tables.h"

namespace cache {

template <class T>
bool Tables::newer(const std::unordered_map<std::string, Versioned<T>>& table,
                   const std::unordered_map<std::string, int64_t>& deleted, const std::string& id,
                   int64_t revision) const {
  // Revision 0 skips both checks. Otherwise an equal revision counts as old: with 7 held, a copy
  // at 7 is refused and one at 8 accepted. A record held at 0 gives way to any positive revision.
  if (revision == 0) return true;
  if (auto it = table.find(id); it != table.end() && it->second.revision >= revision) return false;
  if (auto it = deleted.find(id); it != deleted.end() && it->second >= revision) return false;
  return true;
}

void Tables::noteDeleted(std::unordered_map<std::string, int64_t>& deleted, const std::string& id, int64_t revision) {
  if (keep_deletions_ && revision != 0) deleted.insert_or_assign(id, revision);
}

void Tables::forgetDeletions() {
  // Clearing the flag as well as the maps stops later removals from filling them again.
  keep_deletions_ = false;
  deletedSessions_.clear();
  deletedCards_.clear();
}

// An empty number is not indexed: a typed number that normalises to nothing
// must not find a stranger's session whose car number is empty.
void Tables::indexCar(const model::Session& session) {
  if (session.Car && !session.Car->Number.empty()) sessionsByCar_.emplace(session.Car->Number, session.ID);
}

void Tables::unindexCar(const model::Session& session) {
  if (!session.Car) return;
  // Several sessions may share a number, so erasing by key would drop the others' entries too;
  // only the one with this id goes.
  auto [first, last] = sessionsByCar_.equal_range(session.Car->Number);
  for (auto it = first; it != last; ++it) {
    if (it->second == session.ID) {
      sessionsByCar_.erase(it);
      return;
    }
  }
}

void Tables::putSession(const model::Session& session, int64_t revision) {
  if (!newer(sessions_, deletedSessions_, session.ID, revision)) return;
  auto [it, inserted] = sessions_.try_emplace(session.ID, Versioned<model::Session>{session, revision});
  if (!inserted) {
    // The old car number must leave the index before the value is overwritten, since it is read
    // from that value. Otherwise a session that changed cars would still be found by the old one.
    unindexCar(it->second.value);
    it->second = {session, revision};
  }
  indexCar(it->second.value);
}

void Tables::removeSession(const std::string& id, int64_t revision) {
  if (!newer(sessions_, deletedSessions_, id, revision)) return;
  // Noted before the search, because a deletion can arrive before the page that holds the session;
  // a copy read earlier is then refused.
  noteDeleted(deletedSessions_, id, revision);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  unindexCar(it->second.value);
  sessions_.erase(it);
}

void Tables::putCard(const model::Card& card, int64_t revision) {
  if (!newer(cards_, deletedCards_, card.ID, revision)) return;
  cards_.insert_or_assign(card.ID, Versioned<model::Card>{card, revision});
}

void Tables::removeCard(const std::string& id, int64_t revision) {
  if (!newer(cards_, deletedCards_, id, revision)) return;
  noteDeleted(deletedCards_, id, revision);
  cards_.erase(id);
}

// Identificators an earlier version of the client had are kept: they still
// point to the client until it is deleted or the cache is warmed again.
void Tables::putClient(const model::Client& client) {
  clients_.insert_or_assign(client.ID, client);
  for (const auto& identificator : client.Identificators) {
    // An identificator already given to another client moves to this one. A type without a table
    // is skipped.
    if (auto* table = index(identificator.Type)) table->insert_or_assign(identificator.ID, client.ID);
  }
}

void Tables::removeClient(model::ClientID id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  for (const auto& identificator : it->second.Identificators) {
    if (auto* table = index(identificator.Type)) table->erase(identificator.ID);
  }
  clients_.erase(it);
}

const model::Session* Tables::session(const std::string& id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second.value;
}

// When several sessions carry the number, any one of them answers.
const model::Session* Tables::sessionByCar(const std::string& number) const {
  auto entry = sessionsByCar_.find(number);
  return entry == sessionsByCar_.end() ? nullptr : session(entry->second);
}

const model::Card* Tables::card(const std::string& id) const {
  auto it = cards_.find(id);
  return it == cards_.end() ? nullptr : &it->second.value;
}

const model::Client* Tables::client(const model::ClientIdentificator& identificator) const {
  const auto* table = index(identificator.Type);
  if (!table) return nullptr;
  auto owner = table->find(identificator.ID);
  if (owner == table->end()) return nullptr;
  // The index can name a client that is gone, since removal erases only the identificators of its
  // latest version. That case ends as not found.
  auto it = clients_.find(owner->second);
  return it == clients_.end() ? nullptr : &it->second;
}

Tables::IdentificatorIndex* Tables::index(model::ClientIdentificatorType type) {
  // The type's code is the array position, so codes 0 to 3 have a table and 4 gives null.
  auto i = static_cast<size_t>(model::Code(type));
  return i < clientIdentificators_.size() ? &clientIdentificators_[i] : nullptr;
}

const Tables::IdentificatorIndex* Tables::index(model::ClientIdentificatorType type) const {
  return const_cast<Tables*>(this)->index(type);
}

std::unordered_map<std::string, int64_t> Tables::sessionsOfCards() const {
  std::unordered_map<std::string, int64_t> wanted;
  wanted.reserve(cards_.size());
  for (const auto& [id, card] : cards_) {
    // Cards without a session are skipped. Two cards on session A and one on B give A 2 and B 1.
    if (!card.value.Session.empty()) ++wanted[card.value.Session];
  }
  return wanted;
}

}  // namespace cache
