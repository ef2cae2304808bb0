// The Redis storage backend on the Sentinel group of scripts/servers: it
// reaches the master through two of the Sentinels and keeps working against
// the new master after a failover.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/context.h"
#include "redisstore/redisstore.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/redis_cli.h"
#include "support/redis_sentinel.h"

namespace {

using namespace std::chrono_literals;

// A failover takes a few Sentinel rounds; a loaded machine stretches them.
constexpr auto kPatience = 120s;

TEST(RedisSentinelBackend, ReachesTheMasterThroughTwoSentinelsAndFollowsAFailover) {
  auto group = testsupport::SentinelGroup::FromEnv();
  if (!group) {
    if (testsupport::AllowSkip()) GTEST_SKIP() << "TELLORA_REDIS_SENTINELS not set";
    FAIL() << "TELLORA_REDIS_SENTINELS, _MASTER and _REPLICA must name the Sentinel group";
  }
  const std::string before = group->SettledMaster(kPatience);
  ASSERT_FALSE(before.empty()) << "the Sentinel group never settled";
  ASSERT_EQ(testsupport::RedisCli(before, {"SET", "store:version", "4"}).exit_code, 0);

  const base::Context ctx = base::Background();
  const std::string two_sentinels = group->sentinels.substr(0, group->sentinels.rfind(','));
  redisstore::Config config{.Endpoints = two_sentinels};
  auto store = redisstore::New(ctx, &config);
  ASSERT_TRUE(store) << base::ErrorText(store.error());
  const std::string key = "/tests/sentinel/" + std::to_string(getpid());
  const std::string redis_key = testsupport::RedisForm(key);

  ASSERT_FALSE((*store)->Set(ctx, key, "before"));
  EXPECT_EQ(testsupport::RedisCli(before, {"GET", redis_key}).output, "before\n");

  const std::string refused = group->RequestFailover(kPatience);
  ASSERT_TRUE(refused.empty()) << "the failover was refused: " << refused;
  // Once the old master serves as the new one's replica, a write that still
  // went to it would be refused: the backend must find the new master.
  const std::string after = group->OtherThan(before);
  ASSERT_TRUE(group->SettlesWithMaster(after, kPatience)) << "the failover did not happen";
  std::string last;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        base::Error err = (*store)->Set(ctx, key, "after");
        last = err ? base::ErrorText(err) : "written";
        return !err;
      },
      kPatience, 200ms))
      << "last write: " << last;
  EXPECT_EQ(testsupport::RedisCli(after, {"GET", redis_key}).output, "after\n");
  auto read = (*store)->Get(ctx, key);
  ASSERT_TRUE(read) << base::ErrorText(read.error());
  EXPECT_EQ(*read, "after");
}

}  // namespace
