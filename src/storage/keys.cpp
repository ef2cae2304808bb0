/*
 * Builds storage keys and lock names by putting a fixed prefix before an identifier. The
 * identifiers are inserted as given, without checks or escaping, so an empty one yields the bare
 * prefix.
 */
#include "storage/keys.h"

namespace storage {

namespace {
std::string Join(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a).append(b);
  return out;
}
}  // namespace

std::string_view ClientIdentificatorPrefix(model::ClientIdentificatorType type) {
  // Switches on the number rather than the enumerators, so the four cases must stay in step with
  // the numbering of the model's enum.
  switch (static_cast<int64_t>(type)) {
    case 0: return "/store/clients/card/";
    case 1: return "/store/clients/carduid/";
    case 2: return "/store/clients/car/";
    case 3: return "/store/clients/transponder/";
    default: return "";
  }
}

std::string SessionKey(std::string_view id) { return Join(SessionsPrefix, id); }
std::string CardKey(std::string_view id) { return Join(CardsPrefix, id); }
std::string CarKey(std::string_view number) { return Join(CarsPrefix, number); }
// The ID is written as unsigned decimal without padding: 42 gives "/store/clients/list/42".
std::string ClientKey(model::ClientID id) { return Join(ClientsListPrefix, std::to_string(static_cast<uint64_t>(id))); }
std::string TasksKey(std::string_view card_id) { return Join(TasksPrefix, card_id); }
std::string BlacklistKey(std::string_view card_id) { return Join(BlacklistPrefix, card_id); }
std::string GateKey(std::string_view system_id, std::string_view session_id) {
  // System "a" and session "b" give "/store/gate/a/b".
  return Join(Join(GatePrefix, system_id), Join("/", session_id));
}
std::string ServiceKey(std::string_view id) { return Join(ServicesRuntimePrefix, id); }

// Unlike the data key, this name has no "/store/" in front: "sessions/a" locks
// "/store/sessions/a".
std::string SessionLockName(std::string_view id) { return Join("sessions/", id); }
std::string CardLockName(std::string_view id) { return Join("cards/", id); }
std::string CarLockName(std::string_view number) { return Join("cars/", number); }
std::string ClientLockName(model::ClientID id) { return Join("clients/", std::to_string(static_cast<uint64_t>(id))); }
std::string ExternalSessionLockName(std::string_view system_id, std::string_view session_id) {
  return Join(Join("externals/", system_id), Join("/", session_id));
}
// Here the lock name is the data key itself.
std::string TasksLockName(std::string_view card_id) { return TasksKey(card_id); }

}  // namespace storage
