// Storage-side locks: the key "lock:" + name, set only when absent to a value
// of our own with the expiry LockTimeout, and deleted only while it still
// holds that value. The other services of the parking take the same keys
// with the same rules, so neither the names nor the value form may change.
#include <chrono>
#include <random>

#include "base/text.h"
#include "redisstore/redisstore.h"

namespace redisstore {

using namespace std::chrono_literals;

const base::Error ErrLockNotAcquired = base::NewError("failed to acquire lock");
const base::Error ErrLockExpired = base::NewError("failed to unlock, lock was already expired");

namespace {

// With 32 attempts and a pause after each failed one, a lock that stays taken is given up after
// 1.6 to about 8 seconds (32 × 249 ms = 7968 ms) of pauses, plus the time of the requests.
constexpr int kAttempts = 32;
constexpr int kMinPauseMs = 50;
constexpr int kMaxPauseMs = 249;

// Redis runs a script as one atomic step. With a separate GET and DEL, the key could expire and be
// taken by another holder in between, and the DEL would then remove that holder's lock. The answer
// is 1 when the key was deleted, 0 when it is gone or holds another value.
const std::string kCompareAndDelete =
    R"(if redis.call("get",KEYS[1]) == ARGV[1] then return redis.call("del",KEYS[1]) else return 0 end)";

std::string lockKey(const std::string& name) { return "lock:" + name; }

base::Error errNotHeld(const std::string& name) {
  return base::NewError(base::Format("unlocked prefix [%s] not found", name));
}

// Packs three bytes into 24 bits and emits four characters of 6 bits each; bytes missing from the
// last group count as zero bits and show as "=". The single byte 0xFF gives indexes 63 and 48, so
// "/w==". The 16 bytes of a lock value make five full groups and one of a single byte: 24
// characters ending in "==".
std::string base64(const unsigned char* bytes, size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < size; i += 3) {
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (i + 1 < size) group |= uint32_t{bytes[i + 1]} << 8;
    if (i + 2 < size) group |= bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[group & 63] : '=';
  }
  return out;
}

// 16 bytes from the system's random source, in standard Base64.
std::string lockValue() {
  std::random_device source;
  unsigned char bytes[16];
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(source());
  return base64(bytes, sizeof bytes);
}

// The engine is shared by all callers and is not thread-safe, hence the mutex of its own. Both
// bounds are inclusive. Random pauses keep waiters that failed together from retrying in step.
base::Duration retryPause() {
  static std::mutex mu;
  static std::mt19937 engine{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(kMinPauseMs, kMaxPauseMs)(engine));
}

}  // namespace

base::Error Backend::lockPrefix(const base::Context& ctx, const std::string& name) {
  // Must run before mu_ is taken below: connect locks that same non-recursive mutex.
  if (auto err = connect(ctx)) return err;
  const std::string key = lockKey(name);
  const std::string value = lockValue();
  const Command take{
      "SET", key,  value,
      "NX",  "PX", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(config_.LockTimeout).count())};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto reply = client().Do(ctx, take);
    // SET with NX answers nil while the key exists, so a nil here means that the lock is taken.
    if (reply && !reply->IsNil() && !reply->IsError()) {
      std::lock_guard lock(mu_);
      // The value is kept because unlockPrefix needs it to prove ownership. An entry left under
      // this key by an earlier lock that ran out is replaced.
      mutexes_[key] = value;
      return nullptr;
    }
    // If our own key stayed, the next attempts would get nil because of it until it expired. The
    // result of this cleanup is not looked at; the loop goes on either way.
    if (!reply) {
      // The write may have landed with its answer lost: take nothing away
      // from another holder, but leave no key of ours behind.
      client().Do(ctx, {"EVAL", kCompareAndDelete, "1", key, value});
    }
    if (ctx.WaitFor(retryPause())) return ctx.Err();
  }
  return ErrLockNotAcquired;
}

base::Error Backend::unlockPrefix(const base::Context& ctx, const std::string& name) {
  if (auto err = connect(ctx)) return err;
  const std::string key = lockKey(name);
  std::string value;
  {
    std::lock_guard lock(mu_);
    auto held = mutexes_.find(key);
    // Without an entry there is no value to compare, so Redis is not asked at all.
    if (held == mutexes_.end()) return errNotHeld(name);
    // The entry goes before the request, so of two concurrent unlocks only one reaches Redis. If
    // the request then fails, a second unlock gives errNotHeld, and a key still in Redis stays
    // until its expiry.
    value = std::move(held->second);
    mutexes_.erase(held);
  }
  auto reply = client().Do(ctx, {"EVAL", kCompareAndDelete, "1", key, value});
  if (!reply) return reply.error();
  if (auto err = ReplyError(*reply)) return err;
  return reply->integer == 0 ? ErrLockExpired : nullptr;
}

// Answers from the local map alone: the key may already have expired in Redis, so whoever relies
// on the lock has to compare the value there.
base::Result<HeldLock> Backend::heldLock(const std::string& name) {
  const std::string key = lockKey(name);
  std::lock_guard lock(mu_);
  auto held = mutexes_.find(key);
  if (held == mutexes_.end()) return base::Fail(errNotHeld(name));
  return HeldLock{key, held->second};
}

base::Error Backend::LockPrefix(const base::Context& ctx, const std::string& name) { return lockPrefix(ctx, name); }
base::Error Backend::UnLockPrefix(const base::Context& ctx, const std::string& name) { return unlockPrefix(ctx, name); }

// Each lock and unlock pair below must build its name with the same storage function, or the
// unlock would look for a key that was never taken.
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

}  // namespace redisstore
