/*
 * Exercises request validation both directly and through the two HTTP handlers built on it,
 * checking the error, the log line and the answer. A request starts as a set of fields, is
 * rendered as XML, and is then either decoded and handed to the validation function or posted to a
 * handler. The fixture's configuration is shared with its validator, so tests switch settings in
 * place between requests. Log lines are gathered through the context, which gets a fresh record
 * list whenever a test has to count them.
 */
#include "gateway/validator.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/local_cache.h"
#include "clog/clog.h"
#include "config/config.h"
#include "database/journal.h"
#include "gateway/park_info_pay.h"
#include "gateway/parking_check.h"
#include "support/log_records.h"
#include "support/process.h"
#include "support/recording_queue.h"
#include "termex/codec.h"
#include "termex/errors.h"
#include "termex/xml.h"

namespace {

namespace beast = boost::beast;

// The terminal fields a test sets; the request XML is built from them.
struct Fields {
  // The defaults make a request that passes against the fixture's configuration, so a case needs
  // to change only what it is about. CardUID and CarNo start empty, which leaves CardID as the
  // only thing to search by.
  std::string RecordVersion = "2";
  std::string ParkingID = "PK-1";
  std::string PartnerID = "P1";
  std::string TermID = "T1";
  std::string SessionID = "S-7";
  std::string RequestTime = "2024-03-01T10:00:00+03:00";
  std::string CardID = "0001234";
  std::string CardUID;
  std::string CarNo;
};

std::string requestXML(const Fields& f) {
  // Values are inserted without XML escaping, so a field must not contain characters such as < or
  // &. RecordVersion goes into an attribute, where a double quote would end the value early.
  auto element = [](const char* name, const std::string& value) {
    return "<" + std::string(name) + ">" + value + "</" + name + ">";
  };
  return R"(<?xml version="1.0" encoding="UTF-8"?><Request RecordVersion=")" + f.RecordVersion +
         R"(" Operation="ParkingCheck">)" + element("PartnerId", f.PartnerID) + element("ParkingId", f.ParkingID) +
         element("TermId", f.TermID) + element("SessionId", f.SessionID) + element("CardUid", f.CardUID) +
         element("CardId", f.CardID) + element("CarNo", f.CarNo) + element("RequestTime", f.RequestTime) + "</Request>";
}

http::Request post(const std::string& target, const Fields& fields) {
  http::Request req{beast::http::verb::post, target, 11};
  req.set(beast::http::field::content_type, "application/xml");
  req.body() = requestXML(fields);
  // Works out Content-Length from the body, so it has to follow the assignment above.
  req.prepare_payload();
  return req;
}

// Charges nothing and must never be asked: the requests here never reach billing.
class NoCharge : public charge::Charger {
 public:
  // Records a failure but still calls done, so a caller waiting for the charge gets its answer and
  // the test can end.
  void Start(const base::Context&, const model::Session&, charge::ChargeDone done) const override {
    ADD_FAILURE() << "billing asked";
    done(model::Charge{});
  }
  bool BillingAddressConfigured() const override { return true; }
};

class Validation : public ::testing::Test {
 protected:
  Validation() {
    config = std::make_shared<config::Config>();
    // P2 is listed twice, P3 has no terminals.
    config->Partners = {{"P1", "bank", {"T1", "T2"}},
                        {"P2", "kiosks", {"K1"}},
                        {"P2", "more kiosks", {"K2"}},
                        {"P3", "no terminals", {}}};
    parking = std::make_shared<config::Parking>();
    parking->ID = "PK-1";
    // Later edits of *config reach this validator: tests set Features.CheckCardUID after
    // construction and expect the next request to follow it.
    validator = std::make_unique<gateway::Validator>(*config, *parking);
    auto db = database::New(base::Background(), dir);
    EXPECT_TRUE(db) << base::ErrorText(db.error());
    if (db) journal = *db;
    parking_check = std::make_unique<gateway::ParkingCheck>(*validator, cache, no_charge);
    park_info_pay = std::make_unique<gateway::ParkInfoPay>(*validator, cache, *journal, queue, base::Duration{0}, 1);
    // Gives ctx its first logger, so a test that never calls this itself can still read
    // validatorLines().
    captureLog();
  }
  ~Validation() override {
    // The handler built on the journal goes first, then the fixture's hold on the journal, and
    // only then the directory that the database was opened in.
    park_info_pay.reset();
    journal.reset();
    testsupport::RemoveAll(dir);
  }

  // From now on ctx logs into a fresh, silent record list.
  void captureLog() {
    records = std::make_shared<testsupport::LogRecords>();
    auto logger = std::make_shared<clog::Logger>();
    // The empty writer keeps the lines off the output, while the hook still puts them in records.
    logger->SetWriter([](std::string_view) {});
    logger->AddHook(records);
    // Only calls made with the new ctx log into the new list, so it has to be replaced before the
    // request under test is made.
    ctx = clog::WithEntry(base::Background(), clog::LogEntry(logger));
  }

  // The request as the step after validation sees it; nullopt when rejected.
  std::optional<termex::Request> parse(const Fields& fields) {
    // Goes through Read, so the body is decoded and validated as for a handler, but no handler
    // runs.
    return validator->Read(ctx, post("/ParkingCheck", fields)).request;
  }

  // The messages logged with "func" validator, in order.
  std::vector<std::string> validatorLines() const {
    std::vector<std::string> lines;
    for (const clog::Record& r : records->Records()) {
      // Other functions may log into the same list, and their lines must not disturb the counts.
      if (testsupport::Field(r, "func") == "validator") lines.push_back(r.message);
    }
    return lines;
  }

  std::shared_ptr<config::Config> config;
  std::shared_ptr<config::Parking> parking;
  std::unique_ptr<gateway::Validator> validator;
  // Not started: offline and empty, as right after start, so a lookup never
  // reaches a storage.
  cache::LocalCache cache{cache::Config{}, std::chrono::seconds(60)};
  NoCharge no_charge;
  testsupport::RecordingQueue queue;
  // Initialised before the constructor body, which opens the database in this directory.
  std::string dir = testsupport::MakeTempDir("validation");
  std::shared_ptr<database::DB> journal;
  // Both handlers are built from members declared above them, so those exist first and are
  // destroyed later.
  std::unique_ptr<gateway::ParkingCheck> parking_check;
  std::unique_ptr<gateway::ParkInfoPay> park_info_pay;
  std::shared_ptr<testsupport::LogRecords> records;
  base::Context ctx;
};

// Describes one request that validation must refuse. The log text is compared as a prefix, because
// the line for an unreadable time goes on with details after the part given here.
struct Rejection {
  std::string name;
  Fields fields;
  bool check_card_uid = false;
  base::Error err;
  std::string log;  // the validator's line (for the request time, its start)
};

std::vector<Rejection> rejections() {
  // Applies one change to a passing set of fields, so a refusal can only come from that change.
  auto with = [](auto change) {
    Fields f;
    change(f);
    return f;
  };
  // The blank values use the non-ASCII spaces U+3000, U+00A0 and U+2003 as well as the plain one,
  // so trimming only ASCII would let them through as text. Identifiers are compared with regard to
  // case: "pk-1" and "t2" are refused although "PK-1" and "T2" are configured.
  return {
      {"VersionWithFraction", with([](Fields& f) { f.RecordVersion = "2.0"; }), false,
       termex::ErrInvalidProtocolVersion, "invalid protocol version"},
      {"VersionWithLeadingSpace", with([](Fields& f) { f.RecordVersion = " 2"; }), false,
       termex::ErrInvalidProtocolVersion, "invalid protocol version"},
      {"ParkingInOtherCase", with([](Fields& f) { f.ParkingID = "pk-1"; }), false, termex::ErrInvalidParkingID,
       "invalid parking id"},
      {"UnknownPartner", with([](Fields& f) { f.PartnerID = "P9"; }), false, termex::ErrInvalidPartnerID,
       "invalid partner id"},
      {"PartnerInOtherCase", with([](Fields& f) { f.PartnerID = "p1"; }), false, termex::ErrInvalidPartnerID,
       "invalid partner id"},
      {"BlankPartner", with([](Fields& f) { f.PartnerID = "\u3000"; }), false, termex::ErrInvalidPartnerID,
       "invalid partner id"},
      {"TerminalInOtherCase", with([](Fields& f) { f.TermID = "t2"; }), false, termex::ErrInvalidTerminalID,
       "invalid terminal id"},
      {"TerminalOfAnotherPartner", with([](Fields& f) { f.TermID = "K1"; }), false, termex::ErrInvalidTerminalID,
       "invalid terminal id"},
      {"PartnerWithoutTerminals", with([](Fields& f) {
         // P3 is configured, so the partner check passes and the refusal comes from the terminal
         // check: T1 belongs to P1 alone.
         f.PartnerID = "P3";
         f.TermID = "T1";
       }),
       false, termex::ErrInvalidTerminalID, "invalid terminal id"},
      {"BlankSession", with([](Fields& f) { f.SessionID = "\u00a0 \u2003"; }), false,
       termex::ErrInvalidPartnerSessionID, "invalid partner session id"},
      {"TimeWithoutOffset", with([](Fields& f) { f.RequestTime = "2024-03-01T10:00:00"; }), false,
       termex::ErrInvalidRequestTime, "can't parse RequestTime: "},
      {"TimeWithSpaceForT", with([](Fields& f) { f.RequestTime = "2024-03-01 10:00:00Z"; }), false,
       termex::ErrInvalidRequestTime, "can't parse RequestTime: "},
      {"TimeWithSurroundingSpace", with([](Fields& f) { f.RequestTime = " 2024-03-01T10:00:00Z"; }), false,
       termex::ErrInvalidRequestTime, "can't parse RequestTime: "},
      {"NothingToSearchBy", with([](Fields& f) {
         // Both card fields are blank once trimmed and CarNo is empty by default, so no search key
         // remains.
         f.CardID = " \u2003";
         f.CardUID = "\u00a0";
       }),
       false, termex::ErrNoDataToSearch, "no data to search for a session"},
      {"CarNumberWithoutRequiredCardUID", with([](Fields& f) {
         // A car number alone is enough while the card UID check is off, as the OnlyCarNumber case
         // shows. With the check on, the empty CardUID is refused first.
         f.CardID = "";
         f.CarNo = "A123BC77";
       }),
       true, termex::ErrInvalidCardUID, "invalid card uid"},
  };
}

TEST_F(Validation, RejectsWithBadRequestAndLogsTheReason) {
  // std::ref makes the handlers refer to the fixture's objects instead of copying them into the
  // std::function.
  const std::pair<std::string, http::Handler> routes[] = {{"/ParkingCheck", std::ref(*parking_check)},
                                                          {"/ParkInfoPay", std::ref(*park_info_pay)}};
  for (const Rejection& c : rejections()) {
    config->Features.CheckCardUID = c.check_card_uid;
    for (const auto& [target, handler] : routes) {
      SCOPED_TRACE(c.name + " " + target);
      // A fresh list for each route: otherwise the second route would also see the first one's
      // line and the count of one would fail.
      captureLog();

      http::Response res;
      handler(ctx, post(target, c.fields), res);
      EXPECT_EQ(res.result(), http::Status::bad_request);
      EXPECT_EQ(res.body(), "bad request\n");
      const std::vector<std::string> lines = validatorLines();
      // Exactly one line means that validation stops at the first rule broken and reports that one
      // only.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(c.log)) << lines[0];
    }
    // The HTTP answer is the same for all rejections, so the particular error is checked by
    // calling the validation function on the decoded request.
    auto req = termex::DecodeRequest(requestXML(c.fields));
    ASSERT_TRUE(req.has_value()) << c.name;
    EXPECT_EQ(gateway::validator(ctx, *config, *parking, *req), c.err) << c.name;
  }
  // Nothing refused is kept or announced.
  auto kept = journal->Records();
  ASSERT_TRUE(kept) << base::ErrorText(kept.error());
  EXPECT_TRUE(kept->empty());
  EXPECT_TRUE(queue.published.empty());
}

TEST_F(Validation, RefusesTextsOverTheConfiguredOrDefaultLimit) {
  struct Case {
    int64_t text_limit;  // the setting; 0 keeps the default
    size_t car_number;   // bytes
    std::string log;     // "" when accepted
  };
  // The limit is inclusive: 1024 bytes pass and 1025 do not, and with a setting of 32 the same
  // holds for 32 and 33.
  const Case cases[] = {
      {0, 1024, ""},
      {0, 1025, "request too large: CarNo is 1025 bytes long, over the limit of 1024"},
      {32, 32, ""},
      {32, 33, "request too large: CarNo is 33 bytes long, over the limit of 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.text_limit) + " " + std::to_string(c.car_number));
    // Set in every round, 0 included, so no case inherits the limit of the one before.
    config->Requests.TextLimit = c.text_limit;
    Fields f;
    // Parentheses choose the constructor taking a count and a character; braces would ask for a
    // list of characters.
    f.CarNo = std::string(c.car_number, 'A');
    auto req = termex::DecodeRequest(requestXML(f));
    ASSERT_TRUE(req.has_value());
    captureLog();
    const base::Error err = gateway::validator(ctx, *config, *parking, *req);
    const std::vector<std::string> lines = validatorLines();
    if (c.log.empty()) {
      EXPECT_EQ(err, nullptr) << base::ErrorText(err);
      EXPECT_TRUE(lines.empty());
    } else {
      // The direct call reports some error; which limit was broken is told by the log line.
      EXPECT_NE(err, nullptr);
      EXPECT_EQ(lines, std::vector<std::string>{c.log});
    }
  }
}

TEST_F(Validation, PassesNormalisedFieldsOn) {
  Fields f;
  f.ParkingID = " PK-1\t";
  f.PartnerID = "\u00a0P1 ";
  f.TermID = " T2\u3000";
  f.SessionID = "\u2003S-7 ";
  f.CardID = " 0001234 ";
  // The é takes two bytes in UTF-8, so upper-casing has to work on characters and not on single
  // ASCII bytes.
  f.CardUID = " 04a1ffé ";
  f.CarNo = " a123bc ";
  auto req = parse(f);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->ParkingID, "PK-1");
  EXPECT_EQ(req->PartnerID, "P1");
  EXPECT_EQ(req->TermID, "T2");
  EXPECT_EQ(req->SessionID, "S-7");
  EXPECT_EQ(req->CardID, "0001234");
  EXPECT_EQ(req->CardUID, "04A1FFÉ");
  // The car number is passed on untouched, with its spaces and lower case, unlike the identifiers
  // and card fields.
  EXPECT_EQ(req->CarNo, " a123bc ");
  EXPECT_EQ(req->RequestTime, f.RequestTime);

  // The colon and the letters z come through: the value is trimmed and upper-cased, but not
  // required to be hexadecimal.
  f.CardUID = "\t04a1ff:zz ";  // ASCII alone
  req = parse(f);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->CardUID, "04A1FF:ZZ");
}

TEST_F(Validation, AcceptsWhatTheRulesAllow) {
  struct Case {
    std::string name;
    Fields fields;
    bool check_card_uid = false;
  };
  auto with = [](auto change) {
    Fields f;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"FractionAndOffset", with([](Fields& f) { f.RequestTime = "2024-03-01T10:00:00.123+03:00"; })},
      {"UTC", with([](Fields& f) { f.RequestTime = "2024-03-01T10:00:00Z"; })},
      {"TerminalOfRepeatedPartner", with([](Fields& f) {
         // K2 stands only in the second P2 entry, so the terminal search must not stop at the
         // first entry with a matching name.
         f.PartnerID = "P2";
         f.TermID = "K2";
       })},
      {"OnlyCarNumber", with([](Fields& f) {
         f.CardID = "";
         f.CarNo = "A123BC77";
       })},
      {"CarNumberOfSpaces", with([](Fields& f) {
         // CarNo is not trimmed, so three spaces count as a car number and the search has
         // something to go by. The same text in a card field would count as empty.
         f.CardID = "";
         f.CarNo = "   ";
       })},
      {"OnlyCardUIDWhenRequired", with([](Fields& f) {
         // The UID alone meets both rules: it is present as the setting requires, and it is
         // something to search by.
         f.CardID = "";
         f.CardUID = "04a1";
       }),
       true},
  };
  for (const Case& c : cases) {
    config->Features.CheckCardUID = c.check_card_uid;
    EXPECT_TRUE(parse(c.fields).has_value()) << c.name;
  }
}

TEST_F(Validation, NormalisesEachFieldAsItsCheckBegins) {
  Fields f;
  f.ParkingID = " PK-1 ";
  f.PartnerID = " P1 ";
  // K1 belongs to P2, so checking stops at the terminal, after the parking and partner checks have
  // passed.
  f.TermID = " K1 ";
  f.SessionID = " S-7 ";
  auto req = termex::DecodeRequest(requestXML(f));
  ASSERT_TRUE(req.has_value());
  // The request is changed in place, so even a refused one comes back partly normalised: the
  // fields up to and including the failing one are trimmed.
  EXPECT_EQ(gateway::validator(ctx, *config, *parking, *req), termex::ErrInvalidTerminalID);
  EXPECT_EQ(req->ParkingID, "PK-1");
  EXPECT_EQ(req->PartnerID, "P1");
  EXPECT_EQ(req->TermID, "K1");
  // The session check was never reached, so its field keeps the spaces.
  EXPECT_EQ(req->SessionID, " S-7 ");
}

// The operation answers a valid request inside the protocol: here with the
// empty cache's miss.
TEST_F(Validation, ValidRequestReachesTheOperation) {
  http::Response res;
  (*parking_check)(ctx, post("/ParkingCheck", Fields{}), res);
  // A failed lookup is reported inside the XML with status 200, whereas a request refused by
  // validation gets a plain 400.
  EXPECT_EQ(res.result(), http::Status::ok);
  EXPECT_NE(res.body().find(R"(ResultCode="0")"), std::string::npos) << res.body();
  EXPECT_NE(res.body().find("<ErrorInfo>cache: data not found</ErrorInfo>"), std::string::npos) << res.body();
  EXPECT_TRUE(validatorLines().empty());
}

TEST(PartnerAndTerminal, FollowTheConfiguredList) {
  config::Config config;
  // P1 is listed twice with different terminals, so T2 is found only if all its entries are
  // searched. P2 is a valid partner without a terminal.
  config.Partners = {{"P1", "", {"T1"}}, {"P1", "", {"T2"}}, {"P2", "", {}}};
  EXPECT_TRUE(gateway::isPartnerValid(config, "P1"));
  // These helpers compare exactly and do not trim; the validation function normalises the values
  // before its checks.
  EXPECT_FALSE(gateway::isPartnerValid(config, "P1 "));
  EXPECT_FALSE(gateway::isPartnerValid(config, ""));
  EXPECT_TRUE(gateway::isTerminalValid(config, "P1", "T2"));
  EXPECT_FALSE(gateway::isTerminalValid(config, "P2", "T1"));
  EXPECT_FALSE(gateway::isTerminalValid(config, " ", "T1"));
  EXPECT_FALSE(gateway::isPartnerValid(config::Config{}, "P1"));
}

}  // namespace
