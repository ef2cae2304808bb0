#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace base::detail {
namespace {

class TimerService {
 public:
  uint64_t Schedule(Clock::time_point when, std::function<void()> fn) {
    uint64_t id;
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
      id = ++next_id_;
      timers_.emplace(std::make_pair(when, id), std::move(fn));
      index_.emplace(id, when);
      // The thread only needs waking when it would sleep past this timer. A
      // timer cancelled since it went to sleep leaves it waking early once,
      // which is cheaper than a wake-up for every timer (a request deadline
      // is set and cancelled on every call).
      wake = when < wake_at_;
      if (wake) wake_at_ = when;
    }
    if (wake) cv_.notify_one();  // outside the lock: the thread can take it at once
    return id;
  }

  void Cancel(uint64_t id) {
    if (id == 0) return;
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    auto node = timers_.find(std::make_pair(it->second, id));
    if (node != timers_.end()) {
      dropped = std::move(node->second);
      timers_.erase(node);
    }
    index_.erase(it);
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        wake_at_ = Clock::time_point::max();
        cv_.wait(lock);
        continue;
      }
      auto when = timers_.begin()->first.first;
      if (Clock::now() < when) {
        wake_at_ = when;
        cv_.wait_until(lock, when);
        continue;
      }
      // Awake: new timers need no wake-up until the thread sleeps again.
      wake_at_ = Clock::time_point::min();
      std::vector<std::function<void()>> due;
      auto now = Clock::now();
      while (!timers_.empty() && timers_.begin()->first.first <= now) {
        auto node = timers_.begin();
        index_.erase(node->first.second);
        due.push_back(std::move(node->second));
        timers_.erase(node);
      }
      lock.unlock();
      for (auto& fn : due) fn();
      due.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> timers_;
  std::unordered_map<uint64_t, Clock::time_point> index_;
  uint64_t next_id_ = 0;
  // When the thread wakes by itself: max while it waits for any timer, min
  // while it is awake; guarded by mu_.
  Clock::time_point wake_at_ = Clock::time_point::max();
  std::thread thread_;
};

// Never destroyed: the thread lives as long as the process, so timers stay usable
// from static destructors.
TimerService& Service() {
  static TimerService* service = new TimerService;
  return *service;
}

}  // namespace

uint64_t ScheduleTimer(Clock::time_point when, std::function<void()> fn) {
  return Service().Schedule(when, std::move(fn));
}

void CancelTimer(uint64_t id) { Service().Cancel(id); }

}  // namespace base::detail
