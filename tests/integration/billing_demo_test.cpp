// The billing-demo binary end to end: its tariff over real gRPC, its command
// line, and its stop on SIGTERM.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "charge/billing.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using charge::billingpb::Charge;
using charge::billingpb::Session;

// An upper limit for each wait on a log and for each call, not a fixed pause.
constexpr auto kPatience = 20s;

// A file that cannot be opened reads as empty, so a log that does not exist yet can be polled.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One demo process serves the whole suite: it is started once, its channel is kept in a static
// member, and each test only sends it a session to price.
class BillingDemoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = testsupport::MakeTempDir("billing-demo");
    log_ = dir_ + "/demo.log";
    port_ = testsupport::FreePort();
    auto process = testsupport::Process::Start({TELLORA_BILLING_DEMO, "-port", std::to_string(port_)}, log_);
    ASSERT_TRUE(process) << base::ErrorText(process.error());
    demo_ = std::move(*process);
    // The whole log is compared, so output besides this one line fails the suite; after a timeout
    // the assertion below shows what was logged instead.
    const std::string listening = "billing-demo listening on 127.0.0.1:" + std::to_string(port_) + "\n";
    const auto give_up = base::Clock::now() + kPatience;
    while (ReadFile(log_) != listening && base::Clock::now() < give_up) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(ReadFile(log_), listening);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }
  static void TearDownTestSuite() {
    channel_.reset();
    // Stopped before the directory that holds its log is removed.
    demo_.Stop();
    testsupport::RemoveAll(dir_);
  }

  static base::Result<Charge> Calculate(const Session& session) {
    return charge::Calculate(base::Background(), channel_, session, base::DeadlineAfter(kPatience));
  }

  static inline std::string dir_, log_;
  static inline int port_ = 0;
  static inline testsupport::Process demo_;
  static inline std::shared_ptr<grpc::Channel> channel_;
};

// Amounts are in hundredths, so 2000 is 20.00; additions may be negative, paid may not.
Session Stay(const std::string& start, const std::string& stop, uint32_t selector, uint32_t paid, int32_t additions) {
  Session s;
  s.set_id("S1");
  s.set_start(start);
  s.set_stop(stop);
  s.set_selector(selector);
  s.set_payments(paid);
  s.set_additions(additions);
  return s;
}

TEST_F(BillingDemoTest, PricesEveryStartedHourBySelectorMinusWhatWasPaid) {
  struct Case {
    std::string name;
    Session session;
    int32_t amount;
    std::string amount_text;
    uint32_t cost;
    std::string calculation;
  };
  // The cost is started hours times price plus additions; the amount is that less what was paid.
  // 2h30m counts as 3 hours: 3 x 3000 + 500 = 9500, less 2000 is 7500. 05:00Z is the same instant
  // as 08:00+03:00, yet a stay of no length still costs one hour. Paying 2500 against 2000 gives
  // 0, not -500, and leaves the cost at 2000.
  const std::vector<Case> cases = {
      {"day tariff, 2h30m, additions and a payment",
       Stay("2024-03-01T08:00:00+03:00", "2024-03-01T10:30:00+03:00", 1, 2000, 500), 7500, "75.00", 9500,
       "3 h x 30.00 (day) + additions 5.00 - paid 20.00 = 75.00"},
      {"an unknown selector pays the standard price; offsets are compared as instants",
       Stay("2024-03-01T08:00:00+03:00", "2024-03-01T05:00:00Z", 9, 0, 0), 5000, "50.00", 5000,
       "1 h x 50.00 (standard) + additions 0.00 - paid 0.00 = 50.00"},
      {"a whole hour is one started hour", Stay("2024-03-01T08:00:00Z", "2024-03-01T09:00:00Z", 3, 0, -50), 9950,
       "99.50", 9950, "1 h x 100.00 (vip) + additions -0.50 - paid 0.00 = 99.50"},
      {"overpaid owes nothing", Stay("2024-03-01T08:00:00Z", "2024-03-01T08:00:00Z", 2, 2500, 0), 0, "0.00", 2000,
       "1 h x 20.00 (night) + additions 0.00 - paid 25.00 = 0.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto charge = Calculate(c.session);
    ASSERT_TRUE(charge) << base::ErrorText(charge.error());
    EXPECT_EQ(charge->amount(), c.amount);
    EXPECT_EQ(charge->amount_text(), c.amount_text);
    EXPECT_EQ(charge->cost(), c.cost);
    EXPECT_EQ(charge->paid(), c.session.payments());
    EXPECT_EQ(charge->additions(), c.session.additions());
    EXPECT_EQ(charge->calculation(), c.calculation);
  }
}

// The first of January of year one counts as no time given. Only the start is missing here, which
// is enough for a refusal, and the error text carries the gRPC status code.
TEST_F(BillingDemoTest, RefusesASessionWithoutTimes) {
  auto charge = Calculate(Stay("0001-01-01T00:00:00Z", "2024-03-01T08:00:00Z", 0, 0, 0));
  ASSERT_FALSE(charge);
  EXPECT_EQ(charge.error()->Message(),
            "rpc error: code = InvalidArgument desc = session needs a start and a stop time");
}

TEST(BillingDemoCommandLineTest, MalformedPortPrintsUsageAndExitsWithTwo) {
  // In turn: no port, a named port that is no number, a port above 65535, and one argument too
  // many.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-port", "x"}, {"70000"}, {"1", "2"}}) {
    std::vector<std::string> argv = {TELLORA_BILLING_DEMO};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = testsupport::RunCommand(argv);
    EXPECT_EQ(result.exit_code, 2) << result.output;
    EXPECT_NE(result.output.find("usage: billing-demo PORT"), std::string::npos) << result.output;
  }
  // Asking for help is no error, hence 0; the line looked for shows the day price that the first
  // pricing case charges.
  auto help = testsupport::RunCommand({TELLORA_BILLING_DEMO, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("  1         day       30.00\n"), std::string::npos) << help.output;
}

// Runs a process of its own, since the signal ends it. Nothing connects to it, so the test need
// not know its port.
TEST(BillingDemoCommandLineTest, StopsOnSigterm) {
  std::string dir = testsupport::MakeTempDir("billing-demo");
  auto process = testsupport::Process::Start({TELLORA_BILLING_DEMO, "0"}, dir + "/demo.log");
  ASSERT_TRUE(process) << base::ErrorText(process.error());
  // A SIGTERM that arrives before the program handles it would kill it by default, so the test
  // first waits until it reports listening.
  const auto give_up = base::Clock::now() + kPatience;
  while (ReadFile(dir + "/demo.log").find("listening") == std::string::npos && base::Clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  process->Signal(SIGTERM);
  EXPECT_EQ(process->Wait(), 0);
  testsupport::RemoveAll(dir);
}

}  // namespace
