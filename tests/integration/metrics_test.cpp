// The operator metrics of the tellora binary, scraped from "/metrics" after
// real terminal and pay-station requests, against the etcd and NATS servers
// of scripts/test and a billing peer of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/billing_server.h"
#include "support/etcd_server.h"
#include "support/eventually.h"
#include "support/gateway_process.h"
#include "support/promtool.h"
#include "support/terminal_request.h"

namespace {

using testsupport::GatewayProcess;
using testsupport::HTTPAnswer;

// The samples of an exposition by series, written as the exposition writes
// them: `name{label="value",...}`.
using Samples = std::map<std::string, double>;

// Blank lines and "#" lines are skipped. The split is at the last blank, since a label value may
// contain blanks itself: `a{b="c d"} 2` becomes the series `a{b="c d"}` with value 2. The value
// has to be the last thing on the line.
Samples parseSamples(const std::string& text) {
  Samples samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    const size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// Every label value of the exposition.
std::vector<std::string> labelValues(const Samples& samples) {
  std::vector<std::string> values;
  for (const auto& [series, value] : samples) {
    // In `a{x="b",y="c"}` the first `="` is at 3 and the closing quote at 6, so the value is the
    // one character from 5, "b". The search resumes at that quote and finds "c" next. A value with
    // an escaped quote would be cut short there.
    for (size_t at = series.find("=\""); at != std::string::npos; at = series.find("=\"", at)) {
      const size_t end = series.find('"', at + 2);
      values.push_back(series.substr(at + 2, end - at - 2));
      at = end;
    }
  }
  return values;
}

// A terminal request with these elements after the terminal's identity.
std::string terminalXML(const std::string& operation, const std::string& partner,
                        const std::vector<std::pair<std::string, std::string>>& search) {
  std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8"?><Request RecordVersion="2" Operation=")" + operation + R"(">)";
  std::vector<std::pair<std::string, std::string>> elements = {{"PartnerId", partner},
                                                               {"ParkingId", "IT-PARKING"},
                                                               {"TermId", "T1"},
                                                               {"SessionId", "TS-1"},
                                                               {"RequestTime", "2024-03-01T13:00:00+03:00"}};
  // The search elements come last and decide how the gateway looks the session up: by CardId,
  // CarNo or CardUid. Names and values are not escaped below, so callers pass plain text.
  elements.insert(elements.end(), search.begin(), search.end());
  for (const auto& [name, value] : elements) xml += "<" + name + ">" + value + "</" + name + ">";
  return xml + "</Request>";
}

// Gives each test its own gateway process, whose counters start at zero, with a billing peer
// inside the test and one stored session that its card and its plate both lead to. Requests go in
// through Check and Pay; results come back through Scrape and WaitFor.
class Metrics : public testsupport::GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from there, so it has to be asked
    // about here. session_ is then still empty, which tells TearDown that there are no records to
    // delete.
    if (IsSkipped() || HasFailure()) return;
    const std::string id = std::to_string(getpid());
    session_ = "it-metrics-session-" + id;
    card_ = "METRICSCARD" + id;
    uid_ = "METRICSUID" + id;
    // Has to equal the SessionId written in terminalXML, since the label check at the end looks
    // for this value.
    terminal_session_ = "TS-1";

    // Billing starts before the gateway is seeded because its address goes into the service
    // configuration. The reply set here is the 700 that the checks expect as TotalCharge.
    ASSERT_FALSE(billing_.Start());
    charge::billingpb::Charge reply;
    reply.set_amount(700);
    billing_.SetReply(reply);

    gateway_ = std::make_unique<GatewayProcess>(TELLORA_BINARY, peers, "metrics");
    gateway_->Seed({.service = "billing: " + billing_.Address() + "\nbilling_timeout: 2s\n"});
    // Card and session point at each other by id, and the session also carries the plate. Both are
    // stored before the gateway starts, so the cache warm-up can already pick them up.
    put("/store/cards/" + card_, R"({"id":")" + card_ + R"(","status":0,"session_id":")" + session_ + R"("})");
    put("/store/sessions/" + session_, R"({"id":")" + session_ + R"(","status":1,"card":{"id":")" + card_ +
                                           R"(","session_id":")" + session_ + R"("},"car":{"number":")" + kPlate +
                                           R"("},"last_changed":"2020-01-01T00:00:00Z"})");
    gateway_->Start();
    // Two separate conditions: the cache has been filled, and the HTTP side answers. Requests sent
    // before both hold could miss the session.
    ASSERT_TRUE(gateway_->WaitForLog("cache was warmed up in")) << gateway_->Log();
    ASSERT_TRUE(gateway_->WaitUntilServing()) << gateway_->Log();
  }

  void TearDown() override {
    // The gateway goes before the records it works on are deleted.
    gateway_.reset();
    if (!session_.empty()) {
      testsupport::Etcdctl(peers.etcd, {"del", "/store/sessions/" + session_});
      testsupport::Etcdctl(peers.etcd, {"del", "/store/cards/" + card_});
    }
  }

  void put(const std::string& key, const std::string& value) {
    const testsupport::CommandResult r = testsupport::Etcdctl(peers.etcd, {"put", key, value});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }

  // The exposition's body; empty when the scrape failed.
  std::string Scrape() const {
    const testsupport::CommandResult r = gateway_->Get("/metrics");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(r.output.ends_with("\n200")) << r.output;
    // Cuts the four characters that curl's status adds: "a 1\n\n200" becomes "a 1\n".
    return r.output.ends_with("\n200") ? r.output.substr(0, r.output.size() - 4) : "";
  }

  HTTPAnswer Check(const std::string& partner, const std::vector<std::pair<std::string, std::string>>& search) const {
    return gateway_->Post("/ParkingCheck", terminalXML("ParkingCheck", partner, search));
  }

  // Card and session are the same on each call, so calling it twice with one uin sends the same
  // payment twice.
  HTTPAnswer Pay(const std::string& uin) const {
    testsupport::TerminalRequest r;
    r.CardID = card_;
    r.SessionID = terminal_session_;
    testsupport::TerminalPayment payment;
    payment.UIN = uin;
    r.Payments = {payment};
    return gateway_->Post("/ParkInfoPay", testsupport::RequestXML(r));
  }

  // Waits until the scraped series has value; the samples last scraped.
  Samples WaitFor(const std::string& series, double value) const {
    Samples samples;
    // Polls for an exact value, so a counter that has already gone past it is waited for until
    // patience runs out. A scrape that fails on the way marks the test as failed even if a later
    // one succeeds.
    const bool reached = testsupport::Eventually(
        [&] {
          samples = parseSamples(Scrape());
          // contains comes first because at() throws for a series that is not there.
          return samples.contains(series) && samples.at(series) == value;
        },
        testsupport::kGatewayPatience, std::chrono::milliseconds(200));
    EXPECT_TRUE(reached) << series << " never reached " << value << "; log:\n" << gateway_->Log();
    return samples;
  }

  static constexpr const char* kPlate = "M778MM77";
  std::string session_;
  std::string card_;
  std::string uid_;
  std::string terminal_session_;
  testsupport::BillingServer billing_;
  std::unique_ptr<GatewayProcess> gateway_;
};

TEST_F(Metrics, CountWhatTheGatewayDidAndNameNoCardSessionOrTerminal) {
  // Answered by billing, by card and by plate.
  for (const auto& search : {std::vector<std::pair<std::string, std::string>>{{"CardId", card_}},
                             std::vector<std::pair<std::string, std::string>>{{"CarNo", kPlate}}}) {
    const HTTPAnswer answer = Check("P1", search);
    EXPECT_EQ(answer.status, 200) << answer.error;
    EXPECT_NE(answer.body.find(R"(ResultCode="1")"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("<TotalCharge>700</TotalCharge>"), std::string::npos) << answer.body;
  }
  // Refused: a partner the service does not know, a card UID nobody has.
  EXPECT_EQ(Check("P-UNKNOWN", {{"CardId", card_}}).status, 400);
  // Unlike the unknown partner, which gets HTTP status 400, this refusal is told by ResultCode 0
  // in the answer. The metrics count both as rejected.
  const HTTPAnswer unknown_uid = Check("P1", {{"CardUid", uid_}});
  EXPECT_NE(unknown_uid.body.find(R"(ResultCode="0")"), std::string::npos) << unknown_uid.body;

  // A payment, and the same payment again: the worker skips it the second time.
  for (int i = 0; i < 2; ++i) {
    const HTTPAnswer paid = Pay("METRICS-UIN-1");
    EXPECT_EQ(paid.status, 200) << paid.error;
    EXPECT_NE(paid.body.find(R"(ResultCode="1")"), std::string::npos) << paid.body;
    // The answer to the terminal does not show that the worker has applied the record. Waiting for
    // 1 and then for 2 makes sure the second payment meets the first one already applied, and that
    // both are through before the final scrape.
    WaitFor("tellora_journal_records_applied_total", i + 1);
  }

  const HTTPAnswer state =
      gateway_->Post("/state",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?><message><id>PS-METRICS</id><state><error>none</error>"
                     "</state></message>");
  EXPECT_EQ(state.status, 200) << state.error << state.body;

  // Billing away: the check fails on the gateway's side.
  billing_.Stop();
  const HTTPAnswer failed = Check("P1", {{"CardId", card_}});
  EXPECT_NE(failed.body.find("request billing is fail"), std::string::npos) << failed.body;

  const std::string text = Scrape();
  const Samples samples = parseSamples(text);
  // The five checks split into 2 ok (card, plate), 2 rejected (partner, UID) and 1 error (billing
  // stopped). Billing was asked 3 times, as the rejected checks never got that far, and 1 of those
  // failed. Two journal records were applied, but only one payment counts as applied and the other
  // as duplicate.
  const std::vector<std::pair<std::string, double>> expected = {
      {R"(tellora_requests_total{operation="ParkingCheck",result="ok"})", 2},
      {R"(tellora_requests_total{operation="ParkingCheck",result="rejected"})", 2},
      {R"(tellora_requests_total{operation="ParkingCheck",result="error"})", 1},
      {R"(tellora_requests_total{operation="ParkInfoPay",result="ok"})", 2},
      {R"(tellora_requests_total{operation="ParkInfoPay",result="rejected"})", 0},
      {R"(tellora_requests_total{operation="ParkInfoPay",result="error"})", 0},
      {R"(tellora_requests_total{operation="state",result="ok"})", 1},
      {R"(tellora_requests_total{operation="state",result="rejected"})", 0},
      {R"(tellora_request_duration_seconds_count{operation="ParkingCheck"})", 5},
      {R"(tellora_request_duration_seconds_count{operation="ParkInfoPay"})", 2},
      {R"(tellora_request_duration_seconds_count{operation="state"})", 1},
      {"tellora_billing_requests_total", 3},
      {"tellora_billing_failures_total", 1},
      {"tellora_billing_request_duration_seconds_count", 3},
      {"tellora_payments_applied_total", 1},
      {"tellora_payments_duplicate_total", 1},
      {"tellora_session_writes_refused_total", 0},
      {"tellora_journal_records_applied_total", 2},
      {"tellora_journal_records", 0},
      {"tellora_journal_oldest_record_age_seconds", 0},
      {"tellora_cache_online", 1},
      {"tellora_cache_warm", 1},
  };
  for (const auto& [series, value] : expected) {
    // Series expected to be 0 have to be present too: a counter that appears only with its first
    // event would fail here.
    ASSERT_TRUE(samples.contains(series)) << series << " missing from\n" << text;
    EXPECT_EQ(samples.at(series), value) << series;
  }
  // The storage is shared with other tests: the cache holds this test's
  // records at least, and the card lookups found them.
  for (const std::string series :
       {R"(tellora_cache_entries{table="sessions"})", R"(tellora_cache_entries{table="cards"})",
        R"(tellora_cache_lookups_total{table="sessions"})", R"(tellora_cache_hits_total{table="sessions"})"}) {
    ASSERT_TRUE(samples.contains(series)) << series << " missing from\n" << text;
    EXPECT_GE(samples.at(series), 1) << series;
  }
  ASSERT_TRUE(samples.contains("tellora_journal_drain_rate")) << text;
  // The rate depends on timing, so only its presence and sign can be checked.
  EXPECT_GE(samples.at("tellora_journal_drain_rate"), 0);

  // No label names what a request was about.
  const std::vector<std::string> values = labelValues(samples);
  // With no labels at all the loop below would pass without having compared anything.
  ASSERT_FALSE(values.empty());
  for (const std::string& identifier :
       {card_, uid_, std::string(kPlate), session_, terminal_session_, std::string("T1"), std::string("PS-METRICS")}) {
    for (const std::string& value : values) {
      // Searches inside the value, so an identifier that is only part of a longer label is found
      // as well.
      EXPECT_EQ(value.find(identifier), std::string::npos) << "label value " << value << " names " << identifier;
    }
  }
}

// promtool reads the exposition without a complaint about our families.
TEST_F(Metrics, ExpositionPassesPromtool) {
  // A request of each route, so that every family has its series.
  Check("P1", {{"CardId", card_}});
  Pay("METRICS-UIN-2");
  // Reaches 1 because this test has a gateway of its own. The wait puts the scrape after the
  // payment has gone through the worker.
  WaitFor("tellora_journal_records_applied_total", 1);

  testsupport::ExpectPromtoolAccepts(Scrape());
}

}  // namespace
