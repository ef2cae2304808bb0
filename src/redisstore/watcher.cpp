// Watchers on keyspace notifications: one task per watcher holds a dedicated
// subscription connection and turns "set", "del" and "expired" into
// WatcherEvents. Changes made while it is not subscribed are not seen, so a
// watcher that has to subscribe again after a lost connection tells the store
// change watchers to read again.
#include <chrono>

#include "clog/clog.h"
#include "redisstore/redisstore.h"
#include "redisstore/subscriber.h"

namespace redisstore {

using namespace std::chrono_literals;

namespace {

const std::string kKeyspace = "__keyspace@0__:";
// How long one wait for a pushed message lasts, so that ctx's end is noticed.
constexpr base::Duration kReceiveWait = 200ms;
constexpr base::Duration kReconnectPause = 1s;
// A value read after its notification failed is read again this often.
constexpr int kReadAttempts = 3;
constexpr base::Duration kReadRetryPause = 200ms;
// How often WatchersStarted looks again.
constexpr base::Duration kStartPoll = 20ms;

std::string logical(std::string text) {
  for (char& c : text) {
    if (c == ':') c = '/';
  }
  return text;
}

// The next pushed message, waiting until ctx ends (nothing then).
base::Result<std::optional<Reply>> nextMessage(const base::Context& ctx, Subscriber& subscriber) {
  while (!ctx.IsDone()) {
    auto message = subscriber.Receive(kReceiveWait);
    if (!message || *message) return message;
  }
  return std::nullopt;
}

}  // namespace

struct Backend::Watch {
  bool prefix;          // every key under key, else key alone
  std::string key;      // Redis form
  std::string channel;  // what to subscribe to
  storage::WatcherQueue queue;
  clog::LogEntry log;

  const char* subscribeError() const {
    return prefix ? "subsribe prefix [%s] error: %s" : "subscribe prefix [%s] error: %s";
  }
  const char* subscribed() const { return prefix ? "subsribe prefix [%s]" : "subscribe prefix [%s]"; }
};

void Backend::RegisterWatcher(const base::Context& ctx, const std::string& prefix,
                              std::optional<storage::WatcherQueue> queue) {
  if (prefix.ends_with('/')) {
    registerPrefixWatcher(ctx, RedisKey(prefix), std::move(queue));
  } else {
    registerKeyWatcher(ctx, RedisKey(prefix), std::move(queue));
  }
}

void Backend::registerPrefixWatcher(const base::Context& ctx, const std::string& redis_prefix,
                                    std::optional<storage::WatcherQueue> queue) {
  auto log = clog::Entry(ctx).WithField("func", "redishelper.registerPrefixWatcher").WithField("prefix", redis_prefix);
  log.Trace("started");
  clog::Completed completed(log, clog::Level::Trace);
  if (!queue) {
    log.Warning("watching was skipped due channel is nil");
    return;
  }
  startWatch(ctx, Watch{true, redis_prefix, kKeyspace + redis_prefix + "*", *queue, log});
}

void Backend::registerKeyWatcher(const base::Context& ctx, const std::string& redis_key,
                                 std::optional<storage::WatcherQueue> queue) {
  auto log = clog::Entry(ctx).WithField("func", "redishelper.registerKeyWatcher").WithField("prefix", redis_key);
  if (!queue) {
    log.Warning("watching was skipped due channel is nil");
    return;
  }
  startWatch(ctx, Watch{false, redis_key, kKeyspace + redis_key, *queue, log});
}

void Backend::startWatch(const base::Context& ctx, Watch w) {
  {
    std::lock_guard lock(watch_mu_);
    ++unstartedWatches_;
  }
  tasks_.Spawn(ctx, [this, w = std::move(w)](const base::Context& task_ctx) { watch(task_ctx, w); });
}

void Backend::watch(const base::Context& ctx, const Watch& w) {
  bool started = false;
  while (!ctx.IsDone()) {
    if (connect(ctx)) {
      ctx.WaitFor(kReconnectPause);
      continue;
    }
    auto connection = client().Dedicated(ctx);
    if (!connection) {
      w.log.Errorf(w.subscribeError(), w.key, connection.error());
      ctx.WaitFor(kReconnectPause);
      continue;
    }
    Subscriber subscriber(std::move(*connection), &client());
    if (!subscribe(ctx, w, subscriber)) continue;
    if (started) {
      announceStoreChange();
    } else {
      started = true;
      watcherStarted();
    }
    serve(ctx, w, subscriber);
  }
  if (!started) watcherStarted();  // nobody waits for a watcher that is gone
  if (w.prefix) w.queue.Close();
}

bool Backend::subscribe(const base::Context& ctx, const Watch& w, Subscriber& connection) {
  auto failed = [&](const base::Error& err) {
    w.log.Errorf(w.subscribeError(), w.key, err);
    ctx.WaitFor(kReconnectPause);
    return false;
  };
  if (auto err = connection.Send({w.prefix ? "PSUBSCRIBE" : "SUBSCRIBE", w.channel})) return failed(err);
  auto first = nextMessage(ctx, connection);
  if (!first) return failed(first.error());
  if (!*first) return false;  // ctx ended
  if (auto err = ReplyError(**first)) return failed(err);
  const Reply& message = **first;
  const std::string kind = message.elements.empty() ? "" : message.elements.front().text;
  if (kind == "subscribe" || kind == "psubscribe") {
    w.log.Trace("subscribe succeeded");
  } else if (kind == "message" || kind == "pmessage") {
    w.log.Trace("received first message");
  } else if (kind == "pong") {
    w.log.Trace("pong received");
  } else {
    w.log.Error("invalid sunscribe message");
    ctx.WaitFor(kReconnectPause);
    return false;
  }
  w.log.Tracef(w.subscribed(), w.key);
  return true;
}

void Backend::serve(const base::Context& ctx, const Watch& w, Subscriber& connection) {
  while (true) {
    auto message = nextMessage(ctx, connection);
    if (!message) {
      w.log.Errorf(w.subscribeError(), w.key, message.error());
      return;
    }
    if (!*message) return;  // ctx ended
    const auto& parts = (*message)->elements;
    // "pmessage" pattern channel event, or "message" channel event.
    const size_t at = w.prefix ? 2 : 1;
    if (parts.size() != at + 2 || !parts.front().text.ends_with("message")) continue;
    if (!deliver(ctx, w, parts[at].text, parts[at + 1].text)) return;
  }
}

bool Backend::deliver(const base::Context& ctx, const Watch& w, const std::string& channel,
                      const std::string& event_name) {
  storage::WatcherEvent event;
  std::string key;
  if (w.prefix) {
    key = channel.substr(std::min(kKeyspace.size(), channel.size()));
    std::string relative = key.substr(std::min(w.key.size(), key.size()));
    w.log.Tracef("channel [%s] receive message [%s] pkey[%s] key[%s]", channel, event_name, key, relative);
    event.Prefix = "/" + logical(key);
    event.Key = logical(relative);
  } else {
    key = w.key;
    std::string last = key.substr(key.rfind(':') + 1);
    w.log.Tracef("channel [%s] receive message [%s] key[%s]", channel, event_name, last);
    event.Prefix = "/" + logical(key);
    event.Key = last;
  }
  if (event_name == "set") {
    auto value = readChanged(ctx, key);
    if (!value) {
      w.log.Errorf("get data error: %s", value.error());
      // A key deleted since it was set has its own notification to come;
      // any other failure would lose the change: everything is read again.
      if (value.error() != storage::ErrDataNotFound) announceStoreChange();
      return true;
    }
    event.Data = std::move(*value);
  } else if (event_name == "del" || event_name == "expired") {
    event.Deleted = true;
  } else {
    return true;
  }
  return w.queue.Send(ctx, std::move(event));
}

base::Result<std::string> Backend::readChanged(const base::Context& ctx, const std::string& key) {
  base::Result<std::string> value = get(ctx, key);
  for (int attempt = 1; attempt < kReadAttempts && !value && !ctx.IsDone(); ++attempt) {
    if (value.error() == storage::ErrDataNotFound) break;
    ctx.WaitFor(kReadRetryPause);
    value = get(ctx, key);
  }
  return value;
}

void Backend::watcherStarted() {
  std::lock_guard lock(watch_mu_);
  --unstartedWatches_;
}

base::Error Backend::WatchersStarted(const base::Context& ctx) {
  while (true) {
    {
      std::lock_guard lock(watch_mu_);
      if (unstartedWatches_ == 0) return nullptr;
    }
    if (ctx.WaitFor(kStartPoll)) return ctx.Err();
  }
}

void Backend::RegisterStoreChangeWatcher(const base::Context& ctx, const base::Chan<bool>& changed) {
  std::lock_guard lock(watch_mu_);
  storeChangeWatchers_.emplace_back(ctx, changed);
}

void Backend::announceStoreChange() {
  std::lock_guard lock(watch_mu_);
  std::erase_if(storeChangeWatchers_, [](const auto& watcher) { return watcher.first.IsDone(); });
  for (const auto& [ctx, changed] : storeChangeWatchers_) changed.TrySend(true);
}

}  // namespace redisstore
