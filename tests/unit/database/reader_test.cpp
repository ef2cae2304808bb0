/*
 * Checks database::Reader against journals written by a live second process, by this process
 * beforehand and by raw puts, and against a file that is missing or no journal. Tests with a live
 * writer fork a WriterProcess, send it one-line commands over a pipe and wait for each answer, so
 * the writer has finished a step before the reader looks. ReaderTest gives each test a directory
 * of its own, in which both sides find the same journal file. Records unwraps what a snapshot
 * holds, and the tests compare it with what the writer was told to do.
 */
#include "database/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "database/internal.h"
#include "database/journal.h"
#include "unit/database/journal_files.h"

namespace {

namespace fs = std::filesystem;
using databasetest::IsRecordOf;
using databasetest::Key;
using databasetest::RawFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// How long a test waits for the writer's answer: far more than a commit takes
// on a loaded machine, and short of the test's own timeout.
constexpr auto kAnswerWait = std::chrono::seconds(60);

// The gateway's side: database::New in a child process, driven over pipes,
// one command and one answer line at a time. LMDB forbids one file open twice
// in a process, so the writer and the reader a test needs at once live in
// two. The child is forked before the test opens anything and opens the
// journal only when told.
class WriterProcess {
 public:
  explicit WriterProcess(const fs::path& dir) {
    int commands[2], answers[2];
    if (::pipe(commands) != 0 || ::pipe(answers) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = ::fork();
    // After the fork both processes hold all four pipe ends, so each closes the two it doesn't
    // use. Were the child to keep commands[1], its getline would never see the end of input and
    // the destructor would wait for it forever.
    if (pid_ == 0) {
      ::close(commands[1]);
      ::close(answers[0]);
      Serve(dir, commands[0], answers[1]);
    }
    ::close(commands[0]);
    ::close(answers[1]);
    to_ = commands[1];
    from_ = answers[0];
  }
  // Closing to_ has to come before waitpid: the child leaves its loop only at the end of its
  // input, so in the other order both processes would wait for each other.
  ~WriterProcess() {
    ::close(to_);  // the child ends on the end of its input
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    ::close(from_);
  }

  // Each returns the writer's error text, "" on success.
  std::string Open() { return Ask("O"); }
  // The session goes before the body because Serve splits at the first tab: the body may hold
  // tabs, the session may not. Neither may hold a newline, which ends the command.
  std::string Save(std::string_view body, std::string_view session) {
    return Ask("S" + std::string(session) + "\t" + std::string(body));
  }
  std::string Delete(uint64_t seq) { return Ask("D" + std::to_string(seq)); }

 private:
  // Runs in the child and never returns, so the child can't fall through into the test body. A
  // command is one letter and its argument; "O" must have succeeded before "S" or "D", since db is
  // null until then.
  [[noreturn]] static void Serve(const fs::path& dir, int in, int out) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::shared_ptr<database::DB> db;
    FILE* commands = ::fdopen(in, "r");
    char* line = nullptr;
    size_t capacity = 0;
    // getline counts the newline, which is cut off: "D1\n" gives n = 3, the command "D1" and the
    // argument "1". At the end of input it returns -1, which ends the loop.
    for (ssize_t n; (n = ::getline(&line, &capacity, commands)) > 0;) {
      const std::string_view command(line, static_cast<size_t>(n) - 1);
      const std::string_view arg = command.substr(1);
      base::Error err;
      if (command[0] == 'O') {
        auto opened = database::New(base::Background(), dir.string());
        err = opened ? nullptr : opened.error();
        if (opened) db = *opened;
      } else if (command[0] == 'S') {
        const size_t tab = arg.find('\t');
        err = db->Save(arg.substr(tab + 1), arg.substr(0, tab));
      } else {
        err = db->Delete({std::stoull(std::string(arg))});
      }
      // Ask reads up to the first newline, so an error text has to fit on one line to arrive
      // whole.
      const std::string answer = (err ? err->Message() : "ok") + "\n";
      if (::write(out, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
    }
    // _exit runs no destructors, so the database is let go here by hand. It also skips the exit
    // handlers and the flushing of stdio buffers copied from the parent, which could otherwise
    // print the parent's output twice.
    db.reset();
    ::_exit(0);
  }

  // Trouble with the pipe comes back as text too, so a caller that expects "" fails and shows the
  // reason.
  std::string Ask(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "write to writer failed";
    std::string answer;
    // The deadline is set once for the whole answer; each round polls only for the time left, so
    // an answer that trickles in can't stretch the wait.
    const auto until = std::chrono::steady_clock::now() + kAnswerWait;
    while (!answer.ends_with('\n')) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "no answer from the writer";
      // Reading byte by byte takes nothing past the newline, so no buffer has to be kept between
      // calls. A read of 0 bytes means the child has closed its end.
      char c;
      if (::read(from_, &c, 1) != 1) return "the writer ended";
      answer += c;
    }
    answer.pop_back();
    return answer == "ok" ? "" : answer;
  }

  // Stays -1 when the pipes can't be made; the destructor then skips waitpid, which would take -1
  // to mean any child.
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

class ReaderTest : public ::testing::Test {
 protected:
  // The process id and the test name keep tests that run at the same time apart. Removing the
  // directory first clears what a killed run with the same id may have left.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("reader-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path File() const { return dir_ / database::kFileName; }

  fs::path dir_;
};

// A failed read is recorded as a test failure and yields an empty vector, so callers check the
// contents with ASSERT_THAT before they index into it.
std::vector<database::Record> Records(const database::Snapshot& snapshot) {
  auto records = snapshot.Records();
  EXPECT_TRUE(records.has_value()) << records.error()->Message();
  return records.value_or(std::vector<database::Record>{});
}

// Reads in binary so that two calls can be compared byte for byte. A file that can't be opened
// gives an empty string.
std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ReaderTest, SnapshotsSeeTheRecordsOfAWriterThatKeepsWriting) {
  WriterProcess writer(dir_);
  ASSERT_EQ(writer.Open(), "");
  ASSERT_EQ(writer.Save("<Request>1</Request>", "S-1"), "");
  ASSERT_EQ(writer.Save("<Request>2</Request>", "S-2"), "");

  auto reader = database::Reader::Open(dir_.string());
  ASSERT_TRUE(reader.has_value()) << reader.error()->Message();
  EXPECT_EQ(reader->Path(), File().string());
  auto before = reader->Read();
  ASSERT_TRUE(before.has_value()) << before.error()->Message();
  const auto first = Records(*before);
  ASSERT_THAT(first,
              ElementsAre(IsRecordOf(1, "<Request>1</Request>", "S-1"), IsRecordOf(2, "<Request>2</Request>", "S-2")));
  for (const auto& record : first) EXPECT_FALSE(record.Saved.IsZero()) << record.Seq;

  // The writer saves and deletes while that snapshot stays open: it is never
  // held up by it, and the snapshot keeps what it saw, however many pages the
  // writer frees and fills again meanwhile.
  ASSERT_EQ(writer.Save("<Request>3</Request>", "S-3"), "");
  ASSERT_EQ(writer.Delete(1), "");
  // Sequence numbers 1 to 3 are used up, so the churn saves get 4 to 43, each deleted at once.
  // Deleted numbers aren't handed out again: the next save gets 44, which is 4 + kChurn.
  constexpr uint64_t kChurn = 40;
  for (uint64_t seq = 4; seq < 4 + kChurn; ++seq) {
    ASSERT_EQ(writer.Save(std::string(3000, 'c'), "S-churn"), "");
    ASSERT_EQ(writer.Delete(seq), "");
  }
  EXPECT_THAT(Records(*before),
              ElementsAre(IsRecordOf(1, "<Request>1</Request>", "S-1"), IsRecordOf(2, "<Request>2</Request>", "S-2")));
  // The writer has deleted record 1 by now, yet a lookup by number in the old snapshot must still
  // find it, just as the listing does.
  auto kept = before->Find(1);
  ASSERT_TRUE(kept.has_value()) << kept.error()->Message();
  EXPECT_THAT(*kept, IsRecordOf(1, "<Request>1</Request>", "S-1"));
  auto depth = before->GetDepth();
  ASSERT_TRUE(depth.has_value()) << depth.error()->Message();
  EXPECT_EQ(depth->Records, 2u);
  EXPECT_EQ(depth->OldestSaved.UTC(), first[0].Saved.UTC());

  // Reading again sees what the writer did meanwhile.
  auto after = reader->Read();
  ASSERT_TRUE(after.has_value()) << after.error()->Message();
  const auto second = Records(*after);
  ASSERT_THAT(second,
              ElementsAre(IsRecordOf(2, "<Request>2</Request>", "S-2"), IsRecordOf(3, "<Request>3</Request>", "S-3")));
  // With record 1 gone, record 2 has moved from index 1 to index 0; its time must be the one seen
  // in the first snapshot.
  EXPECT_EQ(second[0].Saved.UTC(), first[1].Saved.UTC());
  auto gone = after->Find(1);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), database::ErrNoRecord)) << gone.error()->Message();
  EXPECT_THAT(gone.error()->Message(), HasSubstr("1"));
  auto found = after->Find(3);
  ASSERT_TRUE(found.has_value()) << found.error()->Message();
  EXPECT_THAT(*found, IsRecordOf(3, "<Request>3</Request>", "S-3"));
  depth = after->GetDepth();
  ASSERT_TRUE(depth.has_value()) << depth.error()->Message();
  EXPECT_EQ(depth->Records, 2u);
  EXPECT_EQ(depth->OldestSaved.UTC(), second[0].Saved.UTC());
  // Listing once more after Find and GetDepth shows that those calls leave the snapshot's later
  // reads unchanged.
  EXPECT_THAT(Records(*after),
              ElementsAre(IsRecordOf(2, "<Request>2</Request>", "S-2"), IsRecordOf(3, "<Request>3</Request>", "S-3")));

  // The writer goes on with both snapshots open.
  ASSERT_EQ(writer.Delete(2), "");
  ASSERT_EQ(writer.Save("<Request>4</Request>", "S-4"), "");
  // The third snapshot from one reader, taken on the same thread while the first two are still
  // open.
  auto last = reader->Read();
  ASSERT_TRUE(last.has_value()) << last.error()->Message();
  EXPECT_THAT(Records(*last), ElementsAre(IsRecordOf(3, "<Request>3</Request>", "S-3"),
                                          IsRecordOf(4 + kChurn, "<Request>4</Request>", "S-4")));
}

TEST_F(ReaderTest, OpenReaderNeitherTakesTheGatewaysLockNorWritesTheFile) {
  {
    // The inner scope closes this database before the reader opens the file, as one process may
    // not have it open twice, and before the fork, so the child inherits no open journal.
    auto db = database::New(base::Background(), dir_.string());
    ASSERT_TRUE(db.has_value()) << db.error()->Message();
    ASSERT_EQ((*db)->Save("<Request>1</Request>", "S-1"), nullptr);
  }
  WriterProcess writer(dir_);
  const std::string file = Contents(File());
  {
    auto reader = database::Reader::Open(dir_.string());
    ASSERT_TRUE(reader.has_value()) << reader.error()->Message();
    auto snapshot = reader->Read();
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error()->Message();
    EXPECT_THAT(Records(*snapshot), ElementsAre(IsRecordOf(1, "<Request>1</Request>", "S-1")));
    // Compared before the writer is told to open the journal, because its own save changes the
    // file.
    EXPECT_EQ(Contents(File()), file) << "reading changed the journal file";

    // A gateway starting now gets its lock at once (held, New would give up
    // with a timeout) and writes beside the open snapshot.
    ASSERT_EQ(writer.Open(), "");
    ASSERT_EQ(writer.Save("<Request>2</Request>", "S-2"), "");
    auto now = reader->Read();
    ASSERT_TRUE(now.has_value()) << now.error()->Message();
    EXPECT_THAT(Records(*now), ElementsAre(IsRecordOf(1, "<Request>1</Request>", "S-1"),
                                           IsRecordOf(2, "<Request>2</Request>", "S-2")));
  }
}

TEST_F(ReaderTest, MissingJournalIsNamedAndNothingIsCreated) {
  struct Case {
    std::string name;
    fs::path dir;
  };
  for (const Case& c : std::vector<Case>{{"empty directory", dir_}, {"missing directory", dir_ / "none"}}) {
    auto reader = database::Reader::Open(c.dir.string());
    ASSERT_FALSE(reader.has_value()) << c.name;
    EXPECT_TRUE(base::Is(reader.error(), database::ErrNoJournal)) << c.name << ": " << reader.error()->Message();
    EXPECT_THAT(reader.error()->Message(), HasSubstr((c.dir / database::kFileName).string())) << c.name;
  }
  // An empty listing shows that neither a journal, nor a lock file beside it, nor the missing
  // directory "none" was made by the failed opens.
  EXPECT_THAT(std::vector<fs::directory_entry>(fs::directory_iterator(dir_), {}), IsEmpty());
}

TEST_F(ReaderTest, FileThatIsNoJournalIsAnError) {
  // The temporary stream is closed at the end of this statement, so all 65536 bytes are in the
  // file before the reader opens it.
  std::ofstream(File()) << std::string(64 << 10, 'x');
  auto reader = database::Reader::Open(dir_.string());
  ASSERT_FALSE(reader.has_value());
  EXPECT_THAT(reader.error()->Message(), HasSubstr("MDB_INVALID"));
  // A file that exists but can't be read as a journal must stay distinguishable from a missing
  // one.
  EXPECT_FALSE(base::Is(reader.error(), database::ErrNoJournal));
}

TEST_F(ReaderTest, FileOfAnOlderBuildReadsWithoutDetails) {
  {
    // Writes the records and the sequence but no details, hence the empty sessions and zero times
    // below. The scope closes the file before the reader opens it.
    RawFile raw(File());
    raw.Put("payments", Key(3), "<Request>3</Request>");
    raw.Put("payments", Key(5), "<Request>5</Request>");
    raw.Put("sequences", "payments", Key(5));
  }
  auto reader = database::Reader::Open(dir_.string());
  ASSERT_TRUE(reader.has_value()) << reader.error()->Message();
  auto snapshot = reader->Read();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error()->Message();
  const auto records = Records(*snapshot);
  ASSERT_THAT(records,
              ElementsAre(IsRecordOf(3, "<Request>3</Request>", ""), IsRecordOf(5, "<Request>5</Request>", "")));
  for (const auto& record : records) EXPECT_TRUE(record.Saved.IsZero()) << record.Seq;
  auto depth = snapshot->GetDepth();
  ASSERT_TRUE(depth.has_value()) << depth.error()->Message();
  EXPECT_EQ(depth->Records, 2u);
  // A zero time here goes with two records, so it means that the time is unknown, not that the
  // journal is empty.
  EXPECT_TRUE(depth->OldestSaved.IsZero());
}

TEST_F(ReaderTest, ChunksFollowOneAnother) {
  WriterProcess writer(dir_);
  ASSERT_EQ(writer.Open(), "");
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(writer.Save("<Request>" + std::to_string(i) + "</Request>", "S"), "");
  ASSERT_EQ(writer.Delete(3), "");
  auto reader = database::Reader::Open(dir_.string());
  ASSERT_TRUE(reader.has_value()) << reader.error()->Message();
  auto snapshot = reader->Read();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error()->Message();
  struct Case {
    uint64_t after;
    size_t limit;
    std::vector<uint64_t> seqs;
  };
  // The journal holds 1, 2, 4 and 5. after is exclusive and is a sequence number, not a position:
  // a caller passes the last number of one chunk to get the next, so {0, 2} gives 1 and 2, and {2,
  // 2} goes on with 4 and 5 across the gap. A limit of 0 gives nothing rather than everything, and
  // UINT64_MAX must not wrap round to the first record.
  for (const Case& c : std::vector<Case>{
           {0, 2, {1, 2}}, {2, 2, {4, 5}}, {1, 1, {2}}, {2, 1, {4}}, {5, 2, {}}, {0, 0, {}}, {UINT64_MAX, 3, {}}}) {
    auto records = snapshot->Records(c.after, c.limit);
    ASSERT_TRUE(records.has_value()) << records.error()->Message();
    std::vector<uint64_t> seqs;
    for (const auto& record : *records) seqs.push_back(record.Seq);
    EXPECT_EQ(seqs, c.seqs) << "after " << c.after << ", limit " << c.limit;
  }
}

}  // namespace
