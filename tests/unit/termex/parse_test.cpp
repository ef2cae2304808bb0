/*
 * Tests the way from an HTTP request to a decoded Request: the method, the content type, the
 * character set, the XML, the size limits and the optional validation hook. Most cases are rows in
 * DecodeCases, run through ParseRequest by one parameterized test; others call DecodeRequest or
 * CheckLimits directly. The log tests share the store behind LogRecords::Default() and call Mark
 * before the ParseRequest call they examine. Throughout, a refusal reaches the caller of
 * ParseRequest as ErrBadRequest, and the detailed cause is looked for in the log.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/context.h"
#include "support/hostile_xml.h"
#include "support/log_records.h"
#include "termex/codec.h"
#include "termex/limits.h"
#include "termex/xml.h"

namespace termex {
namespace {

namespace http = boost::beast::http;
using testsupport::Field;
using testsupport::LogRecords;

// The method is set as text, so a spelling that is no standard verb, such as "post", can be sent
// as it stands. prepare_payload comes after the body is set because it derives the Content-Length
// header from it.
HTTPRequest MakeRequest(std::string method, std::string body, std::string content_type = "application/xml") {
  HTTPRequest req;
  req.method_string(method);
  req.target("/ParkingCheck");
  req.set(http::field::content_type, content_type);
  req.body() = std::move(body);
  req.prepare_payload();
  return req;
}

// The shared sound request. HostileBodyTest looks up the card number "0001234" in it and replaces
// exactly seven characters, so a change to that value has to be made there too.
const std::string kCheck =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<Request RecordVersion="1.0" NumRequest="17" Operation="ParkingCheck" ResultCode="0">)"
    "<PartnerId>P1</PartnerId><ParkingId>PK</ParkingId><TermId>T9</TermId><SessionId>S5</SessionId>"
    "<CardId>0001234</CardId><RequestTime>2024-03-01T10:00:00</RequestTime></Request>";

// Cyrillic "А123ВС77" in windows-1251 and in UTF-8.
const std::string kCarNo1251 =
    "\xC0"
    "123"
    "\xC2\xD1"
    "77";
// The same eight characters take 8 bytes in windows-1251 and 11 in UTF-8, where each of the three
// Cyrillic letters needs two. A decoder that skipped the conversion could not produce this value
// from the other one.
const std::string kCarNoUTF8 = "А123ВС77";

// Only declares the encoding and converts nothing, so the caller must pass bytes that already
// match it. The value is also inserted without escaping.
std::string WithCarNo(const std::string& encoding, const std::string& car_no) {
  return R"(<?xml version="1.0" encoding=")" + encoding + R"("?><Request><CarNo>)" + car_no + "</CarNo></Request>";
}

// One row of the decoding table. Whether check is set decides which half of the test runs, so a
// row that expects success must supply a check, or it is treated as an expected refusal.
struct DecodeCase {
  std::string name;
  HTTPRequest req;
  // Checks the decoded request; empty for a request that must be refused.
  std::function<void(const Request&)> check;
  // The raw body the refusal hands back: the request's body unless the body
  // was never read.
  bool body_read = true;
  friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

// Builds the accepted and refused bodies. Several rows sit on a boundary: an Amount of 4294967296
// is one more than 32 bits can hold, and an Amount of "+5" is refused because the unsigned field
// takes no sign, while PlaceId accepts "+12". The GET, "post" and form-encoded rows set body_read
// to false because those requests are refused before their body is read.
std::vector<DecodeCase> DecodeCases() {
  return {
      {"PostIsDecoded", MakeRequest("POST", kCheck),
       [](const Request& r) {
         EXPECT_EQ(r.RecordVersion, "1.0");
         EXPECT_EQ(r.NumRequest, 17);
         EXPECT_EQ(r.Operation, "ParkingCheck");
         EXPECT_EQ(r.PartnerID, "P1");
         EXPECT_EQ(r.ParkingID, "PK");
         EXPECT_EQ(r.TermID, "T9");
         EXPECT_EQ(r.SessionID, "S5");
         // The card number is text, so its leading zeros have to stay.
         EXPECT_EQ(r.CardID, "0001234");
         EXPECT_EQ(r.RequestTime, "2024-03-01T10:00:00");
         // Zone is optional, and a request without that element leaves it unset instead of holding
         // an empty zone.
         EXPECT_FALSE(r.Zone.has_value());
       }},
      {"GetRefused", MakeRequest("GET", kCheck), nullptr, false},
      {"LowerCasePostRefused", MakeRequest("post", kCheck), nullptr, false},
      {"LowerCaseRootRefused", MakeRequest("POST", "<request><CardId>1</CardId></request>"), nullptr},
      {"OtherRootRefused", MakeRequest("POST", "<Response><CardId>1</CardId></Response>"), nullptr},
      {"UnknownChildrenIgnored",
       MakeRequest("POST",
                   "<Request Extra=\"x\"><Foo>1</Foo><CardId>C1</CardId><Bar a=\"b\"><CarNo>X</CarNo></Bar>"
                   "<cardid>lower</cardid></Request>"),
       [](const Request& r) {
         // The later "cardid" element does not overwrite this value, because element names are
         // matched with their letter case.
         EXPECT_EQ(r.CardID, "C1");
         EXPECT_EQ(r.CarNo, "");  // only direct children of Request count
       }},
      {"TwoPaymentsInOrder",
       MakeRequest("POST",
                   "<Request><Payments>"
                   "<Payment><Uin>u1</Uin><RRN>r1</RRN><Amount>100</Amount><Type>FULL</Type></Payment>"
                   "<Payment><Uin>u2</Uin><AuthCode>a2</AuthCode><Amount>250</Amount>"
                   "<PaymentType>card</PaymentType></Payment>"
                   "</Payments></Request>"),
       [](const Request& r) {
         // An ASSERT, since the lines below index the list and must not run if an element is
         // missing.
         ASSERT_EQ(r.PaymentsList.Items.size(), 2u);
         EXPECT_EQ(r.PaymentsList.Items[0].UIN, "u1");
         EXPECT_EQ(r.PaymentsList.Items[0].RRN, "r1");
         EXPECT_EQ(r.PaymentsList.Items[0].Amount, 100u);
         EXPECT_EQ(r.PaymentsList.Items[0].Type, "FULL");
         EXPECT_EQ(r.PaymentsList.Items[1].UIN, "u2");
         EXPECT_EQ(r.PaymentsList.Items[1].AuthCode, "a2");
         EXPECT_EQ(r.PaymentsList.Items[1].Amount, 250u);
         EXPECT_EQ(r.PaymentsList.Items[1].PaymentType, "card");
       }},
      {"Windows1251CarNoEqualsUTF8Form", MakeRequest("POST", WithCarNo("windows-1251", kCarNo1251)),
       [](const Request& r) {
         EXPECT_EQ(r.CarNo, kCarNoUTF8);
         // Decoding the UTF-8 form as well shows that the declared encoding makes no difference to
         // the result, beyond matching a fixed string.
         EXPECT_EQ(r.CarNo, DecodeRequest(WithCarNo("UTF-8", kCarNoUTF8)).value().CarNo);
       }},
      {"Latin1IsWindows1252", MakeRequest("POST", WithCarNo(" LATIN1 ", "\x80")),
       [](const Request& r) { EXPECT_EQ(r.CarNo, "€"); }},
      {"UnknownEncodingRefused", MakeRequest("POST", WithCarNo("klingon-8", "A1")), nullptr},
      {"EmptyBodyRefused", MakeRequest("POST", ""), nullptr},
      {"FormEncodedBodyRefused", MakeRequest("POST", kCheck, "application/x-www-form-urlencoded; charset=utf-8"),
       nullptr, false},
      {"NegativeAmountRefused",
       MakeRequest("POST", "<Request><Payments><Payment><Amount>-5</Amount></Payment></Payments></Request>"), nullptr},
      {"AmountBeyond32BitsRefused",
       MakeRequest("POST", "<Request><Payments><Payment><Amount>4294967296</Amount></Payment></Payments></Request>"),
       nullptr},
      {"NonNumberAttributeRefused", MakeRequest("POST", R"(<Request NumRequest="abc"></Request>)"), nullptr},
      {"NumberWithTrailingTextRefused", MakeRequest("POST", "<Request><PlaceId>12ab</PlaceId></Request>"), nullptr},
      {"BlankNumberRefused", MakeRequest("POST", "<Request><PlaceId> </PlaceId></Request>"), nullptr},
      {"SignedUnsignedRefused",
       MakeRequest("POST", "<Request><Payments><Payment><Amount>+5</Amount></Payment></Payments></Request>"), nullptr},
      {"WhiteSpaceAroundNumbers",
       MakeRequest("POST",
                   "<Request NumRequest=\" 7 \"><PlaceId>\n +12\t</PlaceId><Exemption> -3 </Exemption>"
                   "<fineCost> 1.5 </fineCost>"
                   "<Payments><Payment><Amount> 300 </Amount></Payment></Payments></Request>"),
       [](const Request& r) {
         // White space around a number is dropped in attributes and elements alike, including the
         // line feed before "+12". It has to enclose a number, though: the BlankNumberRefused row
         // sends a single space and is refused.
         EXPECT_EQ(r.NumRequest, 7);
         EXPECT_EQ(r.PlaceID, 12);
         EXPECT_EQ(r.Exemption, -3);
         EXPECT_FLOAT_EQ(r.FineCost, 1.5f);
         ASSERT_EQ(r.PaymentsList.Items.size(), 1u);
         EXPECT_EQ(r.PaymentsList.Items[0].Amount, 300u);
       }},
      {"EmptyNumberIsZero",
       MakeRequest("POST",
                   "<Request NumRequest=\"\"><PlaceId></PlaceId><Exemption/>"
                   "<Payments><Payment><Amount></Amount></Payment></Payments></Request>"),
       [](const Request& r) {
         // Empty text counts as zero for attributes, elements and self-closing tags, unlike text
         // made of a space, which is an error.
         EXPECT_EQ(r.NumRequest, 0);
         EXPECT_EQ(r.PlaceID, 0);
         EXPECT_EQ(r.Exemption, 0);
         ASSERT_EQ(r.PaymentsList.Items.size(), 1u);
         EXPECT_EQ(r.PaymentsList.Items[0].Amount, 0u);
       }},
      {"LastScalarWinsListsAddUp",
       MakeRequest("POST",
                   "<Request><CarNo>first</CarNo><Payments><Payment><Uin>a</Uin></Payment></Payments>"
                   "<CarNo>second</CarNo><Payments><Payment><Uin>b</Uin></Payment></Payments></Request>"),
       [](const Request& r) {
         // A repeated scalar overwrites the earlier value, while a second Payments block appends
         // to the list, so "a" and "b" both remain in document order.
         EXPECT_EQ(r.CarNo, "second");
         ASSERT_EQ(r.PaymentsList.Items.size(), 2u);
         EXPECT_EQ(r.PaymentsList.Items[0].UIN, "a");
         EXPECT_EQ(r.PaymentsList.Items[1].UIN, "b");
       }},
      {"TextKeptAsItStands",
       MakeRequest("POST",
                   "<Request><CarNo> A 1 </CarNo><CardId>  </CardId><TermId>x&amp;<![CDATA[<y>]]></TermId>"
                   "</Request>"),
       [](const Request& r) {
         // Text fields keep their white space, unlike numbers; even a CardId of two spaces is not
         // reduced to an empty one.
         EXPECT_EQ(r.CarNo, " A 1 ");
         EXPECT_EQ(r.CardID, "  ");
         // The reference and the CDATA section are joined into one value: "x&" from the first and
         // "<y>" from the second.
         EXPECT_EQ(r.TermID, "x&<y>");
       }},
      {"ReferencesResolved",
       MakeRequest("POST",
                   "<Request Operation=\"a&amp;b&#x9;\"><CarNo>&lt;&#x41;&#66;&amp;&quot;&apos;&gt;</CarNo>"
                   "<CardId><![CDATA[&nbsp;]]></CardId><TermId>\u20AC&#x1F600;&#xFFFD;\t</TermId></Request>"),
       [](const Request& r) {
         EXPECT_EQ(r.Operation, "a&b\t");
         // The five predefined entities and both number forms are resolved: &#x41; is hexadecimal
         // for A and &#66; is decimal for B.
         EXPECT_EQ(r.CarNo, "<AB&\"'>");
         // Inside CDATA nothing is resolved, so the reference stays as literal text even though
         // XML itself does not define nbsp.
         EXPECT_EQ(r.CardID, "&nbsp;");
         EXPECT_EQ(r.TermID, "\u20AC\U0001F600\uFFFD\t");
       }},
      {"PrologSkippedTrailingTextIgnored",
       MakeRequest("POST",
                   "\n<?xml version=\"1.0\"?>\n<!-- terminal 7 -->\n<?note x?>\n"
                   "<Request><CardId>C7</CardId></Request>\ntrailing"),
       [](const Request& r) { EXPECT_EQ(r.CardID, "C7"); }},
      {"ZoneRatesAndAdditions",
       MakeRequest("POST",
                   "<Request><Zone TariffZone=\"tz\" VirtualZone=\"vz\"><Groups><Group>4</Group>"
                   "<Group> 9 </Group></Groups></Zone>"
                   "<currentRatesList><Cost>50</Cost><Type>hour</Type></currentRatesList><currentRatesList/>"
                   "<Additionals><Addition><Uin>ad1</Uin><Type>3</Type><Amount>-20</Amount>"
                   "<Optional>true</Optional></Addition></Additionals></Request>"),
       [](const Request& r) {
         ASSERT_TRUE(r.Zone.has_value());
         EXPECT_EQ(r.Zone->TariffZone, "tz");
         EXPECT_EQ(r.Zone->VirtualZone, "vz");
         // The second group is written as " 9 ", so numbers in lists are trimmed the same way as
         // single ones.
         EXPECT_EQ(r.Zone->Groups, (std::vector<int64_t>{4, 9}));
         // The empty currentRatesList element counts as a rate of its own, which gives two entries
         // with only the first filled.
         ASSERT_EQ(r.Rates.size(), 2u);
         EXPECT_EQ(r.Rates[0].Cost, 50);
         EXPECT_EQ(r.Rates[0].Type, "hour");
         ASSERT_EQ(r.AdditionsList.Items.size(), 1u);
         EXPECT_EQ(r.AdditionsList.Items[0].UIN, "ad1");
         EXPECT_EQ(r.AdditionsList.Items[0].Type, 3);
         EXPECT_EQ(r.AdditionsList.Items[0].Amount, -20);
         EXPECT_TRUE(r.AdditionsList.Items[0].Optional);
       }},
      {"BadTruthValueRefused",
       MakeRequest("POST",
                   "<Request><Additionals><Addition><Optional>yes</Optional></Addition></Additionals>"
                   "</Request>"),
       nullptr},
      {"MalformedXMLRefused", MakeRequest("POST", "<Request><CardId>1</Request>"), nullptr},
  };
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// Runs a row without a validation hook, so the outcome depends on the HTTP checks and the decoder
// alone.
TEST_P(DecodeTest, ParseRequest) {
  const DecodeCase& c = GetParam();
  ParsedRequest parsed = ParseRequest(base::Background(), c.req, nullptr);
  if (!c.check) {
    // Wrong method, bad encoding and broken XML all have to give this same error value.
    EXPECT_EQ(parsed.err, ErrBadRequest);
    EXPECT_FALSE(parsed.request.has_value());
    // The raw body is handed back even on refusal, so that a caller still has it, except when the
    // request was turned down before reading.
    EXPECT_EQ(parsed.body, c.body_read ? c.req.body() : "");
    return;
  }
  ASSERT_EQ(parsed.err, nullptr) << base::ErrorText(parsed.err);
  ASSERT_TRUE(parsed.request.has_value());
  // On success the body is the text as received, still in its original encoding, not the converted
  // form.
  EXPECT_EQ(parsed.body, c.req.body());
  c.check(*parsed.request);
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeTest, ::testing::ValuesIn(DecodeCases()),
                         [](const auto& info) { return info.param.name; });

class HostileBodyTest : public ::testing::TestWithParam<testsupport::HostileXML> {};

// The same body with a sound value in place of the hostile one decodes, so
// the refusal is the hostile text's alone.
TEST_P(HostileBodyTest, IsRefusedByTheDecoder) {
  // Works on a copy and leaves kCheck unchanged. The placeholder gives WithHostile a unique spot
  // to fill.
  const std::string body = std::string(kCheck).replace(kCheck.find("0001234"), 7, "HOSTILE");
  ASSERT_TRUE(DecodeRequest(body).has_value());
  auto decoded = DecodeRequest(testsupport::WithHostile(body, "HOSTILE", GetParam()));
  // The message reads the decoded value, which is valid here because GoogleTest evaluates it only
  // when the assertion fails, that is, when a value exists.
  ASSERT_FALSE(decoded.has_value()) << "decoded CardId: " << decoded->CardID;
  EXPECT_NE(base::ErrorText(decoded.error()), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileBodyTest, ::testing::ValuesIn(testsupport::HostileXMLCases()),
                         [](const auto& info) { return info.param.name; });

TEST(DecodeRequestText, WindowsBodyIsCheckedAfterConversion) {
  // Bytes that are not UTF-8 are fine in a body that says what they are, but
  // a character XML forbids is refused in any encoding.
  EXPECT_TRUE(DecodeRequest(WithCarNo("windows-1251", kCarNo1251)).has_value());
  // Byte 0x01 converts without trouble to U+0001, so the refusal has to come from the check for
  // characters that XML forbids, not from the conversion.
  EXPECT_FALSE(DecodeRequest(WithCarNo("windows-1251", kCarNo1251 + "\x01")).has_value());
}

// A row changes an empty Request in one respect. The error text is matched as a part of the
// message, so a row may give only its telling beginning.
struct LimitCase {
  std::string name;
  std::function<void(Request&)> change;
  std::string error;  // "" when the request keeps to the limits
};

TEST(CheckLimits, RefusesTheFirstFieldOverItsLimit) {
  // Small limits keep the rows short. Both are inclusive: 8 bytes of text and 2 payments pass, 9
  // bytes or 3 payments do not.
  const Limits limits{.Text = 8, .Payments = 2};
  const LimitCase cases[] = {
      {"AtTheLimits",
       [](Request& r) {
         r.CarNo = std::string(8, 'c');
         r.PaymentsList.Items.resize(2);
         // Puts the longest allowed text in the second payment, so the check has to go beyond the
         // first item.
         r.PaymentsList.Items[1].UIN = std::string(8, 'u');
       },
       ""},
      {"LongCarNumber", [](Request& r) { r.CarNo = std::string(9, 'c'); },
       "CarNo is 9 bytes long, over the limit of 8"},
      {"LongAttribute", [](Request& r) { r.Operation = std::string(20, 'o'); }, "Operation is 20 bytes long"},
      {"LongUin",
       [](Request& r) {
         r.PaymentsList.Items.resize(2);
         r.PaymentsList.Items[1].UIN = std::string(9, 'u');
       },
       "Uin is 9 bytes long"},
      {"LongZoneAttribute", [](Request& r) { r.Zone.emplace().TariffZone = std::string(9, 'z'); }, "TariffZone is 9"},
      {"TooManyPayments", [](Request& r) { r.PaymentsList.Items.resize(3); }, "3 payments, over the limit of 2"},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Request for each row keeps one row's change from reaching the next.
    Request request;
    c.change(request);
    const base::Error err = CheckLimits(request, limits);
    if (c.error.empty()) {
      EXPECT_EQ(err, nullptr) << base::ErrorText(err);
    } else {
      // A missing error fails here as well, provided its text does not contain the expected words.
      EXPECT_NE(base::ErrorText(err).find(c.error), std::string::npos) << base::ErrorText(err);
    }
  }
}

TEST(ParseRequestLog, WrongMethodIsNamed) {
  LogRecords& log = LogRecords::Default();
  log.Mark();
  ParseRequest(base::Background(), MakeRequest("GET", kCheck), nullptr);
  auto start = log.Find("start");
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->level, clog::Level::Info);
  // The func field ties the line to ParseRequest and not to some other function that logs "start".
  EXPECT_EQ(Field(*start, "func"), "termex.ParseRequest");
  auto line = log.Find("incorrect HTTP-method [GET]");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, clog::Level::Error);
  EXPECT_EQ(Field(*line, "func"), "termex.ParseRequest");
}

TEST(ParseRequestLog, DecodeErrorLogsCauseAndBody) {
  LogRecords& log = LogRecords::Default();
  log.Mark();
  const std::string body = "<request/>";
  ParseRequest(base::Background(), MakeRequest("POST", body), nullptr);
  bool cause = false;
  for (const auto& record : log.Records()) {
    // Only the prefix is compared, since the rest is the decoder's own wording and may change with
    // it.
    cause = cause || (record.level == clog::Level::Error && record.message.starts_with("decode body error: "));
  }
  EXPECT_TRUE(cause);
  EXPECT_TRUE(log.Find("failed request body: " + body).has_value());
  // The failure line contains this text as its tail, so the expectation holds only while Find does
  // not match on a part of a message. It makes sure a refused body is not also logged as a good
  // one.
  EXPECT_FALSE(log.Find("request body: " + body).has_value());
}

TEST(ParseRequestLog, BodyTracedOnSuccess) {
  LogRecords& log = LogRecords::Default();
  log.Mark();
  ParseRequest(base::Background(), MakeRequest("POST", kCheck), nullptr);
  auto line = log.Find("request body: " + kCheck);
  ASSERT_TRUE(line.has_value());
  // The full body is written at trace level only, while a refused body above is looked up without
  // regard to its level.
  EXPECT_EQ(line->level, clog::Level::Trace);
}

// The hook receives the request by reference after decoding, and its changes appear in the result.
TEST(ParseRequestValidation, HookMayAdjustTheRequest) {
  int calls = 0;
  ParsedRequest parsed = ParseRequest(base::Background(), MakeRequest("POST", kCheck),
                                      [&](const base::Context&, Request& r) -> base::Error {
                                        ++calls;
                                        EXPECT_EQ(r.CardID, "0001234");
                                        r.CardID = "1234";
                                        return nullptr;
                                      });
  EXPECT_EQ(calls, 1);
  // Has to stop the test on an error, because the next line reads the optional request without
  // checking it.
  ASSERT_EQ(parsed.err, nullptr);
  EXPECT_EQ(parsed.request->CardID, "1234");
  // The hook's change to CardID does not touch the raw body, which keeps "0001234".
  EXPECT_EQ(parsed.body, kCheck);
}

TEST(ParseRequestValidation, RejectionIsBadRequestAndLogged) {
  LogRecords& log = LogRecords::Default();
  log.Mark();
  ParsedRequest parsed = ParseRequest(base::Background(), MakeRequest("POST", kCheck),
                                      [](const base::Context&, Request&) { return ErrInvalidParkingID; });
  // The hook's own error, ErrInvalidParkingID, does not reach the caller; it is replaced by
  // ErrBadRequest and survives only as text in the log line checked below.
  EXPECT_EQ(parsed.err, ErrBadRequest);
  // The request decoded without trouble, yet it is withheld once the hook rejects it, so a caller
  // cannot use it by mistake.
  EXPECT_FALSE(parsed.request.has_value());
  EXPECT_EQ(parsed.body, kCheck);
  auto line = log.Find("request validation error: invalid parking id");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, clog::Level::Error);
}

// The lower-case root makes decoding fail, and the hook must then stay out of it, since there is
// no decoded Request to give it.
TEST(ParseRequestValidation, NotCalledForUndecodableBody) {
  bool called = false;
  ParsedRequest parsed = ParseRequest(base::Background(), MakeRequest("POST", "<request/>"),
                                      [&](const base::Context&, Request&) -> base::Error {
                                        called = true;
                                        return nullptr;
                                      });
  EXPECT_EQ(parsed.err, ErrBadRequest);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace termex
