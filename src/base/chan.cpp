/*
 * Keeps the channels' wakers, drives tickers and waits on several channels at once. Select::Wait
 * registers one waker with its sources and the context, then alternates between polling the
 * sources and sleeping until the waker raises a flag. A ticker's timer callback puts a tick on its
 * channel and schedules the next, so a Select sees ticks like other values.
 */
#include "base/chan.h"

#include "base/timer.h"

namespace base {
namespace detail {

uint64_t ChanCore::AddWaker(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  uint64_t id = ++next_waker_;
  wakers_.emplace(id, std::move(wake));
  return id;
}

void ChanCore::RemoveWaker(uint64_t id) {
  std::lock_guard lock(mu_);
  wakers_.erase(id);
}

void ChanCore::WakeLocked() {
  for (auto& [id, wake] : wakers_) wake();
}

// Timers hold a weak reference, so a pending one does not keep the state alive.
class TickerState : public std::enable_shared_from_this<TickerState> {
 public:
  explicit TickerState(Chan<Clock::time_point> ch) : ch_(std::move(ch)) {}

  void Start(Duration period) {
    std::lock_guard lock(mu_);
    StopLocked();
    if (period.count() <= 0) return;
    period_ = period;
    ScheduleLocked(Clock::now() + period, generation_);
  }

  void Stop() {
    std::lock_guard lock(mu_);
    StopLocked();
  }

 private:
  void StopLocked() {
    // A Fire already waiting for mu_ can no longer be cancelled; the new generation makes it
    // return without a tick.
    ++generation_;
    CancelTimer(std::exchange(timer_, 0));
  }

  void ScheduleLocked(Clock::time_point when, uint64_t generation) {
    std::weak_ptr<TickerState> weak = weak_from_this();
    timer_ = ScheduleTimer(when, [weak, when, generation] {
      if (auto self = weak.lock()) self->Fire(when, generation);
    });
  }

  void Fire(Clock::time_point when, uint64_t generation) {
    std::lock_guard lock(mu_);
    if (generation != generation_) return;
    auto now = Clock::now();
    ch_.TrySend(now);  // a full channel drops the tick, as Go's ticker does
    // Counting from the due time avoids drift: with a period of 10 s, a tick due at 100 and fired
    // at 100.2 is followed by 110. Fired at 125, the next is 135.
    auto next = when + period_;
    if (next <= now) next = now + period_;  // skip ticks missed while late
    ScheduleLocked(next, generation);
  }

  std::mutex mu_;
  Chan<Clock::time_point> ch_;
  Duration period_{0};
  uint64_t generation_ = 0;
  uint64_t timer_ = 0;
};

}  // namespace detail

Select& Select::OnTimeout(Duration d, std::function<void()> handler) {
  timeout_ = d;
  on_timeout_ = std::move(handler);
  return *this;
}

bool Select::Wait(const Context& ctx) {
  if (ctx.IsDone()) return false;
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool raised = false;
  };
  auto signal = std::make_shared<Signal>();
  auto raise = [signal] {
    std::lock_guard lock(signal->mu);
    signal->raised = true;
    signal->cv.notify_one();
  };
  std::vector<uint64_t> wakers;
  wakers.reserve(cases_.size());
  for (auto& c : cases_) wakers.push_back(c.source->AddWaker(raise));
  uint64_t ctx_callback = ctx.OnDone(raise);

  std::optional<Clock::time_point> deadline;
  if (timeout_) deadline = DeadlineAfter(*timeout_);

  std::function<void()> action;
  bool done = false;
  while (!done) {
    {
      std::lock_guard lock(signal->mu);
      // Cleared before polling: a change that comes after the poll raises it again and ends the
      // wait below at once.
      signal->raised = false;
    }
    if (ctx.IsDone()) break;
    const size_t n = cases_.size();
    for (size_t k = 0; k < n && !action; ++k) {
      // After case 1 of three has run, the next order is 2, 0, 1, so a busy channel cannot starve
      // the others.
      size_t i = (next_ + k) % n;
      action = cases_[i].poll();
      if (action) next_ = (i + 1) % n;
    }
    if (action) break;
    std::unique_lock lock(signal->mu);
    if (deadline) {
      if (!signal->cv.wait_until(lock, *deadline, [&] { return signal->raised; })) {
        // Without a handler an empty one stands in, so that a timeout still returns true.
        action = on_timeout_ ? on_timeout_ : [] {};
        done = true;
      }
    } else {
      signal->cv.wait(lock, [&] { return signal->raised; });
    }
  }

  for (size_t i = 0; i < cases_.size(); ++i) cases_[i].source->RemoveWaker(wakers[i]);
  ctx.RemoveCallback(ctx_callback);
  if (!action) return false;
  // Runs with the wakers removed and the signal's lock released, so the handler may block or use
  // the channels.
  action();
  return true;
}

Ticker::Ticker(Duration period) : state_(std::make_shared<detail::TickerState>(ch_)) { state_->Start(period); }

Ticker::~Ticker() { state_->Stop(); }

const Chan<Clock::time_point>& Ticker::C() const { return ch_; }

void Ticker::Reset(Duration period) { state_->Start(period); }

void Ticker::Stop() { state_->Stop(); }

}  // namespace base
