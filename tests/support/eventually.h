#pragma once
// Waiting for what a test needs to see (a key, a log line, an answer): the
// condition is polled until it holds or a generous deadline passes, instead
// of sleeping for a time that a loaded machine may not honour.
#include <chrono>
#include <thread>

#include "base/duration.h"

namespace testsupport {

// Whether condition held by the time timeout passed, asked every step.
template <class F>
bool Eventually(F condition, base::Duration timeout = std::chrono::seconds(20),
                base::Duration step = std::chrono::milliseconds(50)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

}  // namespace testsupport
