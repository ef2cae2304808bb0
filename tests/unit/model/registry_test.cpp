// Registry and reference records: golden encodings, display texts,
// client identificators and StringToClientID.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "json/json.h"
#include "model/blacklist.h"
#include "model/charge.h"
#include "model/client.h"
#include "model/event.h"
#include "model/external_session.h"
#include "model/group.h"
#include "model/service.h"
#include "model/state_message.h"
#include "model/task.h"
#include "model/user.h"
#include "model/zone.h"

namespace model {
namespace {

using json::Marshal;
using json::RawJSON;
using json::Unmarshal;

// Encodes value, compares the whole text with want, then decodes the text it has just produced and
// compares that with value by ==. Since the comparison is of plain strings, want must have the
// exact key order and no blanks. A raw JSON field in value has to be compact already: decoding
// keeps the text it reads, so a spaced original would not equal what comes back. The ASSERT lines
// leave only this helper, and the calling test carries on with its next line.
template <class T>
void ExpectRoundTrip(const T& value, std::string_view want) {
  auto text = Marshal(value);
  ASSERT_TRUE(text) << text.error()->Message();
  EXPECT_EQ(*text, want);
  auto back = Unmarshal<T>(*text);
  ASSERT_TRUE(back) << back.error()->Message();
  EXPECT_EQ(*back, value);
}

TEST(RegistryTest, Service) {
  Service s;
  s.ID = "tellora-1";
  s.Description = "payment gateway";
  s.Name = "tellora";
  s.Type = ServiceType::Gateway;
  s.Device = 101;
  s.ConfigURL = "file:///etc/tellora.yaml";
  s.AdvertiseAddress = "10.0.0.5:8080";
  // The last argument is the zone offset in seconds, 3 * 3600 = 10800, and the hour is local to
  // that zone. So 8 is written as 08:00:00+03:00 and not shifted to 05:00 UTC.
  s.Start = base::Time::FromCivil(2024, 3, 1, 8, 0, 0, 0, 3 * 3600);
  s.Version = "1.2.3";
  s.Commit = "abc123";
  s.State = ServiceState::Active;
  s.Config = RawJSON(R"({"id":"tellora-1","port":8080})");
  s.Available = true;
  ExpectRoundTrip(s, R"({"id":"tellora-1","description":"payment gateway","name":"tellora","type":2,"device":101,)"
                     R"("config_url":"file:///etc/tellora.yaml","advertise_address":"10.0.0.5:8080",)"
                     R"("start":"2024-03-01T08:00:00+03:00","version":"1.2.3","commit":"abc123","state":2,)"
                     R"("config":{"id":"tellora-1","port":8080},"available":true})");
  // Zero numbers, empty strings, false and an absent raw config are left out, but a zero time is
  // not treated as empty: it stays as year 1 in UTC.
  EXPECT_EQ(Service{}.String(), R"({"start":"0001-01-01T00:00:00Z"})");
}

TEST(RegistryTest, Client) {
  Client c;
  // 2^64 - 1, the largest 64-bit ID. It must pass through the JSON number as an integer; a detour
  // through a double would round it to 18446744073709551616.
  c.ID = 18446744073709551615u;
  c.Type = ClientType::Abonement;
  c.Card = "c-1";
  c.Abonement = AbonementData{.Car = "A123BC77",
                              .ActiveDate = base::Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, 3 * 3600),
                              .ExpireDate = base::Time::FromCivil(2024, 12, 31, 23, 59, 59, 0, 3 * 3600),
                              .Selector = 4};
  // The expected text has no type for the first entry, because CardTicketID is the zero code and
  // is left out, while CarNumber appears as 2. Decoding has to turn the missing key back into
  // CardTicketID for the round trip to hold.
  c.Identificators = {{"C-1", ClientIdentificatorType::CardTicketID}, {"A123BC77", ClientIdentificatorType::CarNumber}};
  c.Blocked = true;
  ExpectRoundTrip(
      c, R"({"id":18446744073709551615,"type":1,"card":"c-1","abonement":{"car":"A123BC77",)"
         R"("active_date":"2024-01-01T00:00:00+03:00","expire_date":"2024-12-31T23:59:59+03:00","selector":4},)"
         R"("identificators":[{"id":"C-1"},{"id":"A123BC77","type":2}],"blocked":true})");
  EXPECT_EQ(Client{}.String(), "{}");
  // Unlike the client around it, an identificator writes its id even when it is empty.
  EXPECT_EQ(ClientIdentificator{}.String(), R"({"id":""})");
  // This record's display text is a labelled line and not JSON, so it is checked apart from the
  // encoding.
  EXPECT_EQ(c.Abonement->String(),
            "Abonement data Car[A123BC77] ActiveDate[2024-01-01T00:00:00+03:00] "
            "ExpireDate[2024-12-31T23:59:59+03:00] Selector[4]");
  // One nanosecond short of the next second. The display text shows whole seconds and cuts the
  // fraction off: the result is 00:00:00, where rounding would give 00:00:01.
  AbonementData fraction{.Car = "",
                         .ActiveDate = base::Time::FromCivil(2024, 1, 1, 0, 0, 0, 999999999, 0),
                         .ExpireDate = base::Time(),
                         .Selector = 0};
  EXPECT_EQ(fraction.String(),
            "Abonement data Car[] ActiveDate[2024-01-01T00:00:00Z] ExpireDate[0001-01-01T00:00:00Z] Selector[0]");
}

TEST(RegistryTest, GroupWithCounter) {
  Group g{.ID = 7,
          .Description = "staff",
          .Type = GroupType::Counting,
          .Counter = Counter{.Type = CounterType::Daily, .Limit = 10, .Value = 3, .ResetAt = "00:00"}};
  ExpectRoundTrip(
      g, R"({"id":7,"description":"staff","type":2,"counter":{"type":1,"limit":10,"value":3,"reset_at":"00:00"}})");
  // The counter is always written, with all of its keys.
  EXPECT_EQ(Group{}.String(), R"({"counter":{"type":0,"limit":0,"value":0,"reset_at":""}})");
  EXPECT_EQ(Counter{}.String(), R"({"type":0,"limit":0,"value":0,"reset_at":""})");
}

TEST(RegistryTest, TariffZone) {
  TariffZone z;
  z.ID = "Z1";
  z.Description = "main";
  z.TotalPlaces = 100;
  z.VirtualZones.push_back(VirtualZone{.ID = "V1",
                                       .Description = "abonements",
                                       .TariffZoneID = "Z1",
                                       .ClientType = ClientType::Abonement,
                                       .TotalPlaces = 20,
                                       .FreePlaces = 5});
  // An entry with nothing set shows which keys of a virtual zone are unconditional: both place
  // counts stay as 0, the other keys vanish, and the entry keeps its position in the list.
  z.VirtualZones.push_back(VirtualZone{});
  ExpectRoundTrip(
      z,
      R"({"id":"Z1","description":"main","total_places":100,"virtual_zones":[)"
      R"({"id":"V1","description":"abonements","tariff_zone_id":"Z1","client_type":1,"total_places":20,"free_places":5},)"
      R"({"total_places":0,"free_places":0}]})");
  // The same key name follows different rules in the two records: total_places of 0 is dropped
  // from a tariff zone but written for a virtual zone, as the next check shows.
  EXPECT_EQ(TariffZone{}.String(), "{}");
  EXPECT_EQ(VirtualZone{}.String(), R"({"total_places":0,"free_places":0})");
}

TEST(RegistryTest, UserAndItsDisplayTextWithoutPassword) {
  User u{.Username = "op",
         .Password = "$2a$10$hash",
         .Description = "night shift",
         .Role = Role::Operator,
         .ChangePassword = true,
         .Blocked = false};
  ExpectRoundTrip(u, R"({"username":"op","password":"$2a$10$hash","description":"night shift","role":2,)"
                     R"("change_password":true,"blocked":false})");
  // The display text drops the password key altogether, while Marshal above writes it. Code that
  // stores or sends a user therefore needs Marshal, and code that prints one needs String.
  EXPECT_EQ(u.String(),
            R"({"username":"op","description":"night shift","role":2,"change_password":true,"blocked":false})");
  // Goes through Marshal because String would hide the password key. All six keys are written even
  // when empty or false.
  EXPECT_EQ(*Marshal(User{}),
            R"({"username":"","password":"","description":"","role":0,"change_password":false,"blocked":false})");
}

TEST(RegistryTest, Task) {
  // Parse returns a result that may hold an error; it is dereferenced unchecked because the
  // literal is a well-formed UUID. The negative priority shows that the field is signed.
  Task t{.ID = *UUID::Parse("123e4567-e89b-12d3-a456-426614174000"),
         .Priority = -1,
         .Script = "beep",
         .Permanent = true,
         .Mandatory = false};
  ExpectRoundTrip(t, R"({"ID":"123e4567-e89b-12d3-a456-426614174000","Priority":-1,"Script":"beep",)"
                     R"("Permanent":true,"Mandatory":false})");
  EXPECT_EQ(
      Task{}.String(),
      R"({"ID":"00000000-0000-0000-0000-000000000000","Priority":0,"Script":"","Permanent":false,"Mandatory":false})");
}

TEST(RegistryTest, ExternalSessionAndEvent) {
  ExternalSession e;
  e.SystemID = "pn";
  e.Type = ExternalSystemType::ParkNow;
  e.SessionID = "S-1";
  e.RegisterTime = base::Time::FromCivil(2024, 3, 1, 10, 0, 0, 0, 0);
  e.Status = ExternalSessionStatus::Registered;
  e.State = RawJSON(R"({"ticket":"T"})");
  ExpectRoundTrip(e, R"({"system_id":"pn","type":1,"session_id":"S-1","register_time":"2024-03-01T10:00:00Z",)"
                     R"("status":4,"state":{"ticket":"T"}})");
  // An absent raw state is left out here, whereas StateMessage writes its own absent state as
  // null.
  EXPECT_EQ(ExternalSession{}.String(), R"({"register_time":"0001-01-01T00:00:00Z"})");

  Event ev{.Service = "stand-1",
           .Device = 5,
           .Operator = "op",
           .Date = base::Time::FromCivil(2024, 3, 1, 10, 0, 0, 500000000, 0),
           .Message = "opened",
           .Type = EventType::BarrierOpen};
  ExpectRoundTrip(
      ev,
      R"({"service":"stand-1","device":5,"operator":"op","date":"2024-03-01T10:00:00.5Z","message":"opened","type":13})");
  // The same event has two forms. JSON gives the date as 2024-03-01T10:00:00.5Z and the type as
  // the number 13; the display text gives the date with a spelled-out zone and the type by name.
  EXPECT_EQ(ev.String(),
            "Service[stand-1] Device[5] Operator[op] Date[2024-03-01 10:00:00.5 +0000 UTC] Message[opened] "
            "Type[BARRIER_OPEN]");
}

TEST(RegistryTest, StateMessageAndCharge) {
  // The blanks inside the raw value are deliberate: Marshal compacts them and String prints the
  // text as held. ExpectRoundTrip would fail on this value, since the decoded state would hold the
  // compact text.
  StateMessage m{.ID = "kiosk-3", .State = RawJSON("{ \"cash\" : 10 }")};
  EXPECT_EQ(*Marshal(m), R"({"id":"kiosk-3","state":{"cash":10}})");
  EXPECT_EQ(m.String(), "ServiceID[kiosk-3] State[{ \"cash\" : 10 }]");
  EXPECT_EQ(*Marshal(StateMessage{}), R"({"id":"","state":null})");
  EXPECT_EQ(StateMessage{}.String(), "ServiceID[] State[]");

  Charge c{.Amount = 100, .AmountText = "1.00", .Cost = 300, .Paid = 200, .Additions = 0, .Calculation = "tariff 1"};
  EXPECT_EQ(c.String(),
            R"({"Amount":100,"AmountText":"1.00","Cost":300,"Paid":200,"Additions":0,"Calculation":"tariff 1"})");
}

TEST(RegistryTest, Blacklist) {
  // Given with card-2 first, yet written with card-1 first: the output follows key order, not the
  // order of insertion. An empty reason is kept as an empty string.
  Blacklist b{{"card-2", "stolen"}, {"card-1", ""}};
  ExpectRoundTrip(b, R"({"card-1":"","card-2":"stolen"})");
}

ClientIdentificator Id(std::string id, ClientIdentificatorType type) { return {std::move(id), type}; }

constexpr auto kCard = ClientIdentificatorType::CardTicketID;
constexpr auto kCar = ClientIdentificatorType::CarNumber;
constexpr auto kUID = ClientIdentificatorType::CardUID;

// Each case fills a client directly, applies one operation and compares both the list and Card.
// Filling Identificators by hand matters, because AddIdentificator stores upper-cased text and
// could not produce held entries such as "a1" or "q".
TEST(ClientIdentificatorTest, Operations) {
  enum Op { Add, Delete };
  struct Case {
    std::string name;
    std::string card;
    std::vector<ClientIdentificator> held;
    Op op;
    ClientIdentificator given;
    // Compared as a vector, so order counts: kept entries stay in their old order and an added one
    // goes to the end.
    std::vector<ClientIdentificator> want;
    // An added card puts its text here as given, not upper-cased. When nothing is added, the
    // starting value must survive, which is why some cases start from a marker such as "old".
    std::string want_card;
  };
  // In the first case "a3" is not held, so both cards A1 and A2 go, the car X1 stays, A3 is
  // appended and Card becomes "a3". The check for an entry already held compares the text before
  // upper-casing: "x1" does not match X1, so a second X1 is added, while an exact "q" ends the
  // call before its neighbour "Q" is removed.
  const Case cases[] = {
      {"card replaces other cards, keeps car",
       "A1",
       {Id("A1", kCard), Id("A2", kCard), Id("X1", kCar)},
       Add,
       Id("a3", kCard),
       {Id("X1", kCar), Id("A3", kCard)},
       "a3"},
      {"same card again changes nothing", "old", {Id("A1", kCard)}, Add, Id("A1", kCard), {Id("A1", kCard)}, "old"},
      {"lower-case car number is not a duplicate",
       "",
       {Id("X1", kCar)},
       Add,
       Id("x1", kCar),
       {Id("X1", kCar), Id("X1", kCar)},
       ""},
      {"empty ID changes nothing", "c", {Id("A1", kCard)}, Add, Id("", kCard), {Id("A1", kCard)}, "c"},
      {"other type is appended upper-cased",
       "c",
       {Id("A1", kCard)},
       Add,
       Id("04ab", kUID),
       {Id("A1", kCard), Id("04AB", kUID)},
       "c"},
      {"card removes every other card",
       "",
       {Id("a1", kCard), Id("B", kCard)},
       Add,
       Id("a1x", kCard),
       {Id("A1X", kCard)},
       "a1x"},
      {"card held exactly among others changes nothing",
       "",
       {Id("Q", kCard), Id("q", kCard)},
       Add,
       Id("q", kCard),
       {Id("Q", kCard), Id("q", kCard)},
       ""},
      {"upper-casing is Unicode", "", {}, Add, Id("а123вс", kCar), {Id("А123ВС", kCar)}, ""},
      {"delete removes only the first",
       "",
       {Id("X1", kCar), Id("A1", kCard), Id("X1", kCar)},
       Delete,
       Id("X1", kCar),
       {Id("A1", kCard), Id("X1", kCar)},
       ""},
      {"delete needs exact text", "", {Id("X1", kCar)}, Delete, Id("x1", kCar), {Id("X1", kCar)}, ""},
      {"delete needs the same type", "", {Id("X1", kCar)}, Delete, Id("X1", kCard), {Id("X1", kCar)}, ""},
      {"delete of empty ID changes nothing", "", {Id("", kCar)}, Delete, Id("", kCar), {Id("", kCar)}, ""},
  };
  for (const auto& c : cases) {
    Client client;
    client.Card = c.card;
    client.Identificators = c.held;
    if (c.op == Add) {
      client.AddIdentificator(c.given);
    } else {
      client.DeleteIdentificator(c.given);
    }
    EXPECT_EQ(client.Identificators, c.want) << c.name;
    EXPECT_EQ(client.Card, c.want_card) << c.name;
  }
}

TEST(ClientIdentificatorTest, Exists) {
  Client client;
  client.Identificators = {Id("X1", kCar), Id("A1", kCard)};
  EXPECT_TRUE(client.IsIdentificatorExist(Id("X1", kCar)));
  EXPECT_FALSE(client.IsIdentificatorExist(Id("x1", kCar)));
  EXPECT_FALSE(client.IsIdentificatorExist(Id("X1", kCard)));
  // An empty ID finds nothing in an empty list; the call needs no identificators to be present.
  EXPECT_FALSE(Client{}.IsIdentificatorExist(Id("", kCard)));
}

TEST(StringToClientIDTest, Table) {
  struct Case {
    std::string in;
    ClientID want;
    // Empty means the conversion must succeed and want is compared; otherwise the message must
    // match exactly and want is not looked at.
    std::string error;
  };
  // The limit is 2^64 - 1, and one more is out of range. Digits are read from the left, so twenty
  // nines followed by x overflow before the x is reached and give the range error, not the syntax
  // error. Leading zeros do not mean octal: "007" is 7. Empty input has a message of its own.
  const Case cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"007", 7, ""},
      {"18446744073709551615", 18446744073709551615u, ""},
      {"18446744073709551616", 0, "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"99999999999999999999x", 0, "strconv.ParseUint: parsing \"99999999999999999999x\": value out of range"},
      {"-1", 0, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"+1", 0, "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {" 1", 0, "strconv.ParseUint: parsing \" 1\": invalid syntax"},
      {"1_000", 0, "strconv.ParseUint: parsing \"1_000\": invalid syntax"},
      {"abc", 0, "strconv.ParseUint: parsing \"abc\": invalid syntax"},
      {"", 0, "invalid client id"},
  };
  for (const auto& c : cases) {
    auto got = StringToClientID(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error()->Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error()->Message(), c.error) << c.in;
    }
  }
  // A new error each time, not a shared value.
  EXPECT_NE(StringToClientID("").error(), StringToClientID("").error());
}

}  // namespace
}  // namespace model
