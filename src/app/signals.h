#pragma once
// Interrupt and terminate arrive as values on a channel that holds one pending
// signal, so one that comes during start-up waits until someone listens.
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/context.h"

namespace app {

struct Signal {
  int number = 0;
  // "interrupt", "terminated", or "signal N" for others.
  std::string String() const;
};

class SignalSubscription {
 public:
  // Catches SIGINT and SIGTERM from now on, for as long as the subscription lives.
  SignalSubscription();
  ~SignalSubscription();
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  const base::Chan<Signal>& C() const { return signals_; }

 private:
  struct Impl;
  base::Chan<Signal> signals_{1};
  std::unique_ptr<Impl> impl_;
};

// "caught signal %v: terminating" at warning.
void logCaughtSignal(const base::Context& ctx, const Signal& signal);

}  // namespace app
