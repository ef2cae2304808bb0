// The terminal's side of the protocol: writing Requests, reading Responses
// and the text form of a Response.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "termex/xml.h"

namespace termex {
namespace {

// Values are picked so that a lossy step changes the text: negative numbers, markup characters,
// outer spaces, leading zeros, non-ASCII letters and list entries left at their defaults.
Request FullRequest() {
  Request r;
  r.RecordVersion = "2";
  r.NumRequest = 7;
  r.Operation = "ParkInfoPay";
  r.ResultCode = -1;
  // Trimming the spaces while reading, or writing the ampersand unescaped, would break the round
  // trip.
  r.PartnerID = " P&1 ";
  r.ParkingID = "PK";
  r.PlaceID = 3;
  r.PlaceChangeID = 4;
  r.PlaceExternalID = "pe";
  r.PlaceOwnerID = "po";
  r.TermID = "T1";
  r.SessionID = "S<1>";
  r.SessionType = "st";
  r.ExternalSessionID = "es";
  r.CardUID = "04a1";
  // Kept as text: read as a number, the card would come back as 1234.
  r.CardID = "0001234";
  r.CarNo = "А123ВС77";
  r.CarType = "car";
  r.AccountSum = 10;
  r.TotalCharge = -20;
  r.TotalChargeText = "0.20";
  r.FineCost = 1.5f;
  // 0.1 has no exact binary form, unlike 1.5 above, so this checks that the written digits read
  // back to a float that prints the same.
  r.FinePaid = 0.1f;
  r.CanExtend = 1;
  r.CanStop = 1;
  r.Exemption = 2;
  r.Balance = "b";
  r.StartTime = "2024-03-01T08:00:00Z";
  r.StopTime = "2024-03-01T09:00:00Z";
  r.AnticipatedStopTime = "2024-03-01T09:15:00Z";
  r.LastChangeTime = "2024-03-01T08:30:00Z";
  r.Status = "active";
  r.RequestTime = "2024-03-01T10:00:00+03:00";
  Rate rate;
  rate.StartHour = 8;
  rate.CostText = "30.00";
  r.Rates = {rate, Rate{}};
  Payment paid;
  paid.UIN = "u1";
  paid.DateTime = "2024-03-01T09:00:00";
  // The largest 32-bit unsigned value; reading it through a signed 32-bit integer would fail or
  // change it.
  paid.Amount = 4294967295u;
  paid.Type = "full";
  paid.PaymentType = "Parking_PayCard";
  // Only the UIN is set, so unset payment fields are tried next to a filled entry of the same
  // list.
  Payment bare;
  bare.UIN = "u2";
  r.PaymentsList.Items = {paid, bare};
  Addition added;
  added.UIN = "a1";
  added.Type = 2;
  added.Amount = -5;
  added.Optional = true;
  r.AdditionsList.Items = {added};
  r.Zone = termex::Zone{"tz", "vz", {1, -2}};
  return r;
}

// What a terminal writes, the gateway reads back field for field: written
// again, the decoded request gives the same text.
TEST(EncodeRequest, DecodesToTheSameRequest) {
  struct Case {
    std::string name;
    Request request;
  };
  // The zone is present but holds only defaults, which must stay distinct from having no zone, as
  // in the case before it.
  Request empty_zone;
  empty_zone.Zone.emplace();
  const std::vector<Case> cases = {
      {"every field set", FullRequest()},
      {"nothing set", Request{}},
      {"an empty zone", empty_zone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string xml = EncodeRequest(c.request);
    auto decoded = DecodeRequest(xml);
    // Stops the whole test on a failed decode, because the lines below dereference the result;
    // cases later in the list then do not run.
    ASSERT_TRUE(decoded) << base::ErrorText(decoded.error());
    EXPECT_EQ(EncodeRequest(*decoded), xml);
    // The text comparison alone cannot notice a part that the encoder leaves out, since both texts
    // would lack it. These two checks compare with the original request instead.
    EXPECT_EQ(decoded->Zone.has_value(), c.request.Zone.has_value());
    EXPECT_EQ(decoded->PaymentsList.Items.size(), c.request.PaymentsList.Items.size());
  }
}

// Pins the exact names, their mixed case and the order, which the round trip above cannot see as
// long as writer and reader agree with each other. Unset strings and zero numbers still get their
// elements, and empty payment and addition lists keep their wrappers, while the unset zone and the
// empty rates leave nothing in the text.
TEST(EncodeRequest, WritesEveryFieldInTableOrder) {
  Request r;
  r.RecordVersion = "2";
  r.Operation = "ParkingCheck";
  r.CardID = "0001234";
  r.FineCost = 1.5f;
  EXPECT_EQ(EncodeRequest(r),
            R"(<Request RecordVersion="2" NumRequest="0" Operation="ParkingCheck" ResultCode="0">)"
            "<PartnerId></PartnerId><ParkingId></ParkingId><PlaceId>0</PlaceId><PlaceChangeId>0</PlaceChangeId>"
            "<PlaceExternalId></PlaceExternalId><PlaceOwnerId></PlaceOwnerId><TermId></TermId>"
            "<SessionId></SessionId><sessionType></sessionType><ExternalParkSessionId></ExternalParkSessionId>"
            "<CardUid></CardUid><CardId>0001234</CardId><CarNo></CarNo><autoType></autoType>"
            "<AccountSum>0</AccountSum><TotalCharge>0</TotalCharge><TotalChargeText></TotalChargeText>"
            "<fineCost>1.5</fineCost><finePaid>0</finePaid><CanExtend>0</CanExtend><CanStop>0</CanStop>"
            "<Exemption>0</Exemption><Balance></Balance><StartTime></StartTime><StopTime></StopTime>"
            "<AnticipatedStopTime></AnticipatedStopTime><LastChangeTime></LastChangeTime><Status></Status>"
            "<RequestTime></RequestTime><Payments></Payments><Additionals></Additionals></Request>");
}

// Shared by the decoding test and the text form test below, so changing a value here means
// changing the literals expected in both.
Response CheckAnswer() {
  Response r;
  r.Operation = "ParkingCheckResponse";
  r.RecordVersion = "2";
  r.ResultCode = 1;
  r.PartnerID = "DEMO-PARTNER";
  r.SessionID = "demo-session-2";
  r.CardID = "0005678";
  r.StartTime = "2024-03-01T08:00:00Z";
  r.TotalCharge = 6000;
  r.AmountSum = 3000;
  Payment paid;
  paid.UIN = "p1";
  paid.TerminalID = "T1";
  paid.DateTime = "2024-03-01T09:00:00+03:00";
  paid.Amount = 3000;
  paid.PaymentType = "Parking_Cash";
  r.Payments = {paid};
  Addition added;
  added.UIN = "a1";
  // The ampersand here and the less-than sign in ErrorInfo need escaping in XML but appear as they
  // are in the text form.
  added.Name = "wash & go";
  added.Amount = -50;
  added.Optional = true;
  r.Additions = {added};
  r.ErrorInfo = "x<y";
  return r;
}

TEST(DecodeResponse, ReadsWhatTheGatewayWrites) {
  const std::string xml = EncodeResponse(CheckAnswer());
  auto decoded = DecodeResponse(xml);
  ASSERT_TRUE(decoded) << base::ErrorText(decoded.error());
  // Encoding the decoded response again compares the whole message at once; the checks after it
  // look at single values, so a mistake that cancels out between reading and writing can still
  // show.
  EXPECT_EQ(EncodeResponse(*decoded), xml);
  EXPECT_EQ(decoded->ResultCode, 1);
  EXPECT_EQ(decoded->CardID, "0005678");
  // Guards the index on the next line: with an empty list, Payments[0] would be undefined
  // behaviour.
  ASSERT_EQ(decoded->Payments.size(), 1u);
  EXPECT_EQ(decoded->Payments[0].UIN, "p1");
  EXPECT_EQ(decoded->ErrorInfo, "x<y");
}

TEST(DecodeResponse, RefusesWhatIsNotAResponse) {
  struct Case {
    std::string body;
    std::string error;
  };
  // One body has the wrong root element, the other the right root with an attribute that is not a
  // number. The full error text is compared, so the message must name the element or the field and
  // the value.
  const std::vector<Case> cases = {
      {"<Request></Request>", "expected element type <Response> but have <Request>"},
      {R"(<Response ResultCode="yes"></Response>)", R"(ResultCode: invalid number "yes")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = DecodeResponse(c.body);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(base::ErrorText(decoded.error()), c.error);
  }
  // For an empty body only the failure is checked, not its wording.
  EXPECT_FALSE(DecodeResponse(""));
}

TEST(ResponseText, ListsWhatTheXMLCarriesOneFieldALine) {
  // Each level of nesting indents by two spaces. An unset string inside a payment or addition
  // keeps its line and ends right at the colon, without a trailing space. Amounts stay the stored
  // integers, so 3000 is not turned into 30.00.
  EXPECT_EQ(ResponseText(CheckAnswer()),
            "Operation: ParkingCheckResponse\n"
            "RecordVersion: 2\n"
            "ResultCode: 1\n"
            "PartnerId: DEMO-PARTNER\n"
            "SessionId: demo-session-2\n"
            "CardId: 0005678\n"
            "StartTime: 2024-03-01T08:00:00Z\n"
            "TotalCharge: 6000\n"
            "AmountSum: 3000\n"
            "Payments:\n"
            "  Payment:\n"
            "    Uin: p1\n"
            "    ExternalUin:\n"
            "    RRN:\n"
            "    AuthCode:\n"
            "    TerminalID: T1\n"
            "    CardNum:\n"
            "    DateTime: 2024-03-01T09:00:00+03:00\n"
            "    Amount: 3000\n"
            "    PaymentType: Parking_Cash\n"
            "Additionals:\n"
            "  Addition:\n"
            "    Uin: a1\n"
            "    Name: wash & go\n"
            "    Reason:\n"
            "    TerminalID:\n"
            "    Amount: -50\n"
            "    DateTime:\n"
            "    Optional: true\n"
            "ErrorInfo: x<y\n");
}

}  // namespace
}  // namespace termex
