#pragma once
// Tables: one full set of what the cache holds. The live set answers lookups;
// a warm-up fills a new set beside it and swaps it in when done, so lookups
// answer from the last known state meanwhile.
//
// Sessions and cards keep the store revision they were read or changed at, so
// that an older copy never replaces a newer one, whichever arrives first: a
// page the warm-up read before a change, or the watcher's event of it. A set
// being filled also keeps the revisions of the deletions it has seen, so that
// a copy read before the deletion does not bring the record back.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/blacklist.h"
#include "model/client.h"
#include "model/group.h"
#include "model/session.h"
#include "model/task.h"
#include "model/zone.h"

namespace cache {

template <class T>
struct Versioned {
  T value;
  int64_t revision = 0;  // 0: unknown, and then any copy may replace it
};

class Tables {
 public:
  using IdentificatorIndex = std::unordered_map<std::string, model::ClientID>;
  static constexpr size_t kIdentificatorTypes = 4;  // card/ticket, card UID, car number, transponder

  // A set being filled keeps the deletions it sees.
  explicit Tables(bool keep_deletions = false) : keep_deletions_(keep_deletions) {}

  // Once filled: the deletions seen are no longer needed.
  void forgetDeletions();

  // A copy at revision 0 always applies.
  void putSession(const model::Session& session, int64_t revision);
  void removeSession(const std::string& id, int64_t revision);
  void putCard(const model::Card& card, int64_t revision);
  void removeCard(const std::string& id, int64_t revision);
  void putClient(const model::Client& client);
  void removeClient(model::ClientID id);

  const model::Session* session(const std::string& id) const;
  const model::Session* sessionByCar(const std::string& number) const;
  const model::Card* card(const std::string& id) const;
  const model::Client* client(const model::ClientIdentificator& identificator) const;

  // The inner identificator table of a type; null for a type outside 0 to 3.
  IdentificatorIndex* index(model::ClientIdentificatorType type);
  const IdentificatorIndex* index(model::ClientIdentificatorType type) const;

  // Session id -> how many cards point to it.
  std::unordered_map<std::string, int64_t> sessionsOfCards() const;
  size_t clientCount() const { return clients_.size(); }
  size_t sessionCount() const { return sessions_.size(); }
  size_t cardCount() const { return cards_.size(); }

  // Tables replaced as a whole, by events and warm-up steps alike.
  std::map<std::string, std::vector<model::Task>> tasks;
  model::Blacklist blacklist;
  std::vector<model::TariffZone> zones;
  std::vector<model::Group> groups;

 private:
  // Whether a copy of id at revision is newer than what the set holds or has
  // seen deleted.
  template <class T>
  bool newer(const std::unordered_map<std::string, Versioned<T>>& table,
             const std::unordered_map<std::string, int64_t>& deleted, const std::string& id, int64_t revision) const;
  void noteDeleted(std::unordered_map<std::string, int64_t>& deleted, const std::string& id, int64_t revision);

  // Keep sessionsByCar_ in step with sessions_.
  void indexCar(const model::Session& session);
  void unindexCar(const model::Session& session);

  bool keep_deletions_;
  std::unordered_map<std::string, Versioned<model::Session>> sessions_;
  // Car number -> id of each session that carries it, so that a search by car
  // does not walk every session. Sessions without a number are left out.
  std::unordered_multimap<std::string, std::string> sessionsByCar_;
  std::unordered_map<std::string, Versioned<model::Card>> cards_;
  std::unordered_map<std::string, int64_t> deletedSessions_;
  std::unordered_map<std::string, int64_t> deletedCards_;
  std::unordered_map<model::ClientID, model::Client> clients_;
  std::array<IdentificatorIndex, kIdentificatorTypes> clientIdentificators_;
};

}  // namespace cache
