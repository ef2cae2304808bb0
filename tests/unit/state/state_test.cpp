// The state relay: content types, decoding and what goes out on "states",
// against the NATS server named by TELLORA_NATS_URL.
#include "state/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "clog/clog.h"
#include "connector/queue.h"
#include "http/message.h"
#include "queue/queue.h"
#include "state/states.h"
#include "support/hostile_xml.h"
#include "support/log_records.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::LogRecords;

// How long a test waits for a message; reaching it means it never came.
constexpr auto kPatience = 20s;

// Test cases of this binary run as parallel processes on one server, each
// subscribed to "states": a station id names its process too.
std::string stationID(const std::string& name) { return name + "-" + std::to_string(getpid()); }

// Without a content type the header is absent, which is not the same request as one with an empty
// header; the table further down has a case for each. The number 11 stands for HTTP/1.1.
http::Request request(std::optional<std::string> content_type, std::string body) {
  http::Request req{boost::beast::http::verb::post, "/state", 11};
  if (content_type) req.set("content-type", *content_type);
  req.body() = std::move(body);
  // Sets Content-Length from the body, so it has to follow the line that fills the body.
  req.prepare_payload();
  return req;
}

std::string xmlReport(const std::string& id) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         "<message><id>" +
         id +
         "</id><state><date>2024-03-05T10:20:30.5+03:00</date><summary>1</summary>"
         "</state></message>";
}

std::string jsonReport(const std::string& id) {
  return R"({"id":")" + id + R"(","state":{"date":"2024-03-05T10:20:30.5+03:00","summary":1}})";
}

// What both reports above publish.
std::string published(const std::string& id) {
  // Begins with the id and a comma because Inbox looks messages up by that prefix. Neither report
  // mentions cash, yet the published state has it with an empty box.
  return R"({"id":")" + id + R"(","state":{"date":"2024-03-05T10:20:30.5+03:00","summary":1,"cash":{"box":{}}}})";
}

// The "states" messages that arrive, looked up by the station id they carry.
class Inbox {
 public:
  // The returned callback holds a plain pointer to this inbox, so the inbox has to outlive the
  // subscription. It takes the lock because it may run on a different thread from the test that
  // waits.
  queue::SubCallback Callback() {
    return [this](const base::Context&, const queue::Message& message) {
      std::lock_guard lock(mu_);
      data_.push_back(message.Data);
      arrived_.notify_all();
    };
  }

  // The payload of the message from station id, once it is here.
  std::optional<std::string> WaitFor(const std::string& id) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    // The predicate runs before the first wait, so a message that arrived before this call is
    // found at once. Each run stores its result in found, and after the last one at the timeout
    // found is still empty if nothing matched. The lock is released while waiting, which lets the
    // callback add messages.
    arrived_.wait_for(lock, kPatience, [&] { return (found = find(id)).has_value(); });
    return found;
  }

  // Does not wait, so a false answer means something only once a later message is known to have
  // arrived; ExpectNothingFrom arranges that.
  bool Has(const std::string& id) {
    std::lock_guard lock(mu_);
    return find(id).has_value();
  }

 private:
  // The caller must hold mu_. Returns the first match and leaves it in place, so asking again
  // gives the same message.
  std::optional<std::string> find(const std::string& id) const {
    // The closing quote and comma make this match a whole id: looking for "a-1" finds neither
    // "a-12" nor "a-1-marker". The latter matters to ExpectNothingFrom, whose marker id starts
    // with the id under test.
    const std::string prefix = R"({"id":")" + id + R"(",)";
    for (const auto& data : data_) {
      if (data.starts_with(prefix)) return data;
    }
    return std::nullopt;
  }

  std::mutex mu_;
  std::condition_variable arrived_;
  // Messages are appended in order of arrival and not removed. Reports from other processes on the
  // same server land here too, and the id lookup passes over them.
  std::deque<std::string> data_;
};

// Gives each test its own inbox, connection and handler. SetUp subscribes before it builds the
// handler, so no report can go out unobserved.
class StateRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("TELLORA_NATS_URL");
    // An empty variable counts as unset. Without a server the test fails by default, so a run that
    // lacks one does not pass unnoticed; skipping has to be allowed explicitly.
    if (url == nullptr || *url == '\0') {
      if (testsupport::AllowSkip()) GTEST_SKIP() << "TELLORA_NATS_URL not set";
      FAIL() << "TELLORA_NATS_URL must name the test NATS server (TELLORA_ALLOW_SKIP=1 skips)";
    }
    auto opened = connector::NewQueue(base::Background(), url);
    ASSERT_TRUE(opened.has_value()) << url << ": " << base::ErrorText(opened.error());
    queue_ = *opened;
    // One connection subscribes and publishes: the server sees the
    // subscription before any report.
    ASSERT_EQ(queue_->Subscribe(base::Background(), "states", inbox_.Callback()), nullptr);
    // Built last, from the open queue. The asserts above end SetUp early when connecting or
    // subscribing fails, and the test body is then not run with an empty handler.
    handler_ = state::Relay(*queue_);
  }

  // Calls the handler directly, with no HTTP connection in between. The response is complete when
  // this returns, but the published message may reach the inbox later, hence WaitFor.
  http::Response Post(const http::Request& req) {
    http::Response res;
    handler_(base::Background(), req, res);
    return res;
  }

  // Asserts that nothing from station id was published: a later report from
  // the same connection arrives after anything id would have sent.
  void ExpectNothingFrom(const std::string& id) {
    // A distinct id derived from the refused one, so repeated calls within one test do not mistake
    // an earlier marker for their own.
    const std::string marker = id + "-marker";
    ASSERT_EQ(Post(request("application/json", jsonReport(marker))).result_int(), 200);
    // Must come before the check below: until the marker is here, a missing message could simply
    // be on its way. If the marker does not arrive the test fails instead of passing for the wrong
    // reason.
    ASSERT_TRUE(inbox_.WaitFor(marker).has_value()) << "the marker report never arrived";
    EXPECT_FALSE(inbox_.Has(id)) << "a refused report was published";
  }

  // Declared first and so destroyed last: the handler goes first, then this fixture's hold on the
  // queue, and only then the inbox that the subscription callback points to.
  Inbox inbox_;
  std::shared_ptr<queue::Queuer> queue_;
  http::Handler handler_;
};

// ---- Content type ----

struct ContentTypeCase {
  std::string name;
  std::optional<std::string> content_type;  // none: no header at all
  // Two independent answers. Both can be true, for a list naming both types, or both false, which
  // the handler refuses.
  bool xml, json;
  // Lets a failing case print its name; without it the test library would fall back to printing
  // the fields or raw bytes.
  friend void PrintTo(const ContentTypeCase& c, std::ostream* os) { *os << c.name; }
};

class ContentType : public ::testing::TestWithParam<ContentTypeCase> {};

TEST_P(ContentType, IsReadAsXMLOrJSON) {
  const auto& c = GetParam();
  const http::Request req = request(c.content_type, "");
  EXPECT_EQ(state::hasXMLContentType(req), c.xml);
  EXPECT_EQ(state::hasJSONContentType(req), c.json);
}

// No header or an empty one counts as JSON. Otherwise the comma-separated parts are scanned from
// the left, ignoring case and well-formed parameters, and the first malformed part ends the scan
// without undoing earlier finds: "application/json,,application/xml" is JSON but not XML, while
// "application, application/xml" is neither. An exact type is needed, so text/xml does not count
// as XML.
INSTANTIATE_TEST_SUITE_P(
    Values, ContentType,
    ::testing::Values(ContentTypeCase{"Absent", std::nullopt, false, true}, ContentTypeCase{"Empty", "", false, true},
                      ContentTypeCase{"XML", "application/xml", true, false},
                      ContentTypeCase{"XMLWithCharset", "application/xml; charset=utf-8", true, false},
                      ContentTypeCase{"XMLInCapitals", "Application/XML;Charset=UTF-8", true, false},
                      ContentTypeCase{"XMLQuotedParameter", R"(application/xml; charset="utf-8"; q=1;)", true, false},
                      ContentTypeCase{"TextXMLIsNotXML", "text/xml", false, false},
                      ContentTypeCase{"JSON", "application/json", false, true},
                      ContentTypeCase{"JSONThenXML", "application/json, application/xml", true, true},
                      ContentTypeCase{"TextXMLThenJSON", "text/xml,application/json", false, true},
                      ContentTypeCase{"MalformedPartEndsTheScan", "application, application/xml", false, false},
                      ContentTypeCase{"EmptyPartEndsTheScan", "application/json,,application/xml", false, true},
                      ContentTypeCase{"BadParameterEndsTheScan", "application/xml; charset, application/json", false,
                                      false},
                      ContentTypeCase{"UnclosedQuote", R"(application/json; charset="utf-8)", false, false},
                      ContentTypeCase{"SpaceInsideType", "application / xml", false, false},
                      ContentTypeCase{"PlainText", "text/plain", false, false}),
    [](const auto& info) { return info.param.name; });

TEST(ContentTypeHeader, OnlyTheFirstValueCountsAndItsNameHasNoCase) {
  http::Request req{boost::beast::http::verb::post, "/state", 11};
  // insert adds a second field with the same name, where set would replace the first. The first
  // value, text/plain, decides, so the XML type after it has no effect.
  req.insert("CONTENT-TYPE", "text/plain");
  req.insert("Content-Type", "application/xml");
  EXPECT_FALSE(state::hasXMLContentType(req));
  EXPECT_FALSE(state::hasJSONContentType(req));
}

// ---- Decoding ----

TEST(DecodeXML, ReadsEveryField) {
  // The input mixes in what the decoder has to tolerate: an unknown element, blanks around numbers
  // in text and in an attribute, a plus sign, and a second "rolls" element. Fields that are
  // absent, such as the count of the last roll, cause no error.
  auto message = state::DecodeXML(
      "<message><id>PS-7</id><unknown>x</unknown><state><date>2024-03-05T10:20:30Z</date><error>jam</error>"
      "<summary> 3 </summary><cash><full>+1</full><box denomination=\" 100 \"><count>2</count><amount>200</amount>"
      "</box><rolls><roll denomination=\"10\"><count>5</count></roll></rolls><rolls><roll><amount>7</amount></roll>"
      "</rolls></cash></state></message>");
  ASSERT_TRUE(message.has_value()) << base::ErrorText(message.error());
  EXPECT_EQ(message->ID, "PS-7");
  const state::Parkomat& s = message->State;
  EXPECT_EQ(s.Date, base::Time::FromCivil(2024, 3, 5, 10, 20, 30, 0, 0));
  EXPECT_EQ(s.Error, "jam");
  EXPECT_EQ(s.Summary, state::Summary::Error);
  EXPECT_EQ(s.Cash.Full, 1);
  EXPECT_EQ(s.Cash.Box.Denomination, 100);
  EXPECT_EQ(s.Cash.Box.Count, 2);
  EXPECT_EQ(s.Cash.Box.Amount, 200);
  ASSERT_EQ(s.Cash.Rolls.size(), 2u);  // rolls of both "rolls" elements, in order
  EXPECT_EQ(s.Cash.Rolls[0].Denomination, 10);
  EXPECT_EQ(s.Cash.Rolls[0].Count, 5);
  EXPECT_EQ(s.Cash.Rolls[1].Amount, 7);
}

// The declared name is compared without regard to case or surrounding blanks, and two other
// spellings of UTF-8 are accepted. The Cyrillic id shows that the text is really read as UTF-8.
TEST(DecodeXML, AcceptsEveryLabelOfUTF8) {
  for (const std::string label : {"UTF-8", "utf8", " Unicode-1-1-UTF-8 "}) {
    auto message =
        state::DecodeXML(R"(<?xml version="1.0" encoding=")" + label + R"("?><message><id>касса</id></message>)");
    ASSERT_TRUE(message.has_value()) << label << ": " << base::ErrorText(message.error());
    EXPECT_EQ(message->ID, "касса");
  }
}

TEST(DecodeXML, ResolvesReferencesAndRefusesHostileText) {
  const std::string report = xmlReport("HOSTILE");
  // Works on a copy, because report is needed again below as the template for the other cases. 7
  // is the length of the word HOSTILE. The character reference &#x2D; becomes a hyphen and the
  // named ones become angle brackets, so the id reads PS-<9>.
  auto sound = state::DecodeXML(std::string(report).replace(report.find("HOSTILE"), 7, "PS&#x2D;&lt;9&gt;"));
  ASSERT_TRUE(sound.has_value()) << base::ErrorText(sound.error());
  EXPECT_EQ(sound->ID, "PS-<9>");
  for (const testsupport::HostileXML& c : testsupport::HostileXMLCases()) {
    SCOPED_TRACE(c.name);
    auto decoded = state::DecodeXML(testsupport::WithHostile(report, "HOSTILE", c));
    // The message after << is evaluated only when the expectation fails, and then decoded does
    // hold a value, so reading its ID there is valid.
    EXPECT_FALSE(decoded.has_value()) << decoded->ID;
  }
}

TEST(DecodeJSON, MatchesKeysWithoutCaseAndIgnoresWhatFollows) {
  // Keys match in any mix of case, and unknown ones such as "other" are skipped. Reading stops at
  // the end of the first value: neither the second object nor the text after it, which is not
  // JSON, causes an error.
  auto message =
      state::DecodeJSON(R"( {"ID":"PS-8","STATE":{"Date":"2024-03-05T10:20:30.25-02:00","Cash":{"BOX":{"Count":4},)"
                        R"("rolls":[{"denomination":5}]},"other":[1]}} {"id":"second"} trailing garbage")");
  ASSERT_TRUE(message.has_value()) << base::ErrorText(message.error());
  EXPECT_EQ(message->ID, "PS-8");
  EXPECT_EQ(message->State.Date, base::Time::FromCivil(2024, 3, 5, 10, 20, 30, 250'000'000, -2 * 3600));
  EXPECT_EQ(message->State.Cash.Box.Count, 4);
  ASSERT_EQ(message->State.Cash.Rolls.size(), 1u);
  EXPECT_EQ(message->State.Cash.Rolls[0].Denomination, 5);
}

TEST(Parkomat, TextFormsAndNames) {
  state::Parkomat p;
  p.Summary = state::Summary::Warning;
  // The date and the box are written even when empty, while an empty error and a zero "full" are
  // left out. Summary shows up as its number, 2.
  EXPECT_EQ(p.String(), R"({"date":"0001-01-01T00:00:00Z","summary":2,"cash":{"box":{}}})");
  EXPECT_EQ(p.Name(), "Summary state");
  // Name gives the same text whatever the summary is; the value itself is told by String, checked
  // below.
  EXPECT_EQ(state::Name(state::Summary::OK), "Summary state");

  // Four named codes and one without a name, which falls back to its digits.
  const std::pair<state::Summary, std::string> names[] = {{state::Summary::Unknown, "UNKNOWN"},
                                                          {state::Summary::OK, "OK"},
                                                          {state::Summary::Warning, "WARNING"},
                                                          {state::Summary::Error, "ERROR"},
                                                          {state::Summary{9}, "9"}};
  for (const auto& [summary, name] : names) EXPECT_EQ(state::String(summary), name);

  // A year beyond 9999 cannot be encoded, so String gives the error text in place of JSON.
  p.Date = base::Time::FromCivil(10000, 1, 1, 0, 0, 0, 0, 0);
  EXPECT_THAT(p.String(), ::testing::StartsWith("Encode to string error:"));
}

// ---- The handler over NATS ----

struct HandlerCase {
  std::string name;
  std::optional<std::string> content_type;
  // Set apart from the content type, so the body's real form is fixed by the case and the header
  // alone decides how the handler reads it.
  bool xml_body;
  int status;
  std::string answer;  // for a refusal; a published report answers "OK"
  friend void PrintTo(const HandlerCase& c, std::ostream* os) { *os << c.name; }
};

// Joins the NATS fixture with a parameter, so each case gets a fresh connection and inbox.
class StateContentType : public StateRelay, public ::testing::WithParamInterface<HandlerCase> {};

TEST_P(StateContentType, DecidesHowTheBodyIsRead) {
  const auto& c = GetParam();
  const std::string id = stationID(c.name);
  const http::Response res = Post(request(c.content_type, c.xml_body ? xmlReport(id) : jsonReport(id)));
  EXPECT_EQ(res.result_int(), c.status);
  // Checked before the status is looked at: success and refusal are both answered as plain text.
  EXPECT_EQ(res[boost::beast::http::field::content_type], http::kTextPlain);
  if (c.status == 200) {
    EXPECT_EQ(res.body(), "OK\n");
    auto data = inbox_.WaitFor(id);
    ASSERT_TRUE(data.has_value()) << "the report was not published";
    // The XML and JSON bodies must lead to the same published text, so a subscriber cannot tell
    // which form a report came in.
    EXPECT_EQ(*data, published(id));
  } else {
    EXPECT_EQ(res.body(), c.answer + "\n");
    // A 400 alone would not show that the handler stopped before publishing.
    ExpectNothingFrom(id);
  }
}

// When a header names both types the body is read as XML: JSONThenXMLIsXML sends an XML body and
// gets 200. Text/xml is refused even though its body is valid XML, and a missing header lets a
// JSON body through.
INSTANTIATE_TEST_SUITE_P(
    Cases, StateContentType,
    ::testing::Values(HandlerCase{"XMLWithCharset", "application/xml; charset=utf-8", true, 200, ""},
                      HandlerCase{"TextXMLRefused", "text/xml", true, 400, "invalid content type"},
                      HandlerCase{"JSONWithoutHeader", std::nullopt, false, 200, ""},
                      HandlerCase{"JSONThenXMLIsXML", "application/json, application/xml", true, 200, ""},
                      HandlerCase{"JSON", "application/json; charset=utf-8", false, 200, ""},
                      HandlerCase{"PlainTextRefused", "text/plain", false, 400, "invalid content type"},
                      HandlerCase{"TrailingSemicolon", "application/json;", false, 200, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(StateRelay, TwoRollsArePublishedAsAListWithTheirDenominations) {
  const std::string id = stationID("rolls");
  const http::Response res = Post(request(
      "application/xml",
      "<message><id>" + id +
          "</id><state><date>2024-03-05T10:20:30.123456789+03:00</date><error>coin &lt;jam&gt;"
          "</error><summary>2</summary><cash><full>1</full><box "
          "denomination=\"100\"><count>3</count><amount>300</amount>"
          "</box><rolls><roll denomination=\"10\"><count>5</count><amount>50</amount></roll>"
          "<roll denomination=\"5\"><count>2</count><amount>10</amount></roll></rolls></cash></state></message>"));
  ASSERT_EQ(res.result_int(), 200) << res.body();
  auto data = inbox_.WaitFor(id);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, R"({"id":")" + id +
                       R"(","state":{"date":"2024-03-05T10:20:30.123456789+03:00","error":"coin \u003cjam\u003e",)"
                       R"("summary":2,"cash":{"full":1,"box":{"denomination":100,"count":3,"amount":300},)"
                       R"("rolls":[{"denomination":10,"count":5,"amount":50},{"denomination":5,"count":2,)"
                       R"("amount":10}]}}})");
}

TEST_F(StateRelay, JSONReportIsPublishedInTheSameForm) {
  const std::string id = stationID("json");
  // Differs from the published form in several ways at once: key case, key order, an empty error,
  // zero counts and an unknown key "x". All of this has to disappear, since the message is encoded
  // anew and not passed on as received.
  const http::Response res =
      Post(request(std::nullopt, R"({"Id":")" + id +
                                     R"(","state":{"summary":3,"date":"2024-03-05T07:20:30Z","error":"",)"
                                     R"("cash":{"rolls":[{"count":0},{"amount":20}],"full":0},"x":{}}})"));
  ASSERT_EQ(res.result_int(), 200) << res.body();
  auto data = inbox_.WaitFor(id);
  ASSERT_TRUE(data.has_value());
  // Zero values are left out, but a roll keeps its place in the list.
  EXPECT_EQ(*data, R"({"id":")" + id +
                       R"(","state":{"date":"2024-03-05T07:20:30Z","summary":3,"cash":{"box":{},)"
                       R"("rolls":[{},{"amount":20}]}}})");
}

// A report whose body has "@" where the station id goes, and what it gives:
// the published state or the text of the refusal.
struct Report {
  std::string name;
  std::optional<std::string> content_type;
  std::string body, want;

  http::Request For(const std::string& id) const {
    // Works on a copy, so the same report can be filled with another id.
    std::string text = body;
    // Replaces the first "@" only. A body without one, such as the empty body, is sent unchanged,
    // and the id then serves just to name the marker report.
    if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, id);
    return request(content_type, text);
  }
};

TEST_F(StateRelay, ReportWithoutCashHasAnEmptyBox) {
  // Covers cash missing, cash present but empty, and no state at all. Each publishes an empty box,
  // and where the date is missing as well it appears as year 1.
  const Report cases[] = {
      {"xml-no-cash", "application/xml",
       "<message><id>@</id><state><date>2024-01-02T03:04:05Z</date></state></message>",
       R"({"date":"2024-01-02T03:04:05Z","cash":{"box":{}}})"},
      {"xml-empty-cash", "application/xml", "<message><id>@</id><state><cash/></state></message>",
       R"({"date":"0001-01-01T00:00:00Z","cash":{"box":{}}})"},
      {"json-no-state", std::nullopt, R"({"id":"@"})", R"({"date":"0001-01-01T00:00:00Z","cash":{"box":{}}})"},
  };
  for (const auto& c : cases) {
    const std::string id = stationID(c.name);
    ASSERT_EQ(Post(c.For(id)).result_int(), 200) << c.name;
    auto data = inbox_.WaitFor(id);
    ASSERT_TRUE(data.has_value()) << c.name;
    EXPECT_EQ(*data, R"({"id":")" + id + R"(","state":)" + c.want + "}") << c.name;
  }
}

TEST_F(StateRelay, UnreadableReportsAreRefusedWithTheDecoderText) {
  // The wanted text is the decoder's own message. An empty date element is an error, although
  // leaving the date out altogether is accepted. A header naming both types picks the XML decoder,
  // so the 8 characters of {"id":7} are read to the end and the failure is reported at offset 8.
  const Report cases[] = {
      {"empty-date", "application/xml", "<message><id>@</id><state><date></date></state></message>",
       R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"empty-date-tag", "application/xml", "<message><id>@</id><state><date/></state></message>",
       R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"empty-json-date", "application/json", R"({"id":"@","state":{"date":""}})",
       R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"other-root", "application/xml", "<report><id>@</id></report>",
       "expected element type <message> but have <report>"},
      {"bad-count", "application/xml",
       "<message><id>@</id><state><cash><box><count>many</count></box></cash></state></message>",
       R"(count: invalid number "many")"},
      {"bad-denomination", "application/xml",
       "<message><id>@</id><state><cash><rolls><roll denomination=\"1.5\"/></rolls></cash></state></message>",
       R"(denomination: invalid number "1.5")"},
      {"other-encoding", "application/xml",
       R"(<?xml version="1.0" encoding="windows-1251"?><message><id>@</id></message>)",
       R"(xml: encoding "windows-1251" declared, only UTF-8 is read)"},
      {"json-labelled-json-and-xml", "application/json,application/xml", R"({"id":7})",
       "No document element found at offset 8"},
      {"unknown-encoding", "application/xml", R"(<?xml version="1.0" encoding="klingon"?><message/>)",
       R"(xml: encoding "klingon" declared, only UTF-8 is read)"},
      {"empty-json", std::nullopt, "", "unexpected end of JSON input"},
      {"empty-xml", "application/xml", "", "No document element found at offset 0"},
      {"json-summary-text", std::nullopt, R"({"id":"@","state":{"summary":"OK"}})",
       "json: cannot unmarshal string into Go struct field State.summary of type int64"},
  };
  for (const auto& c : cases) {
    const std::string id = stationID(c.name);
    const http::Response res = Post(c.For(id));
    EXPECT_EQ(res.result_int(), 400) << c.name;
    EXPECT_EQ(res.body(), c.want + "\n") << c.name;
    // Runs for each case, also those whose body carries no id; there it still shows that the
    // handler goes on serving sound reports after the refusal.
    ExpectNothingFrom(id);
  }
}

TEST_F(StateRelay, QueueDownAnswers500WithTheQueueError) {
  LogRecords& logs = LogRecords::Default();
  // Closed before the request, so the report decodes well and the failure comes from publishing:
  // the answer is 500 and not 400.
  ASSERT_EQ(queue_->Close(), nullptr);
  logs.Mark();
  const http::Response res = Post(request("application/xml", xmlReport(stationID("closed"))));
  EXPECT_EQ(res.result_int(), 500);
  EXPECT_EQ(res.body(), "nats: Connection Closed\n");
  EXPECT_EQ(res[boost::beast::http::field::content_type], http::kTextPlain);
  // The same queue error goes to the caller as the answer and to the log behind a prefix, at error
  // level.
  auto line = logs.Find("state publish queue error: nats: Connection Closed");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, clog::Level::Error);
  EXPECT_EQ(testsupport::Field(*line, "func"), "state.Handler");
}

TEST_F(StateRelay, EachRequestLogsItsDumpUnderAFreshGUID) {
  LogRecords& logs = LogRecords::Default();
  logs.Mark();
  const std::string id = stationID("logged");
  // The same request is sent twice, so a difference between the two guids below cannot come from
  // the content.
  ASSERT_EQ(Post(request("application/json", jsonReport(id))).result_int(), 200);
  ASSERT_EQ(Post(request("application/json", jsonReport(id))).result_int(), 200);
  std::vector<clog::Record> dumps;
  for (const auto& record : logs.Records()) {
    // Picks out the request dumps, since the handler or the queue may log other records in
    // between.
    if (record.message.starts_with("state request: ")) dumps.push_back(record);
  }
  // An assert and not an expect, because the lines below index the first two entries.
  ASSERT_EQ(dumps.size(), 2u);
  for (const auto& dump : dumps) {
    EXPECT_EQ(dump.level, clog::Level::Trace);
    EXPECT_EQ(testsupport::Field(dump, "func"), "state.Handler");
    // Together these three checks require the dump to hold the request line, a header and the
    // body. The \r\n endings show that it has the wire form.
    EXPECT_THAT(dump.message, HasSubstr("POST /state HTTP/1.1\r\n"));
    EXPECT_THAT(dump.message, HasSubstr("content-type: application/json\r\n"));
    EXPECT_THAT(dump.message, HasSubstr(jsonReport(id)));
  }
  EXPECT_EQ(testsupport::Field(dumps[0], "guid").size(), 20u);
  // Each request has its own guid of 20 characters, which tells the log lines of one request from
  // those of another.
  EXPECT_NE(testsupport::Field(dumps[0], "guid"), testsupport::Field(dumps[1], "guid"));
}

}  // namespace
