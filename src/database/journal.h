#pragma once
// The payment journal: one LMDB file holding the raw bodies of accepted
// payment requests until the worker has applied them to their sessions.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <lmdb.h>

#include "base/context.h"
#include "base/error.h"

namespace database {

// The journal file's name inside the data directory.
inline constexpr std::string_view kFileName = "tellora.db";
// The only bucket.
inline constexpr std::string_view kPaymentsBucket = "payments";

// What a pass does with a visited record.
enum class Visit { Keep, Delete };

class DB;

// A write transaction over the journal; the single writer at a time.
class Txn {
 public:
  // Stores value under the bucket's next sequence number (8 bytes, big-endian).
  base::Error Append(std::string_view value);
  // Visits the records in key order. A record for which visit answers Delete is
  // removed; a failed removal is given to on_delete_error and the record stays.
  base::Error ForEach(const std::function<Visit(uint64_t seq, std::string_view value)>& visit,
                      const std::function<void(const base::Error&)>& on_delete_error);

 private:
  friend class DB;
  Txn(MDB_txn* txn, MDB_dbi records, MDB_dbi sequences) : txn_(txn), records_(records), sequences_(sequences) {}
  base::Result<uint64_t> NextSequence();
  MDB_txn* txn_;
  MDB_dbi records_;
  MDB_dbi sequences_;
};

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs fn inside one write transaction and commits it when fn returns no
  // error; otherwise (or when the commit fails) every change of fn is undone.
  base::Error Update(const std::function<base::Error(Txn&)>& fn);

  const std::string& Path() const { return path_; }

 private:
  friend base::Result<std::shared_ptr<DB>> New(const base::Context& ctx, const std::string& dir);
  DB() = default;
  std::string path_;
  int lock_fd_ = -1;
  MDB_env* env_ = nullptr;
  MDB_dbi records_ = 0;
  MDB_dbi sequences_ = 0;
};

// Opens (creating when missing, mode 0600) dir + "/tellora.db". Waits at most
// three seconds for another process to release the file.
base::Result<std::shared_ptr<DB>> New(const base::Context& ctx, const std::string& dir);

}  // namespace database
