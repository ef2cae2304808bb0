// Channels are kept per address and dropped once unused for the idle time.
#include <gtest/gtest.h>

#include "charge/channel_pool.h"

namespace {

using namespace std::chrono_literals;

TEST(ChannelPoolTest, KeepsOneChannelPerAddressUntilItIdles) {
  charge::ChannelPool pool(5min);
  const auto t0 = base::Clock::now();
  auto a = pool.Get("127.0.0.1:1", t0);
  EXPECT_EQ(pool.Get("127.0.0.1:1", t0 + 4min), a);
  auto b = pool.Get("127.0.0.1:2", t0 + 8min);
  EXPECT_NE(b, a);
  EXPECT_EQ(pool.Size(), 2u);  // a was used 4 minutes earlier

  // Five minutes and more without a call: a goes, b stays.
  EXPECT_EQ(pool.Get("127.0.0.1:2", t0 + 9min + 1s), b);
  EXPECT_EQ(pool.Size(), 1u);
  EXPECT_NE(pool.Get("127.0.0.1:1", t0 + 9min + 2s), a);  // a fresh channel
  EXPECT_EQ(pool.Size(), 2u);
}

}  // namespace
