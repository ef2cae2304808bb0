/*
 * Checks that DrainRate sums the records added in the seconds of its window and divides by the
 * window's length. Every instant is passed in, so the tests never wait for a real clock.
 */
#include "gateway/drain_rate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(DrainRate, AveragesTheRecordsOfTheLastWindowPerSecond) {
  // Instants as offsets from a fixed origin on the clock.
  const base::Clock::time_point origin{1000h};
  struct Applied {
    base::Duration at;
    uint64_t records;
  };
  struct Case {
    std::string name;
    std::vector<Applied> applied;
    base::Duration now;
    double per_second;
  };
  // The expected rate is the counted sum over 60 seconds: 30 + 30 + 60 = 120 gives 2. Seconds 0
  // and 60 share a slot, so in either order the 600 is lost and 60 / 60 leaves 1.
  const std::vector<Case> cases = {
      {"nothing applied", {}, 0s, 0},
      {"a burst this second", {{0s, 60}}, 0s, 1},
      {"spread over the minute", {{0s, 30}, {20s, 30}, {59s, 60}}, 59500ms, 2},
      {"the first second of the window still counts", {{0s, 120}}, 59999ms, 2},
      {"a minute on, the burst has left the window", {{0s, 120}}, 60s, 0},
      {"one slot, a minute apart: the later second replaces the earlier", {{0s, 600}, {60s, 60}}, 60s, 1},
      {"a second older than its slot's is dropped", {{60s, 60}, {0s, 600}}, 60s, 1},
      {"several additions within one second add up", {{10100ms, 20}, {10900ms, 40}}, 11s, 1},
      {"records still to come do not count yet", {{30s, 60}}, 29s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway::DrainRate rate;
    for (const auto& a : c.applied) rate.Add(origin + a.at, a.records);
    EXPECT_DOUBLE_EQ(rate.PerSecond(origin + c.now), c.per_second);
  }
}

TEST(DrainRate, TheWindowIsItsOwn) {
  const base::Clock::time_point origin{1000h};
  gateway::DrainRate rate(10s);
  rate.Add(origin, 50);
  // 50 records over 10 seconds give 5. At 10s the window has moved past second 0, so nothing is
  // left.
  EXPECT_DOUBLE_EQ(rate.PerSecond(origin + 9s), 5);
  EXPECT_DOUBLE_EQ(rate.PerSecond(origin + 10s), 0);
}

}  // namespace
