// The terminal simulator end to end, against the demo's gateway: scripts/demo
// runs on a free port with a private directory, as a partner's integration
// test would run it, and is stopped by a signal at the end, which must take
// every process it started with it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CommandResult;
using testsupport::Eventually;

// The demo starts etcd, NATS, the billing demo and the gateway, and the
// gateway warms its cache: slow on a loaded machine.
constexpr auto kPatience = 180s;

// The arguments are taken by value because the program's path goes in at their front: {"check",
// "--uid", "7"} runs as {TELLORA_TERM, "check", "--uid", "7"}. The 60s limit is for one
// invocation, while kPatience bounds a whole series of polls.
CommandResult Term(std::vector<std::string> args) {
  args.insert(args.begin(), TELLORA_TERM);
  return testsupport::RunCommand(args, 60s);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A file that cannot be opened gives an empty string and no error, so DemoLog can be called while
// a failure message is built, whether or not the log exists yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the text
// is on disk before the next command reads it.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// An invocation and what it must and must not print, and its exit status.
struct Case {
  std::string name;
  std::vector<std::string> args;
  int exit_code;
  std::vector<std::string> shows;
  // The default lets a case leave this out when nothing has to be absent from the output.
  std::vector<std::string> hides = {};
};

// Uses EXPECT, not ASSERT, so one run reports every mismatch of a case and the loop goes on to the
// next case. The parts are plain substrings, which is why many end in a newline: "ResultCode: 1\n"
// does not match "ResultCode: 10\n".
void Expect(const Case& c, const CommandResult& result) {
  EXPECT_EQ(result.exit_code, c.exit_code) << result.output;
  for (const auto& part : c.shows) EXPECT_TRUE(Contains(result.output, part)) << part << " in\n" << result.output;
  for (const auto& part : c.hides) EXPECT_FALSE(Contains(result.output, part)) << part << " in\n" << result.output;
}

// Nothing of this needs a gateway that answers.
TEST(TerminalCommandLine, RefusesBadUsageAndTellsAnUnreachableGateway) {
  // The table pins the exit statuses a caller can act on: 2 for a bad command line, an unreadable
  // file or an unusable URL scheme, 3 when the connection is refused, 0 for help. The cases go
  // through Term and not Ask, so no demo URL is added to them.
  const std::vector<Case> cases = {
      {"no command", {}, 2, {"no command given"}},
      {"an unknown command", {"refund", "--card", "1"}, 2, {"unknown command \"refund\""}},
      {"nothing to find the session by", {"check"}, 2, {"give one of --card, --uid or --plate"}},
      {"two things to find it by", {"check", "--card", "1", "--plate", "A1"}, 2, {"give one of"}},
      {"a payment without amount", {"pay", "--card", "1"}, 2, {"pay needs --amount"}},
      {"a negative amount", {"pay", "--card", "1", "--amount", "-5"}, 2, {"--amount takes whole minor units"}},
      {"an option of another command", {"check", "--card", "1", "--amount", "5"}, 2, {"--amount is not an option"}},
      {"an option without its value", {"check", "--card"}, 2, {"--card needs a value"}},
      {"an unknown option", {"check", "--card", "1", "--colour"}, 2, {"unknown option --colour"}},
      {"a zero timeout", {"check", "--card", "1", "--timeout", "0"}, 2, {"--timeout takes a positive duration"}},
      {"state without a file", {"state"}, 2, {"state takes one FILE"}},
      {"a file that is not there", {"state", "/nonexistent/state.xml"}, 2, {"cannot read /nonexistent/state.xml"}},
      {"a URL that is not http",
       {"check", "--card", "1", "--url", "https://127.0.0.1:1"},
       2,
       {"unsupported protocol scheme"}},
      {"nothing listens", {"check", "--card", "1", "--url", "http://127.0.0.1:1"}, 3, {"Connection refused"}},
      {"help", {"--help"}, 0, {"usage: tellora-term check"}},
  };
  for (const auto& c : cases) {
    // The failing lines are the same ones in Expect for each case, so the trace is what tells
    // which case failed.
    SCOPED_TRACE(c.name);
    Expect(c, Term(c.args));
  }
}

// GoogleTest runs SetUp and TearDown around each test, so each one has its own demo, port and
// directory. A payment made in one test therefore cannot change the sums another one checks.
class TerminalDemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("terminal-demo");
    ASSERT_FALSE(dir_.empty());
    const std::string port = std::to_string(testsupport::FreePort());
    url_ = "http://127.0.0.1:" + port;
    // A SIGINT ignored here would be ignored by the demo too, which could not
    // trap it then.
    signal(SIGINT, SIG_DFL);
    // The variables are set through env, so they reach the script without changing this process's
    // environment. The demo's directory and the log both lie under dir_, and one RemoveAll in
    // TearDown takes them together.
    auto demo = testsupport::Process::Start(
        {"env", "TELLORA_DEMO_PORT=" + port, "TELLORA_DEMO_DIR=" + dir_ + "/demo", "TELLORA_DEMO_BIN=" TELLORA_BIN_DIR,
         "TELLORA_DEMO_PREPARED=1", TELLORA_DEMO_SCRIPT},
        dir_ + "/demo.log");
    ASSERT_TRUE(demo) << base::ErrorText(demo.error());
    // Stored before the waits below, because GoogleTest calls TearDown even when an assertion in
    // SetUp fails, and TearDown needs the process in order to stop it.
    demo_ = std::move(*demo);

    const bool healthy = Eventually(
        [&] {
          // A script that has exited will not become healthy, so the wait ends at once. The true
          // returned here is not taken as success: the assertion after the wait asks Running()
          // again.
          if (!demo_.Running()) return true;
          // With these options curl prints the status code and nothing else, so the whole output
          // can be compared with "200".
          return testsupport::RunCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url_ + "/health"})
                     .output == "200";
        },
        kPatience, 100ms);
    ASSERT_TRUE(healthy && demo_.Running()) << DemoLog();
    // Cars and card UIDs are found once the cache is warm.
    ASSERT_TRUE(Eventually(
        [&] {
          // A nonzero status, such as 1 for a session not found or 3 for a refused connection,
          // only means another try until kPatience runs out. Without this wait the first checks of
          // a test could run against a cache that is still filling.
          return Ask({"check", "--plate", "A123BC77"}).exit_code == 0;
        },
        kPatience, 100ms))
        << DemoLog();
  }

  // The signal goes to the script alone: stopping the rest is its job.
  void TearDown() override {
    // With no process there is nothing to stop. The test also guards the calls below, since kill
    // with a pid of 0 would signal the test's own process group.
    if (demo_.Pid() <= 0) return;
    // The script's pid also serves as the number of its process group, which relies on Process
    // making its child a group leader. A positive number in kill reaches the script alone, a
    // negative one the whole group.
    const pid_t group = demo_.Pid();
    if (demo_.Running()) kill(group, stop_signal_);
    demo_.Wait();
    // Signal 0 delivers nothing and only asks whether the group exists. ESRCH means it has no
    // process left, while another error, such as EPERM, would mean that some remain. Wait comes
    // first because an unreaped script would still count as a member of the group.
    const bool all_gone = Eventually([&] { return kill(-group, 0) != 0 && errno == ESRCH; }, kPatience);
    EXPECT_TRUE(all_gone) << "the demo left processes running\n" << DemoLog();
    // After a failure the leftovers are killed here, before their directory is removed.
    if (!all_gone) kill(-group, SIGKILL);
    testsupport::RemoveAll(dir_);
  }

  std::string DemoLog() const { return ReadFile(dir_ + "/demo.log"); }

  // Runs the simulator against the demo's gateway.
  CommandResult Ask(std::vector<std::string> args) const {
    // The command has to stay first, so the URL goes in right after it: {"check", "--uid", "7"}
    // becomes {"check", "--url", url_, "--uid", "7"}. The arguments must hold at least the
    // command, as begin() + 1 is not valid on an empty vector.
    args.insert(args.begin() + 1, {"--url", url_});
    return Term(args);
  }

  void Try(const Case& c) const {
    SCOPED_TRACE(c.name);
    Expect(c, Ask(c.args));
  }

  std::string dir_;
  std::string url_;
  testsupport::Process demo_;
  // Read by TearDown, so a test chooses how its demo is stopped by setting this in its body.
  int stop_signal_ = SIGTERM;
};

TEST_F(TerminalDemoTest, AsksAboutSessionsAndRelaysStates) {
  // The extensions matter as much as the contents: .xml and .json tell the simulator the content
  // type, while .txt does not and needs --content-type, although state.txt holds JSON.
  WriteFile(dir_ + "/state.xml",
            "<message><id>PS-1</id><state><date>2024-03-01T10:00:00Z</date><summary>1</summary>"
            "<cash><full>5</full><box denomination=\"100\"><count>2</count><amount>200</amount></box></cash>"
            "</state></message>");
  WriteFile(dir_ + "/state.json", R"({"id":"PS-2","state":{"date":"2024-03-01T10:00:00Z","summary":2}})");
  WriteFile(dir_ + "/state.txt", R"({"id":"PS-3","state":{"date":"2024-03-01T10:00:00+03:00"}})");
  WriteFile(dir_ + "/empty-date.xml", "<message><id>PS-4</id><state><date></date></state></message>");

  // Status 1 here means that the gateway answered but refused, either with ResultCode 0 or with an
  // HTTP error. Paying by plate takes two requests, a check that finds the card and then the
  // payment, so an unknown plate shows only the check's response. The --xml case hides "SessionId:
  // " with its colon and space, which occurs in the text form but not in the element.
  const std::vector<Case> cases = {
      {"by card",
       {"check", "--card", "0001234"},
       0,
       {"Operation: ParkingCheckResponse\n", "ResultCode: 1\n", "SessionId: demo-session-1\n", "CardId: 0001234\n",
        "CanStop: 1\n"},
       {"<Response"}},
      {"by card UID, in lower case",
       {"check", "--uid", "04a1b2c3"},
       0,
       {"ResultCode: 1\n", "SessionId: demo-session-1\n", "CardId: 0001234\n"}},
      {"by plate",
       {"check", "--plate", "A123BC77"},
       0,
       {"ResultCode: 1\n", "SessionId: demo-session-2\n", "CardId: 0005678\n", "AmountSum: 3000\n", "Payments:\n",
        "    Uin: demo-payment-1\n", "    Amount: 3000\n", "    PaymentType: Parking_Cash\n"}},
      {"the answer as it came",
       {"check", "--card", "0001234", "--xml"},
       0,
       {R"(<Response Operation="ParkingCheckResponse" RecordVersion="2" ResultCode="1">)",
        "<SessionId>demo-session-1</SessionId>", "<PartnerId>DEMO-PARTNER</PartnerId>"},
       {"SessionId: "}},
      {"an unknown card", {"check", "--card", "9999999"}, 1, {"ResultCode: 0\n", "ErrorInfo: session not found\n"}},
      {"a partner the gateway does not know",
       {"check", "--card", "0001234", "--partner", "NOBODY"},
       1,
       {"HTTP 400: bad request"},
       {"ResultCode"}},
      {"a terminal the partner does not have",
       {"check", "--card", "0001234", "--terminal", "DEMO-TERM-9"},
       1,
       {"HTTP 400: bad request"}},
      {"another parking", {"check", "--card", "0001234", "--parking", "ELSEWHERE"}, 1, {"HTTP 400: bad request"}},
      {"a payment for an unknown card",
       {"pay", "--card", "9999999", "--amount", "100"},
       1,
       {"Operation: ParkInfoPayResponse\n", "ResultCode: 0\n", "ErrorInfo: session not found\n"}},
      {"a payment for an unknown plate ends at the check",
       {"pay", "--plate", "X000XX00", "--amount", "100"},
       1,
       {"Operation: ParkingCheckResponse\n", "ResultCode: 0\n", "ErrorInfo: "},
       {"ParkInfoPayResponse"}},
      {"a state as XML", {"state", dir_ + "/state.xml"}, 0, {"OK"}},
      {"a state as JSON", {"state", dir_ + "/state.json"}, 0, {"OK"}},
      {"a state of a type given", {"state", dir_ + "/state.txt", "--content-type", "application/json"}, 0, {"OK"}},
      {"a state of no type the file tells", {"state", dir_ + "/state.txt"}, 2, {"give --content-type"}},
      {"a state the relay refuses", {"state", dir_ + "/empty-date.xml"}, 1, {"HTTP 400: "}},
  };
  for (const auto& c : cases) Try(c);
}

TEST_F(TerminalDemoTest, APaymentShowsInTheChecksThatFollow) {
  stop_signal_ = SIGINT;  // as Ctrl-C stops it; the other tests use SIGTERM

  // By plate: the card comes from a check first.
  Try({"by plate",
       {"pay", "--plate", "A123BC77", "--amount", "1500", "--type", "Parking_PayCard", "--uin", "terminal-pay-1"},
       0,
       {"Operation: ParkInfoPayResponse\n", "ResultCode: 1\n", "SessionId: demo-session-2\n", "CardId: 0005678\n",
        "AnticipatedStopTime: 0001-01-01T00:00:00Z\n", "PaymentUin: terminal-pay-1\n"}});
  // The worker applies the journalled payment to the stored session, and the
  // cache follows the storage.
  std::string seen;
  EXPECT_TRUE(Eventually(
      [&] {
        // Kept outside the lambda so that the failure message and the checks after the wait use
        // the last answer received.
        seen = Ask({"check", "--plate", "A123BC77"}).output;
        return Contains(seen, "    Uin: terminal-pay-1\n");
      },
      kPatience))
      << seen;
  // The sum is the 3000 the demo's session starts with plus the 1500 just paid. These parts are
  // looked for in the same answer that showed the payment, without polling again.
  for (const auto& part : {"AmountSum: 4500\n", "    Amount: 1500\n", "    PaymentType: Parking_PayCard\n"}) {
    EXPECT_TRUE(Contains(seen, part)) << part << " in\n" << seen;
  }

  // A full payment: the stop time is its time plus the demo's 15 minutes of grace.
  Try({"full, by card",
       {"pay", "--card", "0001234", "--amount", "9000", "--full", "--paid-at", "2030-01-01T10:00:00"},
       0,
       {"ResultCode: 1\n", "SessionId: demo-session-1\n", "AnticipatedStopTime: 2030-01-01T10:15:00"}});
  EXPECT_TRUE(Eventually(
      [&] {
        seen = Ask({"check", "--card", "0001234"}).output;
        // No newline follows the seconds here, so the match holds whatever is printed after them,
        // such as a time zone.
        return Contains(seen, "AnticipatedStopTime: 2030-01-01T10:15:00");
      },
      kPatience))
      << seen;
  for (const auto& part : {"AmountSum: 9000\n", "    Type: full\n", "    DateTime: 2030-01-01T10:00:00"}) {
    EXPECT_TRUE(Contains(seen, part)) << part << " in\n" << seen;
  }
}

}  // namespace
