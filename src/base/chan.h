#pragma once
// Chan<T>: a bounded channel shared by handle. Capacity 0 hands a value over
// (Send returns once a receiver took it), capacity N buffers N values.
// Select waits on several channels, a timer and a context without polling.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"

namespace base {

// Anything Select can wait on registers a waker that it calls on every change.
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual uint64_t AddWaker(std::function<void()> wake) = 0;
  virtual void RemoveWaker(uint64_t id) = 0;
};

namespace detail {
template <class T>
class ChanState;
class TickerState;
}  // namespace detail

class Select;

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0);

  // Blocks until the value is taken (capacity 0) or buffered. False when the
  // channel is closed or ctx is done first; the value is then dropped.
  bool Send(const Context& ctx, T value) const;
  bool Send(T value) const;     // without a context
  bool TrySend(T value) const;  // never blocks

  // Blocks until a value arrives. nullopt when the channel is closed and
  // drained, or ctx is done first.
  std::optional<T> Recv(const Context& ctx) const;
  std::optional<T> Recv() const;
  std::optional<T> TryRecv() const;

  // Wakes every waiter; buffered values can still be received.
  void Close() const;
  bool IsClosed() const;
  size_t Size() const;  // buffered values
  size_t Capacity() const;

  // For Select.
  std::shared_ptr<Waitable> AsWaitable() const;

 private:
  friend class Select;
  std::shared_ptr<detail::ChanState<T>> state_;
};

// Calls start with a callback that takes a T, and waits for the value it is
// called with, on whatever thread: the blocking form of an asynchronous call.
//   auto charge = Await<Result<Charge>>([&](auto done) { StartCharge(..., done); });
// A callback dropped without being called throws std::logic_error here
// instead of leaving the caller waiting for good.
template <class T, class Start>
T Await(Start&& start) {
  Chan<T> arrived(1);
  // The last copy of the callback to go closes the channel; a value it
  // delivered before is still received.
  std::shared_ptr<void> last_copy(nullptr, [arrived](void*) { arrived.Close(); });
  start([arrived, last_copy = std::move(last_copy)](T value) { arrived.TrySend(std::move(value)); });
  std::optional<T> value = arrived.Recv();
  if (!value) throw std::logic_error("an asynchronous call dropped its callback without answering");
  return std::move(*value);
}

// One wait over several sources:
//   Select sel;
//   sel.OnRecv(events, [&](std::optional<Event> e) { ... });  // nullopt = closed
//   sel.OnTimeout(1s, [&] { ... });
//   if (!sel.Wait(ctx)) return;  // ctx done
// Wait blocks until one source is ready, runs exactly one handler and returns
// true; it returns false without running a handler when ctx is done first.
class Select {
 public:
  template <class T>
  Select& OnRecv(const Chan<T>& ch, std::type_identity_t<std::function<void(std::optional<T>)>> handler);
  Select& OnTimeout(Duration d, std::function<void()> handler);
  bool Wait(const Context& ctx);

 private:
  struct Case {
    std::shared_ptr<Waitable> source;
    // Takes what is ready and returns the handler call for it; empty when nothing is.
    std::function<std::function<void()>()> poll;
  };
  std::vector<Case> cases_;
  std::optional<Duration> timeout_;
  std::function<void()> on_timeout_;
  size_t next_ = 0;  // first case polled, rotated for fairness
};

// A ticker whose ticks can be waited for in a Select through its channel.
class Ticker {
 public:
  explicit Ticker(Duration period);
  ~Ticker();
  const Chan<Clock::time_point>& C() const;
  void Reset(Duration period);
  void Stop();

  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  Chan<Clock::time_point> ch_{1};
  std::shared_ptr<detail::TickerState> state_;
};

}  // namespace base

#include "base/chan_impl.h"
