#pragma once
// The payment journal: one LMDB file holding the raw bodies of accepted
// payment requests until the worker has applied them to their sessions.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <lmdb.h>

#include "base/context.h"
#include "base/error.h"

namespace database {

// The journal file's name inside the data directory.
inline constexpr std::string_view kFileName = "tellora.db";
// The only bucket.
inline constexpr std::string_view kPaymentsBucket = "payments";

struct Options {
  // The most the file may grow to; a commit that would need more fails and
  // stores nothing.
  size_t MapSize = size_t(1) << 30;
};

struct Record {
  uint64_t Seq;
  std::string Value;
};

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Appends value under the bucket's next sequence number (8 bytes big-endian
  // key, never reused) and returns once the commit holding it is durable.
  // Calls that arrive while a commit is in flight are written together by the
  // next one, each under its own key in the order they arrived; each caller
  // gets that commit's result, so a failed commit stores none of them.
  base::Error Save(std::string_view value);
  // Every record in key order, read in one read transaction (a snapshot).
  base::Result<std::vector<Record>> Records();
  // Removes one record in its own short write transaction; removing a
  // missing record is not an error.
  base::Error Delete(uint64_t seq);

  const std::string& Path() const { return path_; }

 private:
  friend base::Result<std::shared_ptr<DB>> New(const base::Context& ctx, const std::string& dir,
                                               const Options& options);
  // A Save waiting for the commit that holds its record.
  struct PendingSave {
    std::string_view value;
    bool done = false;
    base::Error err = nullptr;
  };

  DB() = default;
  // One write transaction appending every value of batch in order.
  base::Error WriteBatch(const std::vector<PendingSave*>& batch) noexcept;

  std::string path_;
  int lock_fd_ = -1;
  MDB_env* env_ = nullptr;
  MDB_dbi records_ = 0;
  MDB_dbi sequences_ = 0;

  std::mutex mu_;
  std::condition_variable committed_;
  std::vector<PendingSave*> queued_;  // taken whole by the next commit
  bool committing_ = false;
};

// Opens (creating when missing, mode 0600) dir + "/tellora.db". Waits at most
// three seconds for another process to release the file.
base::Result<std::shared_ptr<DB>> New(const base::Context& ctx, const std::string& dir, const Options& options = {});

}  // namespace database
