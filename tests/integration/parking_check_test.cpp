// ParkingCheck end to end: the tellora binary over HTTP, against its own etcd,
// the NATS server of scripts/test and a billing peer that records what it is
// asked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clog/clog.h"
#include "connector/storage.h"
#include "json/encode.h"
#include "model/client.h"
#include "model/service.h"
#include "model/session.h"
#include "storage/keys.h"
#include "support/billing_server.h"
#include "support/etcd_suite.h"
#include "support/gateway_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::GatewayProcess;
using testsupport::HTTPAnswer;

// Request elements besides the fixed terminal identity, in order.
using Elements = std::vector<std::pair<std::string, std::string>>;

// Builds the XML body of one request: the terminal's fixed elements come first, then the search
// elements in the order given. Names and values go in as they are, with no XML escaping, so
// callers must not pass text containing & or <. kFullAnswer repeats several of the fixed values,
// such as P1:TS-1:T1 and the request time, so the two change together.
std::string requestXML(const std::string& operation, const Elements& search) {
  Elements elements = {{"PartnerId", "P1"},
                       {"ParkingId", "IT-PARKING"},
                       {"TermId", "T1"},
                       {"SessionId", "TS-1"},
                       {"RequestTime", "2024-03-01T13:00:00+03:00"}};
  elements.insert(elements.end(), search.begin(), search.end());
  // The first raw string ends right after Operation=" and the second holds just ">, so the
  // operation lands between the attribute's quotes.
  std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8"?><Request RecordVersion="2" Operation=")" + operation + R"(">)";
  for (const auto& [name, value] : elements) xml += "<" + name + ">" + value + "</" + name + ">";
  return xml + "</Request>";
}

// The text of the first element called name; nullopt when there is none.
std::optional<std::string> element(const std::string& xml, const std::string& name) {
  // The bracket is part of the search, so SessionId does not match inside ExternalSessionId, nor
  // Amount inside AmountSum. An element with attributes is not found.
  const std::string open = "<" + name + ">";
  const size_t start = xml.find(open);
  if (start == std::string::npos) return std::nullopt;
  const size_t from = start + open.size();
  // An empty element gives "", which differs from nullopt for a missing one. If the closing tag is
  // absent, npos - from is a huge count and substr returns the rest of the text.
  return xml.substr(from, xml.find("</" + name + ">", from) - from);
}

// The ResultCode attribute as text, sign included, or "" when the answer has none. An empty or
// failed answer therefore just compares unequal to "1", which the polling loop for the car search
// relies on.
std::string resultCode(const std::string& xml) {
  std::smatch m;
  // The pattern itself contains )" after the digits, which would end a plain raw string, hence the
  // # delimiter.
  return std::regex_search(xml, m, std::regex(R"#(ResultCode="(-?\d+)")#")) ? m[1].str() : "";
}

constexpr int kHourSeconds = 3600;

// A moment on 1 March 2024 in its own offset. FromCivil is given nanoseconds and offset seconds:
// 999 ms becomes 999000000, and an offset of -2 hours becomes -7200.
base::Time at(int hour, int minute, int second, int millisecond, int offset_hours) {
  return base::Time::FromCivil(2024, 3, 1, hour, minute, second, millisecond * 1000000, offset_hours * kHourSeconds);
}

model::Card card(const std::string& id, const std::string& session) {
  model::Card c;
  c.ID = id;
  c.Type = model::CardType::ParkingCard;
  c.Session = session;
  return c;
}

// A session with tariff selector 2, the value billing is expected to see when no exemption
// replaces it. With an empty card_id the session has no card at all; otherwise its card points
// back to the session by id.
std::shared_ptr<model::Session> session(const std::string& id, const std::string& card_id,
                                        model::SessionStatus status = model::SessionStatus::Active) {
  auto s = std::make_shared<model::Session>();
  s->ID = id;
  s->Status = status;
  s->TariffSelector = 2;
  if (!card_id.empty()) s->Card = card(card_id, id);
  return s;
}

// Every time form and payment type the answer shows.
std::shared_ptr<model::Session> fullSession() {
  // kFullAnswer is written against these exact values. What is left unset shows there too: the
  // anticipated stop time comes out as year 1, and the text fields missing from the later payments
  // come out as empty elements.
  auto s = session("S-FULL", "0009009");
  s->TariffSelector = 1;
  s->Car.emplace();
  s->Car->Number = "M777MM77";
  // The 999 ms tell cutting from rounding: the answer must show 09:15:30, where rounding would
  // give 09:15:31. LastChanged does the same with 500 ms.
  s->Start = at(9, 15, 30, 999, 3);
  s->LastChanged = at(10, 0, 0, 500, 0);
  // Date and DateReceiving get the same moment, so the answer looks the same whichever of them it
  // is taken from.
  auto payment = [](std::string uin, model::PaymentMethod method, uint32_t amount, base::Time date) {
    model::Payment p;
    p.UIN = std::move(uin);
    p.Method = method;
    p.Amount = amount;
    p.Date = date;
    p.DateReceiving = date;
    p.Terminal = "T1";
    return p;
  };
  // The amounts add up to 2147483600 + 100 + 7 + 3 = 2147483710, which is above the signed 32-bit
  // maximum and shows as 2147483710 - 4294967296 = -2147483586. The fractions .600 and .500 round
  // up a second and .400 rounds down. Method 42 is no named method here and is expected to show as
  // Parking_Cash.
  s->Payments = {payment("U1", model::PaymentMethod::Cash, 2147483600, at(12, 0, 0, 600, 3)),
                 payment("U2", model::PaymentMethod::OtherCard, 100, at(12, 30, 0, 500, 5)),
                 payment("U3", static_cast<model::PaymentMethod>(42), 7, at(12, 45, 0, 400, 0)),
                 payment("U4", model::PaymentMethod::ChangeCash, 3, at(12, 46, 0, 0, 0))};
  // Of the four payments this one alone is full, and it alone shows a Type element in the answer.
  s->Payments[0].Full = true;
  s->Payments[0].ExternalUIN = "EX1";
  s->Payments[0].RRN = "RRN1";
  s->Payments[0].AuthCode = "AC1";
  s->Payments[0].Card = "4111";
  model::Addition addition;
  addition.UIN = "A1";
  addition.Type = model::AdditionType::Evacuation;
  addition.Name = "Evacuation";
  // The expected answer has an empty Reason and this text nowhere, so a description leaking into
  // the answer breaks the comparison.
  addition.Description = "not shown";
  addition.Terminal = "T1";
  addition.Amount = 30000;
  // Exactly half a second, in a negative offset: it must show as 11:00:01-02:00, rounded up and
  // not converted to another zone.
  addition.Date = at(11, 0, 0, 500, -2);
  addition.Optional = true;
  s->Additions = {addition};
  return s;
}

// Amounts and times as the answer for fullSession must show them: session
// times cut to the second, payment and addition times rounded (a half up),
// each in its own offset; the sum of every method wraps around in 32 bits.
const char* const kFullAnswer =
    R"(<Response Operation="ParkingCheckResponse" RecordVersion="2" ResultCode="1">)"
    "<PartnerId>P1</PartnerId><SessionId>S-FULL</SessionId><ExternalSessionId>P1:TS-1:T1</ExternalSessionId>"
    "<ParkingId>IT-PARKING</ParkingId><CardId>0009009</CardId><StartTime>2024-03-01T09:15:30+03:00</StartTime>"
    "<AnticipatedStopTime>0001-01-01T00:00:00Z</AnticipatedStopTime>"
    "<LastChangeTime>2024-03-01T10:00:00Z</LastChangeTime><TotalCharge>1234</TotalCharge>"
    "<AmountSum>-2147483586</AmountSum><Cost>5000</Cost><CanExtend>1</CanExtend><CanStop>1</CanStop>"
    "<RequestTime>2024-03-01T13:00:00+03:00</RequestTime><AnswerTime>*</AnswerTime><Payments>"
    "<Payment><Uin>U1</Uin><ExternalUin>EX1</ExternalUin><RRN>RRN1</RRN><AuthCode>AC1</AuthCode>"
    "<TerminalID>T1</TerminalID><CardNum>4111</CardNum><DateTime>2024-03-01T12:00:01+03:00</DateTime>"
    "<Amount>2147483600</Amount><Type>full</Type><PaymentType>Parking_Cash</PaymentType></Payment>"
    "<Payment><Uin>U2</Uin><ExternalUin></ExternalUin><RRN></RRN><AuthCode></AuthCode><TerminalID>T1</TerminalID>"
    "<CardNum></CardNum><DateTime>2024-03-01T12:30:01+05:00</DateTime><Amount>100</Amount>"
    "<PaymentType>Parking_PayCard</PaymentType></Payment>"
    "<Payment><Uin>U3</Uin><ExternalUin></ExternalUin><RRN></RRN><AuthCode></AuthCode><TerminalID>T1</TerminalID>"
    "<CardNum></CardNum><DateTime>2024-03-01T12:45:00Z</DateTime><Amount>7</Amount>"
    "<PaymentType>Parking_Cash</PaymentType></Payment>"
    "<Payment><Uin>U4</Uin><ExternalUin></ExternalUin><RRN></RRN><AuthCode></AuthCode><TerminalID>T1</TerminalID>"
    "<CardNum></CardNum><DateTime>2024-03-01T12:46:00Z</DateTime><Amount>3</Amount>"
    "<PaymentType>ChangeCash</PaymentType></Payment></Payments>"
    "<Additionals><Addition><Uin>A1</Uin><Type>1</Type><Name>Evacuation</Name><Reason></Reason>"
    "<TerminalID>T1</TerminalID><Amount>30000</Amount><DateTime>2024-03-01T11:00:01-02:00</DateTime>"
    "<Optional>true</Optional></Addition></Additionals></Response>";

// Where the gateway learns the billing address: its configuration, or the
// registry's active billing service.
enum class BillingFrom { Config, Registry };

// One gateway over the suite's etcd, with a recording billing peer named in
// its configuration (with spaces and the scheme, as operators write it), or
// registered as the active billing service.
class ParkingCheckSuite : public testsupport::EtcdSuite {
 protected:
  // Brings up one suite's world in dependency order: etcd, the stored sessions and clients, the
  // billing peer, then the gateway, whose warm-up reads what was stored before it. An ASSERT here
  // leaves just this function; if that happens before gateway_ is created, SetUp fails the tests
  // on the null pointer.
  static void StartGateway(const std::string& name, const std::vector<std::shared_ptr<model::Session>>& sessions,
                           const std::vector<model::Client>& clients = {}, BillingFrom from = BillingFrom::Config) {
    StartServer();
    const char* nats = std::getenv("TELLORA_NATS_URL");
    // Returns without a failure of its own; SetUp runs for each test and decides there whether to
    // skip or fail.
    if (!server_ || !nats) return;
    clog::SetDefaultLevel(clog::Level::Warning);  // the test's own storage client
    ASSERT_EQ(testsupport::Etcdctl({server_->Endpoint()}, {"put", "/store/version", "4"}).exit_code, 0);
    auto store = connector::NewStorage(ctx_, "etcd://" + server_->Endpoint());
    ASSERT_TRUE(store) << base::ErrorText(store.error());
    store_ = *store;
    // An ASSERT inside Put returns from Put alone, so a failed write is recorded and the loop goes
    // on with the next session.
    for (const auto& s : sessions) Put(s);
    for (const auto& c : clients) ASSERT_EQ(store_->UpdateClient(ctx_, std::make_shared<model::Client>(c)), nullptr);

    // The peer runs and has its reply before the gateway exists, because its address goes into the
    // configuration or the registry below. The amount 1234 comes back as TotalCharge and the cost
    // 5000 as Cost in the expected answers.
    billing_ = std::make_unique<testsupport::BillingServer>();
    ASSERT_EQ(billing_->Start(), nullptr);
    charge::billingpb::Charge reply;
    reply.set_amount(1234);
    reply.set_cost(5000);
    billing_->SetReply(reply);

    std::string billing_config = "billing: \" grpc://" + billing_->Address() + " \"\n";
    if (from == BillingFrom::Registry) {
      // The entry is stored before the gateway starts. Its address carries no scheme, unlike the
      // one in the configuration, and the registry test expects it in the log in the same bare
      // form.
      model::Service registered;
      registered.ID = "tarivo-1";
      registered.Type = model::ServiceType::Billing;
      registered.State = model::ServiceState::Active;
      registered.Available = true;
      registered.AdvertiseGRPCAddress = billing_->Address();
      ASSERT_EQ(
          store_->Set(ctx_, std::string(storage::ServicesRuntimePrefix) + registered.ID, *json::Marshal(registered)),
          nullptr);
      billing_config = "billing: \"\"\n";
    }

    gateway_ =
        std::make_unique<GatewayProcess>(TELLORA_BINARY, testsupport::GatewayPeers{{server_->Endpoint()}, nats}, name);
    // The 2 s timeout is the deadline that the test with a held billing reply waits out; raising
    // it makes that test slower.
    gateway_->Seed({.service = billing_config + "billing_timeout: 2s\n"});
    gateway_->Start();
    // Three separate conditions: the cache holds the sessions, the client identificators behind
    // the card UID search are loaded, and the listener answers. A check sent before all three
    // could miss a session that is stored.
    ASSERT_TRUE(gateway_->WaitForLog("cache was warmed up in ")) << gateway_->Log();
    ASSERT_TRUE(gateway_->WaitForLog("total init client identificators complete")) << gateway_->Log();
    ASSERT_TRUE(gateway_->WaitUntilServing()) << gateway_->Log();
  }
  // The gateway goes first, while the peers it talks to still exist, and etcd goes last with the
  // base class. Resetting the pointers matters because the derived suites share these static
  // members: a later suite whose start fails must find gateway_ null, not the previous suite's
  // gateway.
  static void TearDownTestSuite() {
    gateway_.reset();
    billing_.reset();
    store_.reset();
    EtcdSuite::TearDownTestSuite();
  }

  // Without etcd it returns after the base class's SetUp. Without the NATS address the test is
  // skipped if skipping is allowed and fails otherwise. Past both, a null gateway_ means
  // StartGateway gave up early.
  void SetUp() override {
    EtcdSuite::SetUp();
    if (!server_) return;
    if (!std::getenv("TELLORA_NATS_URL")) {
      if (testsupport::AllowSkip()) GTEST_SKIP() << "TELLORA_NATS_URL not set";
      FAIL() << "TELLORA_NATS_URL must name the test NATS server";
    }
    ASSERT_TRUE(gateway_) << "the gateway did not start";
  }

  // The storage writes the card of an active session only; the test writes
  // every session's card.
  static void Put(const std::shared_ptr<model::Session>& s) {
    ASSERT_EQ(store_->UpdateSession(ctx_, s), nullptr);
    // A session without a card, such as S-CAR, is stored alone and can then be found by its car
    // number but not by a card.
    if (s->Card) {
      ASSERT_EQ(store_->UpdateCard(ctx_, std::make_shared<model::Card>(*s->Card)), nullptr);
    }
  }

  static HTTPAnswer Check(const Elements& search, const std::string& operation = "ParkingCheck") {
    return gateway_->Post("/ParkingCheck", requestXML(operation, search));
  }

  // Static, so the tests of a suite share one gateway, one cache and one billing peer. A test that
  // stops or holds billing must put it back for the tests after it, and call counts carry over
  // from test to test.
  static inline base::Context ctx_ = base::Background();
  static inline std::shared_ptr<storage::Storager> store_;
  static inline std::unique_ptr<testsupport::BillingServer> billing_;
  static inline std::unique_ptr<GatewayProcess> gateway_;
};

class ParkingCheck : public ParkingCheckSuite {
 protected:
  // The cached sessions come in through their cards at warm-up; S-IDLE is
  // only in the storage, as inactive sessions are.
  static void SetUpTestSuite() {
    // Selector 0 together with the abonement type is the case where billing must not be asked,
    // even when the request brings an exemption.
    auto abonement = session("S-ABON", "0004004");
    abonement->Type = model::SessionType::Abonement;
    abonement->TariffSelector = 0;
    // This client ties the UID 04A1B2C3 to card 0002002, the card S-UID is stored with. That link
    // is what lets the check by CardUid arrive at S-UID.
    model::Client client;
    client.ID = 77;
    client.Card = "0002002";
    client.Identificators = {{"0002002", model::ClientIdentificatorType::CardTicketID},
                             {"04A1B2C3", model::ClientIdentificatorType::CardUID}};
    StartGateway("parking-check",
                 {session("S-CARD", "0001001"), session("S-UID", "0002002"), abonement,
                  session("S-IDLE", "0005005", model::SessionStatus::NotActive), fullSession()},
                 {client});
  }
};

// One search and what must come of it. ExpectAnswer compares the answer's fields but not
// billed_selector, which the table test checks against the billing peer; tests that build a Case
// in place may leave search empty. The default charge "0" stands for answers in which nothing was
// charged.
struct Case {
  std::string name;
  Elements search;
  std::string result_code;
  std::string session;                      // "" = none shown
  std::string error_info;                   // "" = none shown
  std::optional<uint32_t> billed_selector;  // nullopt = billing not asked
  std::string total_charge = "0";
};

// Checks what a ParkingCheck answer shows. The ASSERT on the status leaves this function alone,
// and the calling test continues.
void ExpectAnswer(const Case& c, const HTTPAnswer& answer) {
  ASSERT_EQ(answer.status, 200) << answer.error << answer.body;
  EXPECT_NE(answer.headers.find("Accept-Encoding: application/xml\r\n"), std::string::npos) << answer.headers;
  EXPECT_EQ(resultCode(answer.body), c.result_code) << answer.body;
  // A missing element and an empty one count as the same here and for ErrorInfo. TotalCharge below
  // is compared as an optional, so it must be present even when it is "0".
  EXPECT_EQ(element(answer.body, "SessionId").value_or(""), c.session) << answer.body;
  EXPECT_EQ(element(answer.body, "ErrorInfo").value_or(""), c.error_info) << answer.body;
  EXPECT_EQ(element(answer.body, "TotalCharge"), c.total_charge) << answer.body;
}

// Each case runs after the ones before it: the checks without an exemption
// follow those with one, so they show the cached session kept its tariff.
TEST_F(ParkingCheck, FindsTheSessionAndAsksBillingOnlyForActiveOnes) {
  // The error text tells which search ran: a card search that fails says "session not found", a
  // car search "cache: data not found". So the unknown card sent with M777MM77, a number S-FULL
  // does carry, must give the card's error and not fall back to the car.
  const std::vector<Case> cases = {
      {"by card", {{"CardId", "0001001"}}, "1", "S-CARD", "", 2, "1234"},
      {"by card UID", {{"CardUid", "04A1B2C3"}}, "1", "S-UID", "", 2, "1234"},
      {"card and car: the card only", {{"CardId", "0002002"}, {"CarNo", "M777MM77"}}, "1", "S-UID", "", 2, "1234"},
      {"unknown card and a known car: no car search",
       {{"CardId", "0000000"}, {"CarNo", "M777MM77"}},
       "0",
       "",
       "session not found",
       std::nullopt},
      {"unknown card UID", {{"CardUid", "FFFF"}}, "0", "", "session not found", std::nullopt},
      {"car number nobody carries", {{"CarNo", "X999XX99"}}, "0", "", "cache: data not found", std::nullopt},
      {"car number of no letters or digits", {{"CarNo", " - . "}}, "0", "", "cache: data not found", std::nullopt},
      {"positive exemption", {{"CardId", "0001001"}, {"Exemption", "3"}}, "1", "S-CARD", "", 3, "1234"},
      {"zero exemption", {{"CardId", "0001001"}, {"Exemption", "0"}}, "1", "S-CARD", "", 2, "1234"},
      {"negative exemption", {{"CardId", "0001001"}, {"Exemption", "-1"}}, "1", "S-CARD", "", 2, "1234"},
      {"after an exemption", {{"CardId", "0001001"}}, "1", "S-CARD", "", 2, "1234"},
      {"inactive session", {{"CardId", "0005005"}}, "1", "S-IDLE", "", std::nullopt},
      {"abonement without tariff, even with an exemption",
       {{"CardId", "0004004"}, {"Exemption", "3"}},
       "1",
       "S-ABON",
       "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer keeps its requests across cases and tests, so each case is judged by the growth:
    // exactly one more when a selector is expected, none otherwise.
    const size_t calls = billing_->Calls();
    ExpectAnswer(c, Check(c.search));
    const auto requests = billing_->Requests();
    if (!c.billed_selector) {
      EXPECT_EQ(requests.size(), calls);
      continue;
    }
    // Fatal, since back() below needs a request and must be this case's own, not one left by an
    // earlier case.
    ASSERT_EQ(requests.size(), calls + 1);
    EXPECT_EQ(requests.back().id(), c.session);
    // Exemption 3 replaces the selector and 3 is billed; exemptions 0 and -1 leave the session's
    // own 2.
    EXPECT_EQ(requests.back().selector(), *c.billed_selector);
    // The stored session has no stop time, so a year 1 stop in the request would mean that it was
    // sent to billing unchanged.
    EXPECT_NE(requests.back().stop(), "0001-01-01T00:00:00Z") << "the billed copy stops now";
  }
}

// A session that enters the cache by its change event, without a card, found
// by a number typed in Cyrillic lower case with spaces.
TEST_F(ParkingCheck, FindsACarTypedInCyrillic) {
  auto s = session("S-CAR", "");
  s->Car.emplace();
  // The search must reach this number by dropping the spaces, raising the case and taking Cyrillic
  // а, в and с for the Latin A, B and C.
  s->Car->Number = "A123BC77";
  Put(s);
  const Elements search = {{"CarNo", "а 123 вс 77"}};
  HTTPAnswer answer;
  // The gateway is already running and takes in the change event at its own pace, so early misses
  // are expected and retried every 100 ms. After 20 s the last answer goes to ExpectAnswer, which
  // then fails and prints its body.
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    answer = Check(search);
    if (resultCode(answer.body) == "1") break;
    std::this_thread::sleep_for(100ms);
  }
  ExpectAnswer({"by car", search, "1", "S-CAR", "", 2, "1234"}, answer);
  // Compared as an optional: the element must be there and be empty, as the session has no card.
  EXPECT_EQ(element(answer.body, "CardId"), "");
}

TEST_F(ParkingCheck, AnswersEveryFieldInItsForm) {
  HTTPAnswer answer = Check({{"CardId", "0009009"}});
  ASSERT_EQ(answer.status, 200) << answer.error;
  // The answer time depends on when the test runs, so its form is checked by itself and the value
  // is then replaced by *. Everything else is compared as one string, which also fixes the order
  // of the elements.
  const std::string answer_time = element(answer.body, "AnswerTime").value_or("");
  EXPECT_TRUE(std::regex_match(answer_time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << answer_time;
  EXPECT_EQ(std::regex_replace(answer.body, std::regex("<AnswerTime>[^<]*</AnswerTime>"), "<AnswerTime>*</AnswerTime>"),
            kFullAnswer);
}

TEST_F(ParkingCheck, ABillingFailureStillShowsTheSession) {
  billing_->SetHold(true);  // answered by nobody until the 2 s deadline passes
  HTTPAnswer answer = Check({{"CardId", "0001001"}});
  // Released before the checks, since a hold left on the shared peer would make the later tests
  // time out as well.
  billing_->SetHold(false);
  // The result code is 0 and the charge "0", yet the session id is still shown. The log line
  // awaited below carries on after a colon, while ErrorInfo has just the fixed text.
  ExpectAnswer({"billing never answers", {}, "0", "S-CARD", "request billing is fail", std::nullopt}, answer);
  EXPECT_EQ(element(answer.body, "CardId"), "0001001");
  EXPECT_TRUE(gateway_->WaitForLog("request billing is fail: ")) << gateway_->Log();
}

// Billing stopped, then started again on its address: the first check after
// it listens again is charged; the channel's reconnect back-off does not fail it.
TEST_F(ParkingCheck, BillingIsAskedAgainAsSoonAsItIsBack) {
  billing_->Stop();
  ExpectAnswer({"billing stopped", {}, "0", "S-CARD", "request billing is fail", std::nullopt},
               Check({{"CardId", "0001001"}}));
  // The gateway still has the address it was started with, so the peer has to come back on that
  // one. The reply is not set again, and the charge of 1234 shows that the peer kept it.
  ASSERT_EQ(billing_->Start(), nullptr);
  ExpectAnswer({"billing back", {}, "1", "S-CARD", "", 2, "1234"}, Check({{"CardId", "0001001"}}));
}

// The request goes to the same path with another operation name. The rejection is visible in the
// log alone: the status is 200, the body is empty and the header that ExpectAnswer looks for is
// absent.
TEST_F(ParkingCheck, AnotherOperationGetsAnEmptyAnswer) {
  HTTPAnswer answer = Check({{"CardId", "0001001"}}, "ParkInfoPay");
  ASSERT_EQ(answer.status, 200) << answer.error;
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(answer.headers.find("Accept-Encoding"), std::string::npos) << answer.headers;
  EXPECT_TRUE(gateway_->WaitForLog("invalid operation type [ParkInfoPay], request was rejected!"));
}

// Without a configured address billing is found in the registry, which the
// gateway reads away from its I/O threads; the answer is the same.
class ParkingCheckRegistry : public ParkingCheckSuite {
 protected:
  static void SetUpTestSuite() {
    // The empty client list is there to reach the fourth parameter, which selects the registry.
    StartGateway("parking-check-registry", {session("S-REG", "0007007")}, {}, BillingFrom::Registry);
  }
};

TEST_F(ParkingCheckRegistry, AsksTheRegisteredBillingService) {
  // The second round shows that each check asks billing again: the count must be 1 after the first
  // and 2 after the second. The peer is new with this suite, so counting starts from 0.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ExpectAnswer({"registered billing", {}, "1", "S-REG", "", 2, "1234"}, Check({{"CardId", "0007007"}}));
    EXPECT_EQ(billing_->Calls(), static_cast<size_t>(i + 1));
  }
  EXPECT_TRUE(gateway_->WaitForLog("use grpc tarivo url: " + billing_->Address()));
}

// With the storage gone the cache answers from memory and nothing is charged.
class ParkingCheckOffline : public ParkingCheckSuite {
 protected:
  static void SetUpTestSuite() { StartGateway("parking-check-offline", {session("S-OFF", "0006006")}); }
};

TEST_F(ParkingCheckOffline, AnswersWithoutACharge) {
  // Stopped after the warm-up, so S-OFF is already in the cache when the storage goes away.
  server_->Stop();
  // The cache checks the storage once a minute.
  ASSERT_TRUE(gateway_->WaitForLog("OFFLINE mode", 1, 120s)) << gateway_->Log();
  ExpectAnswer({"offline", {}, "1", "S-OFF", "", std::nullopt}, Check({{"CardId", "0006006"}}));
  // The billing peer is still up and would answer 1234, so the zero charge has to come from not
  // asking it.
  EXPECT_EQ(billing_->Calls(), 0u);
  EXPECT_TRUE(gateway_->WaitForLog("service is in OFFLINE mode, the charge is zero"));
}

}  // namespace
