// Storage-side locks: etcd's mutex recipe under "/services/lock/" + name, so
// that the other services of the parking (and etcdctl lock) exclude us. Every
// lock's key is put with the connection's lease, so that a lock costs no lease
// of its own and lapses when its holder is gone; inside the process a name is
// held by one caller at a time (they would share the key).
#include <chrono>

#include "clog/clog.h"
#include "etcdstore/etcdstore.h"

namespace etcdstore {

using namespace std::chrono_literals;

namespace {
constexpr base::Duration kAcquireTimeout = 1s;
// The pause between rounds removing keys that locks left behind.
constexpr base::Duration kLeftoverPause = 1s;
}  // namespace

base::Result<std::shared_ptr<etcd::Session>> Backend::lockSession(const base::Context& ctx) {
  auto current = connection(ctx);
  if (!current) return base::Fail(current.error());
  const auto lost = current->concurrencySession;
  if (!lost->Done().IsDone()) return lost;

  // The lease is gone (etcd was away longer than its TTL, or it was revoked):
  // a fresh one, made without holding mu_ and swapped in unless another
  // caller was first or the connection went meanwhile.
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.lockSession");
  auto fresh = etcd::Session::New(base::Background(), current->con, etcd::SessionOptions{.ttl_seconds = lost->TTL()});
  if (!fresh) return base::Fail(fresh.error());
  std::shared_ptr<etcd::Session> kept;
  {
    std::unique_lock lock(mu_);
    if (connection_ && connection_->con == current->con) {
      if (connection_->concurrencySession == lost) connection_->concurrencySession = *fresh;
      kept = connection_->concurrencySession;
    }
  }
  if (kept == *fresh) {
    log.Warningf("lock session lease %d is lost, locks use lease %d now", lost->Lease(), kept->Lease());
    return kept;
  }
  (*fresh)->Close(ctx);
  if (!kept) return base::Fail(etcd::ErrClientClosed);
  return kept;
}

base::Result<Backend::TakenLock> Backend::takeLock(const base::Context& ctx, const std::string& name,
                                                   const std::vector<etcd::Op>& reads) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.takeLock").WithField("prefix", name);
  std::call_once(leftoversTask_, [this] {
    tasks_.Spawn(base::Background(), [this](const base::Context& task_ctx) { removeLeftovers(task_ctx); });
  });
  auto [acquire_ctx, cancel_acquire] = base::WithTimeout(ctx, kAcquireTimeout);
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_return{cancel_acquire};

  auto hold = locks_->Acquire(acquire_ctx, name);
  if (!hold) return base::Fail(hold.error());
  // Two rounds at most: a lease revoked before its keep-alive noticed is
  // found lost by the first.
  for (int round = 0;; ++round) {
    auto session = lockSession(ctx);
    if (!session) return base::Fail(session.error());
    // The client's mutex appends "/" to the prefix: keys are "/services/lock/" + name + "/" + lease.
    auto mutex = std::make_shared<etcd::Mutex>(*session, std::string(storage::ServicesLockPrefix) + name);
    auto read = mutex->LockAndRead(acquire_ctx, reads);
    if (read) {
      // A key of ours left behind earlier is this lock's now.
      locks_->Forget(mutex->Key());
      return TakenLock{LockTable::Held{std::move(*hold), mutex}, std::move(*read)};
    }
    locks_->LeftBehind(name, *mutex);
    if (!mutex->Key().empty()) log.Errorf("lock key [%s] is left behind: %s", mutex->Key(), read.error());
    if (read.error() != etcd::ErrLeaseNotFound || round > 0) return base::Fail(read.error());
    (*session)->Orphan();
  }
}

base::Error Backend::lockPrefix(const base::Context& ctx, const std::string& name) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.lockPrefix").WithField("prefix", name);
  auto taken = takeLock(ctx, name);
  if (!taken) return taken.error();
  locks_->Keep(name, std::move(taken->held));
  log.Trace("prefix is locked");
  return nullptr;
}

base::Error Backend::unlockPrefix(const base::Context& ctx, const std::string& name) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.unlockPrefix").WithField("prefix", name);
  auto con = connect(ctx);
  if (!con) return con.error();

  // The name stays held in the process until its key is deleted, so that
  // the next lock of it never meets the key being deleted.
  auto held = locks_->Take(name);
  if (!held) return storage::ErrDataNotFound;
  if (auto err = locks_->Unlock(ctx, name, *held->mutex)) return err;
  log.Trace("prefix is unlocked");
  return nullptr;
}

void Backend::removeLeftovers(const base::Context& ctx) {
  while (locks_->Remembered().Recv(ctx)) {
    while (!removeLeftoversOnce(ctx)) {
      if (ctx.WaitFor(kLeftoverPause)) return;
    }
  }
}

bool Backend::removeLeftoversOnce(const base::Context& ctx) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.removeLeftovers");
  std::shared_ptr<etcd::Client> client;
  {
    std::shared_lock lock(mu_);
    if (connection_) client = connection_->con;
  }
  for (const auto& [key, name] : locks_->Leftovers()) {
    // Without a connection the lease went with the last one, and its keys too.
    if (!client) {
      locks_->Forget(key);
      continue;
    }
    // A caller of the process holding the name removes or uses the key itself.
    auto hold = locks_->TryAcquire(name);
    if (!hold) continue;
    auto [own, cancel] = base::WithTimeout(ctx, etcd::Mutex::kAbandonTimeout);
    auto del = client->Delete(own, key);
    cancel();
    if (!del) continue;
    if (del->deleted > 0) {
      locks_->Forget(key);
      log.WithField("prefix", name).Infof("lock key [%s] is removed", key);
    } else if (locks_->Missed(key)) {
      locks_->Forget(key);
    }
  }
  return locks_->Leftovers().empty();
}

base::Error Backend::LockPrefix(const base::Context& ctx, const std::string& name) { return lockPrefix(ctx, name); }
base::Error Backend::UnLockPrefix(const base::Context& ctx, const std::string& name) { return unlockPrefix(ctx, name); }

base::Error Backend::LockSession(const base::Context& ctx, const std::string& id) {
  return lockPrefix(ctx, storage::SessionLockName(id));
}
base::Error Backend::UnlockSession(const base::Context& ctx, const std::string& id) {
  return unlockPrefix(ctx, storage::SessionLockName(id));
}

base::Error Backend::LockCard(const base::Context& ctx, const std::string& id) {
  return lockPrefix(ctx, storage::CardLockName(id));
}
base::Error Backend::UnlockCard(const base::Context& ctx, const std::string& id) {
  return unlockPrefix(ctx, storage::CardLockName(id));
}

base::Error Backend::LockCar(const base::Context& ctx, const std::string& number) {
  return lockPrefix(ctx, storage::CarLockName(number));
}
base::Error Backend::UnlockCar(const base::Context& ctx, const std::string& number) {
  return unlockPrefix(ctx, storage::CarLockName(number));
}

base::Error Backend::LockClient(const base::Context& ctx, model::ClientID id) {
  return lockPrefix(ctx, storage::ClientLockName(id));
}
base::Error Backend::UnlockClient(const base::Context& ctx, model::ClientID id) {
  return unlockPrefix(ctx, storage::ClientLockName(id));
}

base::Error Backend::LockExternalSession(const base::Context& ctx, const std::string& system_id,
                                         const std::string& session_id) {
  return lockPrefix(ctx, storage::ExternalSessionLockName(system_id, session_id));
}
base::Error Backend::UnlockExternalSession(const base::Context& ctx, const std::string& system_id,
                                           const std::string& session_id) {
  return unlockPrefix(ctx, storage::ExternalSessionLockName(system_id, session_id));
}

}  // namespace etcdstore
