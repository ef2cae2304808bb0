// Watchers: one task per prefix turns storage changes into WatcherEvents and
// reopens its watch after a lost connection, a cancellation or a silent stream,
// going on after the last change it delivered. When a watch finds that the
// store is not the one it watched (it lost its data, say), every watch reopens
// from the revision the change was found at, and those who asked are told to
// read afresh what they read before. A watch that cannot resume because the
// store compacted its history goes on from the oldest revision kept alone, and
// those who asked are told to read again.
#include <chrono>

#include "clog/clog.h"
#include "etcdstore/etcdstore.h"

namespace etcdstore {

using namespace std::chrono_literals;

namespace {

// With progress notifications requested, eleven minutes without any response
// means the stream is dead even though it looks open.
constexpr base::Duration kWatchdog = 660s;
constexpr base::Duration kReconnectPause = 1s;
constexpr base::Duration kCanceledPause = 3s;
// Watches that lost their history together (they all resume when etcd is
// back) are answered with one read-again signal.
constexpr base::Duration kRereadGathering = 500ms;
// How often WatchersStarted looks again.
constexpr base::Duration kStartPoll = 20ms;

// The open watch of one watcher task, cancelled when dropped.
struct OpenWatch {
  OpenWatch(base::Chan<etcd::WatchResponse> r, base::CancelFunc c) : responses(std::move(r)), cancel(std::move(c)) {}
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  ~OpenWatch() { cancel(); }

  base::Chan<etcd::WatchResponse> responses;
  base::CancelFunc cancel;
};

// Puts the response's events on the queue in order, moving `next` past each;
// false when ctx ended.
bool deliver(const base::Context& ctx, const std::string& prefix, const etcd::WatchResponse& resp,
             const storage::WatcherQueue& queue, int64_t& next) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.RegisterWatcher.worker");
  for (const auto& ev : resp.events) {
    storage::WatcherEvent event;
    event.Prefix = prefix;
    event.Key = ev.kv.key.substr(std::min(prefix.size(), ev.kv.key.size()));
    event.Revision = ev.kv.mod_revision;
    if (ev.type == etcd::Event::Type::Put) {
      log.Tracef("watcher get event [%s] for [%s]", etcd::EventTypeName(ev.type), ev.kv.key);
      event.Data = ev.kv.value;
    } else {
      event.Deleted = true;
    }
    if (!queue.Send(ctx, std::move(event))) return false;
    next = ev.kv.mod_revision + 1;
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
  {
    std::unique_lock lock(mu_);
    ++unstartedWatches_;
  }
  tasks_.Spawn(etcd::WithRequireLeader(ctx),
               [this, prefix, queue = *queue](const base::Context& task_ctx) { watch(task_ctx, prefix, queue); });
}

base::Error Backend::WatchersStarted(const base::Context& ctx) {
  while (true) {
    {
      std::shared_lock lock(mu_);
      if (unstartedWatches_ == 0) return nullptr;
    }
    if (ctx.WaitFor(kStartPoll)) return ctx.Err();
  }
}

void Backend::RegisterStoreChangeWatcher(const base::Context& ctx, const base::Chan<bool>& changed) {
  std::unique_lock lock(mu_);
  storeChangeWatchers_.emplace_back(ctx, changed);
}

uint64_t Backend::storeGeneration() {
  std::shared_lock lock(mu_);
  return storeGeneration_;
}

std::pair<uint64_t, int64_t> Backend::watchStart(uint64_t watched, int64_t next) {
  std::shared_lock lock(mu_);
  return {storeGeneration_, watched == storeGeneration_ ? next : resumeRevision_ + 1};
}

void Backend::storeChanged(const base::Context& ctx, const std::string& prefix, uint64_t watched,
                           const etcd::WatchResponse& resp) {
  const int64_t revision = resp.header.revision;
  std::optional<Connection> gone;
  {
    std::unique_lock lock(mu_);
    if (watched != storeGeneration_) return;  // reported by another watcher
    ++storeGeneration_;
    resumeRevision_ = revision;
    storeChangeUnannounced_ = true;
    gone.swap(connection_);
  }
  clog::Entry(ctx)
      .WithField("func", "etcdhelper.RegisterWatcher")
      .WithField("prefix", prefix)
      .Errorf("store changed, every watch reopens from revision %d: %s", revision, resp.Err());
  // Whatever the connection holds belongs to the old store: dropping it wakes
  // the other watchers and makes the registry write its record again. The
  // store change watchers hear of it with the first connection to the new
  // store, when what they read again comes from a store that passed the
  // version check.
  if (gone) shut(ctx, *gone);
}

void Backend::historyLost(const base::Context& ctx) {
  {
    std::unique_lock lock(mu_);
    if (std::exchange(rereadPending_, true)) return;
  }
  tasks_.Spawn(ctx, [this](const base::Context& task_ctx) {
    task_ctx.WaitFor(kRereadGathering);
    {
      std::unique_lock lock(mu_);
      rereadPending_ = false;
    }
    if (!task_ctx.IsDone()) announceStoreChange();
  });
}

void Backend::announceStoreChange() {
  std::vector<base::Chan<bool>> listeners;
  {
    std::unique_lock lock(mu_);
    std::erase_if(storeChangeWatchers_, [](const auto& w) { return w.first.IsDone(); });
    for (const auto& w : storeChangeWatchers_) listeners.push_back(w.second);
  }
  for (auto& changed : listeners) changed.TrySend(true);
}

void Backend::watch(const base::Context& ctx, const std::string& prefix, storage::WatcherQueue queue) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.RegisterWatcher").WithField("prefix", prefix);
  auto watchdog_at = base::Clock::now() + kWatchdog;
  std::optional<OpenWatch> open;
  // The store generation the last created watch began under, and that of the
  // open watch.
  uint64_t watched = storeGeneration();
  uint64_t opening = watched;
  // The revision the open watch was asked to start from (0 = from now on), and
  // the one a watch reopened on the same store goes on from.
  int64_t opened_from = 0;
  int64_t next = 0;
  bool started = false;
  auto note_started = [&] {
    if (std::exchange(started, true)) return;
    std::unique_lock lock(mu_);
    --unstartedWatches_;
  };

  while (!ctx.IsDone()) {
    auto current = connection(ctx);
    if (!current) {
      ctx.WaitFor(kReconnectPause);
      continue;
    }
    if (!open) {
      auto [watch_ctx, cancel] = base::WithCancel(ctx);
      etcd::WatchOptions options;
      options.prefix = true;
      options.progress_notify = true;
      options.created_notify = true;
      std::tie(opening, options.start_revision) = watchStart(watched, next);
      opened_from = options.start_revision;
      open.emplace(current->con->Watch(watch_ctx, prefix, options), cancel);
    }

    base::Select select;
    select.OnRecv<bool>(current->disconnect, [&](std::optional<bool>) {
      watchdog_at = base::Clock::now() + kWatchdog;
      open.reset();
    });
    select.OnTimeout(std::max(base::Duration::zero(), watchdog_at - base::Clock::now()), [&] {
      log.Error("etcd watching progress error");
      Close(ctx);
      watchdog_at = base::Clock::now() + kWatchdog;
      open.reset();
    });
    select.OnRecv<etcd::WatchResponse>(open->responses, [&](std::optional<etcd::WatchResponse> resp) {
      watchdog_at = base::Clock::now() + kWatchdog;
      if (!resp) {
        // The stream ended without saying why: reopen it, but not in a tight loop.
        open.reset();
        ctx.WaitFor(kReconnectPause);
        return;
      }
      if (resp->created && !resp->canceled) {
        // Changes from here on reach the queue.
        watched = opening;
        next = opened_from != 0 ? opened_from : resp->header.revision + 1;
        note_started();
        log.Tracef("start watching prefix %s", prefix);
        return;
      }
      if (resp->IsProgressNotify()) {
        // Sent to a watch that has delivered every change up to it.
        next = std::max(next, resp->header.revision + 1);
        return;
      }
      if (resp->store_changed) {
        storeChanged(ctx, prefix, opening, *resp);
        open.reset();
        return;
      }
      if (resp->LostHistory()) {
        // The same store, but the changes since the watch stopped are gone
        // from its history: go on from the oldest change kept (from now when
        // the member is behind us instead) and have what was read read again.
        next = resp->compact_revision;
        if (next != 0) {
          log.Warningf("watch resumes from revision %d, the oldest kept: %s", next, resp->Err());
        } else {
          log.Warningf("watch resumes from the current revision: %s", resp->Err());
        }
        watched = opening;
        open.reset();
        historyLost(ctx);
        return;
      }
      if (resp->canceled) {
        log.Errorf("get watch canceled event: %s", resp->Err());
        open.reset();
        ctx.WaitFor(kCanceledPause);
        return;
      }
      if (!deliver(ctx, prefix, *resp, queue, next)) open.reset();
    });
    if (!select.Wait(ctx)) break;
  }
  note_started();  // or never will: no one waits for it
  log.Warning("exit due context cancel");
}

}  // namespace etcdstore
