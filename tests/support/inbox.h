#pragma once
// Messages a queue subscription received, for tests that wait for them.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "queue/queue.h"

namespace testsupport {

class Inbox {
 public:
  // The subscription callback that fills this inbox.
  queue::SubCallback Callback() {
    return [this](const base::Context& ctx, const queue::Message& message) {
      std::lock_guard lock(mu_);
      messages_.push_back({ctx, message});
      arrived_.notify_all();
    };
  }

  // The oldest message not taken yet, waiting at most timeout for one.
  std::optional<std::pair<base::Context, queue::Message>> Next(base::Duration timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    if (!arrived_.wait_for(lock, timeout, [&] { return !messages_.empty(); })) return std::nullopt;
    auto next = messages_.front();
    messages_.pop_front();
    return next;
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<std::pair<base::Context, queue::Message>> messages_;
};

}  // namespace testsupport
