#include "database/journal.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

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

  static base::Error Append(database::DB& db, const std::string& value) {
    return db.Update([&](database::Txn& tx) { return tx.Append(value); });
  }

  // Every record in key order; deletes those for which drop answers true.
  static std::vector<std::pair<uint64_t, std::string>> Pass(database::DB& db,
                                                             std::function<bool(const std::string&)> drop = {}) {
    std::vector<std::pair<uint64_t, std::string>> seen;
    base::Error err = db.Update([&](database::Txn& tx) {
      return tx.ForEach(
          [&](uint64_t seq, std::string_view value) {
            seen.emplace_back(seq, std::string(value));
            return drop && drop(std::string(value)) ? database::Visit::Delete : database::Visit::Keep;
          },
          [](const base::Error& e) { ADD_FAILURE() << e->Message(); });
    });
    EXPECT_EQ(err, nullptr);
    return seen;
  }

  fs::path dir_;
};

TEST_F(JournalTest, RecordsKeepOrderAndSurviveReopening) {
  {
    auto db = Open();
    ASSERT_TRUE(db);
    for (const char* body : {"<Request>1</Request>", "<Request>2</Request>", "<Request>3</Request>"})
      ASSERT_EQ(Append(*db, body), nullptr);
  }
  auto db = Open();
  ASSERT_TRUE(db);
  auto records = Pass(*db);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], std::make_pair(uint64_t{1}, std::string("<Request>1</Request>")));
  EXPECT_EQ(records[1], std::make_pair(uint64_t{2}, std::string("<Request>2</Request>")));
  EXPECT_EQ(records[2], std::make_pair(uint64_t{3}, std::string("<Request>3</Request>")));
}

TEST_F(JournalTest, DeletedRecordsGoAndSequenceIsNeverReused) {
  auto db = Open();
  ASSERT_TRUE(db);
  for (const char* body : {"a", "b", "c", "d"}) ASSERT_EQ(Append(*db, body), nullptr);
  // Deleting neighbours in one pass must not skip the record after a deletion.
  auto seen = Pass(*db, [](const std::string& v) { return v == "a" || v == "b" || v == "d"; });
  EXPECT_EQ(seen.size(), 4u);
  ASSERT_EQ(Append(*db, "e"), nullptr);
  auto left = Pass(*db, [](const std::string&) { return true; });
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], std::make_pair(uint64_t{3}, std::string("c")));
  EXPECT_EQ(left[1], std::make_pair(uint64_t{5}, std::string("e")));
  db.reset();

  // An empty journal after reopening still continues the old sequence.
  db = Open();
  ASSERT_EQ(Append(*db, "f"), nullptr);
  auto after = Pass(*db);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].first, 6u);
}

TEST_F(JournalTest, FailedTransactionUndoesItsDeletions) {
  auto db = Open();
  ASSERT_TRUE(db);
  ASSERT_EQ(Append(*db, "x"), nullptr);
  base::Error boom = base::NewError("boom");
  base::Error err = db->Update([&](database::Txn& tx) {
    base::Error e = tx.ForEach([](uint64_t, std::string_view) { return database::Visit::Delete; },
                               [](const base::Error&) {});
    return e ? e : boom;
  });
  EXPECT_EQ(err, boom);
  EXPECT_EQ(Pass(*db).size(), 1u);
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
