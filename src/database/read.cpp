/*
 * Reads journal records out of LMDB inside a transaction the caller supplies. Lookups start from a
 * sequence number encoded as an 8-byte key, and ReadFound joins each row found in the records
 * table with its row in the optional details table. Results are copied into Record values, so they
 * outlive the transaction. LMDB codes become errors through MdbError, except MDB_NOTFOUND, which
 * means an end, an absence or an empty table.
 */
#include <lmdb.h>

#include "database/internal.h"

namespace database {
namespace {

// Copies the bytes: LMDB's pointer is into its map and holds only until the transaction ends.
std::string String(const MDB_val& v) { return std::string(static_cast<const char*>(v.mv_data), v.mv_size); }

// Fills record's session id and saved time from its details; a record
// without them (written by an older build) keeps "" and the zero time.
base::Error ReadDetails(MDB_txn* txn, const Tables& tables, MDB_val key, Record& record) {
  if (!tables.details) return nullptr;
  MDB_val data;
  int rc = mdb_get(txn, *tables.details, &key, &data);
  if (rc == MDB_NOTFOUND) return nullptr;
  if (rc != 0) return MdbError("read record details", rc);
  constexpr size_t kTimeSize = 8;
  // A value too short for the time counts as no details, not as an error.
  if (data.mv_size < kTimeSize) return nullptr;
  record.Saved = base::Time::FromUnixNano(static_cast<int64_t>(DecodeUint64(data))).Local();
  record.SessionID.assign(static_cast<const char*>(data.mv_data) + kTimeSize, data.mv_size - kTimeSize);
  return nullptr;
}

base::Result<Record> ReadFound(MDB_txn* txn, const Tables& tables, const MDB_val& key, const MDB_val& data) {
  Record record;
  record.Seq = DecodeUint64(key);
  record.Value = String(data);
  if (base::Error err = ReadDetails(txn, tables, key, record)) return base::Fail(err);
  return record;
}

}  // namespace

// Big-endian, so that keys compared byte by byte sort as their numbers do: 258 ends in 01 02 and
// sorts after 255, which ends in 00 ff.
std::array<char, 8> EncodeUint64(uint64_t n) {
  std::array<char, 8> bytes{};
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<char>(n & 0xff);
    n >>= 8;
  }
  return bytes;
}

// Reads at most the first 8 bytes, which lets ReadDetails pass a whole details value to get its
// leading time.
uint64_t DecodeUint64(const MDB_val& v) {
  uint64_t n = 0;
  auto* p = static_cast<const unsigned char*>(v.mv_data);
  for (size_t i = 0; i < v.mv_size && i < 8; ++i) n = (n << 8) | p[i];
  return n;
}

base::Result<TxnPtr> BeginTxn(MDB_env* env, unsigned flags) {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env, nullptr, flags, &txn); rc != 0) return base::Fail(MdbError("begin transaction", rc));
  return TxnPtr(txn);
}

base::Result<CursorPtr> OpenCursor(MDB_txn* txn, MDB_dbi dbi) {
  MDB_cursor* cursor = nullptr;
  if (int rc = mdb_cursor_open(txn, dbi, &cursor); rc != 0) return base::Fail(MdbError("open cursor", rc));
  return CursorPtr(cursor);
}

base::Error Commit(TxnPtr txn) {
  // mdb_txn_commit frees the transaction even when it fails, so ownership is released first;
  // otherwise TxnPtr would abort a freed handle.
  if (int rc = mdb_txn_commit(txn.release()); rc != 0) return MdbError("commit", rc);
  return nullptr;
}

base::Result<std::vector<Record>> ReadRecords(MDB_txn* txn, const Tables& tables, uint64_t after, size_t limit) {
  std::vector<Record> records;
  // For UINT64_MAX, after + 1 would wrap to 0 and read the journal from its start.
  if (limit == 0 || after == UINT64_MAX) return records;
  auto cursor = OpenCursor(txn, tables.records);
  if (!cursor) return base::Fail(cursor.error());
  auto first = EncodeUint64(after + 1);
  MDB_val key{first.size(), first.data()}, data;
  // Finds the first key not below after + 1: with keys 3, 7 and 9 and after = 5, it lands on 7.
  int rc = mdb_cursor_get(cursor->get(), &key, &data, MDB_SET_RANGE);
  for (; rc == 0; rc = mdb_cursor_get(cursor->get(), &key, &data, MDB_NEXT)) {
    auto record = ReadFound(txn, tables, key, data);
    if (!record) return base::Fail(record.error());
    records.push_back(std::move(*record));
    if (records.size() == limit) return records;
  }
  if (rc != MDB_NOTFOUND) return base::Fail(MdbError("read records", rc));
  return records;
}

base::Result<std::optional<Record>> ReadRecord(MDB_txn* txn, const Tables& tables, uint64_t seq) {
  auto encoded = EncodeUint64(seq);
  MDB_val key{encoded.size(), encoded.data()}, data;
  int rc = mdb_get(txn, tables.records, &key, &data);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  if (rc != 0) return base::Fail(MdbError("read record", rc));
  return ReadFound(txn, tables, key, data);
}

base::Result<Depth> ReadDepth(MDB_txn* txn, const Tables& tables) {
  MDB_stat stat;
  if (int rc = mdb_stat(txn, tables.records, &stat); rc != 0) return base::Fail(MdbError("read records count", rc));
  auto cursor = OpenCursor(txn, tables.records);
  if (!cursor) return base::Fail(cursor.error());
  MDB_val key, data;
  int rc = mdb_cursor_get(cursor->get(), &key, &data, MDB_FIRST);
  // An empty table is a valid depth of zero records.
  if (rc == MDB_NOTFOUND) return Depth{};
  if (rc != 0) return base::Fail(MdbError("read oldest record", rc));
  Record oldest;
  if (base::Error err = ReadDetails(txn, tables, key, oldest)) return base::Fail(err);
  return Depth{.Records = stat.ms_entries, .OldestSaved = oldest.Saved};
}

}  // namespace database
