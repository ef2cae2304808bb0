// Display texts and operations of the registry and reference records.
#include <algorithm>

#include "base/text.h"
#include "json/encode.h"
#include "model/charge.h"
#include "model/client.h"
#include "model/event.h"
#include "model/external_session.h"
#include "model/group.h"
#include "model/service.h"
#include "model/state_message.h"
#include "model/task.h"
#include "model/unicode.h"
#include "model/user.h"
#include "model/zone.h"

namespace model {

// Accepts decimal digits only, so a sign or a space is a syntax error, while leading zeros are
// allowed: "007" gives 7. Empty text has an error of its own.
base::Result<ClientID> StringToClientID(std::string_view text) {
  if (text.empty()) return base::Fail(base::NewError("invalid client id"));
  // strconv.ParseUint(text, 10, 64), with its error texts.
  auto fail = [&](std::string_view why) {
    return base::Fail(base::NewError("strconv.ParseUint: parsing " + base::Quote(text) + ": " + std::string(why)));
  };
  constexpr uint64_t kMax = UINT64_MAX;
  // The smallest n for which n * 10 no longer fits in 64 bits: 1844674407370955162.
  constexpr uint64_t kCutoff = kMax / 10 + 1;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    // Tested before multiplying, because the product would wrap round unnoticed.
    if (n >= kCutoff) return fail("value out of range");
    n *= 10;
    uint64_t next = n + static_cast<uint64_t>(c - '0');
    // Catches overflow from the last addition. For "18446744073709551616", n reaches
    // 18446744073709551610, and adding 6 wraps to 0, which is less than n.
    if (next < n) return fail("value out of range");
    n = next;
  }
  return n;
}

std::string ClientIdentificator::String() const { return json::ToString(*this); }

std::string AbonementData::String() const {
  return base::Format("Abonement data Car[%s] ActiveDate[%s] ExpireDate[%s] Selector[%d]", Car,
                      ActiveDate.FormatRFC3339(), ExpireDate.FormatRFC3339(), Selector);
}

bool Client::IsIdentificatorExist(const ClientIdentificator& identificator) const {
  return std::find(Identificators.begin(), Identificators.end(), identificator) != Identificators.end();
}

// An empty or already held identificator changes nothing, Card included.
void Client::AddIdentificator(const ClientIdentificator& identificator) {
  if (identificator.ID.empty() || IsIdentificatorExist(identificator)) return;
  if (identificator.Type == ClientIdentificatorType::CardTicketID) {
    // A client holds at most one card or ticket.
    std::erase_if(Identificators, [&](const ClientIdentificator& held) {
      // If the client holds card "A1" and "B2" is added, "A1" is removed and Card becomes "B2";
      // identificators of other types stay.
      return held.Type == ClientIdentificatorType::CardTicketID && held.ID != identificator.ID;
    });
    Card = identificator.ID;
  }
  Identificators.push_back(ClientIdentificator{ToUpperSimple(identificator.ID), identificator.Type});
}

void Client::DeleteIdentificator(const ClientIdentificator& identificator) {
  if (identificator.ID.empty()) return;
  auto it = std::find(Identificators.begin(), Identificators.end(), identificator);
  // Erasing the end iterator is undefined, so an identificator that is not held is skipped.
  if (it != Identificators.end()) Identificators.erase(it);
}

// The one-line methods here return the record's JSON text, so for Counter and Group the field
// lists in group.h decide what is shown.
std::string Client::String() const { return json::ToString(*this); }
std::string Counter::String() const { return json::ToString(*this); }
std::string Group::String() const { return json::ToString(*this); }
std::string VirtualZone::String() const { return json::ToString(*this); }
std::string TariffZone::String() const { return json::ToString(*this); }

std::string Event::String() const {
  // The call is qualified because a plain String inside this method would find the member
  // function, which takes no argument.
  return base::Format("Service[%s] Device[%d] Operator[%s] Date[%s] Message[%s] Type[%s]", Service, Device, Operator,
                      Date.String(), Message, model::String(Type));
}

std::string ExternalSession::String() const { return json::ToString(*this); }
std::string Service::String() const { return json::ToString(*this); }
std::string User::String() const { return json::ToString(*this); }  // the password is a secret field
std::string Task::String() const { return json::ToString(*this); }
std::string Charge::String() const { return json::ToString(*this); }

std::string StateMessage::String() const { return "ServiceID[" + ID + "] State[" + State.text + "]"; }

}  // namespace model
