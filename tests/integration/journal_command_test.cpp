// `tellora journal` as operators run it: the built binary against a journal
// that a live writer (a database::DB in this process, as in the gateway)
// holds open and goes on writing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "database/journal.h"
#include "json/decode.h"
#include "support/process.h"
#include "support/terminal_request.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// One exported line as a consumer reads it.
struct Exported {
  uint64_t seq = 0;
  base::Time saved;
  std::string session;
  std::string card;
  std::vector<std::string> uins;
  // Runs parallel to uins: amounts[i] was paid for uins[i].
  std::vector<uint32_t> amounts;
  std::string body;
  // Empty when the body decoded as a request.
  std::string error;
};

}  // namespace

// A specialization of a json template cannot sit in the unnamed namespace, so that namespace
// closes above and reopens below. It has to stand before the first json::Unmarshal<Exported>.
template <>
struct json::Fields<Exported> {
  static constexpr auto list = std::make_tuple(Field("seq", &Exported::seq), Field("saved", &Exported::saved),
                                               Field("session", &Exported::session), Field("card", &Exported::card),
                                               Field("uins", &Exported::uins), Field("amounts", &Exported::amounts),
                                               Field("body", &Exported::body), Field("error", &Exported::error));
};

namespace {

testsupport::TerminalPayment payment(std::string uin, std::string amount) {
  testsupport::TerminalPayment payment;
  payment.UIN = std::move(uin);
  payment.Amount = std::move(amount);
  return payment;
}

std::string paymentXML(std::string card, std::vector<testsupport::TerminalPayment> payments) {
  testsupport::TerminalRequest request;
  request.CardID = std::move(card);
  request.Payments = std::move(payments);
  return testsupport::RequestXML(request);
}

// A final line break adds no empty element: "a\nb\n" gives two lines, and so does "a\nb".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Splitting on runs of blanks makes the comparisons independent of how wide the columns are
// padded.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// An age as the command prints it: "42s", "3m12s", "1h0m5s".
constexpr const char* kAge = "([0-9]+h)?([0-9]+m)?[0-9]+s";

// Every test starts from a fresh journal holding records 1, 2 and 3, with db_ still open as the
// live writer while Run starts the command as a separate process. Tests may save and delete
// through db_ between runs to see whether the command follows.
class JournalCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("journal-command");
    ASSERT_FALSE(dir_.empty());
    auto db = database::New(base::Background(), dir_);
    ASSERT_TRUE(db.has_value()) << db.error()->Message();
    db_ = *db;
    // 1 and 3 pay, 2 is no request at all, 4 was applied and deleted.
    ASSERT_EQ(db_->Save(paymentXML(" C-1 ", {payment("U-1", "100"), payment("U-2", "250")}), "S-1"), nullptr);
    // Cut off inside a closing tag, so it cannot be parsed as a request, yet Save takes it: the
    // journal keeps the text as it came.
    ASSERT_EQ(db_->Save("<Request><CardId>C-2</Card", "S-2"), nullptr);
    ASSERT_EQ(db_->Save(paymentXML("C-3", {payment("U-3", "300")}), "S-3"), nullptr);
    ASSERT_EQ(db_->Save(paymentXML("C-4", {payment("U-4", "400")}), "S-4"), nullptr);
    // Relies on numbering from 1 in a new journal, which makes the fourth save record 4. The gap
    // it leaves lets the tests tell a deleted number from one never given out.
    ASSERT_EQ(db_->Delete({4}), nullptr);
  }
  void TearDown() override {
    // Lets go of the journal before its directory is removed. After a failed SetUp db_ may be
    // null, which reset accepts.
    db_.reset();
    testsupport::RemoveAll(dir_);
  }

  // Puts the binary and the "journal" subcommand in front of args and keeps standard output and
  // standard error apart, so that a test can require either one to be empty.
  testsupport::ApartResult Run(std::vector<std::string> args) const {
    args.insert(args.begin(), {TELLORA_BINARY, "journal"});
    return testsupport::RunCommandApart(args);
  }

  // The records as the writer itself sees them, by number, to compare with what the command
  // prints. If reading fails the map is empty, and the at() calls of the tests then throw instead
  // of comparing with nothing.
  std::map<uint64_t, database::Record> Saved() const {
    auto records = db_->Records();
    EXPECT_TRUE(records.has_value()) << records.error()->Message();
    std::map<uint64_t, database::Record> by_seq;
    for (auto& record : records.value_or(std::vector<database::Record>{})) by_seq[record.Seq] = record;
    return by_seq;
  }

  std::string dir_;
  std::shared_ptr<database::DB> db_;
};

TEST_F(JournalCommandTest, ListShowsEveryRecordAndMarksTheUndecodable) {
  const auto ran = Run({"list", "-path", dir_});
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_THAT(ran.err, IsEmpty());
  const auto listed = lines(ran.out);
  // One heading line and the three records left by SetUp.
  ASSERT_EQ(listed.size(), 4u) << ran.out;
  EXPECT_THAT(words(listed[0]), ElementsAre("SEQ", "AGE", "CARD", "SESSION", "UINS", "AMOUNTS"));
  struct Want {
    std::string seq, card, session, uins, amounts;
  };
  // A value that could not be decoded shows as "-", not as a blank, so splitting a row into words
  // still gives each column its place.
  const Want want[] = {
      {"1", "C-1", "S-1", "U-1,U-2", "100,250"},
      {"2", "-", "S-2", "-", "-"},
      {"3", "C-3", "S-3", "U-3", "300"},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(listed[i + 1]);
    const auto cells = words(listed[i + 1]);
    // At least six, not exactly six: the row of record 2 carries its "undecodable" note beyond the
    // columns. Being fatal, the check also guards the indexing below.
    ASSERT_GE(cells.size(), 6u);
    EXPECT_EQ(cells[0], want[i].seq);
    EXPECT_THAT(cells[1], MatchesRegex(kAge));
    EXPECT_EQ(cells[2], want[i].card);
    EXPECT_EQ(cells[3], want[i].session);
    EXPECT_EQ(cells[4], want[i].uins);
    EXPECT_EQ(cells[5], want[i].amounts);
    // Both ways at once: the note has to be on row 2 and must not be on the others.
    EXPECT_EQ(listed[i + 1].find("undecodable") != std::string::npos, want[i].seq == "2");
  }

  // Read again, the listing follows the writer.
  ASSERT_EQ(db_->Delete({1}), nullptr);
  ASSERT_EQ(db_->Save(paymentXML("C-5", {payment("U-5", "500")}), "S-5"), nullptr);
  // Here the flag comes before the action and is spelled "--path=", unlike the first run; both
  // forms have to work.
  const auto again = Run({"--path=" + dir_, "list"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  std::vector<std::string> seqs;
  for (const auto& line : lines(again.out)) seqs.push_back(words(line).at(0));
  // 1 is gone and the new record is 5: number 4 is not given out again although its record was
  // deleted.
  EXPECT_THAT(seqs, ElementsAre("SEQ", "2", "3", "5"));
}

TEST_F(JournalCommandTest, CountGivesTheRecordsAndTheOldestsAge) {
  const auto ran = Run({"count", "-path", dir_});
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  const auto out = lines(ran.out);
  ASSERT_EQ(out.size(), 2u) << ran.out;
  EXPECT_EQ(out[0], "records: 3");
  // The pattern has to match the whole line, and the age is left open because it depends on how
  // long the test has been running.
  EXPECT_THAT(out[1], MatchesRegex(std::string("oldest: +") + kAge + " ago"));

  // With no record left there is no oldest one, so the second line has to disappear altogether.
  ASSERT_EQ(db_->Delete({1, 2, 3}), nullptr);
  const auto empty = Run({"count", "-path", dir_});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "records: 0\n");
}

TEST_F(JournalCommandTest, ShowGivesOneRecordInFull) {
  const auto saved = Saved();
  struct Case {
    std::string seq;
    std::vector<std::string> want;  // lines the output holds
  };
  // The blanks after each label are part of the expected text. The saved value is looked for as
  // one whole line, which works because these requests hold no line break.
  const Case cases[] = {
      {"1",
       {"seq:      1", "session:  S-1", "card:     C-1", "uins:     U-1, U-2", "amounts:  100, 250",
        "body:", saved.at(1).Value}},
      {"2", {"seq:      2", "session:  S-2", "card:     -", "uins:     -", "amounts:  -", saved.at(2).Value}},
      {"3", {"seq:      3", "session:  S-3", "card:     C-3", "uins:     U-3", "amounts:  300", saved.at(3).Value}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seq);
    const auto ran = Run({"show", c.seq, "-path", dir_});
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
    const auto out = lines(ran.out);
    // Checks that each line is present, not the order they come in.
    for (const auto& line : c.want) EXPECT_THAT(out, testing::Contains(line));
    // The time as a pattern: its "+" of a zone offset taken literally.
    const std::string time =
        std::regex_replace(saved.at(std::stoull(c.seq)).Saved.FormatRFC3339(), std::regex("\\+"), "\\+");
    EXPECT_THAT(out, testing::Contains(MatchesRegex("saved: +" + time + ", " + kAge + " ago")));
    // A body that cannot be decoded is reported in the output but is no failure: the exit code
    // above is 0 for record 2 as well.
    EXPECT_EQ(ran.out.find("undecodable: ") != std::string::npos, c.seq == "2") << ran.out;
  }
}

TEST_F(JournalCommandTest, ExportWritesOneJsonObjectPerRecord) {
  // Written inside dir_, so TearDown removes it with the journal.
  const std::string file = dir_ + "/export.jsonl";
  const auto ran = Run({"export", file, "-path", dir_});
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out, "exported 3 records to " + file + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write the export, which holds
  // card numbers and whole request bodies.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const auto exported = lines(text.str());
  ASSERT_EQ(exported.size(), 3u) << text.str();
  const auto saved = Saved();
  struct Want {
    uint64_t seq;
    std::string card;
    std::vector<std::string> uins;
    std::vector<uint32_t> amounts;
    bool decodes;
  };
  // Card 1 was saved as " C-1 " and comes out without the blanks. Record 2 has empty values here,
  // where the listing prints "-".
  const Want want[] = {
      {1, "C-1", {"U-1", "U-2"}, {100, 250}, true},
      {2, "", {}, {}, false},
      {3, "C-3", {"U-3"}, {300}, true},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(exported[i]);
    // Each line has to be a complete JSON object by itself, so a consumer can read the file line
    // by line.
    auto line = json::Unmarshal<Exported>(exported[i]);
    ASSERT_TRUE(line.has_value()) << line.error()->Message();
    const database::Record& record = saved.at(want[i].seq);
    EXPECT_EQ(line->seq, want[i].seq);
    // Compared in UTC, so that the instant counts and not the zone it is written in.
    EXPECT_EQ(line->saved.UTC(), record.Saved.UTC());
    EXPECT_EQ(line->session, record.SessionID);
    EXPECT_EQ(line->card, want[i].card);
    EXPECT_EQ(line->uins, want[i].uins);
    EXPECT_EQ(line->amounts, want[i].amounts);
    EXPECT_EQ(line->body, record.Value);
    EXPECT_EQ(line->error.empty(), want[i].decodes) << line->error;
  }
}

TEST_F(JournalCommandTest, TheWriterGoesOnWhileTheCommandReads) {
  std::atomic<bool> stop = false;
  std::atomic<int> failures = 0, written = 0;
  // Each saved record is deleted again: the three of the fixture stay.
  std::thread writer([&] {
    while (!stop) {
      if (db_->Save(paymentXML("C-W", {payment("U-W", "1")}), "S-W") != nullptr) ++failures;
      // The 3 has to keep the fixture's records out of the result: back() is deleted next, and
      // records 1 to 3 must survive for the checks below.
      auto records = db_->Records(3);
      // The order of the conditions matters: back() is reached only when the read succeeded and
      // returned something.
      if (!records || records->empty() || db_->Delete({records->back().Seq}) != nullptr) ++failures;
      ++written;
    }
  });
  const std::string file = dir_ + "/export.jsonl";
  std::vector<testsupport::ApartResult> runs;
  // Results are collected and checked later, since a fatal assertion here would leave the test
  // with the thread still joinable and so terminate the program. From the second round on, export
  // finds its file already there and must still succeed.
  for (int i = 0; i < 3; ++i) {
    runs.push_back(Run({"list", "-path", dir_}));
    runs.push_back(Run({"export", file, "-path", dir_}));
  }
  stop = true;
  writer.join();
  EXPECT_EQ(failures, 0);
  // Without a single finished round of the writer the test would have shown nothing.
  EXPECT_GT(written, 0);
  // The writer's own record may be caught between its save and its delete.
  for (size_t i = 0; i < runs.size(); i += 2) {
    // Runs come in pairs: 0, 2 and 4 are listings, 1, 3 and 5 the exports that followed them.
    const auto& list = runs[i];
    EXPECT_EQ(list.exit_code, 0) << list.err;
    std::vector<std::string> seqs;
    for (const auto& line : lines(list.out)) seqs.push_back(words(line).at(0));
    // The heading and the three fixture records; a fifth line is the writer's record, which is why
    // only the first four are compared. The export count varies between 3 and 4 for the same
    // reason.
    ASSERT_GE(seqs.size(), 4u) << list.out;
    EXPECT_THAT(std::vector(seqs.begin(), seqs.begin() + 4), ElementsAre("SEQ", "1", "2", "3"));
    const auto& exported = runs[i + 1];
    EXPECT_EQ(exported.exit_code, 0) << exported.err;
    EXPECT_THAT(exported.out, MatchesRegex("exported [34] records to .*\n"));
  }
}

// Status 1 stands for a well-formed command that could not be carried out, status 2 for a wrong
// command line, which also prints the usage. Record 4 was deleted and 99 never existed, and both
// get the same answer.
TEST_F(JournalCommandTest, FaultsExitNonZeroWithTheirReasonOnStandardError) {
  const std::string empty = testsupport::MakeTempDir("journal-command-empty");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // how standard error begins
  };
  const Case cases[] = {
      {{"list", "-path", empty}, 1, "tellora journal: no payment journal at " + empty + "/tellora.db\n"},
      {{"count", "-path", empty}, 1, "tellora journal: no payment journal at " + empty + "/tellora.db\n"},
      {{"show", "4", "-path", dir_}, 1, "tellora journal: no record 4 in " + dir_ + "/tellora.db\n"},
      {{"show", "99", "-path", dir_}, 1, "tellora journal: no record 99 in " + dir_ + "/tellora.db\n"},
      {{"export", dir_ + "/none/out.jsonl", "-path", dir_}, 1, "tellora journal: create " + dir_ + "/none/out.jsonl: "},
      {{"drop", "-path", dir_}, 2, "unknown action \"drop\"\nUsage of "},
      {{"show", "one", "-path", dir_}, 2, "invalid record number \"one\"\nUsage of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto ran = Run(c.args);
    EXPECT_EQ(ran.exit_code, c.status);
    // Only the beginning is compared, because the system's reason for the failed create and the
    // usage text follow it.
    EXPECT_THAT(ran.err, StartsWith(c.err));
    EXPECT_THAT(ran.out, IsEmpty());
  }
  // Looking for a journal leaves nothing behind.
  EXPECT_TRUE(std::filesystem::is_empty(empty));
  testsupport::RemoveAll(empty);
}

}  // namespace
