#pragma once
// The journal's file layout, its LMDB errors and the reading both the journal
// and its read-only reader do; for the database module and its tests.
#include <lmdb.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "database/journal.h"

namespace database {

// The last sequence number handed out, under the key kPaymentsBucket, so that
// numbers survive the deletion of every record and are never reused.
inline constexpr const char* kSequencesDB = "sequences";
// Beside each record, under the same key: the save time as 8 bytes big-endian
// Unix nanoseconds, then the session id's bytes. Records written by an older
// build have no entry here.
inline constexpr const char* kDetailsDB = "details";
// Three named databases are used; one more leaves room for the next layout.
inline constexpr MDB_dbi kMaxDBs = 4;

// "what: <LMDB's text for rc>"; IsFatal holds for it when rc is one LMDB cannot
// go on from.
base::Error MdbError(const std::string& what, int rc);

// A record's key: its sequence number, 8 bytes big-endian.
std::array<char, 8> EncodeUint64(uint64_t n);
// Reads the first 8 bytes (fewer when v is shorter) as a big-endian number.
uint64_t DecodeUint64(const MDB_val& v);

// A transaction is aborted on every way out of its scope unless committed.
struct TxnAbort {
  void operator()(MDB_txn* txn) const { mdb_txn_abort(txn); }
};
using TxnPtr = std::unique_ptr<MDB_txn, TxnAbort>;

// Declared after its transaction, a cursor is closed before the transaction ends.
struct CursorClose {
  void operator()(MDB_cursor* cursor) const { mdb_cursor_close(cursor); }
};
using CursorPtr = std::unique_ptr<MDB_cursor, CursorClose>;

base::Result<TxnPtr> BeginTxn(MDB_env* env, unsigned flags);
base::Result<CursorPtr> OpenCursor(MDB_txn* txn, MDB_dbi dbi);
// LMDB frees the transaction whether or not its commit succeeds.
base::Error Commit(TxnPtr txn);

// The tables a record is read from. A file no build with details has opened
// yet has no details table.
struct Tables {
  MDB_dbi records = 0;
  std::optional<MDB_dbi> details;
};

// At most limit records with keys above `after`, in key order, as txn sees them.
base::Result<std::vector<Record>> ReadRecords(MDB_txn* txn, const Tables& tables, uint64_t after, size_t limit);
// The record seq, or nullopt when txn sees none under that key.
base::Result<std::optional<Record>> ReadRecord(MDB_txn* txn, const Tables& tables, uint64_t seq);
// How many records txn sees and when the oldest was saved.
base::Result<Depth> ReadDepth(MDB_txn* txn, const Tables& tables);

}  // namespace database
