// Watchers: one task per prefix turns storage changes into WatcherEvents and
// reopens its watch after a lost connection, a cancellation or a silent stream.
#include <chrono>

#include "clog/clog.h"
#include "etcdhelper/etcd.h"

namespace etcdhelper {

using namespace std::chrono_literals;

namespace {

// With progress notifications requested, eleven minutes without any response
// means the stream is dead even though it looks open.
constexpr base::Duration kWatchdog = 660s;
constexpr base::Duration kReconnectPause = 1s;
constexpr base::Duration kCanceledPause = 3s;

// The open watch of one watcher task, cancelled when dropped.
struct OpenWatch {
  OpenWatch(base::Chan<WatchResponse> r, base::CancelFunc c) : responses(std::move(r)), cancel(std::move(c)) {}
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  ~OpenWatch() { cancel(); }

  base::Chan<WatchResponse> responses;
  base::CancelFunc cancel;
};

// Puts the response's events on the queue in order; false when ctx ended.
bool deliver(const base::Context& ctx, const std::string& prefix, const WatchResponse& resp,
             const storage::WatcherQueue& queue) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.RegisterWatcher.worker");
  for (const auto& ev : resp.events) {
    storage::WatcherEvent event;
    event.Prefix = prefix;
    event.Key = ev.kv.key.substr(std::min(prefix.size(), ev.kv.key.size()));
    if (ev.type == Event::Type::Put) {
      log.Tracef("watcher get event [%s] for [%s]", EventTypeName(ev.type), ev.kv.key);
      event.Data = ev.kv.value;
    } else {
      event.Deleted = true;
    }
    if (!queue.Send(ctx, std::move(event))) return false;
  }
  return true;
}

}  // namespace

void Backend::RegisterWatcher(const base::Context& ctx, const std::string& prefix,
                              std::optional<storage::WatcherQueue> queue) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.RegisterWatcher").WithField("prefix", prefix);
  if (!queue) {
    log.Warning("watching was skipped due channel is nil");
    return;
  }
  spawn(WithRequireLeader(ctx), [this, prefix, queue = *queue](const base::Context& task_ctx) {
    watch(task_ctx, prefix, queue);
  });
}

void Backend::watch(const base::Context& ctx, const std::string& prefix, storage::WatcherQueue queue) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.RegisterWatcher").WithField("prefix", prefix);
  auto watchdog_at = base::Clock::now() + kWatchdog;
  std::optional<OpenWatch> open;

  while (!ctx.IsDone()) {
    auto con = connect(ctx);
    if (!con) {
      ctx.WaitFor(kReconnectPause);
      continue;
    }
    base::Chan<bool> disconnect = disconnectSignal();
    if (!open) {
      auto [watch_ctx, cancel] = base::WithCancel(ctx);
      WatchOptions options;
      options.prefix = true;
      options.progress_notify = true;
      options.created_notify = true;
      open.emplace((*con)->Watch(watch_ctx, prefix, options), cancel);
    }

    base::Select select;
    select.OnRecv<bool>(disconnect, [&](std::optional<bool>) {
      watchdog_at = base::Clock::now() + kWatchdog;
      open.reset();
    });
    select.OnTimeout(std::max(base::Duration::zero(), watchdog_at - base::Clock::now()), [&] {
      log.Error("etcd watching progress error");
      Close(ctx);
      watchdog_at = base::Clock::now() + kWatchdog;
      open.reset();
    });
    select.OnRecv<WatchResponse>(open->responses, [&](std::optional<WatchResponse> resp) {
      watchdog_at = base::Clock::now() + kWatchdog;
      if (!resp) {
        // The stream ended without saying why: reopen it, but not in a tight loop.
        open.reset();
        ctx.WaitFor(kReconnectPause);
        return;
      }
      if (resp->created) {
        // Changes from here on reach the queue.
        log.Tracef("start watching prefix %s", prefix);
        return;
      }
      if (resp->canceled) {
        log.Errorf("get watch canceled event: %s", resp->Err());
        open.reset();
        ctx.WaitFor(kCanceledPause);
        return;
      }
      if (!deliver(ctx, prefix, *resp, queue)) open.reset();
    });
    if (!select.Wait(ctx)) break;
  }
  log.Warning("exit due context cancel");
}

}  // namespace etcdhelper
