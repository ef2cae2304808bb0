#include "database/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "database/internal.h"
#include "unit/database/journal_files.h"

namespace {

namespace fs = std::filesystem;
using databasetest::IsRecordOf;
using databasetest::Key;
using databasetest::RawFile;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("journal-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<database::DB> Open(const database::Options& options = {}) {
    auto db = database::New(base::Background(), dir_.string(), options);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error()->Message());
    return db ? *db : nullptr;
  }

  std::vector<database::Record> Records(database::DB& db, uint64_t after = 0, size_t limit = SIZE_MAX) {
    auto records = db.Records(after, limit);
    EXPECT_TRUE(records.has_value()) << (records ? "" : records.error()->Message());
    return records ? *records : std::vector<database::Record>{};
  }

  fs::path File() const { return dir_ / database::kFileName; }

  fs::path dir_;
};

MATCHER_P2(IsRecord, seq, value, "") { return arg.Seq == uint64_t(seq) && arg.Value == value; }

std::vector<uint64_t> Seqs(const std::vector<database::Record>& records) {
  std::vector<uint64_t> seqs;
  for (const auto& record : records) seqs.push_back(record.Seq);
  return seqs;
}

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
  std::vector<uint64_t> highest;
  for (int seq = kTotal - kDeleted + 1; seq <= kTotal; ++seq) highest.push_back(seq);
  ASSERT_EQ(db->Delete(highest), nullptr);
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

TEST_F(JournalTest, DeleteRemovesOnlyItsRecordsAndToleratesMissingOnes) {
  {
    auto db = Open();
    ASSERT_TRUE(db);
    for (const char* body : {"a", "b", "c", "d", "e"}) ASSERT_EQ(db->Save(body, std::string("S-") + body), nullptr);
    const std::vector<std::vector<uint64_t>> deletions = {{2}, {2}, {99}, {0}, {}, {4, 99, 4, 1, UINT64_MAX}};
    for (const auto& seqs : deletions) EXPECT_EQ(db->Delete(seqs), nullptr) << ::testing::PrintToString(seqs);
    EXPECT_THAT(Records(*db), ElementsAre(IsRecordOf(3, "c", "S-c"), IsRecordOf(5, "e", "S-e")));
    // The journal still takes writes after deletions of missing records.
    ASSERT_EQ(db->Save("f"), nullptr);
    EXPECT_THAT(Records(*db), ElementsAre(IsRecord(3, "c"), IsRecord(5, "e"), IsRecord(6, "f")));
  }
  // What stood beside a deleted record went with it.
  RawFile raw(File());
  EXPECT_THAT(raw.Keys(database::kDetailsDB), ElementsAre(Key(3), Key(5), Key(6)));
}

TEST_F(JournalTest, SessionIdAndSaveTimeStayBesideTheirRecord) {
  const std::string binary_id("S\0\xff", 3);
  const base::Time before = base::Time::Now();
  {
    auto db = Open();
    ASSERT_TRUE(db);
    ASSERT_EQ(db->Save("<Request>1</Request>", "S-1"), nullptr);
    ASSERT_EQ(db->Save("<Request>2</Request>"), nullptr);
    ASSERT_EQ(db->Save("<Request>3</Request>", binary_id), nullptr);
  }
  const base::Time after = base::Time::Now();
  auto db = Open();
  ASSERT_TRUE(db);
  auto records = Records(*db);
  EXPECT_THAT(records,
              ElementsAre(IsRecordOf(1, "<Request>1</Request>", "S-1"), IsRecordOf(2, "<Request>2</Request>", ""),
                          IsRecordOf(3, "<Request>3</Request>", binary_id)));
  for (const auto& record : records) {
    EXPECT_FALSE(record.Saved.IsZero()) << record.Seq;
    EXPECT_FALSE(record.Saved.Before(before) || record.Saved.After(after)) << record.Saved.String();
  }
  auto depth = db->GetDepth();
  ASSERT_TRUE(depth.has_value()) << depth.error()->Message();
  EXPECT_EQ(depth->Records, 3u);
  EXPECT_EQ(depth->OldestSaved.UTC(), records[0].Saved.UTC()) << depth->OldestSaved.String();

  ASSERT_EQ(db->Delete({1}), nullptr);
  depth = db->GetDepth();
  ASSERT_TRUE(depth.has_value()) << depth.error()->Message();
  EXPECT_EQ(depth->Records, 2u);
  EXPECT_EQ(depth->OldestSaved.UTC(), records[1].Saved.UTC()) << depth->OldestSaved.String();
  ASSERT_EQ(db->Delete({2, 3}), nullptr);
  depth = db->GetDepth();
  ASSERT_TRUE(depth.has_value()) << depth.error()->Message();
  EXPECT_EQ(depth->Records, 0u);
  EXPECT_TRUE(depth->OldestSaved.IsZero());
}

TEST_F(JournalTest, PaymentsBucketHoldsOnlyTheRawBodies) {
  // Tools read the payments bucket as it is: the body byte for byte under an
  // 8-byte big-endian key, whatever else is saved beside it.
  const std::string body("<Request>\xcf\0</Request>", 21);
  {
    auto db = Open();
    ASSERT_TRUE(db);
    ASSERT_EQ(db->Save(body, "S-1"), nullptr);
  }
  RawFile raw(File());
  auto payments = raw.Entries(std::string(database::kPaymentsBucket).c_str());
  ASSERT_TRUE(payments.has_value());
  EXPECT_THAT(*payments, ElementsAre(std::pair(Key(1), body)));
}

TEST_F(JournalTest, FileOfAnOlderBuildOpensAndReads) {
  // The older layout: records in "payments" and the last sequence number in
  // "sequences", nothing beside them. Its sequence is above its last record.
  {
    RawFile raw(File());
    raw.Put("payments", Key(3), "<Request>3</Request>");
    raw.Put("payments", Key(5), "<Request>5</Request>");
    raw.Put("sequences", "payments", Key(7));
  }
  auto db = Open();
  ASSERT_TRUE(db);
  auto records = Records(*db);
  EXPECT_THAT(records,
              ElementsAre(IsRecordOf(3, "<Request>3</Request>", ""), IsRecordOf(5, "<Request>5</Request>", "")));
  for (const auto& record : records) EXPECT_TRUE(record.Saved.IsZero()) << record.Saved.String();
  auto depth = db->GetDepth();
  ASSERT_TRUE(depth.has_value()) << depth.error()->Message();
  EXPECT_EQ(depth->Records, 2u);
  EXPECT_TRUE(depth->OldestSaved.IsZero());
  EXPECT_FALSE(db->NearlyFull());

  // New records continue the old sequence and carry their details.
  ASSERT_EQ(db->Save("<Request>8</Request>", "S-8"), nullptr);
  ASSERT_EQ(db->Delete({3, 5}), nullptr);
  records = Records(*db);
  ASSERT_THAT(records, ElementsAre(IsRecordOf(8, "<Request>8</Request>", "S-8")));
  depth = db->GetDepth();
  ASSERT_TRUE(depth.has_value()) << depth.error()->Message();
  EXPECT_FALSE(depth->OldestSaved.IsZero());
  EXPECT_EQ(depth->OldestSaved.UTC(), records[0].Saved.UTC());
}

TEST_F(JournalTest, SequenceStaysAboveEveryKeyInTheFile) {
  // A file whose stored sequence lags behind its records must not make every
  // later save fail on a used key.
  {
    RawFile raw(File());
    raw.Put("payments", Key(9), "nine");
    raw.Put("sequences", "payments", Key(4));
  }
  auto db = Open();
  ASSERT_TRUE(db);
  ASSERT_EQ(db->Save("ten"), nullptr);
  EXPECT_THAT(Records(*db), ElementsAre(IsRecord(9, "nine"), IsRecord(10, "ten")));
}

TEST_F(JournalTest, ChunkedReadingSeesEveryRecordOnceWhileRecordsComeAndGo) {
  auto db = Open();
  ASSERT_TRUE(db);
  for (int i = 1; i <= 20; ++i) ASSERT_EQ(db->Save("r" + std::to_string(i)), nullptr);

  struct Case {
    uint64_t after;
    size_t limit;
    std::vector<uint64_t> want;
  };
  for (const Case& c : std::vector<Case>{
           {0, 3, {1, 2, 3}}, {5, 2, {6, 7}}, {18, 10, {19, 20}}, {20, 5, {}}, {0, 0, {}}, {UINT64_MAX, 5, {}}})
    EXPECT_THAT(Seqs(Records(*db, c.after, c.limit)), ElementsAreArray(c.want)) << c.after << ", " << c.limit;

  // The worker's loop: read a chunk, apply it, delete it, read on after its
  // last key. Meanwhile records ahead are deleted and new ones saved.
  std::vector<uint64_t> seen;
  uint64_t after = 0;
  for (int chunk = 0; chunk < 100; ++chunk) {
    auto records = Records(*db, after, 3);
    if (records.empty()) break;
    ASSERT_LE(records.size(), 3u);
    for (const auto& record : records) {
      EXPECT_GT(record.Seq, after);
      EXPECT_EQ(record.Value, "r" + std::to_string(record.Seq));
      seen.push_back(record.Seq);
      after = record.Seq;
    }
    ASSERT_EQ(db->Delete(Seqs(records)), nullptr);
    if (chunk == 1) {
      ASSERT_EQ(db->Delete({10, 11, after + 1}), nullptr);
      ASSERT_EQ(db->Save("r21"), nullptr);
    }
  }
  std::vector<uint64_t> want;
  for (uint64_t seq = 1; seq <= 21; ++seq)
    if (seq != 7 && seq != 10 && seq != 11) want.push_back(seq);
  EXPECT_EQ(seen, want);
  EXPECT_THAT(Records(*db), IsEmpty());
}

TEST_F(JournalTest, ConcurrentSavesAndDeletesAllLand) {
  constexpr int kOld = 240, kSavers = 8, kPerSaver = 30, kDeleters = 4, kPerDelete = 6;
  auto db = Open();
  ASSERT_TRUE(db);
  for (int i = 0; i < kOld; ++i) ASSERT_EQ(db->Save("old " + std::to_string(i)), nullptr);

  // Savers add new records while deleters remove every old one, each its own
  // share, a few per call, with a missing key in every call.
  std::atomic<int> failures = 0;
  RunTogether(kSavers + kDeleters, [&](int t) {
    if (t < kSavers) {
      for (int i = 0; i < kPerSaver; ++i)
        if (db->Save("new " + std::to_string(t) + "/" + std::to_string(i), "S-" + std::to_string(t)) != nullptr)
          ++failures;
      return;
    }
    const int d = t - kSavers;
    std::vector<uint64_t> seqs;
    for (uint64_t seq = 1 + d; seq <= kOld; seq += kDeleters) {
      seqs.push_back(seq);
      if (seqs.size() == kPerDelete || seq + kDeleters > kOld) {
        seqs.push_back(1'000'000 + seq);
        if (db->Delete(seqs) != nullptr) ++failures;
        seqs.clear();
      }
    }
  });
  ASSERT_EQ(failures, 0);

  auto records = Records(*db);
  std::set<std::string> values;
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_GT(records[i].Seq, uint64_t(kOld));
    if (i > 0) {
      EXPECT_GT(records[i].Seq, records[i - 1].Seq);
    }
    values.insert(records[i].Value);
    EXPECT_EQ(records[i].SessionID, "S-" + records[i].Value.substr(4, records[i].Value.find('/') - 4));
  }
  std::set<std::string> want;
  for (int t = 0; t < kSavers; ++t)
    for (int i = 0; i < kPerSaver; ++i) want.insert("new " + std::to_string(t) + "/" + std::to_string(i));
  EXPECT_EQ(records.size(), want.size());
  EXPECT_EQ(values, want);
  auto depth = db->GetDepth();
  ASSERT_TRUE(depth.has_value()) << depth.error()->Message();
  EXPECT_EQ(depth->Records, want.size());

  // Every record has its details and no details outlive their record.
  const std::vector<uint64_t> seqs = Seqs(records);
  db.reset();
  RawFile raw(File());
  std::vector<std::string> keys;
  for (uint64_t seq : seqs) keys.push_back(Key(seq));
  EXPECT_EQ(raw.Keys(database::kDetailsDB), keys);
}

TEST_F(JournalTest, FailedCommitAnswersEveryCallerOfItsBatchAndStoresNone) {
  // A small map: one large record can never fit, so every batch holding one
  // fails at its commit, small records and deletions taken into that batch
  // included.
  auto db = Open(database::Options{.MapSize = 256 << 10});
  ASSERT_TRUE(db);
  constexpr int kThreads = 12;
  for (int i = 0; i < kThreads; ++i) ASSERT_EQ(db->Save("first " + std::to_string(i)), nullptr);

  // Even threads save a large record, odd ones a small one or, every other,
  // delete the record with their own number.
  auto value = [](int i) { return i % 2 ? "small " + std::to_string(i) : std::string(1 << 20, char('A' + i)); };
  auto deletes = [](int i) { return i % 4 == 3; };
  std::vector<base::Error> errors(kThreads);
  RunTogether(kThreads, [&](int i) { errors[i] = deletes(i) ? db->Delete({uint64_t(i + 1)}) : db->Save(value(i)); });

  auto records = Records(*db);
  std::set<std::string> stored;
  for (const auto& record : records) stored.insert(record.Value);
  for (int i = 0; i < kThreads; ++i) {
    if (i % 2 == 0) {
      ASSERT_NE(errors[i], nullptr) << i;
      EXPECT_THAT(errors[i]->Message(), HasSubstr("MDB_MAP_FULL"));
    }
    EXPECT_FALSE(database::IsFatal(errors[i])) << i;
    // A caller is told of success exactly when its change is there.
    if (deletes(i))
      EXPECT_EQ(errors[i] == nullptr, !stored.contains("first " + std::to_string(i)))
          << i << ": " << base::ErrorText(errors[i]);
    else
      EXPECT_EQ(errors[i] == nullptr, stored.contains(value(i))) << i << ": " << base::ErrorText(errors[i]);
  }

  // Failed batches take no sequence numbers and leave the journal writable.
  ASSERT_EQ(db->Save("after"), nullptr);
  records = Records(*db);
  EXPECT_EQ(records.back().Value, "after");
  uint64_t small_saved = 0;
  for (int i = 1; i < kThreads; i += 2) small_saved += !deletes(i) && errors[i] == nullptr;
  EXPECT_EQ(records.back().Seq, kThreads + small_saved + 1);
}

TEST_F(JournalTest, FullJournalRefusesSavesUntilDeletionsFreeItsPages) {
  const database::Options options{.MapSize = 512 << 10};
  const std::string body(1024, 'p');
  auto db = Open(options);
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->NearlyFull());

  // Fills the journal until it refuses; every save before that succeeds.
  auto fill = [&](uint64_t first) {
    uint64_t saved = 0;
    for (uint64_t i = first; i < first + 10'000; ++i) {
      base::Error err = db->Save(body + std::to_string(i), "S");
      if (err == database::ErrJournalFull) break;
      EXPECT_EQ(err, nullptr) << base::ErrorText(err);
      if (err != nullptr) break;
      ++saved;
    }
    return saved;
  };
  const uint64_t saved = fill(0);
  ASSERT_GT(saved, 0u);
  ASSERT_TRUE(db->NearlyFull());
  ASSERT_EQ(Records(*db).size(), saved);
  EXPECT_FALSE(database::IsFatal(database::ErrJournalFull));
  EXPECT_EQ(database::ErrJournalFull->Message(), "payment journal is full");

  // Refused saves write nothing, alone or together, and fullness is known
  // again at opening.
  std::vector<base::Error> errors(8);
  RunTogether(8, [&](int i) { errors[i] = db->Save("refused", "S"); });
  for (const auto& err : errors) EXPECT_EQ(err, database::ErrJournalFull);
  db.reset();
  db = Open(options);
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->NearlyFull());
  EXPECT_EQ(db->Save("refused"), database::ErrJournalFull);
  auto records = Records(*db);
  ASSERT_EQ(records.size(), saved);
  EXPECT_EQ(records.back().Seq, saved);

  // Deletions go on while full, in the worker's chunks, and free the pages.
  for (uint64_t after = 0;;) {
    auto chunk = Records(*db, after, 50);
    if (chunk.empty()) break;
    after = chunk.back().Seq;
    ASSERT_EQ(db->Delete(Seqs(chunk)), nullptr);
  }
  EXPECT_FALSE(db->NearlyFull());
  // The file keeps its size: only the free pages tell the journal is empty.
  EXPECT_GT(fs::file_size(File()), options.MapSize * 8 / 10);

  // The freed pages take about as many records again.
  const uint64_t saved_again = fill(saved);
  EXPECT_GT(saved_again, saved / 2);
  EXPECT_TRUE(db->NearlyFull());
  records = Records(*db);
  ASSERT_EQ(records.size(), saved_again);
  EXPECT_EQ(records.front().Seq, saved + 1);
}

TEST_F(JournalTest, FileIsPrivateToItsOwner) {
  auto db = Open();
  ASSERT_TRUE(db);
  struct stat st {};
  ASSERT_EQ(::stat(db->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(db->Path(), (dir_ / "tellora.db").string());
}

// Mode bits of path, or -1 when it cannot be read.
int ModeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST_F(JournalTest, MissingDataDirectoryIsCreatedOwnerOnly) {
  // The existing parent is group-readable on purpose: it must stay so.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  const fs::path data = dir_ / "a" / "b";
  auto db = database::New(base::Background(), data.string());
  ASSERT_TRUE(db.has_value()) << db.error()->Message();
  EXPECT_EQ((*db)->Path(), (data / "tellora.db").string());
  EXPECT_EQ(ModeOf(dir_ / "a"), 0700);
  EXPECT_EQ(ModeOf(data), 0700);
  EXPECT_EQ(ModeOf(dir_), 0750);
  db->reset();

  // Opening again leaves a directory that exists as it is.
  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  ASSERT_TRUE(database::New(base::Background(), data.string()).has_value());
  EXPECT_EQ(ModeOf(data), 0750);
}

TEST_F(JournalTest, DataDirectoryThatCannotBeCreatedIsAClearError) {
  std::ofstream(dir_ / "file") << "x";
  const std::string data = (dir_ / "file" / "data").string();
  auto db = database::New(base::Background(), data);
  ASSERT_FALSE(db.has_value());
  EXPECT_THAT(db.error()->Message(), HasSubstr("create data directory " + data + ": "));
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

TEST_F(JournalTest, FileThatIsNoJournalGivesAFatalError) {
  std::ofstream(File()) << std::string(64 << 10, 'x');
  auto db = database::New(base::Background(), dir_.string());
  ASSERT_FALSE(db.has_value());
  EXPECT_THAT(db.error()->Message(), HasSubstr("MDB_INVALID"));
  EXPECT_TRUE(database::IsFatal(db.error()));
}

TEST(JournalErrors, FatalOnlyForErrorsLmdbCannotGoOnFrom) {
  struct Case {
    int rc;
    bool fatal;
  };
  for (const Case& c : std::vector<Case>{{MDB_PANIC, true},
                                         {MDB_CORRUPTED, true},
                                         {MDB_PAGE_NOTFOUND, true},
                                         {MDB_VERSION_MISMATCH, true},
                                         {MDB_INVALID, true},
                                         {MDB_BAD_TXN, true},
                                         {MDB_MAP_FULL, false},
                                         {MDB_NOTFOUND, false},
                                         {MDB_KEYEXIST, false},
                                         {MDB_TXN_FULL, false},
                                         {MDB_READERS_FULL, false},
                                         {MDB_MAP_RESIZED, false},
                                         {EIO, false},
                                         {ENOSPC, false}}) {
    base::Error err = database::MdbError("commit", c.rc);
    EXPECT_EQ(err->Message(), std::string("commit: ") + mdb_strerror(c.rc));
    EXPECT_EQ(database::IsFatal(err), c.fatal) << err->Message();
    // Still told apart when a caller wraps it.
    EXPECT_EQ(database::IsFatal(base::WrapError("apply: " + err->Message(), err)), c.fatal) << err->Message();
  }
  EXPECT_THAT(database::MdbError("commit", MDB_PANIC)->Message(), HasSubstr("commit: MDB_PANIC: "));
  // Identity, not text: the same words without the cause are not fatal.
  EXPECT_FALSE(database::IsFatal(base::NewError(database::MdbError("commit", MDB_PANIC)->Message())));
  EXPECT_FALSE(database::IsFatal(nullptr));
  EXPECT_FALSE(database::IsFatal(database::ErrJournalFull));
}

}  // namespace
