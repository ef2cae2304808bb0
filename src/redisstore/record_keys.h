#pragma once
// Redis keys of the records kept one per key: the converted prefix followed by
// the identifier as it is (an identifier's own "/" stays), as the other
// services write them.
#include <string>
#include <string_view>

#include "model/client.h"
#include "redisstore/keys.h"
#include "storage/keys.h"

namespace redisstore {

inline std::string recordKey(std::string_view logical_prefix, std::string_view id) {
  return RedisKey(logical_prefix) + std::string(id);
}

inline std::string sessionKey(std::string_view id) { return recordKey(storage::SessionsPrefix, id); }
inline std::string cardKey(std::string_view id) { return recordKey(storage::CardsPrefix, id); }
inline std::string carKey(std::string_view number) { return recordKey(storage::CarsPrefix, number); }
inline std::string tasksKey(std::string_view card_id) { return recordKey(storage::TasksPrefix, card_id); }
inline std::string clientKey(model::ClientID id) { return recordKey(storage::ClientsListPrefix, std::to_string(id)); }

// The index key of an identificator, or "" for a type outside the four known.
inline std::string identificatorKey(const model::ClientIdentificator& identificator) {
  std::string_view prefix = storage::ClientIdentificatorPrefix(identificator.Type);
  if (prefix.empty()) return "";
  return recordKey(prefix, identificator.ID);
}

}  // namespace redisstore
