/*
 * Carries cancellation, deadlines and values down a tree of contexts. A Context handle points to a
 * ContextState, which links to its parent for value lookup and to a CancelState for everything
 * about ending. Deriving with a cancel function or a deadline makes a CancelState hooked to the
 * parent's by a callback, so ending a parent spreads downwards while ending a child leaves the
 * parent running. Attach must run before SetDeadline, since both write the deadline and the later
 * one stands.
 */
#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/timer.h"

namespace base {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

namespace {

// The cancellation part of a context; value contexts share their parent's.
class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  // The parent and the timer may outlive this state, so their registrations are withdrawn here.
  ~CancelState() {
    if (parent_ && parent_callback_ != 0) parent_->RemoveCallback(parent_callback_);
    if (timer_ != 0) detail::CancelTimer(timer_);
  }

  bool IsDone() const { return done_.load(std::memory_order_acquire); }

  Error Err() const {
    if (!IsDone()) return nullptr;
    std::lock_guard lock(mu_);
    return err_;
  }

  // Ends the state once: the first caller takes callbacks, timer and parent registration out under
  // the lock, then works on its local copies. When a timeout and a manual cancel race, each
  // callback still runs once and the error is that of whichever locked first.
  void Cancel(const Error& err) {
    std::map<uint64_t, std::function<void()>> callbacks;
    uint64_t timer = 0;
    uint64_t parent_callback = 0;
    {
      std::lock_guard lock(mu_);
      if (done_.load(std::memory_order_relaxed)) return;
      err_ = err;
      // Stored while mu_ is held, so a waiter can't test the flag, miss the change and then sleep
      // through the notification.
      done_.store(true, std::memory_order_release);
      callbacks.swap(callbacks_);
      timer = std::exchange(timer_, 0);
      parent_callback = std::exchange(parent_callback_, 0);
    }
    cv_.notify_all();
    detail::CancelTimer(timer);
    if (parent_ && parent_callback != 0) parent_->RemoveCallback(parent_callback);
    // Runs on the cancelling thread in order of registration and without the lock, because a
    // callback may come back to this state, as a child's does when it asks for Err().
    for (auto& [id, fn] : callbacks) fn();
  }

  // Checks and registers under one lock, so fn is either stored before Cancel swaps the map or run
  // here, and can't get lost between the two. Ids start at 1, which leaves 0 to mean that nothing
  // was registered.
  uint64_t OnDone(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!done_.load(std::memory_order_relaxed)) {
        uint64_t id = ++next_id_;
        callbacks_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void RemoveCallback(uint64_t id) {
    if (id == 0) return;
    std::function<void()> dropped;  // destroyed outside the lock
    // Declared after dropped so that it unlocks first: destroying a callback may release captured
    // objects whose destructors lock this state again.
    std::lock_guard lock(mu_);
    auto it = callbacks_.find(id);
    if (it != callbacks_.end()) {
      dropped = std::move(it->second);
      callbacks_.erase(it);
    }
  }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return IsDone(); });
  }

  bool WaitFor(Duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return IsDone(); });
  }

  // Links this new state below parent (null for Background).
  void Attach(const std::shared_ptr<CancelState>& parent) {
    if (!parent) return;
    parent_ = parent;
    deadline_ = parent->deadline_;
    // A strong pointer in the callback would keep the child alive as long as its parent runs; with
    // a weak one it goes when its last owner does.
    std::weak_ptr<CancelState> weak = weak_from_this();
    // Set before registering: the callback may run at once.
    uint64_t id = parent->OnDone([weak] {
      if (auto self = weak.lock()) self->Cancel(self->parent_->Err());
    });
    std::lock_guard lock(mu_);
    if (!done_.load(std::memory_order_relaxed)) parent_callback_ = id;
  }

  void SetDeadline(Clock::time_point deadline) {
    {
      std::lock_guard lock(mu_);
      deadline_ = deadline;
    }
    if (deadline <= Clock::now()) {
      Cancel(ErrDeadlineExceeded);
      return;
    }
    std::weak_ptr<CancelState> weak = weak_from_this();
    uint64_t id = detail::ScheduleTimer(deadline, [weak] {
      if (auto self = weak.lock()) self->Cancel(ErrDeadlineExceeded);
    });
    std::lock_guard lock(mu_);
    // The state may have been cancelled while the timer was being scheduled. Cancel then saw
    // timer_ as 0, so the new timer has to be dropped here.
    if (done_.load(std::memory_order_relaxed)) {
      detail::CancelTimer(id);
    } else {
      timer_ = id;
    }
  }

  std::optional<Clock::time_point> Deadline() const {
    std::lock_guard lock(mu_);
    return deadline_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> done_{false};
  Error err_;
  std::optional<Clock::time_point> deadline_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t next_id_ = 0;
  std::shared_ptr<CancelState> parent_;
  uint64_t parent_callback_ = 0;
  uint64_t timer_ = 0;
};

}  // namespace

class ContextState {
 public:
  std::shared_ptr<ContextState> parent;  // for value lookup
  std::shared_ptr<CancelState> cancel;   // null: never cancelled
  const void* key = nullptr;
  std::any value;
  bool has_value = false;

  static Context Make(std::shared_ptr<ContextState> state) { return Context(std::move(state)); }
};

namespace {

const std::shared_ptr<CancelState>& CancelOf(const Context& ctx) {
  static const std::shared_ptr<CancelState> none;
  return ctx.State() ? ctx.State()->cancel : none;
}

}  // namespace

Context::Context() = default;

bool Context::IsDone() const {
  const auto& c = CancelOf(*this);
  return c && c->IsDone();
}

Error Context::Err() const {
  const auto& c = CancelOf(*this);
  return c ? c->Err() : nullptr;
}

std::optional<Clock::time_point> Context::Deadline() const {
  const auto& c = CancelOf(*this);
  return c ? c->Deadline() : std::nullopt;
}

const std::any* Context::Value(const void* key) const {
  // Walks from this context outwards, so the nearest value stored under a key hides those of
  // ancestors. Keys compare by address, not by content.
  for (const ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  const auto& c = CancelOf(*this);
  return c ? c->OnDone(std::move(fn)) : 0;
}

void Context::RemoveCallback(uint64_t id) const {
  const auto& c = CancelOf(*this);
  if (c) c->RemoveCallback(id);
}

void Context::Wait() const {
  const auto& c = CancelOf(*this);
  if (c) {
    c->Wait();
    return;
  }
  // Never cancelled: block for good.
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  cv.wait(lock, [] { return false; });
}

bool Context::WaitFor(Duration d) const {
  const auto& c = CancelOf(*this);
  if (c) return c->WaitFor(d);
  if (d.count() > 0) std::this_thread::sleep_for(d);
  return false;
}

Clock::time_point DeadlineAfter(Duration d) {
  auto now = Clock::now();
  // Compares d with the room left instead of adding first: with now at 100 and the maximum at 120,
  // a d of 30 exceeds 20 and gives 120.
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();  // no overflow
  return now + d;
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto cancel = std::make_shared<CancelState>();
  cancel->Attach(CancelOf(parent));
  auto state = std::make_shared<ContextState>();
  state->parent = parent.State();
  state->cancel = cancel;
  CancelFunc fn = [cancel] { cancel->Cancel(ErrCanceled); };
  return {Context(std::move(state)), std::move(fn)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto parent_deadline = parent.Deadline();
  // A parent that ends no later makes a separate timer needless: with the parent due at 5 s and 8
  // s asked for, the child inherits 5 s.
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto cancel = std::make_shared<CancelState>();
  cancel->Attach(CancelOf(parent));
  cancel->SetDeadline(deadline);
  auto state = std::make_shared<ContextState>();
  state->parent = parent.State();
  state->cancel = cancel;
  CancelFunc fn = [cancel] { cancel->Cancel(ErrCanceled); };
  return {Context(std::move(state)), std::move(fn)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, DeadlineAfter(timeout));
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto state = std::make_shared<ContextState>();
  state->parent = parent.State();
  state->cancel = CancelOf(parent);
  state->key = key;
  state->value = std::move(value);
  state->has_value = true;
  return Context(std::move(state));
}

}  // namespace base
