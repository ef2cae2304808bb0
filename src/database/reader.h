#pragma once
// Reading the payment journal from another process while the gateway holds
// it open: operators look at the records the worker has not applied yet.
#include <lmdb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "database/journal.h"

namespace database {

// The data directory holds no journal file (wrapped with its path).
extern const base::Error ErrNoJournal;  // "no payment journal"
// The journal holds no record under the sequence asked for (wrapped with it).
extern const base::Error ErrNoRecord;  // "no such record"

// One read transaction: the journal as it was when the snapshot began, however
// the gateway saves and deletes meanwhile. The gateway never waits for it, but
// it cannot reuse the pages freed while a snapshot is open: keep them short.
class Snapshot {
 public:
  // At most limit records with keys above `after`, in key order.
  base::Result<std::vector<Record>> Records(uint64_t after = 0, size_t limit = SIZE_MAX) const;
  // The record seq; ErrNoRecord when there is none.
  base::Result<Record> Find(uint64_t seq) const;
  base::Result<Depth> GetDepth() const;

 private:
  friend class Reader;
  Snapshot(std::shared_ptr<MDB_env> env, MDB_txn* txn, MDB_dbi records, std::optional<MDB_dbi> details)
      : env_(std::move(env)), txn_(txn, mdb_txn_abort), records_(records), details_(details) {}

  // Declared in this order, the transaction ends before its environment may close.
  std::shared_ptr<MDB_env> env_;
  std::unique_ptr<MDB_txn, decltype(&mdb_txn_abort)> txn_;
  MDB_dbi records_ = 0;
  std::optional<MDB_dbi> details_;
};

// The journal opened read-only: it never writes the file and never takes the
// lock the gateway holds on it. LMDB's lock file beside it (its readers'
// table) is shared with the gateway, so that the gateway keeps the pages a
// snapshot reads. LMDB forbids opening one file twice in a process: a
// process holding the journal (database::New) must not open a Reader on it.
class Reader {
 public:
  // Opens dir + "/tellora.db"; ErrNoJournal when the file does not exist.
  static base::Result<Reader> Open(const std::string& dir);

  // Begins a snapshot of what the journal holds now.
  base::Result<Snapshot> Read() const;

  const std::string& Path() const { return path_; }

 private:
  Reader() = default;

  std::string path_;
  std::shared_ptr<MDB_env> env_;
  MDB_dbi records_ = 0;
  std::optional<MDB_dbi> details_;  // absent in a file of an older build
};

}  // namespace database
