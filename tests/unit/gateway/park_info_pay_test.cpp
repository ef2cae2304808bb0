// handlerParkInfoPay with a real journal file and stand-ins for the cache and
// the queue; the worker's side runs end to end in tests/integration.
#include "gateway/park_info_pay.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "clog/clog.h"
#include "config/config.h"
#include "database/journal.h"
#include "gateway/measured.h"
#include "json/decode.h"
#include "queue/queue.h"
#include "registry_values.h"
#include "storage/errors.h"
#include "support/local_zone.h"
#include "support/log_records.h"
#include "support/process.h"
#include "support/recording_queue.h"
#include "support/terminal_request.h"

namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;

// Sessions by card; a card listed in errors fails with that error.
class CardCache : public cache::Cache {
 public:
  std::map<std::string, model::Session> sessions;
  // Looked at before sessions, so an error wins even when the card also has a session.
  std::map<std::string, base::Error> errors;
  int lookups = 0;

  bool IsOffline() const override { return false; }
  bool IsWarm() const override { return true; }
  cache::Stats Stats() const override { return {.Online = true, .Warm = true, .Tables = {}}; }
  base::Result<std::shared_ptr<model::Session>> GetSessionByCard(const base::Context&,
                                                                 const std::string& card_id) override {
    // Counted before the outcome is known, so failed lookups count too. A test can thus tell a
    // request refused before the lookup from one refused because of it.
    ++lookups;
    if (auto e = errors.find(card_id); e != errors.end()) return base::Fail(e->second);
    auto s = sessions.find(card_id);
    if (s == sessions.end()) return base::Fail(storage::ErrDataNotFound);
    // Each caller gets its own copy, so changes to the returned session do not reach the map.
    return std::make_shared<model::Session>(s->second);
  }
  // This lookup and the ones below miss whatever they are asked; the tests here only fill sessions
  // by card.
  base::Result<std::shared_ptr<model::Session>> GetSessionByCar(const base::Context&, const std::string&) override {
    return base::Fail(cache::ErrDataNotFound);
  }
  base::Result<std::shared_ptr<model::Card>> GetCard(const base::Context&, const std::string&) override {
    return base::Fail(cache::ErrDataNotFound);
  }
  base::Result<std::shared_ptr<model::Card>> GetCardByUID(const base::Context&, const std::string&) override {
    return base::Fail(cache::ErrDataNotFound);
  }
  base::Result<std::shared_ptr<model::Client>> GetClient(const base::Context&,
                                                         const model::ClientIdentificator&) override {
    return base::Fail(cache::ErrDataNotFound);
  }
};

using testsupport::RecordingQueue;
using testsupport::TerminalPayment;

model::Session sessionS1() {
  model::Session s;
  s.ID = "S1";
  return s;
}

// A payment whose other identifiers derive from its UIN.
TerminalPayment payment(const std::string& uin, std::string type = "", std::string payment_type = "Parking_Cash") {
  TerminalPayment p;
  p.UIN = uin;
  p.ExternalUIN = "X-" + uin;
  p.RRN = "R-" + uin;
  p.AuthCode = "A-" + uin;
  p.CardNum = "4111";
  p.Type = std::move(type);
  p.PaymentType = std::move(payment_type);
  return p;
}

// From partner P1 and card C1, both with spaces around them.
std::string requestXML(const std::string& operation, std::vector<TerminalPayment> payments) {
  testsupport::TerminalRequest r;
  r.Operation = operation;
  r.PartnerID = " P1 ";
  r.ParkingID = "PK-1";
  r.CardID = " C1 ";
  r.Payments = std::move(payments);
  return testsupport::RequestXML(r);
}

class ParkInfoPay : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("park-info-pay");
    openJournal({});
  }
  // The service was given a reference to the journal, so it goes first; the journal is then
  // released before its directory is removed.
  void TearDown() override {
    service.reset();
    journal.reset();
    testsupport::RemoveAll(dir_);
  }

  // May be called again within a test to reopen the same directory with other options. The service
  // is rebuilt each time, since the old one refers to the journal being closed. The assertion
  // leaves only this function, not the calling test.
  void openJournal(const database::Options& options) {
    service.reset();
    journal.reset();
    auto db = database::New(base::Background(), dir_, options);
    ASSERT_TRUE(db) << base::ErrorText(db.error());
    journal = *db;

    // The 15 minutes are what the answer adds to a payment's time for the anticipated stop time,
    // and 7 comes back as Device in the published payments.
    service = std::make_unique<gateway::ParkInfoPay>(validator, *cards, *journal, *queue, 15min, 7);
  }

  // The 11 is Beast's notation for HTTP/1.1, and prepare_payload sets the length header from the
  // body, so the body has to be in place before it.
  static http::Request request(const std::string& body) {
    http::Request req{beast::http::verb::post, "/ParkInfoPay", 11};
    req.set(beast::http::field::content_type, "application/xml");
    req.body() = body;
    req.prepare_payload();
    return req;
  }

  http::Response post(const std::string& body) {
    http::Response res;
    (*service)(ctx, request(body), res);
    return res;
  }

  // A journal that cannot be read fails the test here, so the empty list returned then cannot pass
  // for an empty journal.
  std::vector<database::Record> journalled() {
    auto r = journal->Records();
    EXPECT_TRUE(r) << base::ErrorText(r.error());
    return r ? *r : std::vector<database::Record>{};
  }

  const config::Config config = [] {
    config::Config c;
    c.Partners = {{"P1", "bank", {"T1"}}};
    return c;
  }();
  const config::Parking parking = [] {
    config::Parking p;
    p.ID = "PK-1";
    return p;
  }();
  // Members are initialised in the order they are declared, so config and parking must stay above
  // the validator built from them.
  const gateway::Validator validator{config, parking};
  std::shared_ptr<CardCache> cards = std::make_shared<CardCache>();
  std::shared_ptr<RecordingQueue> queue = std::make_shared<RecordingQueue>();
  std::shared_ptr<database::DB> journal;
  std::unique_ptr<gateway::ParkInfoPay> service;
  // In this POSIX notation the sign is reversed: MSK-3 lies three hours ahead of UTC, which is why
  // the expected times end in +03:00.
  testsupport::LocalZone zone{"MSK-3"};
  std::shared_ptr<testsupport::LogRecords> records = std::make_shared<testsupport::LogRecords>();
  base::Context ctx = testsupport::RecordingContext(records);

 private:
  std::string dir_;
};

void expectHas(const std::string& body, const std::string& part) {
  EXPECT_NE(body.find(part), std::string::npos) << "no " << part << " in " << body;
}

TEST_F(ParkInfoPay, JournalsAnswersAndAnnouncesEveryPayment) {
  cards->sessions["C1"] = sessionS1();
  // The only payment marked full and given a time of its own. That time has no zone, so it must be
  // read in the local one.
  TerminalPayment full = payment("U1", "full");
  full.DateTime = "2023-02-01T10:00:00";
  // The second payment type is in lower case and still has to be read as cash.
  const std::string body =
      requestXML("ParkInfoPay", {full, payment("U2", "", "parking_cash"), payment("U3", "", "TopUpCard")});
  http::Response res = post(body);

  EXPECT_EQ(res.result(), http::Status::ok);
  EXPECT_EQ(res["Accept-Encoding"], "application/xml");
  expectHas(res.body(), R"(Operation="ParkInfoPayResponse" RecordVersion="2" ResultCode="1")");
  // The request names the partner with spaces around it; the answer and the external session ID
  // must carry it trimmed.
  expectHas(res.body(),
            "<PartnerId>P1</PartnerId><SessionId>S1</SessionId>"
            "<ExternalSessionId>P1:TS-1:T1</ExternalSessionId>");
  expectHas(res.body(), "<CardId>C1</CardId>");
  // 10:00:00 local time from the first payment plus the service's 15 minutes.
  expectHas(res.body(), "<AnticipatedStopTime>2023-02-01T10:15:00+03:00</AnticipatedStopTime>");
  // The moment of answering varies from run to run, so only its zone is checked.
  expectHas(res.body(), "+03:00</AnswerTime>");
  EXPECT_EQ(res.body().find("ErrorInfo"), std::string::npos) << res.body();

  // The raw body, untrimmed, is the journal's one record.
  // With the session the terminal was answered with beside it.
  auto kept = journalled();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Value, body);
  EXPECT_EQ(kept[0].SessionID, "S1");

  ASSERT_EQ(queue->published.size(), 3u);
  const std::vector<std::pair<std::string, model::PaymentMethod>> expected = {
      {"U1", model::PaymentMethod::Cash}, {"U2", model::PaymentMethod::Cash}, {"U3", model::PaymentMethod::TopupCard}};
  // Announcements are compared by index, so they must come in the order of the payments in the
  // request.
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(queue->published[i].Topic, "payments");
    model::Payment p;
    // Unmarshal returns an error, so false means that the data was read.
    ASSERT_FALSE(json::Unmarshal(queue->published[i].Data, p)) << queue->published[i].Data;
    EXPECT_EQ(p.UIN, expected[i].first);
    EXPECT_EQ(p.Method, expected[i].second);
    EXPECT_EQ(p.Session, "S1");
    EXPECT_EQ(p.Device, 7);
    EXPECT_EQ(p.Type, model::PaymentType::Parkomat);
    EXPECT_EQ(p.Terminal, "T1");
    EXPECT_EQ(p.ExternalUIN, "X-" + p.UIN);
    EXPECT_EQ(p.RRN, "R-" + p.UIN);
    EXPECT_EQ(p.AuthCode, "A-" + p.UIN);
    EXPECT_EQ(p.Amount, 100u);
    // The request names card C1, yet the announcement leaves the card empty; the payment is tied
    // to its session by Session instead.
    EXPECT_TRUE(p.Card.empty());
    EXPECT_TRUE(p.TerminalSession.empty());
    EXPECT_FALSE(p.DateReceiving.IsZero());
  }
  model::Payment first;
  ASSERT_FALSE(json::Unmarshal(queue->published[0].Data, first));
  EXPECT_TRUE(first.Full);
  EXPECT_EQ(first.Date.FormatRFC3339(), "2023-02-01T10:00:00+03:00");
  EXPECT_TRUE(records->Find("ParkInfoPay request was processed successfuly").has_value());
}

// One refused request and what it must leave behind. The terminal's text and the log line are kept
// apart because the log may say more: a missing session is answered with "session not found",
// while the log also gives the storage's error.
struct Refusal {
  std::string name;
  std::string card;  // the card the request names is C1; this one is cached
  // Null means that the lookup itself does not fail; whether it finds a session then depends on
  // card alone.
  base::Error lookup_error;
  std::vector<TerminalPayment> payments;
  std::string error_info;
  std::string log;
  // 0 when the request must be refused before the cache is asked.
  int lookups;
};

TEST_F(ParkInfoPay, RefusalsJournalAndPublishNothing) {
  // In the first case the first payment is valid, which shows that one bad payment refuses the
  // whole request and not just itself.
  const std::vector<Refusal> cases = {
      {"EmptyUinOfTheSecondPayment",
       "C1",
       nullptr,
       {payment("U1", "full"), payment("")},
       "invalid payment UIN",
       "invalid payment UIN",
       0},
      {"NoSessionForTheCard",
       "C9",
       nullptr,
       {payment("U1")},
       "session not found",
       "session not found: storage: data not found",
       1},
      {"LookupFailed",
       "C1",
       cache::ErrNotWarmed,
       {payment("U1")},
       "cache: is not warmed",
       "get session error: cache: is not warmed",
       1},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // With C9 cached instead of C1, the card in the request has no session.
    cards->sessions = {{c.card, sessionS1()}};
    cards->errors.clear();
    if (c.lookup_error) cards->errors["C1"] = c.lookup_error;
    cards->lookups = 0;
    records->Mark();

    http::Response res = post(requestXML("ParkInfoPay", c.payments));
    EXPECT_EQ(res.result(), http::Status::ok);
    EXPECT_EQ(res["Accept-Encoding"], "application/xml");
    expectHas(res.body(), R"(ResultCode="0")");
    expectHas(res.body(), "<ErrorInfo>" + c.error_info + "</ErrorInfo>");
    EXPECT_EQ(res.body().find("<SessionId>"), std::string::npos) << res.body();
    EXPECT_EQ(cards->lookups, c.lookups);
    EXPECT_TRUE(records->Find(c.log).has_value());
    // Journal and queue are not emptied between cases, so a record or message left by one case
    // would also fail those after it.
    EXPECT_TRUE(journalled().empty());
    EXPECT_TRUE(queue->published.empty());
  }
}

// Each answer counts once, under its outcome: the caller's mistakes as
// rejected, a lookup that failed on the gateway's side as an error.
TEST_F(ParkInfoPay, EachAnswerCountsUnderItsOutcome) {
  struct Case {
    std::string name;
    std::string body;
    bool session_known;
    base::Error lookup_error;
    std::string result;
  };
  // The two kinds of failed lookup are told apart by the error: not found, from the storage or
  // from the cache, is the caller's mistake, while a cache that is not warmed is the gateway's.
  const std::vector<Case> cases = {
      {"accepted", requestXML("ParkInfoPay", {payment("U1")}), true, nullptr, "ok"},
      {"an empty UIN", requestXML("ParkInfoPay", {payment("")}), true, nullptr, "rejected"},
      {"another operation", requestXML("ParkingCheck", {payment("U2")}), true, nullptr, "rejected"},
      {"no session for the card", requestXML("ParkInfoPay", {payment("U3")}), false, nullptr, "rejected"},
      {"a miss in memory while offline", requestXML("ParkInfoPay", {payment("U4")}), true, cache::ErrDataNotFound,
       "rejected"},
      {"the lookup failed", requestXML("ParkInfoPay", {payment("U5")}), true, cache::ErrNotWarmed, "error"},
  };
  // The counting is done by this wrapper and not by the service, so the test has to call measured;
  // post would go past it.
  const http::Handler measured = gateway::measured(
      gateway::Operation::ParkInfoPay,
      [this](const base::Context& c, const http::Request& req, http::Response& res) { (*service)(c, req, res); });
  // A missing series reads as -1, so its first count would go from -1 to 1 instead of 0. The
  // comparison below therefore also needs all three series to exist before the first answer is
  // counted.
  auto counted = [] {
    std::map<std::string, double> by_result;
    for (const char* result : {"ok", "rejected", "error"}) {
      by_result[result] =
          testsupport::RegistryValue("tellora_requests_total", {{"operation", "ParkInfoPay"}, {"result", result}});
    }
    return by_result;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cards->sessions.clear();
    if (c.session_known) cards->sessions["C1"] = sessionS1();
    cards->errors.clear();
    if (c.lookup_error) cards->errors["C1"] = c.lookup_error;

    // The counters belong to the process and keep their values between cases, so each case starts
    // from a fresh reading. Comparing the whole map shows that the other two outcomes did not
    // move.
    std::map<std::string, double> expected = counted();
    expected[c.result] += 1;
    http::Response res;
    measured(ctx, request(c.body), res);
    EXPECT_EQ(counted(), expected);
  }
}

TEST_F(ParkInfoPay, AnotherOperationIsABadRequest) {
  // The session is there, so the operation is the only reason left to refuse. Unlike the refusals
  // above, this one is answered with a plain text body and status 400, not with XML.
  cards->sessions["C1"] = sessionS1();
  http::Response res = post(requestXML("ParkingCheck", {payment("U1")}));
  EXPECT_EQ(res.result(), http::Status::bad_request);
  EXPECT_EQ(res.body(), "bad request\n");
  EXPECT_TRUE(records->Find("invalid operation type [ParkingCheck], request rejected").has_value());
  EXPECT_TRUE(journalled().empty());
  EXPECT_TRUE(queue->published.empty());
}

// There is no payment whose time could be moved on by 15 minutes, so the stop time stays the zero
// time, written in UTC. The request is still accepted and leaves one record, but there is nothing
// to announce.
TEST_F(ParkInfoPay, WithoutPaymentsIsJournalledAndAnsweredWithTheZeroStopTime) {
  cards->sessions["C1"] = sessionS1();
  http::Response res = post(requestXML("ParkInfoPay", {}));
  expectHas(res.body(), R"(ResultCode="1")");
  expectHas(res.body(), "<AnticipatedStopTime>0001-01-01T00:00:00Z</AnticipatedStopTime>");
  EXPECT_EQ(journalled().size(), 1u);
  EXPECT_TRUE(queue->published.empty());
}

TEST_F(ParkInfoPay, AQueueDownLosesOnlyTheAnnouncements) {
  cards->sessions["C1"] = sessionS1();
  queue->down = base::NewError("nats: connection closed");
  http::Response res = post(requestXML("ParkInfoPay", {payment("U1"), payment("U2")}));
  expectHas(res.body(), R"(ResultCode="1")");
  EXPECT_EQ(journalled().size(), 1u);
  // One line for each payment: the first failure does not keep the second from being tried. The
  // answer stays positive because the journal already holds the request.
  EXPECT_EQ(records->Count("publish payment error: nats: connection closed"), 2u);
}

TEST_F(ParkInfoPay, AFailedJournalWriteAnswers500AndPublishesNothing) {
  // A journal file too small for the request: its commit fails.
  openJournal({.MapSize = 64 * 1024});
  cards->sessions["C1"] = sessionS1();
  std::vector<TerminalPayment> payments;
  // payment repeats the UIN in four fields, so the body has at least 100 * 4 * 600 = 240000 bytes,
  // far more than the 65536 of the journal file.
  for (int i = 0; i < 100; ++i) payments.push_back(payment("U" + std::to_string(i) + std::string(600, 'u')));
  http::Response res = post(requestXML("ParkInfoPay", payments));

  EXPECT_EQ(res.result(), http::Status::internal_server_error);
  EXPECT_EQ(res.body().find("<"), std::string::npos) << res.body();
  // The answer's body is the error text with a line break at its end; the last character is cut
  // off to get the text as logged.
  auto line = records->Find("save request to db is failed: " + res.body().substr(0, res.body().size() - 1));
  EXPECT_TRUE(line.has_value()) << res.body();
  EXPECT_TRUE(journalled().empty());
  EXPECT_TRUE(queue->published.empty());
}

TEST_F(ParkInfoPay, ANearlyFullJournalRefusesPaymentsUntilTheWorkerDrainsIt) {
  // Large enough for a number of these requests, unlike the journal of the test before, so the
  // refusal comes only after some were accepted.
  openJournal({.MapSize = 256 * 1024});
  cards->sessions["C1"] = sessionS1();
  std::vector<TerminalPayment> payments;
  for (int i = 0; i < 20; ++i) payments.push_back(payment("U" + std::to_string(i)));
  const std::string body = requestXML("ParkInfoPay", payments);

  http::Response res = post(body);
  size_t accepted = 0;
  // Counts an answer before posting again, so when the loop ends res is the refusal and accepted
  // leaves it out: if the fourth request is refused, accepted is 3. The limit of 1000 ends the
  // loop should no refusal come.
  for (; res.result() == http::Status::ok && accepted < 1000; res = post(body)) ++accepted;
  ASSERT_EQ(res.result(), http::Status::internal_server_error) << "never refused after " << accepted;
  EXPECT_EQ(res.body(), "payment journal is full\n");
  EXPECT_GT(accepted, 0u);
  // The refused request must have left no record, and below, no announcements: 20 for each
  // accepted request and none more.
  EXPECT_EQ(journalled().size(), accepted);
  EXPECT_EQ(queue->published.size(), accepted * payments.size());

  // What the worker applies makes room again (a commit at a time, as the
  // worker deletes a session's records at a time).
  for (const auto& record : journalled()) ASSERT_FALSE(journal->Delete({record.Seq}));
  res = post(body);
  EXPECT_EQ(res.result(), http::Status::ok) << res.body();
  // The old records were all deleted, so the one left is the request just accepted.
  EXPECT_EQ(journalled().size(), 1u);
}

}  // namespace
