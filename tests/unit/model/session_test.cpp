// Session records: golden encodings, round trips and the time,
// raw value and unknown key cases.
#include "model/session.h"

#include <gtest/gtest.h>

#include <string>

#include "base/time.h"
#include "json/json.h"

namespace model {
namespace {

using json::Marshal;
using json::RawJSON;
using json::Unmarshal;

constexpr int kMoscow = 3 * 3600;

// A moment in March 2024, in Moscow time unless told otherwise. The offset comes after nanos, so a
// UTC moment has to spell both out: At(1, 10, 0, 0, 0, 0) is 10:00:00Z.
base::Time At(int day, int hour, int minute, int second, int nanos = 0, int offset = kMoscow) {
  return base::Time::FromCivil(2024, 3, day, hour, minute, second, nanos, offset);
}

// Builds the value that kFullSessionJSON spells out; a change to either needs the matching change
// in the other. Some fields are left empty or zero on purpose, so that the golden text also shows
// which keys are dropped.
Session FullSession() {
  Session s;
  s.ID = "S-1";
  s.Type = SessionType::Abonement;
  s.Status = SessionStatus::Active;
  s.Client = 42;
  // Card writes all its keys: the empty specification and the status, whose Active code is 0, both
  // appear in the golden text.
  s.Card = Card{.ID = "0001",
                .UID = "04A1B2",
                .Type = CardType::ParkingCard,
                .Specification = "",
                .Status = CardStatus::Active,
                .Session = "S-1",
                .LastUsage = At(1, 10, 0, 0, 0, 0)};
  Car car;
  car.Number = "A123BC77";
  car.Session = "S-1";
  car.Photos.push_back(
      Photo{.Date = At(1, 9, 59, 58, 250000000), .Number = "A123BC77", .Path = "/photos/1.jpg", .Device = 7});
  car.Status = CarStatus::OnParking;
  // Auto is the zero code, so the golden text has no "type" for the car. CarType::Truck in
  // SmallRecordsGolden shows the key being written.
  car.Type = CarType::Auto;
  s.Car = car;
  s.Start = At(1, 10, 0, 0);
  s.Stop = At(1, 12, 30, 15, 123456789);
  // The one session time here in UTC among neighbours at +03:00; it checks that each time carries
  // its own offset.
  s.AnticipatedStopTime = At(1, 12, 45, 15, 0, 0);
  s.LastChanged = At(1, 12, 30, 16, 100000000);
  s.TariffSelector = 3;
  // Three payments that differ in one respect each: the second is by card and fills the card keys,
  // the third is marked full. For i = 2 the amount is 20000, the date 12:00:02 and the receiving
  // date half a second later, written as 12:00:02.5.
  for (int i = 1; i <= 3; ++i) {
    Payment p;
    p.Session = "S-1";
    p.Type = PaymentType::Parkomat;
    p.Method = i == 2 ? PaymentMethod::CreditCard : PaymentMethod::Cash;
    p.Full = i == 3;
    p.UIN = "uin-" + std::to_string(i);
    if (i == 2) {
      p.ExternalUIN = "ext-2";
      p.Card = "4111********1111";
      p.RRN = "123456789012";
      p.AuthCode = "A1B2";
    }
    p.Amount = 10000 * i;
    p.Date = At(1, 12, 0, i);
    p.DateReceiving = At(1, 12, 0, i, 500000000);
    p.Device = 12;
    p.Terminal = "T1";
    p.TerminalSession = "TS-" + std::to_string(i);
    s.Payments.push_back(p);
  }
  // ExpiredAt is zero and is still written, as times are, while the false Full disappears.
  // ServiceData is an ordinary string that happens to contain JSON, so its quotes come out
  // escaped, unlike the raw values of Payload.
  s.Additions.push_back(Addition{.Session = "S-1",
                                 .UIN = "add-1",
                                 .Type = AdditionType::LostCard,
                                 .Name = "Lost card",
                                 .Description = "card lost at exit",
                                 .Terminal = "T1",
                                 .TerminalSession = "TS-0",
                                 .Amount = 50000,
                                 .Full = false,
                                 .ExpiredAt = base::Time(),
                                 .Date = At(1, 11, 0, 0),
                                 .Optional = true,
                                 .ServiceData = "{\"k\":1}"});
  s.Events.push_back(SessionEvent{.Session = "S-1",
                                  .Card = "0001",
                                  .Car = "",
                                  .Type = SessionEventType::Create,
                                  .Message = "created",
                                  .Time = At(1, 10, 0, 0),
                                  .Device = 1,
                                  .Service = "core-1",
                                  .Zone = "",
                                  .VirtualZone = ""});
  // EntryTariffZone has code 0, so neither type nor the empty message is written. The exit below
  // has type 1 and loses its zero device and empty virtual zone instead.
  s.Zones.push_back(SessionZoneEvent{.Type = ZoneEventType::EntryTariffZone,
                                     .Message = "",
                                     .Time = At(1, 10, 0, 1),
                                     .Device = 3,
                                     .Zone = "Z1",
                                     .VirtualZone = "V1"});
  s.Zones.push_back(SessionZoneEvent{.Type = ZoneEventType::ExitTariffZone,
                                     .Message = "left",
                                     .Time = At(1, 12, 29, 0),
                                     .Device = 0,
                                     .Zone = "Z1",
                                     .VirtualZone = ""});
  s.Groups = {5, -7};
  // Held with blanks and a line break that the encoder must take out. It is also inserted before
  // "billing", yet the output lists billing first, because the dictionary is written in key order.
  s.Payload["recognition"] = RawJSON("{ \"confidence\" : 0.97,\n  \"plates\" : [ \"A123BC77\" , \"A123BC7\" ] }");
  s.Payload["billing"] = RawJSON("\"<none>\"");
  return s;
}

constexpr std::string_view kFullSessionJSON =
    R"({"id":"S-1","type":1,"status":1,"client":42,)"
    R"("card":{"id":"0001","uid":"04A1B2","type":1,"specification":"","status":0,"session_id":"S-1","last_usage":"2024-03-01T10:00:00Z"},)"
    R"("car":{"number":"A123BC77","session":"S-1","photos":[{"date":"2024-03-01T09:59:58.25+03:00","number":"A123BC77","path":"/photos/1.jpg","device":7}],"status":2},)"
    R"("start":"2024-03-01T10:00:00+03:00","stop":"2024-03-01T12:30:15.123456789+03:00",)"
    R"("anticipated_stop_time":"2024-03-01T12:45:15Z","last_changed":"2024-03-01T12:30:16.1+03:00","tariff_selector":3,)"
    R"("payments":[)"
    R"({"session":"S-1","type":1,"method":1,"uin":"uin-1","amount":10000,"date":"2024-03-01T12:00:01+03:00","date_receiving":"2024-03-01T12:00:01.5+03:00","device":12,"terminal":"T1","terminal_session":"TS-1"},)"
    R"({"session":"S-1","type":1,"method":2,"uin":"uin-2","external_uin":"ext-2","card":"4111********1111","rrn":"123456789012","auth_code":"A1B2","amount":20000,"date":"2024-03-01T12:00:02+03:00","date_receiving":"2024-03-01T12:00:02.5+03:00","device":12,"terminal":"T1","terminal_session":"TS-2"},)"
    R"({"session":"S-1","type":1,"method":1,"full":true,"uin":"uin-3","amount":30000,"date":"2024-03-01T12:00:03+03:00","date_receiving":"2024-03-01T12:00:03.5+03:00","device":12,"terminal":"T1","terminal_session":"TS-3"}],)"
    R"("additions":[{"session":"S-1","uin":"add-1","type":4,"name":"Lost card","description":"card lost at exit","terminal":"T1","terminal_session":"TS-0","amount":50000,"expired_at":"0001-01-01T00:00:00Z","date":"2024-03-01T11:00:00+03:00","optional":true,"service_data":"{\"k\":1}"}],)"
    R"("events":[{"session":"S-1","card":"0001","type":1,"message":"created","time":"2024-03-01T10:00:00+03:00","device":1,"service":"core-1"}],)"
    R"("zones":[{"time":"2024-03-01T10:00:01+03:00","device":3,"zone":"Z1","virtual_zone":"V1"},{"type":1,"message":"left","time":"2024-03-01T12:29:00+03:00","zone":"Z1"}],)"
    R"("groups":[5,-7],)"
    R"("payload":{"billing":"\u003cnone\u003e","recognition":{"confidence":0.97,"plates":["A123BC77","A123BC7"]}}})";

TEST(SessionTest, FullSessionGolden) {
  Session s = FullSession();
  auto text = Marshal(s);
  ASSERT_TRUE(text) << text.error()->Message();
  EXPECT_EQ(*text, kFullSessionJSON);
  // With valid content the display text is the same JSON; the two part only when encoding fails,
  // where String returns an error text.
  EXPECT_EQ(s.String(), kFullSessionJSON);
}

TEST(SessionTest, FullSessionRoundTrip) {
  auto decoded = Unmarshal<Session>(kFullSessionJSON);
  ASSERT_TRUE(decoded) << decoded.error()->Message();
  Session want = FullSession();
  // Raw values keep the text they were read with: here the compact form.
  want.Payload["recognition"] = RawJSON(R"({"confidence":0.97,"plates":["A123BC77","A123BC7"]})");
  // The escapes stay as six characters each, since raw text is not decoded. FullSession holds the
  // literal brackets, so without this replacement the comparison would fail although both mean the
  // same string.
  want.Payload["billing"] = RawJSON(R"("\u003cnone\u003e")");
  EXPECT_EQ(*decoded, want);
  // Times keep their offsets.
  EXPECT_EQ(decoded->Start.Offset(), kMoscow);
  EXPECT_EQ(decoded->AnticipatedStopTime.Offset(), 0);
  EXPECT_EQ(decoded->Stop.Nanosecond(), 123456789);
  EXPECT_EQ(*Marshal(*decoded), kFullSessionJSON);
}

// Four times are all that an empty session writes. Lists, the dictionary, the car and the card are
// absent, not null or empty, and decoding such a text gives back an equal empty session.
TEST(SessionTest, NewEmptySession) {
  constexpr std::string_view want =
      R"({"start":"0001-01-01T00:00:00Z","stop":"0001-01-01T00:00:00Z",)"
      R"("anticipated_stop_time":"0001-01-01T00:00:00Z","last_changed":"0001-01-01T00:00:00Z"})";
  EXPECT_EQ(*Marshal(Session{}), want);
  EXPECT_EQ(Session{}.String(), want);
  auto back = Unmarshal<Session>(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Session{});
  EXPECT_TRUE(back->Start.IsZero());
}

TEST(SessionTest, CardWithEmptyFieldsKeepsItsKeys) {
  EXPECT_EQ(
      *Marshal(Card{}),
      R"({"id":"","uid":"","type":0,"specification":"","status":0,"session_id":"","last_usage":"0001-01-01T00:00:00Z"})");
}

// An amount of 0 stays visible along with the two dates, although other zero numbers of a payment,
// such as device, are dropped.
TEST(SessionTest, PaymentOfAmountZeroCarriesAmount) {
  EXPECT_EQ(*Marshal(Payment{}),
            R"({"amount":0,"date":"0001-01-01T00:00:00Z","date_receiving":"0001-01-01T00:00:00Z"})");
}

TEST(SessionTest, SmallRecordsGolden) {
  EXPECT_EQ(Addition{}.String(), R"({"expired_at":"0001-01-01T00:00:00Z","date":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(Car{}.String(), "{}");
  EXPECT_EQ(Photo{}.String(), R"({"date":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(SessionEvent{}.String(), R"({"time":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(SessionZoneEvent{}.String(), R"({"time":"0001-01-01T00:00:00Z"})");
  // Here the codes are not zero, so both are written; the empty session and the empty photo list
  // are still left out.
  Car car{.Number = "X", .Session = "", .Photos = {}, .Status = CarStatus::IsOut, .Type = CarType::Truck};
  EXPECT_EQ(car.String(), R"({"number":"X","status":1,"type":2})");
}

// The time cases go through a session's "start".
TEST(SessionTest, Times) {
  struct Case {
    base::Time start;
    std::string want;  // the "start" value, or the display text when it begins with "Encode"
  };
  // The fraction loses its trailing zeros: 500000000 ns becomes .5 and 1 ns needs all nine digits.
  // An offset of 0 is written as Z, and a negative one with half an hour as -04:30. Year 9999 is
  // the last that can be encoded; 10000 makes the encoding fail.
  const Case cases[] = {
      {base::Time::FromCivil(2024, 3, 1, 12, 0, 0, 500000000, kMoscow), "2024-03-01T12:00:00.5+03:00"},
      {base::Time::FromCivil(2024, 3, 1, 12, 0, 0, 500000000, 0), "2024-03-01T12:00:00.5Z"},
      {base::Time::FromCivil(2024, 3, 1, 12, 0, 0, 0, -(4 * 3600 + 30 * 60)), "2024-03-01T12:00:00-04:30"},
      {base::Time::FromCivil(2024, 3, 1, 12, 0, 0, 1, 0), "2024-03-01T12:00:00.000000001Z"},
      {base::Time(), "0001-01-01T00:00:00Z"},
      {base::Time::FromCivil(9999, 12, 31, 23, 59, 59, 0, 0), "9999-12-31T23:59:59Z"},
      {base::Time::FromCivil(10000, 1, 1, 0, 0, 0, 0, 0),
       "Encode to string error:json: error calling MarshalJSON for type time.Time: "
       "Time.MarshalJSON: year outside of range [0,9999]"},
  };
  for (const auto& c : cases) {
    Session s;
    s.Start = c.start;
    if (c.want.starts_with("Encode")) {
      // String does not pass the failure on as an error: it returns the message behind a fixed
      // prefix, so a caller must not take its result for JSON unchecked. Marshal reports the same
      // failure as an error.
      EXPECT_EQ(s.String(), c.want);
      EXPECT_FALSE(Marshal(s));
      continue;
    }
    std::string text = s.String();
    const std::string key = R"("start":")";
    auto at = text.find(key);
    ASSERT_NE(at, std::string::npos) << text;
    // Compares one character more than the expected value, so the closing quote is included and a
    // longer value cannot pass. For 2024-03-01T12:00:00.5Z that is 22 characters plus the quote.
    EXPECT_EQ(text.substr(at + key.size(), c.want.size() + 1), c.want + "\"") << text;
    auto back = Unmarshal<Session>(text);
    ASSERT_TRUE(back) << back.error()->Message();
    EXPECT_EQ(back->Start, c.start) << c.want;
  }
}

TEST(SessionTest, TimeReadingAcceptsFractionsAndRejectsGarbage) {
  auto s = Unmarshal<Session>(R"({"start":"2024-03-01T12:00:00+03:00","stop":"2024-03-01T09:00:00.25Z"})");
  ASSERT_TRUE(s) << s.error()->Message();
  EXPECT_EQ(s->Start, base::Time::FromCivil(2024, 3, 1, 12, 0, 0, 0, kMoscow));
  EXPECT_EQ(s->Stop, base::Time::FromCivil(2024, 3, 1, 9, 0, 0, 250000000, 0));
  // The two times name nearly the same moment: 12:00:00 at +03:00 is 09:00:00 UTC, and
  // 09:00:00.25Z less 250 ms is 09:00:00 UTC too. Both sides go through UTC() so that the offsets
  // cannot make them differ.
  EXPECT_EQ(s->Start.UTC(), s->Stop.Add(-std::chrono::milliseconds(250)).UTC());
  // One bad time fails the whole session; the field is not skipped or set to zero. A number in
  // place of a string, as on the next line, is refused as well.
  EXPECT_FALSE(Unmarshal<Session>(R"({"start":"yesterday"})"));
  EXPECT_FALSE(Unmarshal<Session>(R"({"start":12})"));
}

TEST(SessionTest, EscapingAndInvalidUTF8) {
  Session s;
  s.ID = "a<b>&c\"d\\e\n\u2028\u2029\x01";
  s.Car = Car{};
  s.Car->Number = "\xd0\x9a\xff\xd0\xbe\xd1";  // "К", a bad byte, "о", a truncated sequence
  EXPECT_EQ(s.String(), R"({"id":"a\u003cb\u003e\u0026c\"d\\e\n\u2028\u2029\u0001","car":{"number":"К\ufffdо\ufffd"},)"
                        R"("start":"0001-01-01T00:00:00Z","stop":"0001-01-01T00:00:00Z",)"
                        R"("anticipated_stop_time":"0001-01-01T00:00:00Z","last_changed":"0001-01-01T00:00:00Z"})");
  auto back = Unmarshal<Session>(s.String());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ID, s.ID);
  // The replacement is lasting: the bad bytes are gone and the number comes back with U+FFFD in
  // it. The ID above returns unchanged because its characters were all valid.
  EXPECT_EQ(back->Car->Number, "К\uFFFDо\uFFFD");
}

TEST(SessionTest, PayloadIsWrittenBackCompacted) {
  const std::string input =
      "{\"id\":\"S\",\"payload\":{\"zeta\" : [ 1,\n 2 ],\"alpha\":{ \"a\" : \"x < y\" , \"b\" : null } }}";
  auto s = Unmarshal<Session>(input);
  ASSERT_TRUE(s) << s.error()->Message();
  ASSERT_EQ(s->Payload.size(), 2u);
  EXPECT_EQ(s->Payload["zeta"].text, "[ 1,\n 2 ]");  // kept as read
  auto text = Marshal(*s);
  ASSERT_TRUE(text);
  // The keys come out sorted, with blanks removed between tokens but kept within the string "x <
  // y". A null inside raw text stays null.
  EXPECT_NE(text->find(R"("payload":{"alpha":{"a":"x \u003c y","b":null},"zeta":[1,2]}})"), std::string::npos) << *text;
}

TEST(SessionTest, InvalidRawValueFailsTheWholeEncoding) {
  Session s;
  s.ID = "S";
  s.Payload["good"] = RawJSON("{}");
  s.Payload["bad"] = RawJSON("{\"a\":}");
  auto text = Marshal(s);
  // One malformed entry fails the entire session, the valid "good" entry included; no partial text
  // is returned.
  ASSERT_FALSE(text);
  EXPECT_EQ(
      text.error()->Message(),
      "json: error calling MarshalJSON for type json.RawMessage: invalid character '}' looking for beginning of value");
  EXPECT_EQ(s.String(),
            "Encode to string error:json: error calling MarshalJSON for type json.RawMessage: "
            "invalid character '}' looking for beginning of value");
  // An absent raw value inside the dictionary is null.
  s.Payload.erase("bad");
  s.Payload["none"] = RawJSON();
  EXPECT_NE(s.String().find(R"("payload":{"good":{},"none":null})"), std::string::npos) << s.String();
}

TEST(SessionTest, UnknownKeyIsDroppedWhenWrittenBack) {
  const std::string stored =
      R"({"id":"S-9","status":1,"vendor_extension":{"nested":[1,2,3]},"start":"2024-03-01T10:00:00+03:00",)"
      R"("stop":"0001-01-01T00:00:00Z","anticipated_stop_time":"0001-01-01T00:00:00Z",)"
      R"("last_changed":"0001-01-01T00:00:00Z","flag":true})";
  auto s = Unmarshal<Session>(stored);
  ASSERT_TRUE(s) << s.error()->Message();
  // The nested object and the flag are skipped without an error, but nothing remembers them: a
  // program that reads a session and stores it again loses keys it does not know.
  EXPECT_EQ(*Marshal(*s), R"({"id":"S-9","status":1,"start":"2024-03-01T10:00:00+03:00","stop":"0001-01-01T00:00:00Z",)"
                          R"("anticipated_stop_time":"0001-01-01T00:00:00Z","last_changed":"0001-01-01T00:00:00Z"})");
}

TEST(SessionTest, DecodingKeepsCodesOutsideTheTables) {
  auto s = Unmarshal<Session>(R"({"status":99,"type":-1,"car":{"type":7}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(Code(s->Status), 99);
  EXPECT_EQ(Code(s->Type), -1);
  // A code without a name is displayed as its number. Such codes, negative ones included, are kept
  // on decoding and not refused or reset to 0.
  EXPECT_EQ(String(s->Car->Type), "7");
}

}  // namespace
}  // namespace model
