#pragma once
// Template part of chan.h. Blocked senders and receivers wait in queues, each on
// its own condition variable, so a hand-over wakes exactly the thread it
// concerns; Select learns of changes through wakers.
#include <map>
#include <utility>

#include "base/chan.h"

namespace base {
namespace detail {

// What every channel shares regardless of T: the lock, closing and wakers.
class ChanCore : public Waitable, public std::enable_shared_from_this<ChanCore> {
 public:
  uint64_t AddWaker(std::function<void()> wake) override;
  void RemoveWaker(uint64_t id) override;

 protected:
  // Calls every waker; with mu_ held (wakers only signal, never call back).
  void WakeLocked();
  mutable std::mutex mu_;
  bool closed_ = false;

 private:
  std::map<uint64_t, std::function<void()>> wakers_;
  uint64_t next_waker_ = 0;
};

enum class RecvState { kValue, kClosed, kEmpty };

template <class T>
class ChanState final : public ChanCore {
 public:
  explicit ChanState(size_t capacity) : capacity_(capacity) {}

  bool Send(const Context& ctx, T&& value) {
    std::shared_ptr<Waiter> wake;
    {
      std::unique_lock lock(mu_);
      if (closed_ || ctx.IsDone()) return false;
      if (TryPutLocked(value, wake)) {
        lock.unlock();
        Notify(wake);
        return true;
      }
    }
    auto waiter = std::make_shared<Waiter>();
    waiter->value.emplace(std::move(value));
    uint64_t cb = RegisterCancel(ctx, waiter);
    bool ok = false;
    {
      std::unique_lock lock(mu_);
      if (!closed_ && !ctx.IsDone()) {
        if (TryPutLocked(*waiter->value, wake)) {
          ok = true;
        } else {
          senders_.push_back(waiter);
          WakeLocked();
          waiter->cv.wait(lock, [&] { return waiter->done || closed_ || ctx.IsDone(); });
          ok = waiter->done;
          if (!ok) std::erase(senders_, waiter);
        }
      }
    }
    Notify(wake);
    ctx.RemoveCallback(cb);
    return ok;
  }

  bool TrySend(T&& value) {
    std::shared_ptr<Waiter> wake;
    bool ok;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      ok = TryPutLocked(value, wake);
    }
    Notify(wake);
    return ok;
  }

  std::optional<T> Recv(const Context& ctx) {
    std::shared_ptr<Waiter> wake;
    {
      std::unique_lock lock(mu_);
      if (ctx.IsDone()) return std::nullopt;
      std::optional<T> out;
      if (TryTakeLocked(out, wake) || closed_) {
        lock.unlock();
        Notify(wake);
        return out;
      }
    }
    auto waiter = std::make_shared<Waiter>();
    uint64_t cb = RegisterCancel(ctx, waiter);
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      if (!ctx.IsDone() && !TryTakeLocked(out, wake) && !closed_) {
        receivers_.push_back(waiter);
        waiter->cv.wait(lock, [&] { return waiter->done || closed_ || ctx.IsDone(); });
        if (waiter->done) {
          out = std::move(waiter->value);
        } else {
          std::erase(receivers_, waiter);
        }
      }
    }
    Notify(wake);
    ctx.RemoveCallback(cb);
    return out;
  }

  RecvState TryRecv(std::optional<T>& out) {
    std::shared_ptr<Waiter> wake;
    RecvState state;
    {
      std::lock_guard lock(mu_);
      if (TryTakeLocked(out, wake)) {
        state = RecvState::kValue;
      } else {
        state = closed_ ? RecvState::kClosed : RecvState::kEmpty;
      }
    }
    Notify(wake);
    return state;
  }

  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& w : senders_) w->cv.notify_one();
    for (auto& w : receivers_) w->cv.notify_one();
    WakeLocked();
  }

  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return buffer_.size();
  }

  size_t Capacity() const { return capacity_; }

 private:
  struct Waiter {
    std::condition_variable cv;
    std::optional<T> value;
    bool done = false;  // the value was handed over
  };

  uint64_t RegisterCancel(const Context& ctx, const std::shared_ptr<Waiter>& waiter) {
    // Holds the state so a late callback never touches freed memory.
    auto self = std::static_pointer_cast<ChanState>(shared_from_this());
    return ctx.OnDone([self, waiter] {
      std::lock_guard lock(self->mu_);
      waiter->cv.notify_one();
    });
  }

  // Wakes a waiter that a hand-over completed. Called after mu_ is released,
  // so the woken thread does not block at once on the lock its waker holds;
  // `wake` keeps the waiter alive until then.
  static void Notify(const std::shared_ptr<Waiter>& wake) {
    if (wake) wake->cv.notify_one();
  }

  // A waiting receiver takes the value first, else the buffer if it has room.
  // The receiver or sender to wake is left in `wake` (see Notify).
  bool TryPutLocked(T& value, std::shared_ptr<Waiter>& wake) {
    if (!receivers_.empty()) {
      auto r = std::move(receivers_.front());
      receivers_.pop_front();
      r->value.emplace(std::move(value));
      r->done = true;
      wake = std::move(r);
      return true;
    }
    if (buffer_.size() < capacity_) {
      buffer_.push_back(std::move(value));
      WakeLocked();
      return true;
    }
    return false;
  }

  // The oldest buffered value (refilling from a waiting sender), else a waiting
  // sender's value directly.
  bool TryTakeLocked(std::optional<T>& out, std::shared_ptr<Waiter>& wake) {
    if (!buffer_.empty()) {
      out.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
      if (!senders_.empty()) {
        auto s = std::move(senders_.front());
        senders_.pop_front();
        buffer_.push_back(std::move(*s->value));
        s->done = true;
        wake = std::move(s);
      }
      return true;
    }
    if (!senders_.empty()) {
      auto s = std::move(senders_.front());
      senders_.pop_front();
      out.emplace(std::move(*s->value));
      s->done = true;
      wake = std::move(s);
      return true;
    }
    return false;
  }

  const size_t capacity_;
  std::deque<T> buffer_;
  std::deque<std::shared_ptr<Waiter>> senders_;
  std::deque<std::shared_ptr<Waiter>> receivers_;
};

}  // namespace detail

template <class T>
Chan<T>::Chan(size_t capacity) : state_(std::make_shared<detail::ChanState<T>>(capacity)) {}

template <class T>
bool Chan<T>::Send(const Context& ctx, T value) const {
  return state_->Send(ctx, std::move(value));
}

template <class T>
bool Chan<T>::Send(T value) const {
  return state_->Send(Context(), std::move(value));
}

template <class T>
bool Chan<T>::TrySend(T value) const {
  return state_->TrySend(std::move(value));
}

template <class T>
std::optional<T> Chan<T>::Recv(const Context& ctx) const {
  return state_->Recv(ctx);
}

template <class T>
std::optional<T> Chan<T>::Recv() const {
  return state_->Recv(Context());
}

template <class T>
std::optional<T> Chan<T>::TryRecv() const {
  std::optional<T> out;
  state_->TryRecv(out);
  return out;
}

template <class T>
void Chan<T>::Close() const {
  state_->Close();
}

template <class T>
bool Chan<T>::IsClosed() const {
  return state_->IsClosed();
}

template <class T>
size_t Chan<T>::Size() const {
  return state_->Size();
}

template <class T>
size_t Chan<T>::Capacity() const {
  return state_->Capacity();
}

template <class T>
std::shared_ptr<Waitable> Chan<T>::AsWaitable() const {
  return state_;
}

template <class T>
Select& Select::OnRecv(const Chan<T>& ch, std::type_identity_t<std::function<void(std::optional<T>)>> handler) {
  auto state = ch.state_;
  auto shared_handler = std::make_shared<std::function<void(std::optional<T>)>>(std::move(handler));
  cases_.push_back(Case{state, [state, shared_handler]() -> std::function<void()> {
                          auto got = std::make_shared<std::optional<T>>();
                          if (state->TryRecv(*got) == detail::RecvState::kEmpty) return {};
                          return [shared_handler, got] { (*shared_handler)(std::move(*got)); };
                        }});
  return *this;
}

}  // namespace base
