// Lock names held in the process, kept locks and the keys left behind.
#include "etcdstore/lock_table.h"

namespace etcdstore {

// ---- names held in the process ----

LockTable::Hold& LockTable::Hold::operator=(Hold&& other) noexcept {
  // A self-move has to be skipped: Release() would reset entry_ before it is moved from, and the
  // name would be let go.
  if (this != &other) {
    Release();
    table_ = std::move(other.table_);
    name_ = std::move(other.name_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void LockTable::Hold::Release() {
  if (!entry_) return;
  // Emptied before leave, which may drop the entry from names_: a later caller would then get a
  // fresh slot while this one was still full.
  entry_->slot.TryRecv();
  if (auto table = table_.lock()) table->leave(name_);
  entry_.reset();
}

std::shared_ptr<LockTable::Name> LockTable::enter(const std::string& name) {
  std::lock_guard lock(mu_);
  // Waiters are counted before they wait, so the entry can't be erased under them and a second
  // slot made for the same name.
  auto& entry = names_[name];
  if (!entry) entry = std::make_shared<Name>();
  ++entry->users;
  return entry;
}

void LockTable::leave(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = names_.find(name);
  // With a holder and one waiter users is 2; the holder's leave makes it 1 and the entry stays,
  // the waiter's own makes it 0 and erases it.
  if (it != names_.end() && --it->second->users == 0) names_.erase(it);
}

base::Result<LockTable::Hold> LockTable::Acquire(const base::Context& ctx, const std::string& name) {
  auto entry = enter(name);
  if (!entry->slot.Send(ctx, true)) {
    leave(name);
    return base::Fail(ctx.Err() ? ctx.Err() : base::ErrCanceled);
  }
  return Hold(weak_from_this(), name, std::move(entry));
}

LockTable::Hold LockTable::TryAcquire(const std::string& name) {
  auto entry = enter(name);
  if (!entry->slot.TrySend(true)) {
    leave(name);
    return Hold();
  }
  return Hold(weak_from_this(), name, std::move(entry));
}

// ---- locks kept between LockPrefix and UnLockPrefix ----

void LockTable::Keep(const std::string& name, Held held) {
  // The name is held by this caller alone, so nothing is replaced; were
  // something, it would be let go outside mu_, which letting go takes.
  std::optional<Held> replaced;
  std::lock_guard lock(mu_);
  auto [it, added] = kept_.try_emplace(name);
  if (!added) replaced = std::move(it->second);
  it->second = std::move(held);
}

std::optional<LockTable::Held> LockTable::Take(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(name);
  if (it == kept_.end()) return std::nullopt;
  // Moved out before the erase: destroying a full Hold there would call leave, which locks mu_
  // again.
  Held held = std::move(it->second);
  kept_.erase(it);
  return held;
}

// ---- keys left behind ----

base::Error LockTable::Unlock(const base::Context& ctx, const std::string& name, etcd::Mutex& mutex) {
  base::Error err = mutex.Unlock(ctx);
  if (err) Remove(name, mutex);
  return err;
}

base::Error LockTable::Remove(const std::string& name, etcd::Mutex& mutex) {
  if (mutex.Key().empty()) return nullptr;
  base::Error err = mutex.Abandon();
  // Unlock drops this error, so the remembered key is what keeps the removal going.
  if (err) remember(mutex.Key(), name);
  return err;
}

void LockTable::LeftBehind(const std::string& name, const etcd::Mutex& mutex) {
  if (!mutex.Key().empty()) remember(mutex.Key(), name);
}

void LockTable::remember(const std::string& key, const std::string& name) {
  {
    std::lock_guard lock(mu_);
    leftovers_.insert_or_assign(key, name);
    // A key left behind anew starts over: earlier misses no longer count.
    missed_.erase(key);
  }
  // Never blocks; when the one slot is full, the pending signal covers this key too, as the
  // receiver reads all leftovers.
  remembered_.TrySend(true);
}

std::map<std::string, std::string> LockTable::Leftovers() const {
  std::lock_guard lock(mu_);
  return leftovers_;
}

void LockTable::Forget(const std::string& key) {
  std::lock_guard lock(mu_);
  leftovers_.erase(key);
  missed_.erase(key);
}

bool LockTable::Missed(const std::string& key) {
  std::lock_guard lock(mu_);
  // The first call inserts the key and returns false, the next finds it and returns true.
  return !missed_.insert(key).second;
}

}  // namespace etcdstore
