#include "app/entry.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/banner.h"
#include "app/command_line.h"
#include "app/heap_trim.h"
#include "app/journal_command.h"
#include "app/signals.h"
#include "base/chan.h"
#include "base/context.h"
#include "clog/clog.h"

namespace app {
namespace {

config::CLI toCLI(const Flags& flags) {
  return config::CLI{flags.ConfigURL, flags.StorageURL, flags.AdvertiseAddress, flags.Port, flags.Path};
}

// Blocks until a signal arrives or the configuration changes in the storage.
void waitForStop(const base::Context& ctx, const SignalSubscription& signals, const App& app) {
  base::Select select;
  select.OnRecv(signals.C(), [&](const std::optional<Signal>& signal) {
    if (signal) logCaughtSignal(ctx, *signal);
  });
  select.OnRecv(app.ConfigChanges(), [&](const std::optional<storage::WatcherEvent>&) {
    clog::Entry(ctx).WithField("func", "main").Warning("exit due to service configuration change");
  });
  select.Wait(base::Background());
}

}  // namespace

int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // The operators' look at the journal: its output alone, no banner, no log.
  if (IsJournalCommand(args)) return RunJournalCommand(args, stdout, stderr);
  ConfigureHeap();

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Everything up to the configured logger is written.
  clog::SetDefaultLevel(clog::Level::Trace);
  logBanner(ctx);

  auto flags = ParseCommandLine(args);
  if (!flags) {
    std::fputs(flags.error().text.c_str(), stderr);
    return flags.error().status;
  }
  logFlags(ctx, *flags);

  // Subscribed before start-up, so a signal during it is held until the wait.
  const SignalSubscription signals;
  const clog::LogEntry log = clog::Entry(ctx).WithField("func", "main");
  auto app = App::Start(ctx, toCLI(*flags));
  if (!app) {
    log.Errorf("init service is fail: %s", app.error());
    cancel();
    // A failed start must show to whatever supervises the process.
    return 1;
  }

  waitForStop(ctx, signals, **app);
  cancel();
  // The background tasks get a moment to see the cancellation; nothing waits for them.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  log.Warning("service closed");
  return 0;
}

}  // namespace app
