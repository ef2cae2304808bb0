// Storage-side locks: etcd's mutex recipe under "/services/lock/" + name, so
// that the other services of the parking (and etcdctl lock) exclude us.
#include <chrono>

#include "clog/clog.h"
#include "etcdhelper/etcd.h"

namespace etcdhelper {

using namespace std::chrono_literals;

namespace {
// A lock lapses by itself this long after it was taken unless released.
constexpr int64_t kLockSessionTTLSeconds = 60;
constexpr base::Duration kLockContextTimeout = 5s;
constexpr base::Duration kAcquireTimeout = 1s;
}  // namespace

base::Error Backend::lockPrefix(const base::Context& ctx, const std::string& name) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.lockPrefix").WithField("prefix", name);
  auto con = connect(ctx);
  if (!con) return con.error();

  // The session's keep-alive lives only as long as this call; the lease then
  // runs out on its own, which bounds a lock that is never released.
  auto [lock_ctx, cancel_lock] = base::WithTimeout(ctx, kLockContextTimeout);
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_return{cancel_lock};

  auto session = Session::New(lock_ctx, *con, SessionOptions{.ttl_seconds = kLockSessionTTLSeconds});
  if (!session) return session.error();
  // The client's mutex appends "/" to the prefix: keys are "/services/lock/" + name + "/" + lease.
  auto mutex = std::make_shared<Mutex>(*session, std::string(storage::ServicesLockPrefix) + name);

  std::lock_guard guard(mxEtcdMutex_);
  auto [acquire_ctx, cancel_acquire] = base::WithTimeout(lock_ctx, kAcquireTimeout);
  base::Error err = mutex->Lock(acquire_ctx);
  cancel_acquire();
  if (err) return err;
  etcdMutex_[name] = mutex;
  log.Trace("prefix is locked");
  return nullptr;
}

base::Error Backend::unlockPrefix(const base::Context& ctx, const std::string& name) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.unlockPrefix").WithField("prefix", name);
  auto con = connect(ctx);
  if (!con) return con.error();

  std::lock_guard guard(mxEtcdMutex_);
  auto it = etcdMutex_.find(name);
  if (it == etcdMutex_.end()) return storage::ErrDataNotFound;
  auto mutex = it->second;
  etcdMutex_.erase(it);
  if (auto err = mutex->Unlock(ctx)) return err;
  log.Trace("prefix is unlocked");
  return nullptr;
}

base::Error Backend::LockPrefix(const base::Context& ctx, const std::string& name) { return lockPrefix(ctx, name); }
base::Error Backend::UnLockPrefix(const base::Context& ctx, const std::string& name) {
  return unlockPrefix(ctx, name);
}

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

}  // namespace etcdhelper
