#include "database/journal.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace database {
// Readable failure messages for record matchers.
void PrintTo(const Record& record, std::ostream* os) { *os << "{" << record.Seq << ", \"" << record.Value << "\"}"; }
}  // namespace database

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("journal-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<database::DB> Open() {
    auto db = database::New(base::Background(), dir_.string());
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error()->Message());
    return db ? *db : nullptr;
  }

  std::vector<database::Record> Records(database::DB& db) {
    auto records = db.Records();
    EXPECT_TRUE(records.has_value()) << (records ? "" : records.error()->Message());
    return records ? *records : std::vector<database::Record>{};
  }

  fs::path dir_;
};

MATCHER_P2(IsRecord, seq, value, "") { return arg.Seq == uint64_t(seq) && arg.Value == value; }

// Runs fn(i) for i in [0, n) on n threads released together.
void RunTogether(int n, const std::function<void(int)>& fn) {
  std::latch start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      fn(i);
    });
  for (auto& t : threads) t.join();
}

TEST_F(JournalTest, RecordsKeepTheirBytesAndOrderAcrossReopening) {
  // A windows-1251 body with an embedded NUL must come back byte for byte.
  const std::string cp1251("<Request>\xcf\xeb\xe0\xf2\xe5\xe6\0</Request>", 26);
  {
    auto db = Open();
    ASSERT_TRUE(db);
    for (const std::string& body : {std::string("<Request>1</Request>"), cp1251, std::string(1024, 'x')})
      ASSERT_EQ(db->Save(body), nullptr);
  }
  auto db = Open();
  ASSERT_TRUE(db);
  EXPECT_THAT(Records(*db), ElementsAre(IsRecord(1, "<Request>1</Request>"), IsRecord(2, cp1251),
                                        IsRecord(3, std::string(1024, 'x'))));
}

TEST_F(JournalTest, ConcurrentSavesAreStoredOnceAndSequenceIsNeverReused) {
  constexpr int kThreads = 16, kPerThread = 40, kTotal = kThreads * kPerThread;
  auto db = Open();
  ASSERT_TRUE(db);
  std::atomic<int> failures = 0;
  RunTogether(kThreads, [&](int t) {
    for (int i = 0; i < kPerThread; ++i)
      if (db->Save(std::to_string(t) + "/" + std::to_string(i)) != nullptr) ++failures;
  });
  ASSERT_EQ(failures, 0);

  auto records = Records(*db);
  ASSERT_EQ(records.size(), size_t(kTotal));
  std::set<std::string> values;
  std::vector<int> next_of_thread(kThreads, 0);
  for (size_t i = 0; i < records.size(); ++i) {
    // Keys run 1, 2, 3 ... without a gap, each value appears once, and a
    // thread's records follow the order in which its Saves returned.
    EXPECT_EQ(records[i].Seq, i + 1);
    EXPECT_TRUE(values.insert(records[i].Value).second) << records[i].Value;
    int t = std::stoi(records[i].Value), n = std::stoi(records[i].Value.substr(records[i].Value.find('/') + 1));
    EXPECT_EQ(n, next_of_thread[t]++) << "thread " << t;
  }

  // Deleting the records with the highest keys does not give their numbers back.
  constexpr int kDeleted = 10;
  for (int seq = kTotal - kDeleted + 1; seq <= kTotal; ++seq) ASSERT_EQ(db->Delete(seq), nullptr);
  ASSERT_EQ(db->Save("after deletes"), nullptr);
  db.reset();
  db = Open();
  ASSERT_TRUE(db);
  ASSERT_EQ(db->Save("after reopening"), nullptr);
  records = Records(*db);
  ASSERT_EQ(records.size(), size_t(kTotal - kDeleted + 2));
  EXPECT_EQ(records[kTotal - kDeleted - 1].Seq, uint64_t(kTotal - kDeleted));
  EXPECT_THAT(std::vector(records.end() - 2, records.end()),
              ElementsAre(IsRecord(kTotal + 1, "after deletes"), IsRecord(kTotal + 2, "after reopening")));
}

TEST_F(JournalTest, DeleteRemovesOnlyItsRecordAndToleratesMissingOnes) {
  auto db = Open();
  ASSERT_TRUE(db);
  for (const char* body : {"a", "b", "c"}) ASSERT_EQ(db->Save(body), nullptr);
  for (uint64_t seq : {2, 2, 99, 0}) EXPECT_EQ(db->Delete(seq), nullptr) << seq;
  EXPECT_THAT(Records(*db), ElementsAre(IsRecord(1, "a"), IsRecord(3, "c")));
  // The journal still takes writes after deletions of missing records.
  ASSERT_EQ(db->Save("d"), nullptr);
  EXPECT_THAT(Records(*db), ElementsAre(IsRecord(1, "a"), IsRecord(3, "c"), IsRecord(4, "d")));
}

TEST_F(JournalTest, FailedCommitAnswersEveryCallerOfItsBatchAndStoresNone) {
  // A small map: one large record can never fit, so every batch holding one
  // fails at its commit, small records taken into that batch included.
  auto opened = database::New(base::Background(), dir_.string(), database::Options{.MapSize = 256 << 10});
  ASSERT_TRUE(opened.has_value()) << opened.error()->Message();
  auto db = *opened;
  ASSERT_EQ(db->Save("first"), nullptr);

  constexpr int kThreads = 12;
  auto value = [](int i) { return i % 2 ? "small " + std::to_string(i) : std::string(1 << 20, char('A' + i)); };
  std::vector<base::Error> errors(kThreads);
  RunTogether(kThreads, [&](int i) { errors[i] = db->Save(value(i)); });

  auto records = Records(*db);
  std::set<std::string> stored;
  for (const auto& record : records) stored.insert(record.Value);
  for (int i = 0; i < kThreads; ++i) {
    bool large = i % 2 == 0;
    if (large) {
      ASSERT_NE(errors[i], nullptr) << i;
      EXPECT_THAT(errors[i]->Message(), HasSubstr("MDB_MAP_FULL"));
    }
    // A caller is told of success exactly when its record is there.
    EXPECT_EQ(errors[i] == nullptr, stored.contains(value(i))) << i << ": " << base::ErrorText(errors[i]);
  }

  // Failed batches take no sequence numbers and leave the journal writable.
  ASSERT_EQ(db->Save("after"), nullptr);
  records = Records(*db);
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].Seq, i + 1);
  EXPECT_EQ(records.back().Value, "after");
}

TEST_F(JournalTest, FileIsPrivateToItsOwner) {
  auto db = Open();
  ASSERT_TRUE(db);
  struct stat st {};
  ASSERT_EQ(::stat(db->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(db->Path(), (dir_ / "tellora.db").string());
}

TEST_F(JournalTest, SecondProcessGivesUpAfterAboutThreeSeconds) {
  auto db = Open();
  ASSERT_TRUE(db);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto start = std::chrono::steady_clock::now();
    auto other = database::New(base::Background(), dir_.string());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    int64_t report[2] = {other.has_value() ? 1 : 0, ms};
    (void)!::write(pipefd[1], report, sizeof(report));
    ::_exit(0);
  }
  ::close(pipefd[1]);
  int64_t report[2] = {-1, -1};
  ASSERT_EQ(::read(pipefd[0], report, sizeof(report)), static_cast<ssize_t>(sizeof(report)));
  ::close(pipefd[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(report[0], 0) << "a second process must not open a journal that is in use";
  EXPECT_GE(report[1], 2500);
  EXPECT_LE(report[1], 6000);
}

}  // namespace
