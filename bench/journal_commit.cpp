// Durable journal writes of 1 KiB records (the size of a typical ParkInfoPay
// body), in the same run on the same disk:
//   (a) a bare loop of LMDB write transactions, one record and one synchronous
//       commit each;
//   (b) 32 threads calling database::DB::Save at once, whose concurrent calls
//       are group-committed.
// Rounds alternate (a) and (b) so that both see the same disk load; the last
// line gives the medians of (a), (b) and of the rounds' ratios (b)/(a).
// Usage: journal_commit [base dir=/tmp] [records per round=1000] [rounds=3]
#include <lmdb.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "database/journal.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSavers = 32;
constexpr size_t kRecordSize = 1024;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string Body() {
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><Request><Payments>";
  body.resize(kRecordSize - 22, 'p');
  return body + "</Payments></Request>\n";
}

bool Check(int rc, const char* what) {
  if (rc != 0) std::fprintf(stderr, "%s: %s\n", what, mdb_strerror(rc));
  return rc == 0;
}

// (a): records/s of one durable LMDB commit per record; negative on failure.
double BareCommits(const fs::path& dir, int records) {
  const std::string body = Body();
  const std::string path = (dir / "bare.db").string();
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  MDB_txn* txn = nullptr;
  bool ok = Check(mdb_env_create(&env), "create") && Check(mdb_env_set_mapsize(env, size_t(1) << 30), "map size") &&
            Check(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600), "open") &&
            Check(mdb_txn_begin(env, nullptr, 0, &txn), "begin") && Check(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi") &&
            Check(mdb_txn_commit(txn), "commit");
  const auto start = Clock::now();
  for (uint64_t seq = 1; ok && seq <= uint64_t(records); ++seq) {
    std::array<unsigned char, 8> key_bytes;
    for (int i = 0; i < 8; ++i) key_bytes[i] = static_cast<unsigned char>(seq >> (56 - 8 * i));
    MDB_val key{key_bytes.size(), key_bytes.data()};
    MDB_val data{body.size(), const_cast<char*>(body.data())};
    ok = Check(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
    if (ok && !Check(mdb_put(txn, dbi, &key, &data, MDB_APPEND), "put")) {
      mdb_txn_abort(txn);
      ok = false;
    }
    ok = ok && Check(mdb_txn_commit(txn), "commit");
  }
  const double seconds = Since(start);
  mdb_env_close(env);
  return ok ? records / seconds : -1;
}

// (b): records/s of kSavers threads saving into the journal together.
double GroupCommits(const fs::path& dir, int records) {
  auto db = database::New(base::Background(), dir.string());
  if (!db) {
    std::fprintf(stderr, "open journal: %s\n", base::ErrorText(db.error()).c_str());
    return -1;
  }
  const std::string body = Body();
  std::atomic<bool> ok = true;
  std::latch ready(kSavers + 1);
  std::vector<std::thread> savers;
  for (int t = 0; t < kSavers; ++t)
    savers.emplace_back([&, t] {
      ready.arrive_and_wait();
      for (int i = t; i < records; i += kSavers) {
        if (base::Error err = (*db)->Save(body)) {
          std::fprintf(stderr, "save: %s\n", err->Message().c_str());
          ok = false;
          return;
        }
      }
    });
  ready.arrive_and_wait();
  const auto start = Clock::now();
  for (auto& saver : savers) saver.join();
  const double seconds = Since(start);
  return ok ? records / seconds : -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base_dir = argc > 1 ? argv[1] : "/tmp";
  const int records = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  std::string pattern = (base_dir / "journal-commit-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  std::printf("dir %s, %d records of %zu bytes per run, %d savers\n", dir.c_str(), records, kRecordSize, kSavers);

  std::vector<double> bare, grouped, ratios;
  for (int round = 1; round <= rounds; ++round) {
    fs::path a = dir / ("bare-" + std::to_string(round)), b = dir / ("journal-" + std::to_string(round));
    fs::create_directories(a);
    fs::create_directories(b);
    bare.push_back(BareCommits(a, records));
    grouped.push_back(GroupCommits(b, records));
    std::printf(
        "round %d: (a) one commit per record %8.0f records/s   (b) DB::Save x%d %8.0f records/s   (b)/(a) %.2f\n",
        round, bare.back(), kSavers, grouped.back(), grouped.back() / bare.back());
    if (bare.back() < 0 || grouped.back() < 0) return 1;
    ratios.push_back(grouped.back() / bare.back());
    fs::remove_all(a);
    fs::remove_all(b);
  }
  std::printf("median: (a) %.0f records/s   (b) %.0f records/s   (b)/(a) %.2f\n", Median(bare), Median(grouped),
              Median(ratios));
  fs::remove_all(dir);
  return 0;
}
