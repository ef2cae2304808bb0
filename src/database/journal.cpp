#include "database/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "clog/clog.h"

namespace database {
namespace {

constexpr auto kLockWait = std::chrono::seconds(3);
constexpr auto kLockRetry = std::chrono::milliseconds(50);
// Sequence numbers live in a second named database, keyed by bucket name, so
// they survive the deletion of every record and are never reused.
constexpr const char* kSequencesDB = "sequences";
constexpr size_t kMapSize = size_t(1) << 30;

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

base::Result<uint64_t> Txn::NextSequence() {
  MDB_val key = Val(kPaymentsBucket);
  MDB_val data;
  uint64_t seq = 0;
  int rc = mdb_get(txn_, sequences_, &key, &data);
  if (rc == 0) {
    seq = DecodeKey(data);
  } else if (rc != MDB_NOTFOUND) {
    return base::Fail(MdbError("read sequence", rc));
  }
  ++seq;
  auto encoded = EncodeKey(seq);
  MDB_val value{encoded.size(), encoded.data()};
  if ((rc = mdb_put(txn_, sequences_, &key, &value, 0)) != 0) return base::Fail(MdbError("write sequence", rc));
  return seq;
}

base::Error Txn::Append(std::string_view value) {
  auto seq = NextSequence();
  if (!seq) return seq.error();
  auto encoded = EncodeKey(*seq);
  MDB_val key{encoded.size(), encoded.data()};
  MDB_val data = Val(value);
  if (int rc = mdb_put(txn_, records_, &key, &data, MDB_APPEND); rc != 0) return MdbError("put record", rc);
  return nullptr;
}

base::Error Txn::ForEach(const std::function<Visit(uint64_t, std::string_view)>& visit,
                         const std::function<void(const base::Error&)>& on_delete_error) {
  MDB_cursor* cursor = nullptr;
  if (int rc = mdb_cursor_open(txn_, records_, &cursor); rc != 0) return MdbError("open cursor", rc);
  MDB_val key, data;
  int rc = mdb_cursor_get(cursor, &key, &data, MDB_FIRST);
  while (rc == 0) {
    std::string_view value(static_cast<const char*>(data.mv_data), data.mv_size);
    if (visit(DecodeKey(key), value) == Visit::Delete) {
      // After a deletion LMDB's MDB_NEXT yields the record that followed.
      if (int del = mdb_cursor_del(cursor, 0); del != 0) on_delete_error(MdbError("delete record", del));
    }
    rc = mdb_cursor_get(cursor, &key, &data, MDB_NEXT);
  }
  mdb_cursor_close(cursor);
  return rc == MDB_NOTFOUND ? nullptr : MdbError("read records", rc);
}

DB::~DB() {
  if (env_) mdb_env_close(env_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

base::Error DB::Update(const std::function<base::Error(Txn&)>& fn) {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, 0, &txn); rc != 0) return MdbError("begin transaction", rc);
  Txn tx(txn, records_, sequences_);
  if (base::Error err = fn(tx)) {
    mdb_txn_abort(txn);
    return err;
  }
  if (int rc = mdb_txn_commit(txn); rc != 0) return MdbError("commit", rc);
  return nullptr;
}

base::Result<std::shared_ptr<DB>> New(const base::Context& ctx, const std::string& dir) {
  auto log = clog::Entry(ctx).WithField("func", "database.New");
  std::shared_ptr<DB> db(new DB());
  db->path_ = dir + "/" + std::string(kFileName);

  auto fd = LockFile(ctx, db->path_);
  if (!fd) return base::Fail(fd.error());
  db->lock_fd_ = *fd;

  int rc = mdb_env_create(&db->env_);
  if (rc == 0) rc = mdb_env_set_maxdbs(db->env_, 4);
  if (rc == 0) rc = mdb_env_set_mapsize(db->env_, kMapSize);
  if (rc == 0) rc = mdb_env_open(db->env_, db->path_.c_str(), MDB_NOSUBDIR, 0600);
  if (rc != 0) return base::Fail(MdbError("open " + db->path_, rc));

  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(db->env_, nullptr, 0, &txn);
  if (rc == 0) rc = mdb_dbi_open(txn, std::string(kPaymentsBucket).c_str(), MDB_CREATE, &db->records_);
  if (rc == 0) rc = mdb_dbi_open(txn, kSequencesDB, MDB_CREATE, &db->sequences_);
  if (rc == 0) {
    rc = mdb_txn_commit(txn);
  } else if (txn) {
    mdb_txn_abort(txn);
  }
  if (rc != 0) {
    base::Error err = MdbError("create buckets", rc);
    log.Errorf("create journal buckets error: %s", err);
    return base::Fail(err);
  }
  return db;
}

}  // namespace database
