/*
 * Checks the journal command from the inside out: decoding one stored record, formatting its age,
 * recognising the command word and running whole command lines. Request bodies come mostly from
 * RequestXML through the payment and paying helpers. Command lines go through run(), which gives
 * the command temporary files for its two outputs and returns their text with the exit status: 0
 * for help, 1 for a missing journal, 2 for a fault in the arguments.
 */
#include "app/journal_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/terminal_request.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

testsupport::TerminalPayment payment(std::string uin, std::string amount) {
  testsupport::TerminalPayment payment;
  payment.UIN = std::move(uin);
  payment.Amount = std::move(amount);
  return payment;
}

testsupport::TerminalRequest paying(std::string card, std::vector<testsupport::TerminalPayment> payments) {
  testsupport::TerminalRequest request;
  request.CardID = std::move(card);
  request.Payments = std::move(payments);
  return request;
}

TEST(JournalEntry, RequestsDecodeToCardUinsAndAmountsWhileOthersAreMarked) {
  // The card's first two bytes are the Cyrillic letters Er and Pe's codes in windows-1251, CF for
  // Pe and D0 for Er. RequestXML leaves bytes as they are, so the body really is in the encoding
  // it declares, and the decoded card must hold the same letters in UTF-8: CF D0 becomes D0 9F D0
  // A0.
  testsupport::TerminalRequest cp1251 = paying("\xcf\xd0-7", {payment("U-9", "70")});
  cp1251.Encoding = "windows-1251";
  struct Case {
    std::string name;
    std::string body;
    std::string card;
    std::vector<std::string> uins;
    std::vector<uint32_t> amounts;
    bool decodes;
  };
  // 4294967295 is the largest uint32_t, the type of the amounts. A bad amount voids the whole
  // decoded part: the last case expects no card and no UIN although the request carries C-5 and
  // U-5.
  const Case cases[] = {
      {"one payment, card trimmed", RequestXML(paying("  C-1 ", {payment("U-1", "100")})), "C-1", {"U-1"}, {100}, true},
      {"payments in order",
       RequestXML(paying("C-2", {payment("U-2", "250"), payment("U-3", "4294967295")})),
       "C-2",
       {"U-2", "U-3"},
       {250, 4294967295u},
       true},
      {"no payments", RequestXML(paying("C-3", {})), "C-3", {}, {}, true},
      {"declared encoding", RequestXML(cp1251), "\xd0\x9f\xd0\xa0-7", {"U-9"}, {70}, true},
      {"no XML", "payment of 100", "", {}, {}, false},
      {"another element", "<Response><CardId>C-4</CardId></Response>", "", {}, {}, false},
      {"amount that is no number", RequestXML(paying("C-5", {payment("U-5", "ten")})), "", {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database::Record record{.Seq = 7, .Value = c.body, .SessionID = "S-7", .Saved = base::Time::FromUnix(1700000000)};
    const app::JournalEntry entry = app::readEntry(record);
    // These four fields come from the record and are expected even when the body does not decode.
    // The session must be the record's S-7, not the TS-1 that a request carries by default.
    EXPECT_EQ(entry.Seq, 7u);
    EXPECT_EQ(entry.Session, "S-7");
    EXPECT_EQ(entry.Saved, record.Saved);
    EXPECT_EQ(entry.Body, c.body);
    EXPECT_EQ(entry.Card, c.card);
    EXPECT_THAT(entry.UINs, ElementsAreArray(c.uins));
    EXPECT_THAT(entry.Amounts, ElementsAreArray(c.amounts));
    if (c.decodes) {
      EXPECT_THAT(entry.Error, IsEmpty());
    } else {
      EXPECT_THAT(entry.Error, Not(IsEmpty()));
    }
  }
}

TEST(JournalEntry, AgeIsWholeSecondsAndUnknownForOldRecords) {
  const base::Time now = base::Time::FromUnix(1700000000, 0, 3 * 3600);
  using std::chrono::milliseconds;
  struct Case {
    base::Time saved;
    std::string age;
  };
  // Fractions are cut, not rounded: 192.7 s is 3 min 12.7 s and gives "3m12s". A default Time
  // counts as unknown and gives "-". The last case converts the saved time with UTC() and must
  // still give exactly three hours, since the age follows the instants.
  const Case cases[] = {
      {base::Time{}, "-"},
      {now.Add(-milliseconds(192'700)), "3m12s"},
      {now.Add(-milliseconds(5'000)), "5s"},
      {now.Add(-milliseconds(400)), "0s"},
      {now, "0s"},
      {now.Add(milliseconds(3'000)), "0s"},  // saved "later" by a clock set back
      {now.Add(-std::chrono::hours(3)).UTC(), "3h0m0s"},
  };
  for (const Case& c : cases) EXPECT_EQ(app::formatAge(c.saved, now), c.age) << c.saved.String();
}

// What the command wrote to its output and its error output.
struct Ran {
  int status;
  std::string out;
  std::string err;
};

// Reads a file back after the command has written to it. The rewind moves to the start and is also
// what allows reading after writing on the same stream. c is an int so that EOF stays distinct
// from the byte 0xFF.
std::string contents(std::FILE* file) {
  std::string text;
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  return text;
}

Ran run(std::vector<std::string> args) {
  args.insert(args.begin(), {"tellora", "journal"});
  // Files from tmpfile vanish when closed, so their text is read into Ran before the pointers
  // close them on return.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), std::fclose), err(std::tmpfile(), std::fclose);
  const int status = app::RunJournalCommand(args, out.get(), err.get());
  return {status, contents(out.get()), contents(err.get())};
}

TEST(JournalCommand, IsRecognisedOnlyAsTheFirstWord) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(app::IsJournalCommand(Args{"tellora", "journal"}));
  EXPECT_TRUE(app::IsJournalCommand(Args{"tellora", "journal", "list", "-path", "/x"}));
  EXPECT_FALSE(app::IsJournalCommand(Args{"tellora"}));
  EXPECT_FALSE(app::IsJournalCommand(Args{"tellora", "-path", "/x", "journal"}));
  EXPECT_FALSE(app::IsJournalCommand(Args{"tellora", "-port", "8080"}));
}

TEST(JournalCommand, FaultsInTheCommandLineEndWithUsageBeforeTheJournalIsOpened) {
  // A path expected not to exist: opening the journal first would end with status 1, as in the
  // next test, so status 2 with the usage shows that the arguments were judged first.
  const std::string missing =
      (std::filesystem::temp_directory_path() / "journal-command-test-missing" / "data").string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A bare "-1" is read as an option; after "--" it is an operand and fails as a record number
  // instead.
  const Case cases[] = {
      {{}, "no action given"},
      {{"-path", missing}, "no action given"},
      {{"drop", "-path", missing}, "unknown action \"drop\""},
      {{"show", "-path", missing}, "wrong number of operands for show"},
      {{"show", "12x", "-path", missing}, "invalid record number \"12x\""},
      {{"show", "-1", "-path", missing}, "flag provided but not defined: -1"},
      {{"show", "-path", missing, "--", "-1"}, "invalid record number \"-1\""},
      {{"list", "extra", "-path", missing}, "wrong number of operands for list"},
      {{"export", "-path", missing}, "wrong number of operands for export"},
      {{"count", "-verbose", "-path", missing}, "flag provided but not defined: -verbose"},
      {{"count", "-port", "80"}, "flag provided but not defined: -port"},
      {{"count", "-path"}, "flag needs an argument: -path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Ran ran = run(c.args);
    EXPECT_EQ(ran.status, 2);
    EXPECT_THAT(ran.out, IsEmpty());
    EXPECT_THAT(ran.err, StartsWith(c.message + "\n"));
    EXPECT_THAT(ran.err,
                HasSubstr("Usage of tellora journal:\n  tellora journal list | show SEQ | count | export FILE"));
  }
}

TEST(JournalCommand, HelpIsTheOutputAndAMissingJournalAnError) {
  const Ran help = run({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, StartsWith("Usage of tellora journal:\n"));
  EXPECT_THAT(help.out, HasSubstr("-path string"));
  EXPECT_THAT(help.err, IsEmpty());

  const std::string dir = (std::filesystem::temp_directory_path() / "journal-command-test-missing").string();
  // The path option is accepted before the action or after it and its operand, and also with two
  // dashes and "=".
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"list", "-path", dir}, {"count", "--path=" + dir}, {"show", "1", "-path", dir}, {"-path", dir, "count"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Ran ran = run(args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_THAT(ran.out, IsEmpty());
    EXPECT_EQ(ran.err, "tellora journal: no payment journal at " + dir + "/tellora.db\n");
  }
}

}  // namespace
