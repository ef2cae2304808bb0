#pragma once
// Context carries cancellation, an optional deadline and values down a call
// tree. It is an immutable, cheaply copied handle; deriving makes a child that
// is cancelled when its parent is.
#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/duration.h"
#include "base/error.h"

namespace base {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

using Clock = std::chrono::steady_clock;

class ContextState;

class Context {
 public:
  // A context that is never cancelled.
  Context();

  bool IsDone() const;
  // Null while running; ErrCanceled or ErrDeadlineExceeded once done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // The value stored under key by WithValue in this context or an ancestor.
  const std::any* Value(const void* key) const;
  template <class T>
  const T* ValueAs(const void* key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Runs fn once when the context is done (at once when it already is).
  // The returned id removes the callback with RemoveCallback.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveCallback(uint64_t id) const;

  // Blocks until the context is done. WaitFor returns true when it became done
  // within d (a sleep that ends early on cancellation).
  void Wait() const;
  bool WaitFor(Duration d) const;

  const std::shared_ptr<ContextState>& State() const { return state_; }

 private:
  friend class ContextState;
  explicit Context(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<ContextState> state_;

  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend Context WithValue(const Context&, const void*, std::any);
};

using CancelFunc = std::function<void()>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
Context WithValue(const Context& parent, const void* key, std::any value);

// now + d, saturated at the clock's end for very long durations.
Clock::time_point DeadlineAfter(Duration d);

}  // namespace base
