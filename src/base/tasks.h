#pragma once
// Threads owned by an object: each runs on a context of its own that ends
// when the owner stops them, so none outlives what it works on.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace base {

class Tasks {
 public:
  Tasks();
  ~Tasks();  // Stop
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs fn on a thread of its own; its context ends with ctx or with Stop.
  void Spawn(const Context& ctx, std::function<void(const Context&)> fn);
  // Ends every task's context and waits until each has returned.
  void Stop();

 private:
  struct Task {
    std::shared_ptr<std::atomic_bool> done;
    std::jthread thread;
  };

  Context life_;
  CancelFunc end_life_;
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace base
