#pragma once
// The storage-side locks as this process sees them. Every lock of the process
// puts its key with the one lease of the connection, so two callers of the
// process that both thought they held a name would share one key: a name is
// held by one caller of the process at a time. Beside that: the etcd mutexes
// of names locked with LockPrefix, and the lock keys whose removal failed
// (with the kept lease nothing else would ever remove them).
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "etcd/client.h"

namespace etcdstore {

class LockTable : public std::enable_shared_from_this<LockTable> {
  struct Name;

 public:
  // One name held by one caller of this process; let go when it goes.
  class Hold {
   public:
    Hold() = default;
    ~Hold() { Release(); }
    Hold(Hold&& other) noexcept = default;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    explicit operator bool() const { return entry_ != nullptr; }
    void Release();

   private:
    friend class LockTable;
    Hold(std::weak_ptr<LockTable> table, std::string name, std::shared_ptr<Name> entry)
        : table_(std::move(table)), name_(std::move(name)), entry_(std::move(entry)) {}

    std::weak_ptr<LockTable> table_;
    std::string name_;
    std::shared_ptr<Name> entry_;
  };

  // A lock taken: the name held in the process and our key in etcd.
  struct Held {
    Hold hold;
    std::shared_ptr<etcd::Mutex> mutex;
  };

  // Waits until no other caller of this process holds name, or until ctx is
  // done (its error).
  base::Result<Hold> Acquire(const base::Context& ctx, const std::string& name);
  // The name when no caller of this process holds it; an empty Hold otherwise.
  Hold TryAcquire(const std::string& name);

  // A lock held from LockPrefix until UnLockPrefix takes it out again.
  void Keep(const std::string& name, Held held);
  std::optional<Held> Take(const std::string& name);

  // Deletes the lock's key under ctx, or when that fails under a short
  // deadline of its own (see Remove). The first error is returned.
  base::Error Unlock(const base::Context& ctx, const std::string& name, etcd::Mutex& mutex);
  // Deletes a key the lock may have left behind under a short deadline of its
  // own; when even that fails, the key is remembered for Leftovers.
  base::Error Remove(const std::string& name, etcd::Mutex& mutex);
  // Remembers the lock's key when it may still be there (see Mutex::Lock).
  void LeftBehind(const std::string& name, const etcd::Mutex& mutex);

  // Keys whose removal failed, each with its lock name, until Forget.
  std::map<std::string, std::string> Leftovers() const;
  void Forget(const std::string& key);
  // Notes that a delete of key found nothing; true when one had found nothing
  // a round before already. A write of the key still in flight when the first
  // delete was answered has landed by the second, so the key is gone for good.
  bool Missed(const std::string& key);
  // Offered a value whenever a key is remembered.
  const base::Chan<bool>& Remembered() const { return remembered_; }

 private:
  struct Name {
    base::Chan<bool> slot{1};  // full while a caller holds the name
    size_t users = 0;          // holders and waiters: the entry goes with the last
  };
  std::shared_ptr<Name> enter(const std::string& name);
  void leave(const std::string& name);
  void remember(const std::string& key, const std::string& name);

  mutable std::mutex mu_;  // guards the maps; never held while waiting or calling etcd
  std::map<std::string, std::shared_ptr<Name>> names_;
  std::map<std::string, Held> kept_;
  std::map<std::string, std::string> leftovers_;
  std::set<std::string> missed_;  // leftovers a delete found absent once
  base::Chan<bool> remembered_{1};
};

}  // namespace etcdstore
