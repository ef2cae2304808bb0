/*
 * Raises SIGINT and SIGTERM in this process and reads each back from the subscription's channel
 * with its number and name.
 */
#include "app/signals.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

TEST(SignalSubscription, TurnsInterruptAndTerminateIntoValues) {
  app::SignalSubscription subscription;
  struct Case {
    int number;
    const char* name;
  };
  for (const Case c : {Case{SIGINT, "interrupt"}, Case{SIGTERM, "terminated"}}) {
    // Needs the subscription above: by default either signal would end the process.
    ASSERT_EQ(std::raise(c.number), 0);
    std::optional<app::Signal> got = subscription.C().Recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->number, c.number);
    EXPECT_EQ(got->String(), c.name);
  }
}

}  // namespace
