/*
 * Runs functions on owned threads, each with a context that ends with the caller's context or with
 * life_. Stop cancels life_ before joining, since a task waiting on its context might otherwise
 * never return.
 */
#include "base/tasks.h"

#include <tuple>

namespace base {

Tasks::Tasks() { std::tie(life_, end_life_) = WithCancel(Background()); }

Tasks::~Tasks() { Stop(); }

void Tasks::Spawn(const Context& ctx, std::function<void(const Context&)> fn) {
  auto [task_ctx, cancel] = WithCancel(ctx);
  uint64_t id = life_.OnDone(cancel);
  auto done = std::make_shared<std::atomic_bool>(false);
  const std::lock_guard lock(mu_);
  // These tasks have finished their work, so joining their threads is quick.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  tasks_.push_back(Task{done, std::jthread([this, task_ctx, cancel, id, done, fn = std::move(fn)] {
                          fn(task_ctx);
                          life_.RemoveCallback(id);
                          cancel();
                          done->store(true);
                        })});
}

void Tasks::Stop() {
  end_life_();
  const std::lock_guard lock(mu_);
  tasks_.clear();  // joins every task; each ends with life_
}

}  // namespace base
