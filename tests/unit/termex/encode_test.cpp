/*
 * Pins the exact XML that EncodeResponse writes, by comparing whole documents with expected
 * strings. EncodeCases builds the named responses and the parameterized Golden test encodes each
 * one, so element order, escaping and the choice between an empty element and none are all fixed
 * here. A separate round trip turns an encoded response into a request and passes it to
 * DecodeRequest, which ties the payment encoding to the decoding.
 */
#include <gtest/gtest.h>

#include <string>

#include "termex/xml.h"

namespace termex {
namespace {

// Sets just the three root attributes, so a case built on it shows the effect of the fields it
// adds.
Response Base() {
  Response r;
  r.Operation = "ParkingCheck";
  r.RecordVersion = "1.0";
  r.ResultCode = 1;
  return r;
}

Payment MakePayment(std::string uin, uint32_t amount) {
  Payment p;
  p.UIN = std::move(uin);
  p.Amount = amount;
  return p;
}

// PrintTo makes GoogleTest show the case name in its output in place of a dump of the whole
// struct.
struct EncodeCase {
  std::string name;
  Response response;
  std::string want;
  friend void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<EncodeCase> EncodeCases() {
  std::vector<EncodeCase> cases;

  // Pins which elements survive an otherwise empty response: CardId and TotalCharge are written
  // even when empty or zero, while AmountSum, ErrorInfo and the other optional elements disappear.
  cases.push_back({"EmptyCardIdStaysTotalChargeAlways", Base(),
                   R"(<Response Operation="ParkingCheck" RecordVersion="1.0" ResultCode="1">)"
                   "<CardId></CardId><TotalCharge>0</TotalCharge></Response>"});

  {
    Response r;  // every attribute is written, even empty or zero
    cases.push_back({"AttributesAlwaysWritten", r,
                     R"(<Response Operation="" RecordVersion="" ResultCode="0">)"
                     "<CardId></CardId><TotalCharge>0</TotalCharge></Response>"});
  }
  {
    Response r = Base();
    r.AmountSum = 300;
    // The negative value shows that TotalCharge is written with its sign.
    r.TotalCharge = -5;
    cases.push_back({"AmountSumWhenNonZero", r,
                     R"(<Response Operation="ParkingCheck" RecordVersion="1.0" ResultCode="1">)"
                     "<CardId></CardId><TotalCharge>-5</TotalCharge><AmountSum>300</AmountSum></Response>"});
  }
  {
    Response r = Base();
    // Tab, line feed and carriage return have to come out as the references &#x9;, &#xA; and
    // &#xD;, since an XML parser would otherwise normalize a raw carriage return to a line feed.
    // Both kinds of quote are escaped in element text as well as in attributes.
    r.CardID = "a&b<c>\"d'e\tf\ng\rh";
    r.Operation = "x\"<&>'";
    // The literal is split because a hex escape takes every hex digit that follows: "\x01byte"
    // would read the b as part of the number, and "\xFFend" the e. The control character and the
    // invalid UTF-8 byte each become one U+FFFD.
    r.ErrorInfo =
        "bad\x01"
        "byte\xFF"
        "end";
    cases.push_back({"Escapes", r,
                     R"(<Response Operation="x&#34;&lt;&amp;&gt;&#39;" RecordVersion="1.0" ResultCode="1">)"
                     "<CardId>a&amp;b&lt;c&gt;&#34;d&#39;e&#x9;f&#xA;g&#xD;h</CardId>"
                     "<TotalCharge>0</TotalCharge><ErrorInfo>bad\uFFFDbyte\uFFFDend</ErrorInfo></Response>"});
  }
  {
    // Fills the fields so that the expected string fixes the order of the elements; moving one in
    // the encoder breaks this case even if the values stay right.
    Response r;
    r.Operation = "ParkInfoPay";
    r.RecordVersion = "2";
    r.ResultCode = 0;
    r.AccountID = "acc";
    r.PartnerID = "P1";
    r.SessionID = "S1";
    r.ExternalSessionID = "E1";
    r.ParkingID = "PK";
    r.ParkingMode = "m";
    r.PlaceType = "pt";
    r.PlaceID = "pl";
    r.PlaceOwnerID = "po";
    r.TermID = "T1";
    r.CardUID = "cu";
    r.CardID = "ci";
    r.CarNo = "А123ВС77";
    r.Exemption = 2;
    r.OwnerPartnerID = "op";
    r.ZoneType = "zt";
    r.StartTime = "2024-03-01T10:00:00+03:00";
    r.AnticipatedStopTime = "2024-03-01T12:00:00+03:00";
    r.LastChangeTime = "2024-03-01T11:00:00+03:00";
    r.TotalCharge = 150;
    r.TotalChargeText = "1.50";
    r.AmountSum = 350;
    r.Cost = 500;
    r.CanExtend = 1;
    r.CanStop = 1;
    r.Status = "active";
    r.RequestTime = "rq";
    r.AnswerTime = "an";
    Rate rate;
    rate.StartHour = 8;
    rate.CostText = "ct";
    // Each rate becomes its own currentRatesList element directly under Response, with no wrapper
    // around the list. The default Rate still yields an empty element, so the number of entries is
    // kept.
    r.Rates = {rate, Rate{}};
    Payment full = MakePayment("u1", 100);
    full.ExternalUIN = "x1";
    full.RRN = "rrn";
    full.AuthCode = "ac";
    full.TerminalID = "t";
    full.CardNum = "4111";
    full.DateTime = "dt";
    full.Type = "full";
    full.PaymentType = "card";
    // The second payment sets only UIN and Amount. Its expected XML keeps empty elements such as
    // RRN and DateTime but drops Type and PaymentType, so the two groups follow different rules
    // for empty values.
    r.Payments = {full, MakePayment("u2", 250)};
    Addition a;
    a.UIN = "ad";
    a.Type = 7;
    a.Amount = -40;
    a.Optional = true;
    // A default Addition leaves out its zero Type but still writes Amount as 0 and Optional as
    // false.
    r.Additions = {a, Addition{}};
    r.ErrorCode = "ec";
    r.ErrorInfo = "ei";
    cases.push_back({"EveryFieldInOrder", r,
                     R"(<Response Operation="ParkInfoPay" RecordVersion="2" ResultCode="0">)"
                     "<AccountId>acc</AccountId><PartnerId>P1</PartnerId><SessionId>S1</SessionId>"
                     "<ExternalSessionId>E1</ExternalSessionId><ParkingId>PK</ParkingId><ParkingMode>m</ParkingMode>"
                     "<PlaceType>pt</PlaceType><PlaceId>pl</PlaceId><PlaceOwnerId>po</PlaceOwnerId><TermId>T1</TermId>"
                     "<CardUid>cu</CardUid><CardId>ci</CardId><CarNo>А123ВС77</CarNo><Exemption>2</Exemption>"
                     "<OwnerPartnerId>op</OwnerPartnerId><ZoneType>zt</ZoneType>"
                     "<StartTime>2024-03-01T10:00:00+03:00</StartTime>"
                     "<AnticipatedStopTime>2024-03-01T12:00:00+03:00</AnticipatedStopTime>"
                     "<LastChangeTime>2024-03-01T11:00:00+03:00</LastChangeTime><TotalCharge>150</TotalCharge>"
                     "<TotalChargeText>1.50</TotalChargeText><AmountSum>350</AmountSum><Cost>500</Cost>"
                     "<CanExtend>1</CanExtend><CanStop>1</CanStop><Status>active</Status><RequestTime>rq</RequestTime>"
                     "<AnswerTime>an</AnswerTime>"
                     "<currentRatesList><StartHour>8</StartHour><CostText>ct</CostText></currentRatesList>"
                     "<currentRatesList></currentRatesList>"
                     "<Payments>"
                     "<Payment><Uin>u1</Uin><ExternalUin>x1</ExternalUin><RRN>rrn</RRN><AuthCode>ac</AuthCode>"
                     "<TerminalID>t</TerminalID><CardNum>4111</CardNum><DateTime>dt</DateTime><Amount>100</Amount>"
                     "<Type>full</Type><PaymentType>card</PaymentType></Payment>"
                     "<Payment><Uin>u2</Uin><ExternalUin></ExternalUin><RRN></RRN><AuthCode></AuthCode>"
                     "<TerminalID></TerminalID><CardNum></CardNum><DateTime></DateTime><Amount>250</Amount></Payment>"
                     "</Payments>"
                     "<Additionals>"
                     "<Addition><Uin>ad</Uin><Type>7</Type><Name></Name><Reason></Reason><TerminalID></TerminalID>"
                     "<Amount>-40</Amount><DateTime></DateTime><Optional>true</Optional></Addition>"
                     "<Addition><Uin></Uin><Name></Name><Reason></Reason><TerminalID></TerminalID>"
                     "<Amount>0</Amount><DateTime></DateTime><Optional>false</Optional></Addition>"
                     "</Additionals>"
                     "<ErrorCode>ec</ErrorCode><ErrorInfo>ei</ErrorInfo></Response>"});
  }
  return cases;
}

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, Golden) { EXPECT_EQ(EncodeResponse(GetParam().response), GetParam().want); }

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, EncodeTest, ::testing::ValuesIn(EncodeCases()),
                         [](const auto& info) { return info.param.name; });

// The payment table serves both directions: what we write, we read back.
TEST(PaymentRoundTrip, EncodedPaymentsDecodeUnchanged) {
  Response r = Base();
  // The UIN needs escaping, and 4294967295 is the largest value a uint32_t holds, so both have to
  // survive the trip without being cut or altered.
  Payment p = MakePayment("u<1>", 4294967295u);
  // The outer spaces must come back too, which means text fields are not trimmed on decoding.
  p.CardNum = " 4111 ";
  p.Type = "full";
  r.Payments = {p, MakePayment("u2", 1)};
  std::string xml = EncodeResponse(r);
  const std::string open = "<Response";
  ASSERT_TRUE(xml.starts_with(open));
  xml.replace(0, open.size(), "<Request");
  // The first replacement shortened the text by one character, so the position of the closing tag
  // is worked out from the current size.
  xml.replace(xml.size() - std::string("</Response>").size(), std::string::npos, "</Request>");

  auto decoded = DecodeRequest(xml);
  ASSERT_TRUE(decoded.has_value()) << base::ErrorText(decoded.error());
  ASSERT_EQ(decoded->PaymentsList.Items.size(), 2u);
  const Payment& got = decoded->PaymentsList.Items[0];
  EXPECT_EQ(got.UIN, p.UIN);
  EXPECT_EQ(got.CardNum, p.CardNum);
  EXPECT_EQ(got.Amount, p.Amount);
  EXPECT_EQ(got.Type, p.Type);
  EXPECT_EQ(decoded->PaymentsList.Items[1].UIN, "u2");
}

}  // namespace
}  // namespace termex
