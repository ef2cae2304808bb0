#pragma once
// Clients with their identifying media and abonements.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/fields.h"
#include "model/enums.h"
#include "model/types.h"

namespace model {

// Reads a client number: unsigned 64-bit decimal. An empty text fails with a
// new error "invalid client id"; other bad texts with the number parser's
// error (strconv.ParseUint: parsing "x": invalid syntax / value out of range).
base::Result<ClientID> StringToClientID(std::string_view text);

// One medium that identifies a client.
struct ClientIdentificator {
  std::string ID;
  ClientIdentificatorType Type = ClientIdentificatorType::CardTicketID;

  std::string String() const;
  friend bool operator==(const ClientIdentificator&, const ClientIdentificator&) = default;
};

struct AbonementData {
  std::string Car;  // car number of the abonement
  base::Time ActiveDate;
  base::Time ExpireDate;
  TariffSelector Selector = 0;  // tariff of the abonement

  // "Abonement data Car[%s] ActiveDate[%s] ExpireDate[%s] Selector[%d]", the
  // dates in RFC 3339 with whole seconds.
  std::string String() const;
  friend bool operator==(const AbonementData&, const AbonementData&) = default;
};

struct Client {
  ClientID ID = 0;
  ClientType Type = ClientType::Regular;
  std::string Card;  // the client's card or ticket number
  std::optional<AbonementData> Abonement;
  std::vector<ClientIdentificator> Identificators;  // stored in upper case
  bool Blocked = false;
  bool Persistent = false;

  // True when the client holds an identificator with exactly this ID and Type.
  bool IsIdentificatorExist(const ClientIdentificator& identificator) const;
  // Adds the identificator in upper case. An empty ID or one held exactly
  // already changes nothing; a CARD/TICKET ID replaces the other card and
  // ticket identificators and becomes Card (as given, not upper-cased).
  void AddIdentificator(const ClientIdentificator& identificator);
  // Removes the first identificator with exactly this ID and Type.
  void DeleteIdentificator(const ClientIdentificator& identificator);

  std::string String() const;
  friend bool operator==(const Client&, const Client&) = default;
};

}  // namespace model

template <>
struct json::Fields<model::ClientIdentificator> {
  static constexpr auto list = std::make_tuple(Field("id", &model::ClientIdentificator::ID),
                                               Field("type", &model::ClientIdentificator::Type, kOmitEmpty));
};

template <>
struct json::Fields<model::AbonementData> {
  static constexpr auto list = std::make_tuple(Field("car", &model::AbonementData::Car, kOmitEmpty),
                                               Field("active_date", &model::AbonementData::ActiveDate),
                                               Field("expire_date", &model::AbonementData::ExpireDate),
                                               Field("selector", &model::AbonementData::Selector, kOmitEmpty));
};

template <>
struct json::Fields<model::Client> {
  static constexpr auto list = std::make_tuple(
      Field("id", &model::Client::ID, kOmitEmpty), Field("type", &model::Client::Type, kOmitEmpty),
      Field("card", &model::Client::Card, kOmitEmpty), Field("abonement", &model::Client::Abonement, kOmitEmpty),
      Field("identificators", &model::Client::Identificators, kOmitEmpty),
      Field("blocked", &model::Client::Blocked, kOmitEmpty),
      Field("persistent", &model::Client::Persistent, kOmitEmpty));
};
