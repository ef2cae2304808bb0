/*
 * Checks how payment times are read and turned into a stop time, and how payment type names map to
 * methods. The time tests run in a fixed zone and pass in a context whose log goes to a record
 * list, so a case can compare both the returned instant and the error lines logged on the way. A
 * case marks the list before its call, and a result that falls back to the current time is bounded
 * by a clock reading taken just before.
 */
#include "gateway/stop_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "clog/clog.h"
#include "gateway/payment_record.h"
#include "support/local_zone.h"
#include "support/log_records.h"

namespace {

using namespace std::chrono_literals;

// The host zone of these tests: three hours east of UTC all year.
class MoscowZone : public ::testing::Test {
 protected:
  // The member initialiser has already created records by the time SetUp runs, so the context is
  // built on a live list.
  void SetUp() override { ctx = testsupport::RecordingContext(records); }

  // The error lines logged, in order.
  std::vector<std::string> errors() const {
    std::vector<std::string> lines;
    for (const clog::Record& r : records->Records()) {
      if (r.level == clog::Level::Error) lines.push_back(r.message);
    }
    return lines;
  }

  // POSIX zone strings count hours west of UTC, so -3 means east: 10:00 local is 07:00Z.
  testsupport::LocalZone zone{"MSK-3"};
  std::shared_ptr<testsupport::LogRecords> records = std::make_shared<testsupport::LogRecords>();
  base::Context ctx;
};

termex::Payment paid(std::string date_time, std::string type) {
  termex::Payment p;
  // Has to come before the move below, which leaves date_time with unspecified content.
  p.UIN = "U-" + date_time;
  p.DateTime = std::move(date_time);
  p.Type = std::move(type);
  return p;
}

// Seconds between two instants, for results that fall back to the current time.
double secondsApart(const base::Time& a, const base::Time& b) {
  // Signed: positive when a is the later instant, so a result of at least 0 means a is not before
  // b.
  return std::chrono::duration<double>(a.Sub(b)).count();
}

// An empty stop expects the zero time. Error texts are compared as prefixes, so a case may leave
// out the varying tail of a message.
struct StopCase {
  std::string name;
  std::vector<termex::Payment> payments;
  std::string stop;                 // RFC 3339 of the result; "now" for the current time
  std::vector<std::string> errors;  // the beginnings of the error lines, in order
};

TEST_F(MoscowZone, AnticipatedStopTimeIsTheLastFullPaymentPlusGrace) {
  // Position in the list decides, not the time: in LastFullPaymentWins the full payment at 09:00
  // comes after the one at 10:00, so the result is 09:15. The type is compared without regard to
  // case but is not trimmed. A full payment with an empty time gives the zero time and logs no
  // error, even with an earlier readable one.
  const std::vector<StopCase> cases = {
      {"LocalForm", {paid("2023-02-01T10:00:00", "full")}, "2023-02-01T10:15:00+03:00", {}},
      {"OneDigitHour", {paid("2023-02-01T9:00:00", "FULL")}, "2023-02-01T09:15:00+03:00", {}},
      {"Fraction", {paid("2023-02-01T10:00:00.250", "Full")}, "2023-02-01T10:15:00.25+03:00", {}},
      {"RFC3339AfterTheLocalFormFails",
       {paid("2023-02-01T07:00:00Z", "full")},
       "2023-02-01T07:15:00Z",
       {"base time parsing error: parsing time \"2023-02-01T07:00:00Z\": extra text: \"Z\""}},
      {"LastFullPaymentWins",
       {paid("2023-02-01T10:00:00", "full"), paid("2023-02-01T11:00:00", "partial"),
        paid("2023-02-01T09:00:00", "full")},
       "2023-02-01T09:15:00+03:00",
       {}},
      {"NoFullPayment", {paid("2023-02-01T10:00:00", "part"), paid("2023-02-01T10:00:00", "")}, "", {}},
      {"TrailingSpaceIsNotFull", {paid("2023-02-01T10:00:00", "full ")}, "", {}},
      {"NoPayments", {}, "", {}},
      {"EmptyTimeOfTheFullPayment", {paid("2023-02-01T10:00:00", "full"), paid("", "full")}, "", {}},
      {"UnreadableTimeGivesNowWithoutGrace",
       {paid("01.02.2023 10:00", "full")},
       "now",
       {"base time parsing error: ", "base time RFC3339 parsing error: "}},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The exact line counts below need the earlier cases' lines left out.
    records->Mark();
    // Read before the call, so a fallback to the current time cannot come out earlier than this.
    const base::Time before = base::Time::Now();
    const base::Time stop = gateway::getAnticipatedStopTime(ctx, c.payments, 15min);
    if (c.stop.empty()) {
      EXPECT_TRUE(stop.IsZero()) << stop.String();
    } else if (c.stop == "now") {
      EXPECT_GE(secondsApart(stop, before), 0);
      EXPECT_LT(secondsApart(stop, before), 60);  // no grace of 15 minutes
    } else {
      EXPECT_EQ(stop.FormatRFC3339Nano().value(), c.stop);
    }
    const std::vector<std::string> lines = errors();
    // The loop below indexes c.errors by the position in lines, so the sizes must agree first. A
    // mismatch ends the whole test, not just this case.
    ASSERT_EQ(lines.size(), c.errors.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.errors[i])) << lines[i];
    ASSERT_TRUE(records->Find("started").has_value());
    // The completion line is searched for with the returned value's own text, so the log and the
    // result must agree even when the result is the current time.
    auto completed = records->Find("completed with AnticipatedStopTime [" + stop.String() + "]");
    EXPECT_TRUE(completed.has_value());
  }
}

// The error count tells which reading succeeded: 0 for the local form, 1 for RFC 3339 after the
// local form failed, 2 when both failed and the current time was used.
struct TimeCase {
  std::string name;
  std::string text;
  std::string time;  // RFC 3339; "now" for the current time
  size_t errors;
};

TEST_F(MoscowZone, PaymentTimeIsLocalThenRFC3339ThenNow) {
  const std::vector<TimeCase> cases = {
      {"Local", "2023-02-01T10:00:00", "2023-02-01T10:00:00+03:00", 0},
      {"LocalWithFraction", "2023-02-01T10:00:00.250", "2023-02-01T10:00:00.25+03:00", 0},
      {"RFC3339KeepsItsOffset", "2023-02-01T10:00:00+05:00", "2023-02-01T10:00:00+05:00", 1},
      {"Unreadable", "01.02.2023 10:00", "now", 2},
      {"Empty", "", "now", 2},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    records->Mark();
    const base::Time before = base::Time::Now();
    const base::Time t = gateway::parsePaymentTime(ctx, c.text);
    if (c.time == "now") {
      EXPECT_GE(secondsApart(t, before), 0);
      EXPECT_LT(secondsApart(t, before), 60);
    } else {
      EXPECT_EQ(t.FormatRFC3339Nano().value(), c.time);
    }
    const std::vector<std::string> lines = errors();
    ASSERT_EQ(lines.size(), c.errors);
    // Listed in the order of the attempts: a single error must come from the local form, a second
    // one from RFC 3339.
    const char* expected[] = {"parse DateTime error: ", "payment time RFC3339 parsing error: "};
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(expected[i])) << lines[i];
  }
}

TEST(PaymentMethod, FollowsTheTableByExactName) {
  using enum model::PaymentMethod;
  // The last four rows show the fallback: a name in other case, with a trailing space, empty or
  // unknown gives Cash instead of an error.
  const std::vector<std::pair<std::string, model::PaymentMethod>> cases = {
      {"Parking_Cash", Cash},
      {"Parking_PayCard", CreditCard},
      {"Parking_PayTicket", Ticket},
      {"ChangeCash", ChangeCash},
      {"ChangeToCard", ChangeToCard},
      {"ChangeToAccount", ChangeToAccount},
      {"TopUpAccount", TopupAccount},
      {"TopUpCard", TopupCard},
      {"ChangeError", ChangeError},
      {"TopUpError", TopupError},
      {"CashChangeError", CashChangeError},
      {"CashIncassing", CashIncassing},
      {"parking_paycard", Cash},
      {"Parking_PayCard ", Cash},
      {"", Cash},
      {"Parking_OtherCard", Cash},
  };
  for (const auto& [name, method] : cases) EXPECT_EQ(gateway::paymentMethod(name), method) << name;
}

}  // namespace
