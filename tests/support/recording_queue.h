#pragma once
// A queue that keeps what is published, for tests that look at what a
// handler announces without a server.
#include <string>
#include <vector>

#include "queue/queue.h"

namespace testsupport {

// Keeps what is published; fails every publish while down is set.
class RecordingQueue : public queue::Queuer {
 public:
  base::Error down;
  std::vector<queue::Message> published;

  base::Error Close() override { return nullptr; }
  base::Error Publish(const base::Context&, const std::string& topic, const std::string& json) override {
    if (down) return down;
    published.push_back({topic, "", json});
    return nullptr;
  }
  base::Error Subscribe(const base::Context&, const std::string&, queue::SubCallback) override { return nullptr; }
};

}  // namespace testsupport
