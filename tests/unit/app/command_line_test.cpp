/*
 * Feeds argument lists to app::ParseCommandLine and checks both of its outcomes. Accepted lists
 * give Flags, compared field by field with the defaults plus the case's change; help requests and
 * faults give an exit status and a text, compared whole with the message and usage. The parser
 * returns these instead of exiting, so the cases can run in one process.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Compared as a whole, so a new option, default or description must be repeated here exactly, tabs
// included.
const std::string kUsage =
    "Usage of tellora:\n"
    "  -advertise-address string\n"
    "    \tAdvertise client host:port (default \"127.0.0.1:8080\")\n"
    "  -config string\n"
    "    \tConfig URL (default \"file://config.yml\")\n"
    "  -path string\n"
    "    \tPath to service data store (default \"/data\")\n"
    "  -port int\n"
    "    \tService port (default 8080)\n"
    "  -storage string\n"
    "    \tstorage connection url (default \"etcd://127.0.0.1:2379\")\n";

// Puts the program name in front, since the parser expects it as the first element.
std::vector<std::string> commandLine(std::vector<std::string> args) {
  args.insert(args.begin(), "tellora");
  return args;
}

struct Good {
  std::vector<std::string> args;
  app::Flags want;
};

// Gives the default flags with one change applied, so a case also checks that the other options
// keep their defaults.
app::Flags with(auto change) {
  app::Flags flags;
  change(flags);
  return flags;
}

TEST(ParseCommandLine, AcceptsEveryOptionInEveryForm) {
  // A value starts after the first equals sign: "-config=a=b" gives "a=b", and "-path=" gives an
  // empty path rather than the default. A repeated option keeps its last value.
  const Good cases[] = {
      {{}, app::Flags{}},
      {{"-port", "9090"}, with([](auto& f) { f.Port = 9090; })},
      {{"--port=9090"}, with([](auto& f) { f.Port = 9090; })},
      {{"-port=-1"}, with([](auto& f) { f.Port = -1; })},
      {{"--config", "storage://cfg/gw"}, with([](auto& f) { f.ConfigURL = "storage://cfg/gw"; })},
      {{"-storage=redis://r:6379"}, with([](auto& f) { f.StorageURL = "redis://r:6379"; })},
      {{"-advertise-address", "10.0.0.5:80"}, with([](auto& f) { f.AdvertiseAddress = "10.0.0.5:80"; })},
      {{"-path", "/var/lib/tellora"}, with([](auto& f) { f.Path = "/var/lib/tellora"; })},
      {{"-path="}, with([](auto& f) { f.Path = ""; })},
      {{"-config=a=b"}, with([](auto& f) { f.ConfigURL = "a=b"; })},
      {{"-port", "1", "-port", "2"}, with([](auto& f) { f.Port = 2; })},
      // Parsing ends at the first operand or at "--".
      {{"-port", "1", "run", "-port", "2"}, with([](auto& f) { f.Port = 1; })},
      {{"--", "-port", "2"}, app::Flags{}},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto got = app::ParseCommandLine(commandLine(c.args));
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->ConfigURL, c.want.ConfigURL);
    EXPECT_EQ(got->StorageURL, c.want.StorageURL);
    EXPECT_EQ(got->AdvertiseAddress, c.want.AdvertiseAddress);
    EXPECT_EQ(got->Port, c.want.Port);
    EXPECT_EQ(got->Path, c.want.Path);
  }
}

TEST(ParseCommandLine, HelpAndFaultsEndTheProcess) {
  struct Bad {
    std::vector<std::string> args;
    int status;
    std::string message;  // the line before the usage
  };
  // Status 0 marks a help request and 2 a fault. An unknown option is reported with one dash and
  // without its value, so "--verbose=1" becomes "-verbose". Names cannot be abbreviated: "-conf"
  // and "-p" are unknown. The port of twenty digits fails because it exceeds even a 64-bit
  // integer.
  const Bad cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-port", "1", "-h"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"--verbose=1"}, 2, "flag provided but not defined: -verbose\n"},
      {{"-conf", "file://x.yml"}, 2, "flag provided but not defined: -conf\n"},
      {{"-p", "1"}, 2, "flag provided but not defined: -p\n"},
      {{"-port"}, 2, "flag needs an argument: -port\n"},
      {{"-port", "http"}, 2, "invalid value \"http\" for flag -port: parse error\n"},
      {{"-port=8080x"}, 2, "invalid value \"8080x\" for flag -port: parse error\n"},
      {{"-port="}, 2, "invalid value \"\" for flag -port: parse error\n"},
      {{"-port", "99999999999999999999"}, 2, "invalid value \"99999999999999999999\" for flag -port: parse error\n"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto got = app::ParseCommandLine(commandLine(c.args));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, c.status);
    EXPECT_EQ(got.error().text, c.message + kUsage);
  }
}

// The name in the usage comes from the first argument, path included.
TEST(ParseCommandLine, UsageNamesTheProgramAsCalled) {
  auto got = app::ParseCommandLine(std::vector<std::string>{"./build/tellora", "-h"});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().text.starts_with("Usage of ./build/tellora:\n"));
}

}  // namespace
