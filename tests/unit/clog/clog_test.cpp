/*
 * Tests a logging library from its level names and line formats up to the threads that write its
 * output. The format tests pass a hand-built record to FormatLine and compare exact bytes, while
 * the entry and hook tests log normally and look at what reached a writer, a hook or a capture.
 * Output is queued for a writer thread, so tests that capture a real stream flush it before the
 * capture starts and, unless the point is that no flush is needed, again before reading it back.
 * The concurrency tests tag lines with a thread and a number, then parse the output to find lost,
 * torn, repeated or reordered ones. The default logger is shared by the whole process, so the
 * fixture resets it around each test.
 */
#include "clog/clog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "clog/internal.h"
#include "helpers.h"

namespace {

using clog::Level;
using testing::HasSubstr;
using testing::Not;

// Every test starts from a fresh default logger at trace level.
class ClogTest : public testing::Test {
 protected:
  void SetUp() override { Reset(); }
  // Resets again on the way out, so that an output override or level set by the test does not
  // reach code that runs between tests.
  void TearDown() override { Reset(); }
  static void Reset() {
    clog::SetOutputOverride(nullptr);
    clog::SetDefaultLevel(Level::Trace);
    clog::defaultLogger();
  }
};

// The time is fixed, with an offset of 3 * 3600 seconds east of UTC, so the expected lines can
// spell out 2026-12-15T12:00:00+03:00 whatever the machine's zone. The caller is left unset.
clog::Record MakeRecord(Level level, std::string message, clog::Fields fields = {}) {
  clog::Record r;
  r.level = level;
  r.time = base::Time::FromCivil(2026, 12, 15, 12, 0, 0, 0, 3 * 3600);
  r.message = std::move(message);
  r.fields = std::move(fields);
  return r;
}

// Pads to the 44 columns the text format gives a message. The max keeps resize from cutting a
// longer one. It counts bytes, so it is right only for ASCII: a Cyrillic message needs its spaces
// worked out by hand.
std::string Pad44(std::string s) {
  s.resize(std::max<size_t>(s.size(), 44), ' ');
  return s;
}

// --- levels ---

TEST_F(ClogTest, LevelNamesAndParse) {
  const struct {
    Level level;
    const char* name;
  } cases[] = {{Level::Panic, "panic"}, {Level::Fatal, "fatal"}, {Level::Error, "error"}, {Level::Warning, "warning"},
               {Level::Info, "info"},   {Level::Debug, "debug"}, {Level::Trace, "trace"}};
  for (const auto& c : cases) {
    EXPECT_EQ(clog::LevelName(c.level), c.name);
    auto parsed = clog::ParseLevel(c.name);
    ASSERT_TRUE(parsed.has_value()) << c.name;
    EXPECT_EQ(*parsed, c.level);
  }
  // Parsing takes more than LevelName gives out: the short form "warn" and upper case are accepted
  // too.
  EXPECT_EQ(clog::ParseLevel("warn").value(), Level::Warning);
  EXPECT_EQ(clog::ParseLevel("INFO").value(), Level::Info);
  // A level written as a number is refused, as is an empty string. Both come back as an error
  // value.
  for (const char* bad : {"4", "", "verbose", "0"}) {
    auto parsed = clog::ParseLevel(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_THAT(parsed.error()->Message(), HasSubstr("not a valid"));
  }
}

// --- text format ---

TEST_F(ClogTest, TextFormatFollowsLogrusColouredLayout) {
  clog::Logger logger;
  const std::string line = logger.FormatLine(MakeRecord(Level::Info, "message", {{"key", "value"}}));
  // The two spaces after the padded message have different sources: one always follows the
  // message, the other leads the first field.
  EXPECT_EQ(line,
            "\x1b[36mINFO\x1b[0m[2026-12-15T12:00:00+03:00] " + Pad44("message") + "  \x1b[36mkey\x1b[0m=value\n");
}

TEST_F(ClogTest, TextFormatLevelsColoursSortingAndQuoting) {
  clog::Logger logger;
  logger.SetDisableTimestamp(true);
  const struct {
    Level level;
    const char* prefix;
  } cases[] = {{Level::Panic, "\x1b[31mPANI\x1b[0m"}, {Level::Fatal, "\x1b[31mFATA\x1b[0m"},
               {Level::Error, "\x1b[31mERRO\x1b[0m"}, {Level::Warning, "\x1b[33mWARN\x1b[0m"},
               {Level::Info, "\x1b[36mINFO\x1b[0m"},  {Level::Debug, "\x1b[37mDEBU\x1b[0m"},
               {Level::Trace, "\x1b[37mTRAC\x1b[0m"}};
  for (const auto& c : cases) {
    // Level names are cut to four letters, so "panic" shows as PANI. Without fields the line still
    // ends in the one space that follows the message.
    EXPECT_EQ(logger.FormatLine(MakeRecord(c.level, "m")), std::string(c.prefix) + " " + Pad44("m") + " \n");
  }
  // Keys sorted, values quoted unless plain, an empty value left bare.
  const std::string line = logger.FormatLine(
      MakeRecord(Level::Warning, "msg", {{"z", "a b"}, {"a", "x/y@z"}, {"m", ""}, {"q", "say \"hi\"\n"}}));
  // Field keys take the colour of the level, here 33 for a warning. The slash and the at sign do
  // not force quotes, while a space, a quote or a newline does, with the last two escaped inside
  // the quotes.
  EXPECT_EQ(line, "\x1b[33mWARN\x1b[0m " + Pad44("msg") +
                      "  \x1b[33ma\x1b[0m=x/y@z \x1b[33mm\x1b[0m= \x1b[33mq\x1b[0m=\"say \\\"hi\\\"\\n\" "
                      "\x1b[33mz\x1b[0m=\"a b\"\n");
}

TEST_F(ClogTest, TextFormatPadsByCodePointsAndRenamesClashingKeys) {
  clog::Logger logger;
  logger.SetDisableTimestamp(true);
  const std::string message = "платёж";  // 6 code points, 12 bytes
  // The newline at the end of the message is dropped. Padding goes by code points: 44 - 6 leaves
  // 38 spaces, where counting the 12 bytes would leave only 32. A field called msg would clash
  // with the message's own name, so it comes out as fields.msg.
  const std::string line = logger.FormatLine(MakeRecord(Level::Info, message + "\n", {{"msg", "x"}}));
  EXPECT_EQ(line, "\x1b[36mINFO\x1b[0m " + message + std::string(38, ' ') + "  \x1b[36mfields.msg\x1b[0m=x\n");
}

// --- JSON format ---

TEST_F(ClogTest, JSONFormatIsOneSortedObjectPerLine) {
  clog::Logger logger;
  logger.SetFormatter(clog::JSONFormatter);
  const std::string line =
      logger.FormatLine(MakeRecord(Level::Warning, "a <b> & \"c\"", {{"func", "config.New"}, {"level", "x"}}));
  EXPECT_EQ(line,
            "{\"fields.level\":\"x\",\"func\":\"config.New\",\"level\":\"warning\","
            "\"msg\":\"a \\u003cb\\u003e \\u0026 \\\"c\\\"\",\"time\":\"2026-12-15T12:00:00+03:00\"}\n");

  // Parsing the line back shows that the escapes decode to the original text. The parser owns the
  // parsed document, so it has to outlive doc.
  simdjson::dom::parser parser;
  simdjson::padded_string json(line);
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(json).get(doc), simdjson::SUCCESS);
  EXPECT_EQ(std::string_view(doc["msg"]), "a <b> & \"c\"");
  EXPECT_EQ(std::string_view(doc["level"]), "warning");
}

TEST_F(ClogTest, JSONStringEscapesLikeGo) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"\xff", "\"\\ufffd\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"ü€😀", "\"ü€😀\""},
  };
  for (const auto& c : cases) {
    std::string out;
    clog::internal::AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// --- entries, hooks, levels ---

class RecordingHook : public clog::Hook {
 public:
  // The levels given here decide which records the logger hands to Fire; the hook does no
  // filtering of its own.
  explicit RecordingHook(std::vector<Level> levels) : levels_(std::move(levels)) {}
  std::vector<Level> Levels() const override { return levels_; }
  // Stores a copy of the record, so a test can look at it after the logging call has returned. The
  // lock lets several threads log through one hook.
  void Fire(const clog::Record& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
  }
  // Returns a copy made under the lock, so the caller can walk it while Fire goes on adding
  // records.
  std::vector<clog::Record> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::vector<Level> levels_;
  std::mutex mu_;
  std::vector<clog::Record> records_;
};

TEST_F(ClogTest, EntriesAreImmutableAndReplaceRepeatedKeys) {
  auto logger = std::make_shared<clog::Logger>();
  const clog::LogEntry base(logger);
  const clog::LogEntry a = base.WithField("card", "1").WithField("func", "f");
  // Values are kept as text, so 5 becomes "5", and WithError stores the message under the key
  // error. The second card replaces the first in its old place, ahead of func, and is not
  // appended.
  const clog::LogEntry b = a.WithField("card", "2").WithField("n", 5).WithError(base::NewError("boom"));
  EXPECT_TRUE(base.GetFields().empty());
  EXPECT_EQ(a.GetFields(), (clog::Fields{{"card", "1"}, {"func", "f"}}));
  EXPECT_EQ(b.GetFields(), (clog::Fields{{"card", "2"}, {"func", "f"}, {"n", "5"}, {"error", "boom"}}));
}

TEST_F(ClogTest, LevelFilteringAndHooks) {
  auto logger = std::make_shared<clog::Logger>();
  std::vector<std::string> lines;
  // The writer gets a view of the finished line, and emplace_back copies it into a string. The
  // vector is captured by reference, so it must stay alive as long as the logger may write.
  logger->SetWriter([&](std::string_view line) { lines.emplace_back(line); });
  // Warning is left out on purpose: a warning passes the logger's level and is written, yet must
  // not reach this hook.
  auto hook = std::make_shared<RecordingHook>(std::vector<Level>{Level::Error, Level::Info});
  logger->AddHook(hook);
  logger->SetLevel(Level::Info);
  const clog::LogEntry entry = clog::LogEntry(logger).WithField("func", "t");

  entry.Error("e");
  entry.Warning("w");
  entry.Info("i");
  entry.Debug("d");
  entry.Trace("t");
  // The verb %t prints a bool as true or false, as in Go's format strings.
  entry.Infof("%s has %d items, %t", "cart", 3, true);

  // Of the six calls, Debug and Trace fall below Info and are dropped, which leaves e, w, i and
  // the formatted line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("ERRO"));
  EXPECT_THAT(lines[1], HasSubstr("WARN"));
  EXPECT_THAT(lines[3], HasSubstr("cart has 3 items, true"));
  const auto records = hook->Records();
  ASSERT_EQ(records.size(), 3u);  // error, info, infof: the hook does not take warning
  EXPECT_EQ(records[0].message, "e");
  EXPECT_EQ(records[0].level, Level::Error);
  EXPECT_EQ(records[1].message, "i");
  EXPECT_EQ(records[1].fields, (clog::Fields{{"func", "t"}}));
  // The caller stays empty because SetReportCaller was not turned on for this logger.
  EXPECT_TRUE(records[1].caller.empty());
  EXPECT_TRUE(entry.Enabled(Level::Info));
  EXPECT_FALSE(entry.Enabled(Level::Debug));
}

TEST_F(ClogTest, CompletedLogsAtItsLevelOnLeavingWithTheEntryItWasGiven) {
  for (const Level level : {Level::Info, Level::Trace}) {
    auto logger = std::make_shared<clog::Logger>();
    logger->SetWriter([](std::string_view) {});
    // With caller reporting on, the record carries the source line that the last check compares.
    logger->SetReportCaller(true);
    auto hook = std::make_shared<RecordingHook>(std::vector<Level>{Level::Info, Level::Trace});
    logger->AddHook(hook);
    logger->SetLevel(Level::Trace);
    int line = 0;
    {
      clog::LogEntry entry = clog::LogEntry(logger).WithField("func", "step");
      // The next line must stay directly below this one, since __LINE__ + 1 is meant to be the
      // line where completed is constructed. Anything put between the two breaks the line check at
      // the end.
      line = __LINE__ + 1;
      const clog::Completed completed(entry, level);
      // Reassigning entry must not change what completed logs, as it works with the entry it was
      // given at construction. It is declared after entry and so is destroyed first, which makes
      // "completed" the last record of the block.
      entry = entry.WithField("key", "k");
      entry.Trace("working");
    }
    const auto records = hook->Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "working");
    EXPECT_EQ(records[1].message, "completed");
    EXPECT_EQ(records[1].level, level);
    EXPECT_EQ(records[1].fields, (clog::Fields{{"func", "step"}}));  // not the field added later
    // The reported line is where the object was constructed, not the closing brace where it logs.
    EXPECT_EQ(records[1].line, static_cast<uint32_t>(line));
  }
}

TEST_F(ClogTest, CallerReportingNamesTheCallSite) {
  auto logger = std::make_shared<clog::Logger>();
  std::vector<std::string> lines;
  logger->SetWriter([&](std::string_view line) { lines.emplace_back(line); });
  logger->SetReportCaller(true);
  const clog::LogEntry entry(logger);

  // Each of the three __LINE__ + 1 values in this test must stand directly above the call it
  // describes. A line added between them, even a comment, makes the expected number wrong.
  const int line_info = __LINE__ + 1;
  entry.Info("plain");
  const int line_infof = __LINE__ + 1;
  entry.Infof("formatted %d", 1);
  // The formatter is changed between two calls: the first two lines are already out as text, and
  // just the third becomes JSON.
  logger->SetFormatter(clog::JSONFormatter);
  const int line_json = __LINE__ + 1;
  entry.WithField("func", "mine").Warning("json");

  ASSERT_EQ(lines.size(), 3u);
  const std::string file = __FILE__;
  // In text the caller follows the bracket that closes the timestamp with no space, as file:line
  // and then the function name with "()".
  EXPECT_THAT(lines[0], HasSubstr("]" + file + ":" + std::to_string(line_info) + " "));
  EXPECT_THAT(lines[0], HasSubstr("CallerReportingNamesTheCallSite_Test::TestBody() plain"));
  EXPECT_THAT(lines[1], HasSubstr(file + ":" + std::to_string(line_infof) + " "));

  simdjson::dom::parser parser;
  simdjson::padded_string json(lines[2]);
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(json).get(doc), simdjson::SUCCESS);
  EXPECT_EQ(std::string_view(doc["file"]), file + ":" + std::to_string(line_json));
  EXPECT_THAT(std::string(std::string_view(doc["func"])), HasSubstr("CallerReportingNamesTheCallSite_Test::TestBody"));
  // With a caller reported, the key func belongs to the calling function, so the entry's own func
  // field moves to fields.func.
  EXPECT_EQ(std::string_view(doc["fields.func"]), "mine");
}

TEST_F(ClogTest, FunctionNameDropsReturnTypeAndParameters) {
  // The cases are the shapes that a plain cut at the first space or parenthesis gets wrong: spaces
  // inside template arguments, the parentheses that belong to operator(), a trailing "[with T =
  // int]", and a lambda, which is named after the function around it.
  const struct {
    const char* pretty;
    const char* name;
  } cases[] = {
      {"void ns::Cls::f(int) const", "ns::Cls::f"},
      {"int main()", "main"},
      {"ns::Cls::Cls(std::string)", "ns::Cls::Cls"},
      {"std::vector<std::pair<int, int> > ns::g(const std::map<int, int>&)", "ns::g"},
      {"void ns::X::operator()()", "ns::X::operator()"},
      {"T ns::h(T) [with T = int]", "ns::h"},
      {"X_Test::TestBody()::<lambda()>", "X_Test::TestBody"},
  };
  for (const auto& c : cases) EXPECT_EQ(clog::internal::FunctionName(c.pretty), c.name) << c.pretty;
}

// --- context ---

TEST_F(ClogTest, ContextCarriesEntryAndGUID) {
  clogtest::Capture capture;
  const base::Context root = base::Background();
  // A context without an identifier gives an empty string, and one without an entry still gives a
  // usable entry with no fields.
  EXPECT_EQ(clog::GUID(root), "");
  EXPECT_TRUE(clog::Entry(root).GetFields().empty());

  const base::Context with_card = clog::WithField(root, "card", "42");
  // Derives a new context and leaves with_card as it was. The identifier is kept twice, as the
  // value GUID returns and as a guid field on the entry.
  const base::Context req = clog::updateContextGUID(with_card, "c0ffee");
  EXPECT_EQ(clog::GUID(req), "c0ffee");
  EXPECT_EQ(clog::GUID(with_card), "");
  EXPECT_EQ(clog::Entry(req).GetFields(), (clog::Fields{{"card", "42"}, {"guid", "c0ffee"}}));
  EXPECT_EQ(clog::Entry(with_card).GetFields(), (clog::Fields{{"card", "42"}}));

  // WithGUID makes a new identifier even when the context already has one, and the field on the
  // entry has to follow it.
  const base::Context fresh = clog::WithGUID(req);
  EXPECT_NE(clog::GUID(fresh), "c0ffee");
  EXPECT_EQ(clog::Entry(fresh).GetFields().back(), (std::pair<std::string, std::string>{"guid", clog::GUID(fresh)}));

  const base::Context other = clog::WithEntry(root, clog::Entry(root).WithField("x", "y"));
  clog::Entry(other).Info("hello");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("hello"));
  EXPECT_THAT(lines[0], HasSubstr("\x1b[36mx\x1b[0m=y"));
}

TEST_F(ClogTest, ConcurrentRequestsCarryTheirOwnGUID) {
  clogtest::Capture capture;
  const auto [ctx, entry] = clog::New(base::Background(), nullptr);
  constexpr int kLines = 200;
  // The init-capture copies the context into the lambda, and each std::thread copies the lambda
  // again. WithGUID runs once per thread, outside the loop, so the 200 lines of one thread must
  // share one identifier.
  auto request = [ctx = ctx](const std::string& name) {
    const base::Context req = clog::WithField(clog::WithGUID(ctx), "req", name);
    for (int i = 0; i < kLines; ++i) {
      clog::Entry(req).WithField("func", "handlerParkingCheck").WithField("i", i).Trace("step");
      // Yielding now and then mixes the lines of the two threads, which gives a shared or mixed-up
      // identifier a chance to show.
      if (i % 16 == 0) std::this_thread::yield();
    }
  };
  std::thread a(request, "A");
  std::thread b(request, "B");
  a.join();
  b.join();

  // Colour 37 is the one used for trace lines. An identifier is 20 characters from 0-9 and a-v.
  const std::regex guid_re("\x1b\\[37mguid\x1b\\[0m=([0-9a-v]{20})");
  const std::regex req_re("\x1b\\[37mreq\x1b\\[0m=([AB])");
  std::map<std::string, std::set<std::string>> guids;
  std::map<std::string, int> counts;
  for (const std::string& line : capture.Lines()) {
    std::smatch g, r;
    ASSERT_TRUE(std::regex_search(line, g, guid_re)) << line;
    ASSERT_TRUE(std::regex_search(line, r, req_re)) << line;
    guids[r[1]].insert(g[1]);
    ++counts[r[1]];
  }
  EXPECT_EQ(counts["A"], kLines);
  EXPECT_EQ(counts["B"], kLines);
  // One identifier per request shows that it stayed the same over all its lines. The size is
  // asserted first because begin() of an empty set must not be dereferenced.
  ASSERT_EQ(guids["A"].size(), 1u);
  ASSERT_EQ(guids["B"].size(), 1u);
  EXPECT_NE(*guids["A"].begin(), *guids["B"].begin());
}

// --- request identifiers ---

std::array<uint8_t, 12> DecodeID(const std::string& text) {
  // Undoes the base-32 encoding, five bits per character with the highest bits first. Twenty
  // characters hold 100 bits and twelve bytes need 96, so the last four bits are padding and are
  // ignored. The text must use only 0-9 and a-v, since nothing is checked here.
  std::array<uint8_t, 12> out{};
  uint32_t buffer = 0;
  int bits = 0;
  size_t n = 0;
  for (const char c : text) {
    const int v = c <= '9' ? c - '0' : c - 'a' + 10;
    // For "9m" the values are 9 and 22, or 01001 and 10110. Together they make ten bits, of which
    // the top eight, 01001101, are the byte 0x4d; the remaining 10 waits in the buffer for the
    // next characters.
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8 && n < out.size()) {
      out[n++] = static_cast<uint8_t>(buffer >> (bits - 8));
      bits -= 8;
      // Clears the bits already written out, so that they do not come back in the next byte.
      buffer &= (1u << bits) - 1;
    }
  }
  return out;
}

TEST_F(ClogTest, RequestIDEncodingMatchesXid) {
  // The example of the xid library's own tests.
  const std::array<uint8_t, 12> id = {0x4d, 0x88, 0xe1, 0x5b, 0x60, 0xf4, 0x86, 0xe4, 0x28, 0x41, 0x2d, 0xc9};
  // The last character carries a single data bit, the lowest of 0xc9, followed by four zero bits:
  // 10000 is 16, which is written as g.
  EXPECT_EQ(clog::internal::EncodeRequestID(id), "9m4e2mr0ui3e8a215n4g");
  EXPECT_EQ(DecodeID("9m4e2mr0ui3e8a215n4g"), id);
}

TEST_F(ClogTest, RequestIDFormat) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string first = clog::NewRequestID();
  const std::string second = clog::NewRequestID();
  const std::regex form("^[0-9a-v]{20}$");
  // Checked before decoding, because DecodeID gives meaningless bytes for characters outside the
  // alphabet.
  ASSERT_TRUE(std::regex_match(first, form)) << first;
  ASSERT_TRUE(std::regex_match(second, form)) << second;
  EXPECT_NE(first, second);

  const auto a = DecodeID(first);
  const auto b = DecodeID(second);
  EXPECT_EQ(clog::internal::EncodeRequestID(a), first);
  // The first four bytes are Unix seconds, highest byte first. Widening a[0] to 64 bits keeps a
  // value of 0x80 or more from being shifted into the sign bit of an int.
  const int64_t seconds = (int64_t{a[0]} << 24) | (a[1] << 16) | (a[2] << 8) | a[3];
  EXPECT_LE(std::abs(seconds - now), 2);
  // Same machine and process.
  EXPECT_TRUE(std::equal(a.begin() + 4, a.begin() + 9, b.begin() + 4));
  // Bytes 7 and 8 hold the low 16 bits of the process id, hence the mask on getpid().
  EXPECT_EQ((a[7] << 8) | a[8], getpid() & 0xFFFF);
  const uint32_t ca = (a[9] << 16) | (a[10] << 8) | a[11];
  const uint32_t cb = (b[9] << 16) | (b[10] << 8) | b[11];
  // The last three bytes are a counter that grows by one per identifier. The mask covers the wrap
  // from 0xFFFFFF to 0. This holds only because no other thread asks for an identifier between the
  // two calls.
  EXPECT_EQ(cb, (ca + 1) & 0xFFFFFF);
}

TEST_F(ClogTest, RequestIDsAreUniqueAcrossThreads) {
  std::mutex mu;
  std::set<std::string> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Identifiers are gathered per thread and merged under the lock at the end. Locking around
      // each call would make the threads take turns and hide a race in the generator.
      std::vector<std::string> mine;
      for (int i = 0; i < 1000; ++i) mine.push_back(clog::NewRequestID());
      std::lock_guard lock(mu);
      ids.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), 4000u);
}

// --- New and the process-wide logger ---

TEST_F(ClogTest, NewWithoutConfigKeepsTraceTextOnStderr) {
  const auto [ctx, entry] = clog::New(base::Background(), nullptr);
  EXPECT_EQ(entry.GetLogger()->GetLevel(), Level::Trace);
  EXPECT_EQ(clog::Entry(ctx).GetLogger(), entry.GetLogger());
  // A context that never went through New falls back on the process-wide logger, which is the very
  // one New returned.
  EXPECT_EQ(clog::Entry(base::Background()).GetLogger(), entry.GetLogger());

  // Pushes out what earlier code queued, so that it does not land in the capture. The second flush
  // makes sure the banner has been written before the capture is read.
  clog::internal::FlushStream(stderr);
  testing::internal::CaptureStderr();
  clog::Entry(ctx).WithField("func", "main").Trace("banner");
  clog::internal::FlushStream(stderr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("\x1b[37mTRAC\x1b[0m["));
  EXPECT_THAT(err, HasSubstr("banner"));
  EXPECT_THAT(err, HasSubstr("\x1b[37mfunc\x1b[0m=main"));
}

// --- output streams ---

// A pipe whose read end a thread drains until the write end is closed.
class PipeReader {
 public:
  // If pipe() fails, file_ stays null and no thread starts, so users check File() before writing.
  PipeReader() {
    int fds[2];
    if (pipe(fds) != 0) return;
    file_ = fdopen(fds[1], "w");
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[16384];
      // read returns 0 once the write end is closed, which ends the loop. Until the join in
      // Finish, data_ belongs to this thread alone.
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) data_.append(buf, static_cast<size_t>(n));
      close(fd);
    });
  }
  ~PipeReader() { Finish(); }
  std::FILE* File() const { return file_; }
  // Closes the write end and returns everything read.
  std::string Finish() {
    // The write end is closed before the join, because the reader stops only at end of file and
    // the join would otherwise wait forever. The exchange to null and the joinable test let the
    // destructor call Finish again after a test has done so.
    if (file_ != nullptr) std::fclose(std::exchange(file_, nullptr));
    if (reader_.joinable()) reader_.join();
    return data_;
  }

 private:
  std::FILE* file_ = nullptr;
  std::thread reader_;
  std::string data_;
};

// Lines written from many threads at once all arrive whole, none lost, each
// thread's in its own order, also when a small queue makes callers wait for
// room and when some callers wait for their line.
TEST_F(ClogTest, StreamDeliversEveryLineWholeAndInOrder) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  // The second bound is about nine of these lines, which are 106 to 109 bytes long, so the callers
  // keep running into a full queue.
  for (const size_t max_queued : {clog::internal::StreamWriter::kDefaultMaxQueued, size_t{1024}}) {
    PipeReader pipe;
    ASSERT_NE(pipe.File(), nullptr);
    {
      clog::internal::StreamWriter stream(pipe.File(), max_queued);
      // Declared after stream and so destroyed first: the threads are joined while the stream they
      // write to still exists.
      std::vector<std::jthread> writers;
      for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&stream, t] {
          for (int i = 0; i < kLines; ++i) {
            stream.Write(base::Format("t%d %d %s\n", t, i, std::string(100, 'x')), /*wait=*/i % 100 == 99);
          }
        });
      }
    }  // the writers are joined, then the stream writes the rest and stops
    std::istringstream lines(pipe.Finish());
    const std::regex form(R"(t(\d) (\d+) x{100})");
    // next[t] is the number expected from thread t. Comparing and advancing it in one step catches
    // a lost, repeated or swapped line at once. The pattern reads a single digit for the thread,
    // which allows at most ten threads.
    std::vector<int> next(kThreads, 0);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, form)) << line;
      ASSERT_EQ(std::stoi(m[2]), next[std::stoi(m[1])]++) << line << " (queue bound " << max_queued << ")";
    }
    // The order check cannot see lines missing at a thread's end, but the total of 8 * 2000 =
    // 16000 can.
    EXPECT_EQ(count, kThreads * kLines) << "queue bound " << max_queued;
  }
}

// What was queued before Flush is written when Flush returns: a text written
// to the pipe right after it comes later, while other threads keep the writer
// busy (and blocked on the full pipe) with rounds of their own.
TEST_F(ClogTest, FlushReturnsOnceEverythingQueuedBeforeItIsWritten) {
  constexpr int kRounds = 100;
  PipeReader pipe;
  ASSERT_NE(pipe.File(), nullptr);
  {
    clog::internal::StreamWriter stream(pipe.File(), /*max_queued=*/64 << 10);  // about one pipe buffer
    std::atomic<bool> done{false};
    // Declared after stream and done, both of which the threads use by reference, so the joins
    // come before either is destroyed.
    std::vector<std::jthread> noise;
    for (int t = 0; t < 3; ++t) {
      noise.emplace_back([&] {
        while (!done.load()) stream.Write(std::string(1000, 'n') + "\n");
      });
    }
    for (int round = 0; round < kRounds; ++round) {
      stream.Write(base::Format("<mark %d>\n", round));
      stream.Flush();
      const std::string flushed = base::Format("<flushed %d>\n", round);
      // Writes straight to the descriptor, past the stream's queue, so its place in the pipe shows
      // what had been written by the time Flush returned.
      ASSERT_EQ(write(fileno(pipe.File()), flushed.data(), flushed.size()), static_cast<ssize_t>(flushed.size()));
    }
    // Must come before the block ends, as the noise threads loop until they see it and their joins
    // would never return.
    done = true;
  }
  const std::string data = pipe.Finish();
  for (int round = 0; round < kRounds; ++round) {
    // Searches the raw bytes, not lines, because the direct write may land in the middle of a
    // noise line. The closing bracket keeps <mark 1> from matching <mark 10>.
    const size_t mark = data.find(base::Format("<mark %d>\n", round));
    const size_t flushed = data.find(base::Format("<flushed %d>\n", round));
    ASSERT_NE(mark, std::string::npos) << round;
    ASSERT_NE(flushed, std::string::npos) << round;
    EXPECT_LT(mark, flushed) << "round " << round;
  }
}

// Lines logged from many threads at once through a logger's own output come
// out whole and each exactly once, also those longer than a pipe writes at
// once and those longer than a thread keeps its line buffer for.
TEST_F(ClogTest, LoggedLinesFromManyThreadsNeverInterleave) {
  auto logger = std::make_shared<clog::Logger>();  // on standard error
  logger->SetFormatter(clog::JSONFormatter);
  const clog::LogEntry entry(logger);
  constexpr int kThreads = 16, kLines = 300;
  // A pure function of thread and line number, so the check below can work out the same length
  // again. Five lines per thread (i = 7, 67, 127, 187, 247) exceed 70000 letters or match it; the
  // others stay below 6000. For t = 1 and i = 2 it is (7919 + 262) % 6000 = 2181.
  const auto length = [](int t, int i) { return i % 60 == 7 ? 70000 + t : (t * 7919 + i * 131) % 6000; };

  clog::internal::FlushStream(stderr);
  testing::internal::CaptureStderr();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          // Each thread fills its messages with its own letter, a to p, so a piece of another
          // thread's line shows up in the comparison.
          entry.WithField("t", t).Info(base::Format("%d-%d-", t, i) + std::string(length(t, i), 'a' + t));
        }
      });
    }
  }
  clog::internal::FlushStream(stderr);
  const std::string err = testing::internal::GetCapturedStderr();

  std::set<std::pair<int, int>> seen;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    // {"level":"info","msg":"T-I-<length(T, I) letters of T>","t":"T","time":"..."}
    constexpr std::string_view head = R"({"level":"info","msg":")";
    ASSERT_TRUE(line.starts_with(head)) << line.substr(0, 200);
    int t = -1, i = -1, used = 0;
    // %n stores how many characters were read and does not count towards the result, hence 2 and
    // not 3. It gives the offset at which the letters begin.
    ASSERT_EQ(std::sscanf(line.c_str() + head.size(), "%d-%d-%n", &t, &i, &used), 2) << line.substr(0, 200);
    // The numbers are checked before they are used, as they choose the expected length and letter.
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << line.substr(0, 200);
    const std::string rest = line.substr(head.size() + used);
    const std::string tail = "\",\"t\":\"" + std::to_string(t) + "\",\"time\":\"";
    ASSERT_EQ(rest.substr(0, length(t, i)), std::string(length(t, i), 'a' + t)) << t << "-" << i;
    ASSERT_EQ(rest.substr(length(t, i), tail.size()), tail) << t << "-" << i;
    ASSERT_TRUE(rest.ends_with("\"}")) << t << "-" << i;
    // emplace reports false for a pair already seen, which is a line written twice. With the
    // ranges checked above, a final size of 4800 then means that none is missing.
    EXPECT_TRUE(seen.emplace(t, i).second) << "twice: " << t << "-" << i;
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

// A hook that drops lines says so at most once a minute, with the lines
// dropped since it last did, on the default logger's output and at its level;
// the count for the metrics keeps every line.
TEST_F(ClogTest, DropWarningsComeAtMostOnceAMinute) {
  using namespace std::chrono_literals;
  // The drop counts are kept for the whole process, so the test takes the total before and after
  // and compares the difference.
  const auto total = [] {
    for (const auto& [hook, lines] : clog::DroppedLines()) {
      if (hook == "graylog") return lines;
    }
    return uint64_t{0};
  };
  clogtest::Capture capture;
  const uint64_t before = total();
  clog::internal::Drops drops("graylog");
  // The time is passed in by hand, so the test covers minutes without waiting.
  const auto t0 = clog::internal::Drops::Clock::time_point{} + 1h;
  const std::string line = "log hook graylog dropped %d lines in the last minute";

  EXPECT_EQ(drops.Report(t0), std::nullopt);  // nothing dropped, nothing said
  EXPECT_TRUE(capture.Lines().empty());
  // The first drops are reported at once, as no report came before them. Report returns nothing
  // when it has no more to say, or the time to call it again when it is holding drops back.
  drops.Add(3);
  EXPECT_EQ(drops.Report(t0), std::nullopt);
  for (int i = 0; i < 1000; ++i) drops.Add(1);
  EXPECT_EQ(drops.Report(t0 + 10s), t0 + 1min);  // too soon: asks to be called then
  EXPECT_EQ(drops.Report(t0 + 59s), t0 + 1min);
  // A full minute after the first report the 1000 held-back drops go out as one line, which is
  // lines[1] below.
  EXPECT_EQ(drops.Report(t0 + 1min), std::nullopt);
  EXPECT_EQ(drops.Report(t0 + 5min), std::nullopt);  // nothing new
  drops.Add(2);
  drops.ReportNow();  // going away: said at once
  // At this level the warning for the next four drops is not written, so three lines remain, but
  // the four still count: 3 + 1000 + 2 + 4 = 1009.
  clog::SetDefaultLevel(Level::Error);
  drops.Add(4);
  drops.ReportNow();  // warnings are not wanted

  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], testing::StartsWith("\x1b[33mWARN\x1b[0m["));
  EXPECT_THAT(lines[0], HasSubstr(base::Format(line, 3)));
  EXPECT_THAT(lines[1], HasSubstr(base::Format(line, 1000)));
  EXPECT_THAT(lines[2], HasSubstr(base::Format(line, 2)));
  EXPECT_EQ(total() - before, 1009u);
}

// Panic and fatal lines end the process and a report line may precede an
// abort: each is out when its call returns, with no flush after it.
TEST_F(ClogTest, LastWordsAreWrittenBeforeTheCallReturns) {
  auto logger = std::make_shared<clog::Logger>();  // on standard error
  const clog::LogEntry entry(logger);
  // Logging at Fatal or Panic through Log returns here and does not end the process, which is why
  // these cases can run inside the test itself.
  const struct {
    const char* text;
    std::function<void()> say;
  } cases[] = {
      {"fatal words", [&] { entry.Log(Level::Fatal, "fatal words"); }},
      {"panic words", [&] { entry.Log(Level::Panic, "panic words"); }},
      {"reported words", [] { clog::internal::ReportLine("reported words"); }},
  };
  for (const auto& c : cases) {
    // Empties the queue before the capture starts, so that what is captured can only have been
    // written from here on.
    clog::internal::FlushStream(stderr);
    testing::internal::CaptureStderr();
    c.say();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(c.text));
  }
}

// A thread that logs without end, then a line right before exit, and a line
// from an exit handler registered before the first line (so it runs after the
// streams' own exit handler).
void LogThroughExit() {
  std::atexit([] { clog::Entry(base::Background()).Info("from a late exit handler"); });
  // Static, so the lambda below can use it without a capture and the detached thread can go on
  // using it while the process exits.
  static std::atomic<int> logged{0};
  std::thread([] {
    for (int i = 0;; ++i) {
      clog::Entry(base::Background()).WithField("i", i).Info("busy");
      logged.store(i + 1);
    }
  }).detach();
  while (logged.load() < 100) std::this_thread::yield();
  // The field n tells the checker how many busy lines it may insist on; those logged later may or
  // may not make it.
  clog::Entry(base::Background()).WithField("n", logged.load()).Info("exiting");
  std::exit(0);
}

// What LogThroughExit left on standard error that should not be there: ""
// when every line is whole and none is missing.
std::string ExitOutputFaults(const std::string& err) {
  // Colour 36 is that of info lines, and the spaces after the message are its padding. The
  // captured number is the field value.
  const std::regex busy(R"(\x1b\[36mINFO\x1b\[0m\[[^\]]+\] busy +  \x1b\[36mi\x1b\[0m=(\d+))");
  const std::regex exiting(R"(\x1b\[36mINFO\x1b\[0m\[[^\]]+\] exiting +  \x1b\[36mn\x1b\[0m=(\d+))");
  const std::regex late(R"(\x1b\[36mINFO\x1b\[0m\[[^\]]+\] from a late exit handler +)");
  // The busy thread may be stopped in the middle of its last write.
  const std::string whole = err.substr(0, err.rfind('\n') + 1);
  // If there is no newline at all, rfind gives npos, adding 1 wraps to 0 and whole is empty, so
  // the result is the complaint about the missing exit line.
  std::istringstream lines(whole);
  std::set<int> busy_seen;
  int exiting_n = -1;
  bool late_seen = false;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, busy)) {
      busy_seen.insert(std::stoi(m[1]));
    } else if (std::regex_match(line, m, exiting)) {
      exiting_n = std::stoi(m[1]);
    } else if (std::regex_match(line, late)) {
      late_seen = true;
    } else {
      return "a broken line: " + line;
    }
  }
  // Checked before the loop below, which would run zero times for -1 and report nothing lost.
  if (exiting_n < 0) return "no line from right before exit";
  if (!late_seen) return "no line from the late exit handler";
  for (int i = 0; i < exiting_n; ++i) {
    if (!busy_seen.contains(i)) return "busy line " + std::to_string(i) + " lost";
  }
  return "";
}

using ClogDeathTest = ClogTest;

// A fresh process (the test binary run again): its writer threads run until
// the process is gone.
TEST_F(ClogDeathTest, LinesAroundExitAreAllWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The matcher gets what the child wrote to standard error and passes it through
  // ExitOutputFaults, so a failure shows the fault found.
  EXPECT_EXIT(LogThroughExit(), testing::ExitedWithCode(0),
              testing::Matcher<const std::string&>(testing::ResultOf(ExitOutputFaults, testing::IsEmpty())));
}

// A child forked after the writer threads started has none of them: its own
// lines still get out and its exit does not wait for a thread that is not there.
TEST_F(ClogDeathTest, ForkedChildWritesItsOwnLines) {
  // The fast style forks without running the binary again, so the child starts with the parent's
  // memory but only the forking thread.
  GTEST_FLAG_SET(death_test_style, "fast");
  clog::internal::WriteStream(stderr, "before the fork\n");  // the parent's writer is running
  // Gets the line out before the fork. Were it to turn up in the child's output, ExitOutputFaults
  // would call it a broken line.
  clog::internal::FlushStream(stderr);
  EXPECT_EXIT(LogThroughExit(), testing::ExitedWithCode(0),
              testing::Matcher<const std::string&>(testing::ResultOf(ExitOutputFaults, testing::IsEmpty())));
}

TEST_F(ClogTest, ConfigWithoutLevelWritesOnlyPanic) {
  clogtest::Capture capture;
  const clog::Config config;  // a "logger" section without "level"
  const auto [ctx, entry] = clog::New(base::Background(), &config);
  // An unset level means Panic, so of the four calls below only the last one gets through.
  EXPECT_EQ(clog::DefaultLevel(), Level::Panic);
  clog::Entry(ctx).Error("error");
  clog::Entry(ctx).Info("logger init");
  clog::Entry(base::Background()).Trace("trace");
  clog::Entry(ctx).Log(Level::Panic, "panic line");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("PANI"));
  EXPECT_THAT(lines[0], HasSubstr("panic line"));
}

TEST_F(ClogTest, NewAppliesFormatOutputFieldsAndLevel) {
  clog::Config config;
  config.Level = Level::Info;
  config.Formatter = clog::JSONFormatter;
  config.Output = clog::Stdout;
  config.Fields = {{"app", "tellora"}, {"dc", "msk"}};
  const auto [ctx, entry] = clog::New(base::Background(), &config);
  EXPECT_EQ(clog::DefaultLevel(), Level::Info);
  EXPECT_EQ(entry.GetFields(), (clog::Fields{{"app", "tellora"}, {"dc", "msk"}}));
  // The fixed fields are on the process-wide entry too.
  EXPECT_EQ(clog::Entry(base::Background()).GetFields(), entry.GetFields());

  clog::internal::FlushStream(stdout);
  testing::internal::CaptureStdout();
  // The field is added to a derived context, so it appears on this line without changing ctx.
  clog::Entry(clog::WithField(ctx, "func", "config.New")).Info("logger init");
  clog::Entry(ctx).Debug("hidden");
  clog::internal::FlushStream(stdout);
  const std::string out = testing::internal::GetCapturedStdout();

  simdjson::dom::parser parser;
  simdjson::padded_string json(out);
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(json).get(doc), simdjson::SUCCESS) << out;
  EXPECT_EQ(std::string_view(doc["msg"]), "logger init");
  EXPECT_EQ(std::string_view(doc["level"]), "info");
  EXPECT_EQ(std::string_view(doc["func"]), "config.New");
  EXPECT_EQ(std::string_view(doc["app"]), "tellora");
  EXPECT_EQ(std::string_view(doc["dc"]), "msk");
  auto time = base::Time::ParseRFC3339(std::string_view(doc["time"]));
  ASSERT_TRUE(time.has_value());
  // The timestamp is checked against the clock with five seconds of slack, as the line was made a
  // moment earlier.
  EXPECT_LE(std::abs(base::Time::Now().Unix() - time->Unix()), 5);
  // A single newline shows that the Debug line, below the configured Info level, was not written.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST_F(ClogTest, NewTextWithoutTimestamp) {
  clogtest::Capture capture;
  clog::Config config;
  config.Level = Level::Debug;
  config.DisableTimestamp = true;
  config.Formatter = 7;  // anything but 1 is text
  const auto [ctx, entry] = clog::New(base::Background(), &config);
  clog::Entry(ctx).Debug("no time");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "\x1b[37mDEBU\x1b[0m " + Pad44("no time") + " \n");
}

TEST_F(ClogTest, NewWithBadLokiURLLogsAndGoesOn) {
  clogtest::Capture capture;
  clog::Config config;
  config.Level = Level::Info;
  // The scheme ftp is refused when the hook is created. New reports that as one error line and
  // still returns a context and entry, so a bad address does not stop the program from starting.
  config.Loki = clog::Loki{"ftp://nowhere", std::chrono::seconds(1), 0, {}};
  const auto [ctx, entry] = clog::New(base::Background(), &config);
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("create loki hook error: failed to init push client: unsupported protocol scheme"));
  EXPECT_THAT(lines[0], HasSubstr("ERRO"));
}

TEST_F(ClogTest, AddDefaultHookSeesDefaultEntryLines) {
  clogtest::Capture capture;
  auto hook = std::make_shared<RecordingHook>(std::vector<Level>{Level::Info});
  clog::AddDefaultHook(hook);
  clog::Entry(base::Background()).WithField("func", "x").Info("seen");
  // Asserted first, because indexing an empty list in the next check would be undefined.
  ASSERT_EQ(hook->Records().size(), 1u);
  EXPECT_EQ(hook->Records()[0].message, "seen");
}

TEST_F(ClogTest, SetDefaultLevelAppliesToTheDefaultLogger) {
  clogtest::Capture capture;
  clog::SetDefaultLevel(Level::Warning);
  clog::Entry(base::Background()).Info("dropped");
  clog::Entry(base::Background()).Warning("kept");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("kept"));
  // The level is set on the logger itself, so code that asks the logger sees the same value that
  // filtered the lines.
  EXPECT_EQ(clog::defaultLogger().GetLogger()->GetLevel(), Level::Warning);
}

}  // namespace
