#include "database/reader.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "database/internal.h"

namespace database {

const base::Error ErrNoJournal = base::NewError("no payment journal");
const base::Error ErrNoRecord = base::NewError("no such record");

base::Result<std::vector<Record>> Snapshot::Records(uint64_t after, size_t limit) const {
  return ReadRecords(txn_.get(), Tables{records_, details_}, after, limit);
}

base::Result<Record> Snapshot::Find(uint64_t seq) const {
  auto record = ReadRecord(txn_.get(), Tables{records_, details_}, seq);
  if (!record) return base::Fail(record.error());
  if (!*record) return base::Fail(base::WrapError("no record " + std::to_string(seq), ErrNoRecord));
  return std::move(**record);
}

base::Result<Depth> Snapshot::GetDepth() const { return ReadDepth(txn_.get(), Tables{records_, details_}); }

base::Result<Reader> Reader::Open(const std::string& dir) {
  Reader reader;
  reader.path_ = dir + "/" + std::string(kFileName);
  const std::string& path = reader.path_;
  // LMDB would create its lock file before finding the data file missing.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec) return base::Fail(base::NewError("open " + path + ": " + ec.message()));
    return base::Fail(base::WrapError("no payment journal at " + path, ErrNoJournal));
  }

  MDB_env* env = nullptr;
  if (int rc = mdb_env_create(&env); rc != 0) return base::Fail(MdbError("open " + path, rc));
  reader.env_.reset(env, mdb_env_close);
  // MDB_NOTLS: a thread may hold several snapshots. Not MDB_NOLOCK: without
  // the readers' table the gateway would overwrite the pages being read.
  int rc = mdb_env_set_maxdbs(env, kMaxDBs);
  if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_RDONLY | MDB_NOSUBDIR | MDB_NOTLS, 0600);
  if (rc != 0) return base::Fail(MdbError("open " + path, rc));
  // A reader killed inside a snapshot leaves its slot behind, and the gateway
  // would never reuse the pages freed after it; clear the slots of the dead.
  int cleared = 0;
  (void)mdb_reader_check(env, &cleared);

  // Handles opened in a transaction that commits serve every later one.
  auto txn = BeginTxn(env, MDB_RDONLY);
  if (!txn) return base::Fail(txn.error());
  rc = mdb_dbi_open(txn->get(), std::string(kPaymentsBucket).c_str(), 0, &reader.records_);
  if (rc != 0) return base::Fail(MdbError("open table " + std::string(kPaymentsBucket), rc));
  MDB_dbi details = 0;
  rc = mdb_dbi_open(txn->get(), kDetailsDB, 0, &details);
  if (rc == 0) reader.details_ = details;
  if (rc != 0 && rc != MDB_NOTFOUND) return base::Fail(MdbError(std::string("open table ") + kDetailsDB, rc));
  if (base::Error err = Commit(std::move(*txn))) return base::Fail(err);
  return reader;
}

base::Result<Snapshot> Reader::Read() const {
  auto txn = BeginTxn(env_.get(), MDB_RDONLY);
  if (!txn) return base::Fail(txn.error());
  return Snapshot(env_, txn->release(), records_, details_);
}

}  // namespace database
