/*
 * Turns SIGINT and SIGTERM into values on a channel, through a private io_context run by a thread
 * that lasts as long as the subscription.
 */
#include "app/signals.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <thread>

#include "clog/clog.h"

namespace app {

std::string Signal::String() const {
  switch (number) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(number);
  }
}

struct SignalSubscription::Impl {
  explicit Impl(const base::Chan<Signal>& out) : out(out) {}

  void wait() {
    set.async_wait([this](const boost::system::error_code& ec, int number) {
      if (ec) return;
      out.TrySend(Signal{number});  // a second pending signal is dropped, as one is enough
      // One wait reports one signal, so it is armed again, which also keeps run() from returning.
      wait();
    });
  }

  base::Chan<Signal> out;
  boost::asio::io_context ioc;
  boost::asio::signal_set set{ioc, SIGINT, SIGTERM};
  std::jthread thread;
};

SignalSubscription::SignalSubscription() : impl_(std::make_unique<Impl>(signals_)) {
  // Armed before the thread starts, as run() returns at once when it has no work.
  impl_->wait();
  impl_->thread = std::jthread([impl = impl_.get()] { impl->ioc.run(); });
}

SignalSubscription::~SignalSubscription() {
  // The armed wait would keep run() going, so join needs the stop first.
  impl_->ioc.stop();
  impl_->thread.join();
}

void logCaughtSignal(const base::Context& ctx, const Signal& signal) {
  clog::Entry(ctx).WithField("func", "main").Warningf("caught signal %v: terminating", signal);
}

}  // namespace app
