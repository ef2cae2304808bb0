#pragma once
// The payment journal: one LMDB file holding the raw bodies of accepted
// payment requests until the worker has applied them to their sessions.
#include <lmdb.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace database {

// The journal file's name inside the data directory.
inline constexpr std::string_view kFileName = "tellora.db";
// The records' bucket: 8-byte big-endian sequence keys, each value the raw
// body as it was saved. Tools read it as it is, so its layout never changes;
// what the journal adds beside a record lives in another table.
inline constexpr std::string_view kPaymentsBucket = "payments";

struct Options {
  // The most the file may grow to; a commit that would need more fails and
  // stores nothing.
  size_t MapSize = size_t(1) << 30;
};

// The share of the map in use above which NearlyFull holds.
inline constexpr double kNearlyFullShare = 0.8;

// Returned by Save while NearlyFull holds; nothing is written.
extern const base::Error ErrJournalFull;  // "payment journal is full"

struct Record {
  uint64_t Seq = 0;
  std::string Value;      // the raw body, byte for byte as saved
  std::string SessionID;  // the session it was accepted for; "" when written by an older build
  // When it was saved; the zero time when unknown (written by an older build).
  base::Time Saved;
};

// What the journal holds now.
struct Depth {
  size_t Records = 0;
  // When the oldest record was saved; the zero time when unknown or when empty.
  base::Time OldestSaved;
};

// Whether err is one LMDB cannot go on from (a corrupted or panicked
// environment): the process should end and start again.
bool IsFatal(const base::Error& err);

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Appends value under the bucket's next sequence number (8 bytes big-endian
  // key, never reused), with session_id and the current time beside it under
  // the same key in a second table, and returns once the commit holding it is
  // durable. Calls that arrive while a commit is in flight are written
  // together by the next one, each under its own key in the order they
  // arrived; each caller gets that commit's result, so a failed commit stores
  // none of them. ErrJournalFull, writing nothing, while NearlyFull holds.
  base::Error Save(std::string_view value, std::string_view session_id = {});
  // At most limit records with keys above `after`, in key order, read in one
  // read transaction (a snapshot).
  base::Result<std::vector<Record>> Records(uint64_t after = 0, size_t limit = SIZE_MAX);
  // Removes these records with what is beside them; missing ones are not an
  // error. Deletions that arrive while a commit is in flight share the next
  // commit with each other and with saves; never refused for fullness.
  base::Error Delete(const std::vector<uint64_t>& seqs);
  base::Result<Depth> GetDepth();
  // More than kNearlyFullShare of the map is in use (pages freed by
  // deletions count as free). Cheap: kept up to date by every commit.
  bool NearlyFull() const;

  const std::string& Path() const { return path_; }

 private:
  friend base::Result<std::shared_ptr<DB>> New(const base::Context& ctx, const std::string& dir,
                                               const Options& options);
  // A Save or a Delete waiting for the commit that holds it.
  struct Pending {
    std::string_view value = {};                     // a Save's body
    std::string_view session_id = {};                // and its session
    const std::vector<uint64_t>* deletes = nullptr;  // set for a Delete
    bool done = false;
    base::Error err = nullptr;
  };

  DB() = default;
  // Queues op for the next commit and returns that commit's answer to it.
  base::Error Submit(Pending& op);
  // Answers every op of batch: saves refused for fullness at once, the rest
  // with the result of the one write transaction that holds them.
  void Apply(const std::vector<Pending*>& batch) noexcept;
  // One write transaction with every op of batch not yet answered, in order.
  base::Error Write(const std::vector<Pending*>& batch) noexcept;
  // Reads how much of the map the last commit left in use into nearly_full_.
  base::Error UpdateNearlyFull() noexcept;

  std::string path_;
  int lock_fd_ = -1;
  MDB_env* env_ = nullptr;
  MDB_dbi records_ = 0;
  MDB_dbi sequences_ = 0;
  MDB_dbi details_ = 0;  // session id and save time, keyed like records_
  std::atomic<bool> nearly_full_ = false;

  std::mutex mu_;
  std::condition_variable committed_;
  std::vector<Pending*> queued_;  // taken whole by the next commit
  bool committing_ = false;
};

// Opens (creating when missing, mode 0600) dir + "/tellora.db". A missing dir
// is created with its missing parents, mode 0700. Waits at most three seconds
// for another process to release the file.
base::Result<std::shared_ptr<DB>> New(const base::Context& ctx, const std::string& dir, const Options& options = {});

}  // namespace database
