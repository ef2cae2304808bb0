// Writes that count only once replicas hold them: a master that is replaced
// before its replicas copied a write loses it, so the session commit waits
// for their acknowledgement (WAIT). A group left with no replica at all would
// only stop every write by waiting; there the write counts as it is, and an
// operator hears of it once a minute.
#include <chrono>

#include "clog/clog.h"
#include "redisstore/redisstore.h"

namespace redisstore {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kGroupAskedEvery = 1s;
constexpr base::Duration kUnreplicatedWarnEvery = 1min;

}  // namespace

base::Error Backend::awaitReplicas(const base::Context& ctx, Connection& connection) {
  const int wanted = config_.WaitReplicas >= 0 ? config_.WaitReplicas : client().FollowsSentinels() ? 1 : 0;
  if (wanted == 0) return nullptr;
  if (masterAlone(ctx, connection)) return nullptr;
  const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(config_.WaitTimeout).count();
  auto acknowledged =
      connection.Do(ctx, {"WAIT", std::to_string(wanted), std::to_string(std::max<int64_t>(wait_ms, 1))});
  if (!acknowledged) return base::WrapError(base::ErrorText(acknowledged.error()), storage::ErrNotReplicated);
  if (auto err = ReplyError(*acknowledged)) return base::WrapError(base::ErrorText(err), storage::ErrNotReplicated);
  if (acknowledged->integer >= wanted) return nullptr;
  // The replica may have gone since the Sentinels were last asked.
  if (masterAlone(ctx, connection)) return nullptr;
  return base::WrapError(base::Format("redis: write acknowledged by %d of %d replicas", acknowledged->integer, wanted),
                         storage::ErrNotReplicated);
}

bool Backend::masterAlone(const base::Context& ctx, const Connection& connection) {
  if (!client().FollowsSentinels()) return false;
  std::optional<GroupState> group;
  {
    std::lock_guard lock(mu_);
    if (base::Clock::now() < groupAsked_ + kGroupAskedEvery) group = group_;
  }
  if (!group) {
    auto asked = client().Group(ctx);
    if (!asked) return false;
    group = *asked;
    std::lock_guard lock(mu_);
    group_ = group;
    groupAsked_ = base::Clock::now();
  }
  if (group->master != connection.Address() || group->replicas > 0) return false;
  bool warn = false;
  {
    std::lock_guard lock(mu_);
    const auto now = base::Clock::now();
    if (!unreplicatedWarned_ || now >= *unreplicatedWarned_ + kUnreplicatedWarnEvery) {
      unreplicatedWarned_ = now;
      warn = true;
    }
  }
  if (warn) {
    clog::Entry(ctx)
        .WithField("func", "redishelper.awaitReplicas")
        .Warning("writes are not replicated: the Sentinels report no replica of the master");
  }
  return true;
}

}  // namespace redisstore
