#pragma once
// The journal file as the database tests look at it from outside the journal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lmdb.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/journal.h"

namespace database {
// Readable failure messages for record matchers.
inline void PrintTo(const Record& record, std::ostream* os) {
  *os << "{" << record.Seq << ", \"" << record.Value << "\", \"" << record.SessionID << "\", " << record.Saved.String()
      << "}";
}
}  // namespace database

namespace databasetest {

MATCHER_P3(IsRecordOf, seq, value, session_id, "") {
  return arg.Seq == uint64_t(seq) && arg.Value == value && arg.SessionID == session_id;
}

inline std::string Key(uint64_t seq) {
  std::string key(8, '\0');
  for (int i = 7; i >= 0; --i, seq >>= 8) key[i] = static_cast<char>(seq & 0xff);
  return key;
}

// The journal file opened with LMDB alone, as an older build or a tool sees
// it. Only while no database::DB has the file open: LMDB forbids opening one
// file twice in a process.
class RawFile {
 public:
  explicit RawFile(const std::filesystem::path& path) {
    int rc = mdb_env_create(&env_);
    if (rc == 0) rc = mdb_env_set_maxdbs(env_, 4);
    if (rc == 0) rc = mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR, 0600);
    EXPECT_EQ(rc, 0) << mdb_strerror(rc);
  }
  ~RawFile() { mdb_env_close(env_); }

  void Put(const char* db, std::string_view key, std::string_view value) {
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    ASSERT_EQ(mdb_txn_begin(env_, nullptr, 0, &txn), 0);
    ASSERT_EQ(mdb_dbi_open(txn, db, MDB_CREATE, &dbi), 0);
    MDB_val k{key.size(), const_cast<char*>(key.data())}, v{value.size(), const_cast<char*>(value.data())};
    ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
  }

  // Every key -> value of the named database in key order; nullopt when the
  // database does not exist.
  std::optional<std::vector<std::pair<std::string, std::string>>> Entries(const char* db) {
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    MDB_cursor* cursor = nullptr;
    EXPECT_EQ(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), 0);
    if (mdb_dbi_open(txn, db, 0, &dbi) != 0) {
      mdb_txn_abort(txn);
      return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> entries;
    EXPECT_EQ(mdb_cursor_open(txn, dbi, &cursor), 0);
    MDB_val k, v;
    while (mdb_cursor_get(cursor, &k, &v, MDB_NEXT) == 0)
      entries.emplace_back(std::string(static_cast<char*>(k.mv_data), k.mv_size),
                           std::string(static_cast<char*>(v.mv_data), v.mv_size));
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    return entries;
  }

  std::vector<std::string> Keys(const char* db) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : Entries(db).value_or(std::vector<std::pair<std::string, std::string>>{}))
      keys.push_back(key);
    return keys;
  }

 private:
  MDB_env* env_ = nullptr;
};

}  // namespace databasetest
