#pragma once
// The shared key layout and the names of the storage-side locks. Other services
// of the parking use the very same texts, so none of them may change.
#include <string>
#include <string_view>

#include "model/client.h"

namespace storage {

// The layout version this system understands; "/store/version" must hold it.
inline constexpr std::string_view StorageVersion = "4";

inline constexpr std::string_view VersionKey = "/store/version";
inline constexpr std::string_view StoreKey = "/store";
inline constexpr std::string_view SessionsPrefix = "/store/sessions/";
inline constexpr std::string_view CardsPrefix = "/store/cards/";
inline constexpr std::string_view CarsPrefix = "/store/cars/";
inline constexpr std::string_view ClientsListPrefix = "/store/clients/list/";
inline constexpr std::string_view GroupsKey = "/store/groups";
inline constexpr std::string_view ZonesKey = "/store/zones";
inline constexpr std::string_view UsersKey = "/store/users";
inline constexpr std::string_view TasksPrefix = "/store/tasks/";
inline constexpr std::string_view BlacklistPrefix = "/store/blacklist/";
inline constexpr std::string_view EventsPrefix = "/store/events/";
inline constexpr std::string_view GatePrefix = "/store/gate/";
inline constexpr std::string_view ServicesRuntimePrefix = "/services/runtime/";
inline constexpr std::string_view ServicesLockPrefix = "/services/lock/";

// The key prefix of an identificator index; "" for a type outside the four
// known ones, which callers must refuse rather than read or delete anything.
std::string_view ClientIdentificatorPrefix(model::ClientIdentificatorType type);

std::string SessionKey(std::string_view id);
std::string CardKey(std::string_view id);
std::string CarKey(std::string_view number);
std::string ClientKey(model::ClientID id);
std::string TasksKey(std::string_view card_id);
std::string BlacklistKey(std::string_view card_id);
std::string GateKey(std::string_view system_id, std::string_view session_id);
std::string ServiceKey(std::string_view id);

// Lock names.
std::string SessionLockName(std::string_view id);
std::string CardLockName(std::string_view id);
std::string CarLockName(std::string_view number);
std::string ClientLockName(model::ClientID id);
std::string ExternalSessionLockName(std::string_view system_id, std::string_view session_id);
inline constexpr std::string_view GroupsLockName = GroupsKey;
inline constexpr std::string_view ZonesLockName = ZonesKey;
inline constexpr std::string_view UsersLockName = UsersKey;
std::string TasksLockName(std::string_view card_id);

}  // namespace storage
