#include "database/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "clog/clog.h"
#include "database/internal.h"

namespace database {

const base::Error ErrJournalFull = base::NewError("payment journal is full");

namespace {

constexpr auto kLockWait = std::chrono::seconds(3);
constexpr auto kLockRetry = std::chrono::milliseconds(50);
// LMDB's own table of free pages.
constexpr MDB_dbi kFreeDBI = 0;

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

// The last sequence number handed out for the payments bucket (0 before the first).
base::Result<uint64_t> LastSequence(MDB_txn* txn, MDB_dbi sequences) {
  MDB_val key = Val(kPaymentsBucket);
  MDB_val data;
  int rc = mdb_get(txn, sequences, &key, &data);
  if (rc == MDB_NOTFOUND) return 0;
  if (rc != 0) return base::Fail(MdbError("read sequence", rc));
  return DecodeUint64(data);
}

base::Error StoreSequence(MDB_txn* txn, MDB_dbi sequences, uint64_t seq) {
  MDB_val key = Val(kPaymentsBucket);
  auto encoded = EncodeUint64(seq);
  MDB_val data{encoded.size(), encoded.data()};
  if (int rc = mdb_put(txn, sequences, &key, &data, 0); rc != 0) return MdbError("write sequence", rc);
  return nullptr;
}

// The highest key of dbi (0 when it is empty).
base::Result<uint64_t> LastKey(MDB_txn* txn, MDB_dbi dbi) {
  auto cursor = OpenCursor(txn, dbi);
  if (!cursor) return base::Fail(cursor.error());
  MDB_val key, data;
  int rc = mdb_cursor_get(cursor->get(), &key, &data, MDB_LAST);
  if (rc == MDB_NOTFOUND) return 0;
  if (rc != 0) return base::Fail(MdbError("read last key", rc));
  return DecodeUint64(key);
}

// Raises the stored sequence to the highest key in use should a file ever
// hold keys above it, so that appending can never meet a used key.
base::Error ReconcileSequence(MDB_txn* txn, MDB_dbi records, MDB_dbi sequences, MDB_dbi details) {
  auto last = LastSequence(txn, sequences);
  if (!last) return last.error();
  uint64_t highest = *last;
  for (MDB_dbi dbi : {records, details}) {
    auto key = LastKey(txn, dbi);
    if (!key) return key.error();
    highest = std::max(highest, *key);
  }
  return highest == *last ? nullptr : StoreSequence(txn, sequences, highest);
}

// Appends the record seq and its details (saved time, session id).
base::Error Append(MDB_txn* txn, MDB_dbi records, MDB_dbi details, uint64_t seq, int64_t saved, std::string_view value,
                   std::string_view session_id) {
  auto encoded = EncodeUint64(seq);
  MDB_val key{encoded.size(), encoded.data()};
  MDB_val data = Val(value);
  if (int rc = mdb_put(txn, records, &key, &data, MDB_APPEND); rc != 0) return MdbError("put record", rc);
  // MDB_RESERVE hands out the value's room in the map to be filled in place.
  auto time = EncodeUint64(static_cast<uint64_t>(saved));
  MDB_val room{time.size() + session_id.size(), nullptr};
  if (int rc = mdb_put(txn, details, &key, &room, MDB_APPEND | MDB_RESERVE); rc != 0)
    return MdbError("put record details", rc);
  auto* p = static_cast<char*>(room.mv_data);
  std::memcpy(p, time.data(), time.size());
  if (!session_id.empty()) std::memcpy(p + time.size(), session_id.data(), session_id.size());
  return nullptr;
}

// Deletes the records seqs and their details; missing ones are skipped.
base::Error Remove(MDB_txn* txn, MDB_dbi records, MDB_dbi details, const std::vector<uint64_t>& seqs) {
  for (uint64_t seq : seqs) {
    auto encoded = EncodeUint64(seq);
    MDB_val key{encoded.size(), encoded.data()};
    if (int rc = mdb_del(txn, records, &key, nullptr); rc != 0 && rc != MDB_NOTFOUND)
      return MdbError("delete record", rc);
    if (int rc = mdb_del(txn, details, &key, nullptr); rc != 0 && rc != MDB_NOTFOUND)
      return MdbError("delete record details", rc);
  }
  return nullptr;
}

// The share of the map holding data: the pages up to the last one written
// less those on LMDB's free list, counted as `mdb_stat -f` does. Deletions
// put pages on that list for reuse; the file itself never shrinks, so the
// last page alone would report a drained backlog as full for ever.
base::Result<double> MapShareInUse(MDB_env* env) {
  // A write transaction may not open a cursor on the free list; a read one may.
  auto txn = BeginTxn(env, MDB_RDONLY);
  if (!txn) return base::Fail(txn.error());
  MDB_envinfo info;
  MDB_stat stat;
  if (int rc = mdb_env_info(env, &info); rc != 0) return base::Fail(MdbError("read map info", rc));
  if (int rc = mdb_env_stat(env, &stat); rc != 0) return base::Fail(MdbError("read map info", rc));
  auto cursor = OpenCursor(txn->get(), kFreeDBI);
  if (!cursor) return base::Fail(cursor.error());
  size_t free_pages = 0;
  MDB_val key, data;
  int rc;
  while ((rc = mdb_cursor_get(cursor->get(), &key, &data, MDB_NEXT)) == 0) {
    // Each value lists page numbers, led by how many there are.
    size_t count = 0;
    if (data.mv_size >= sizeof(count)) std::memcpy(&count, data.mv_data, sizeof(count));
    free_pages += count;
  }
  if (rc != MDB_NOTFOUND) return base::Fail(MdbError("read free pages", rc));
  const size_t written = info.me_last_pgno + 1;
  const size_t used = written > free_pages ? written - free_pages : 0;
  const size_t whole_pages = info.me_mapsize / stat.ms_psize;
  return double(used) / double(whole_pages);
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

// Creates dir and its missing parents, each owner-only: the journal holds
// payments. A directory that exists keeps its permissions.
base::Error MakeDataDir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> missing;
  for (fs::path p = fs::path(dir).lexically_normal(); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    if (ec) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  if (!ec && !missing.empty()) fs::create_directories(dir, ec);
  for (const fs::path& p : missing) {
    if (ec) break;
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  if (ec) return base::NewError("create data directory " + dir + ": " + ec.message());
  return nullptr;
}

}  // namespace

DB::~DB() {
  if (env_) mdb_env_close(env_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

base::Error DB::Save(std::string_view value, std::string_view session_id) {
  // Apply looks again for saves that were queued before the journal filled.
  if (NearlyFull()) return ErrJournalFull;
  Pending op{.value = value, .session_id = session_id};
  return Submit(op);
}

base::Error DB::Delete(const std::vector<uint64_t>& seqs) {
  if (seqs.empty()) return nullptr;
  Pending op{.deletes = &seqs};
  return Submit(op);
}

bool DB::NearlyFull() const { return nearly_full_.load(std::memory_order_relaxed); }

base::Error DB::Submit(Pending& op) {
  std::unique_lock lock(mu_);
  queued_.push_back(&op);
  // Whoever finds no commit in flight commits everything queued so far, its
  // own op included, and answers the whole batch.
  while (!op.done) {
    if (committing_) {
      committed_.wait(lock);
      continue;
    }
    std::vector<Pending*> batch;
    batch.swap(queued_);
    committing_ = true;
    lock.unlock();
    // Apply cannot throw, so a batch taken is always answered.
    Apply(batch);
    lock.lock();
    for (Pending* pending : batch) pending->done = true;
    committing_ = false;
    committed_.notify_all();
  }
  return op.err;
}

void DB::Apply(const std::vector<Pending*>& batch) noexcept {
  // Deletions go on when the journal is full: they are what empties it.
  const bool full = NearlyFull();
  bool writes = false;
  for (Pending* op : batch) {
    if (full && !op->deletes)
      op->err = ErrJournalFull;
    else
      writes = true;
  }
  if (!writes) return;
  base::Error err = Write(batch);
  for (Pending* op : batch)
    if (!op->err) op->err = err;
  // Should the look fail, the next commit looks again.
  if (!err) (void)UpdateNearlyFull();
}

base::Error DB::Write(const std::vector<Pending*>& batch) noexcept {
  auto txn = BeginTxn(env_, 0);
  if (!txn) return txn.error();
  auto last = LastSequence(txn->get(), sequences_);
  if (!last) return last.error();
  uint64_t seq = *last;
  const int64_t saved = base::Time::Now().UnixNano();
  for (const Pending* op : batch) {
    if (op->err) continue;  // already answered
    base::Error err = op->deletes ? Remove(txn->get(), records_, details_, *op->deletes)
                                  : Append(txn->get(), records_, details_, ++seq, saved, op->value, op->session_id);
    if (err) return err;
  }
  if (seq != *last)
    if (base::Error err = StoreSequence(txn->get(), sequences_, seq)) return err;
  return Commit(std::move(*txn));
}

base::Error DB::UpdateNearlyFull() noexcept {
  auto share = MapShareInUse(env_);
  if (!share) return share.error();
  nearly_full_.store(*share > kNearlyFullShare, std::memory_order_relaxed);
  return nullptr;
}

base::Result<std::vector<Record>> DB::Records(uint64_t after, size_t limit) {
  auto txn = BeginTxn(env_, MDB_RDONLY);
  if (!txn) return base::Fail(txn.error());
  return ReadRecords(txn->get(), Tables{records_, details_}, after, limit);
}

base::Result<Depth> DB::GetDepth() {
  auto txn = BeginTxn(env_, MDB_RDONLY);
  if (!txn) return base::Fail(txn.error());
  return ReadDepth(txn->get(), Tables{records_, details_});
}

base::Result<std::shared_ptr<DB>> New(const base::Context& ctx, const std::string& dir, const Options& options) {
  auto log = clog::Entry(ctx).WithField("func", "database.New");
  std::shared_ptr<DB> db(new DB());
  db->path_ = dir + "/" + std::string(kFileName);

  if (base::Error err = MakeDataDir(dir)) return base::Fail(err);
  auto fd = LockFile(ctx, db->path_);
  if (!fd) return base::Fail(fd.error());
  db->lock_fd_ = *fd;

  // MDB_NOTLS ties a reader slot to its read transaction, not to the thread:
  // any thread may commit, and each commit reads the free list afterwards.
  int rc = mdb_env_create(&db->env_);
  if (rc == 0) rc = mdb_env_set_maxdbs(db->env_, kMaxDBs);
  if (rc == 0) rc = mdb_env_set_mapsize(db->env_, options.MapSize);
  if (rc == 0) rc = mdb_env_open(db->env_, db->path_.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
  if (rc != 0) return base::Fail(MdbError("open " + db->path_, rc));

  // A file of an older build lacks the details table; it is added here.
  auto txn = BeginTxn(db->env_, 0);
  if (!txn) return base::Fail(txn.error());
  rc = mdb_dbi_open(txn->get(), std::string(kPaymentsBucket).c_str(), MDB_CREATE, &db->records_);
  if (rc == 0) rc = mdb_dbi_open(txn->get(), kSequencesDB, MDB_CREATE, &db->sequences_);
  if (rc == 0) rc = mdb_dbi_open(txn->get(), kDetailsDB, MDB_CREATE, &db->details_);
  base::Error err = rc != 0 ? MdbError("create buckets", rc)
                            : ReconcileSequence(txn->get(), db->records_, db->sequences_, db->details_);
  if (!err) err = Commit(std::move(*txn));
  if (err) {
    log.Errorf("create journal buckets error: %s", err);
    return base::Fail(err);
  }
  if (err = db->UpdateNearlyFull(); err) return base::Fail(err);
  return db;
}

}  // namespace database
