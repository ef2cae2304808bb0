#include "database/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "clog/clog.h"

namespace database {
namespace {

constexpr auto kLockWait = std::chrono::seconds(3);
constexpr auto kLockRetry = std::chrono::milliseconds(50);
// Sequence numbers live in a second named database, keyed by bucket name, so
// they survive the deletion of every record and are never reused.
constexpr const char* kSequencesDB = "sequences";

base::Error MdbError(const std::string& what, int rc) {
  return base::NewError(what + ": " + mdb_strerror(rc));
}

std::array<char, 8> EncodeKey(uint64_t seq) {
  std::array<char, 8> key{};
  for (int i = 7; i >= 0; --i) {
    key[i] = static_cast<char>(seq & 0xff);
    seq >>= 8;
  }
  return key;
}

uint64_t DecodeKey(const MDB_val& v) {
  uint64_t seq = 0;
  auto* p = static_cast<const unsigned char*>(v.mv_data);
  for (size_t i = 0; i < v.mv_size && i < 8; ++i) seq = (seq << 8) | p[i];
  return seq;
}

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

// A transaction is aborted on every way out of its scope unless committed.
struct TxnAbort {
  void operator()(MDB_txn* txn) const { mdb_txn_abort(txn); }
};
using TxnPtr = std::unique_ptr<MDB_txn, TxnAbort>;

struct CursorClose {
  void operator()(MDB_cursor* cursor) const { mdb_cursor_close(cursor); }
};
using CursorPtr = std::unique_ptr<MDB_cursor, CursorClose>;

base::Result<TxnPtr> BeginTxn(MDB_env* env, unsigned flags) {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env, nullptr, flags, &txn); rc != 0) return base::Fail(MdbError("begin transaction", rc));
  return TxnPtr(txn);
}

// LMDB frees the transaction whether or not its commit succeeds.
base::Error Commit(TxnPtr txn) {
  if (int rc = mdb_txn_commit(txn.release()); rc != 0) return MdbError("commit", rc);
  return nullptr;
}

// The last sequence number handed out for the payments bucket (0 before the first).
base::Result<uint64_t> LastSequence(MDB_txn* txn, MDB_dbi sequences) {
  MDB_val key = Val(kPaymentsBucket);
  MDB_val data;
  int rc = mdb_get(txn, sequences, &key, &data);
  if (rc == MDB_NOTFOUND) return 0;
  if (rc != 0) return base::Fail(MdbError("read sequence", rc));
  return DecodeKey(data);
}

base::Error StoreSequence(MDB_txn* txn, MDB_dbi sequences, uint64_t seq) {
  MDB_val key = Val(kPaymentsBucket);
  auto encoded = EncodeKey(seq);
  MDB_val data{encoded.size(), encoded.data()};
  if (int rc = mdb_put(txn, sequences, &key, &data, 0); rc != 0) return MdbError("write sequence", rc);
  return nullptr;
}

// Creates the records' and the sequences' named databases when missing.
base::Error CreateBuckets(MDB_env* env, MDB_dbi* records, MDB_dbi* sequences) {
  auto txn = BeginTxn(env, 0);
  if (!txn) return txn.error();
  int rc = mdb_dbi_open(txn->get(), std::string(kPaymentsBucket).c_str(), MDB_CREATE, records);
  if (rc == 0) rc = mdb_dbi_open(txn->get(), kSequencesDB, MDB_CREATE, sequences);
  if (rc != 0) return MdbError("create buckets", rc);
  return Commit(std::move(*txn));
}

// LMDB's own lock file lets several processes share a file; the journal wants
// exactly one owner, so an exclusive flock on the data file guards it.
base::Result<int> LockFile(const base::Context& ctx, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::NewError("open " + path + ": " + std::strerror(errno)));
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return base::Fail(base::NewError("open " + path + ": timeout"));
    }
    if (ctx.WaitFor(kLockRetry)) {
      ::close(fd);
      return base::Fail(ctx.Err());
    }
  }
  return fd;
}

}  // namespace

DB::~DB() {
  if (env_) mdb_env_close(env_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

base::Error DB::Save(std::string_view value) {
  PendingSave save{value};
  std::unique_lock lock(mu_);
  queued_.push_back(&save);
  // Whoever finds no commit in flight commits everything queued so far, its
  // own record included, and answers the whole batch.
  while (!save.done) {
    if (committing_) {
      committed_.wait(lock);
      continue;
    }
    std::vector<PendingSave*> batch;
    batch.swap(queued_);
    committing_ = true;
    lock.unlock();
    // WriteBatch cannot throw, so a batch taken is always answered.
    base::Error err = WriteBatch(batch);
    lock.lock();
    for (PendingSave* pending : batch) {
      pending->err = err;
      pending->done = true;
    }
    committing_ = false;
    committed_.notify_all();
  }
  return save.err;
}

base::Error DB::WriteBatch(const std::vector<PendingSave*>& batch) noexcept {
  auto txn = BeginTxn(env_, 0);
  if (!txn) return txn.error();
  auto last = LastSequence(txn->get(), sequences_);
  if (!last) return last.error();
  uint64_t seq = *last;
  for (const PendingSave* pending : batch) {
    auto encoded = EncodeKey(++seq);
    MDB_val key{encoded.size(), encoded.data()};
    MDB_val data = Val(pending->value);
    if (int rc = mdb_put(txn->get(), records_, &key, &data, MDB_APPEND); rc != 0) return MdbError("put record", rc);
  }
  if (base::Error err = StoreSequence(txn->get(), sequences_, seq)) return err;
  return Commit(std::move(*txn));
}

base::Result<std::vector<Record>> DB::Records() {
  auto txn = BeginTxn(env_, MDB_RDONLY);
  if (!txn) return base::Fail(txn.error());
  MDB_cursor* raw = nullptr;
  if (int rc = mdb_cursor_open(txn->get(), records_, &raw); rc != 0) return base::Fail(MdbError("open cursor", rc));
  // A read-only transaction does not free its cursors.
  CursorPtr cursor(raw);
  std::vector<Record> records;
  MDB_val key, data;
  int rc = mdb_cursor_get(raw, &key, &data, MDB_FIRST);
  for (; rc == 0; rc = mdb_cursor_get(raw, &key, &data, MDB_NEXT))
    records.push_back(Record{DecodeKey(key), std::string(static_cast<const char*>(data.mv_data), data.mv_size)});
  if (rc != MDB_NOTFOUND) return base::Fail(MdbError("read records", rc));
  return records;
}

base::Error DB::Delete(uint64_t seq) {
  auto txn = BeginTxn(env_, 0);
  if (!txn) return txn.error();
  auto encoded = EncodeKey(seq);
  MDB_val key{encoded.size(), encoded.data()};
  int rc = mdb_del(txn->get(), records_, &key, nullptr);
  if (rc == MDB_NOTFOUND) return nullptr;
  if (rc != 0) return MdbError("delete record", rc);
  return Commit(std::move(*txn));
}

base::Result<std::shared_ptr<DB>> New(const base::Context& ctx, const std::string& dir, const Options& options) {
  auto log = clog::Entry(ctx).WithField("func", "database.New");
  std::shared_ptr<DB> db(new DB());
  db->path_ = dir + "/" + std::string(kFileName);

  auto fd = LockFile(ctx, db->path_);
  if (!fd) return base::Fail(fd.error());
  db->lock_fd_ = *fd;

  int rc = mdb_env_create(&db->env_);
  if (rc == 0) rc = mdb_env_set_maxdbs(db->env_, 4);
  if (rc == 0) rc = mdb_env_set_mapsize(db->env_, options.MapSize);
  if (rc == 0) rc = mdb_env_open(db->env_, db->path_.c_str(), MDB_NOSUBDIR, 0600);
  if (rc != 0) return base::Fail(MdbError("open " + db->path_, rc));

  if (base::Error err = CreateBuckets(db->env_, &db->records_, &db->sequences_)) {
    log.Errorf("create journal buckets error: %s", err);
    return base::Fail(err);
  }
  return db;
}

}  // namespace database
