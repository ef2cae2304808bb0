// Channels are kept per address, dropped once unused for the idle time, and
// replaced once when a kept one failed.
#include "charge/channel_pool.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(ChannelPoolTest, KeepsOneChannelPerAddressUntilItIdles) {
  charge::ChannelPool pool(5min);
  const auto t0 = base::Clock::now();
  auto a = pool.Get("127.0.0.1:1", t0);
  EXPECT_FALSE(a.kept);  // opened now
  auto again = pool.Get("127.0.0.1:1", t0 + 4min);
  EXPECT_EQ(again.channel, a.channel);
  EXPECT_TRUE(again.kept);
  auto b = pool.Get("127.0.0.1:2", t0 + 8min).channel;
  EXPECT_NE(b, a.channel);
  EXPECT_EQ(pool.Size(), 2u);  // a was used 4 minutes earlier

  // Five minutes and more without a call: a goes, b stays.
  EXPECT_EQ(pool.Get("127.0.0.1:2", t0 + 9min + 1s).channel, b);
  EXPECT_EQ(pool.Size(), 1u);
  auto reopened = pool.Get("127.0.0.1:1", t0 + 9min + 2s);
  EXPECT_NE(reopened.channel, a.channel);  // a fresh channel
  EXPECT_FALSE(reopened.kept);
  EXPECT_EQ(pool.Size(), 2u);
}

TEST(ChannelPoolTest, RenewReplacesABrokenChannelOnceForEveryCallThatSawItFail) {
  charge::ChannelPool pool(5min);
  auto broken = pool.Get("127.0.0.1:1").channel;
  auto other = pool.Get("127.0.0.1:2").channel;

  auto fresh = pool.Renew("127.0.0.1:1", broken);
  EXPECT_NE(fresh, broken);
  // A second call that failed on the same channel gets the same replacement.
  EXPECT_EQ(pool.Renew("127.0.0.1:1", broken), fresh);
  auto next = pool.Get("127.0.0.1:1");
  EXPECT_EQ(next.channel, fresh);
  EXPECT_TRUE(next.kept);
  EXPECT_EQ(pool.Get("127.0.0.1:2").channel, other);  // other addresses keep theirs
  EXPECT_EQ(pool.Size(), 2u);

  // The replacement failing in turn is replaced in turn.
  EXPECT_NE(pool.Renew("127.0.0.1:1", fresh), fresh);
}

}  // namespace
