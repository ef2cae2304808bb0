#include "clog/loki.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/text.h"
#include "clog/http_post.h"
#include "clog/internal.h"

namespace clog::loki {

namespace {
// A push that hangs holds the sender (lines meanwhile queue, the oldest
// dropped once the queue is full) and the shutdown no longer than this per step.
constexpr base::Duration kHttpTimeout = std::chrono::seconds(10);
}  // namespace

std::string LabelText(const std::map<std::string, std::string>& labels, const std::optional<std::string>& hostname) {
  std::string text = "{";
  const auto add = [&text](std::string_view key, std::string_view value) {
    if (text.size() > 1) text += ',';
    text.append(key).append("=\"").append(value).append("\"");
  };
  if (hostname) add("hostname", *hostname);
  for (const auto& [key, value] : labels) add(key, value);
  text += '}';
  return text;
}

std::string FireLine(const Record& record) {
  std::string_view prefix = "Debug: ";
  switch (record.level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error: prefix = "Error: "; break;
    case Level::Warning: prefix = "Warn: "; break;
    case Level::Info: prefix = "Info: "; break;
    default: break;
  }
  // Built in place: it is made on the logging thread, for every line.
  size_t size = prefix.size() + record.message.size() + 3;
  for (const auto& [key, value] : record.fields) size += key.size() + value.size() + 4;
  std::string line;
  line.reserve(size);
  line += prefix;
  line += record.message;
  line += " | ";
  for (const auto& [key, value] : record.fields) {
    line += ' ';
    line += key;
    line += "=\"";
    line += value;
    line += '"';
  }
  return line;
}

std::string PushBody(const std::string& labels, std::span<const PushEntry> entries) {
  std::string body = "{\"streams\":[{\"labels\":";
  internal::AppendJSONString(body, labels);
  body += ",\"entries\":[";
  bool first = true;
  for (const PushEntry& entry : entries) {
    if (!first) body += ',';
    first = false;
    body += "{\"ts\":";
    auto ts = entry.ts.FormatRFC3339Nano();
    internal::AppendJSONString(body, ts ? *ts : entry.ts.FormatRFC3339());
    body += ",\"line\":";
    internal::AppendJSONString(body, entry.line);
    body += '}';
  }
  body += "]}]}";
  return body;
}

// The batching sender: a queue of kQueueCapacity lines and one thread that
// moves them into batches and posts them. A full queue drops its oldest line
// for a new one: a slow or dead Loki must not hold up the thread that logs.
class PushClient {
 public:
  PushClient(std::unique_ptr<HttpPoster> poster, std::string labels, base::Duration batch_wait, int64_t batch_size)
      : poster_(std::move(poster)),
        labels_(std::move(labels)),
        batch_wait_(batch_wait),
        batch_size_(batch_size < 1 ? 1 : static_cast<size_t>(batch_size)),
        sender_([this](const std::stop_token& stop) { Run(stop); }) {}

  ~PushClient() {
    sender_.request_stop();
    if (sender_.joinable()) sender_.join();
  }

  uint64_t Wakeups() const { return wakeups_.load(std::memory_order_relaxed); }

  void Push(PushEntry entry) {
    PushEntry dropped;  // freed after the lock is let go
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= kQueueCapacity) {
        dropped = std::move(queue_.front());
        queue_.pop_front();
        drops_.Add(1);
      }
      queue_.push_back(std::move(entry));
    }
    ready_.notify_one();
  }

 private:
  void Run(const std::stop_token& stop) {
    using Clock = std::chrono::steady_clock;
    const bool timed = batch_wait_ > base::Duration::zero();
    auto deadline = Clock::now() + batch_wait_;
    std::optional<Clock::time_point> report_at;  // while dropped lines wait to be reported
    std::vector<PushEntry> batch;
    std::unique_lock lock(mu_);
    for (;;) {
      // Sleep until there is something to take, the batch wait is over, a
      // report of dropped lines is due or we are stopped; a wake only ever
      // happens for one of those, so there is no spinning, whatever the batch
      // wait.
      const auto has_lines = [&] { return !queue_.empty(); };
      auto wake_at = timed ? deadline : Clock::time_point::max();
      if (report_at) wake_at = std::min(wake_at, *report_at);
      if (wake_at != Clock::time_point::max()) {
        ready_.wait_until(lock, stop, wake_at, has_lines);
      } else {
        ready_.wait(lock, stop, has_lines);
      }
      wakeups_.fetch_add(1, std::memory_order_relaxed);
      if (stop.stop_requested()) {
        while (!queue_.empty()) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        lock.unlock();
        ShipAtStop(std::move(batch));
        return;
      }
      while (!queue_.empty() && batch.size() < batch_size_) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      if (drops_.Waiting()) {
        // Reported from here, where no logging thread waits on it.
        lock.unlock();
        report_at = drops_.Report(Clock::now());
        lock.lock();
      }

      const bool full = batch.size() >= batch_size_;
      const bool due = timed ? Clock::now() >= deadline : !batch.empty();
      if (!full && !due) continue;
      if (!batch.empty()) {
        lock.unlock();
        Send(batch);
        batch.clear();
        lock.lock();
      }
      deadline = Clock::now() + batch_wait_;
    }
  }

  // Ships what is left in batches, the shutdown bounded: once Loki cannot be
  // reached, the rest is dropped rather than tried batch after batch.
  void ShipAtStop(std::vector<PushEntry> lines) {
    for (size_t i = 0; i < lines.size(); i += batch_size_) {
      const size_t end = std::min(lines.size(), i + batch_size_);
      if (!Send({lines.begin() + static_cast<std::ptrdiff_t>(i), lines.begin() + static_cast<std::ptrdiff_t>(end)})) {
        drops_.Add(lines.size() - end);
        break;
      }
    }
    drops_.ReportNow();
  }

  // False when the request got no answer.
  bool Send(std::span<const PushEntry> batch) {
    const std::string body = PushBody(labels_, batch);
    auto response = poster_->Post("application/json", body);
    if (!response) {
      internal::ReportLine("promtail.ClientJson: unable to send an HTTP request: " + base::ErrorText(response.error()));
      return false;
    }
    if (response->status != 204) {
      internal::ReportLine("promtail.ClientJson: Unexpected HTTP status code: " + std::to_string(response->status) +
                           ", message: " + response->body);
    }
    return true;
  }

  const std::unique_ptr<HttpPoster> poster_;  // used by the sender only
  const std::string labels_;
  const base::Duration batch_wait_;
  const size_t batch_size_;

  std::mutex mu_;
  std::condition_variable_any ready_;  // the sender waits for lines
  std::deque<PushEntry> queue_;
  internal::Drops drops_{"loki"};
  std::atomic<uint64_t> wakeups_{0};

  std::jthread sender_;  // last: stops before the members it uses go away
};

Hook::~Hook() = default;

std::vector<Level> Hook::Levels() const {
  return {Level::Trace, Level::Debug, Level::Info, Level::Warning, Level::Error};
}

uint64_t Hook::SenderWakeups() const { return client_->Wakeups(); }

void Hook::Fire(const Record& record) { client_->Push(PushEntry{record.time, FireLine(record)}); }

base::Result<std::shared_ptr<Hook>> NewHook(std::string url, std::string labels, base::Duration batch_wait,
                                            int64_t batch_size) {
  if (url.empty()) url = kDefaultPushURL;
  if (batch_wait == std::chrono::seconds(1)) batch_wait = std::chrono::seconds(5);
  if (batch_size == 0) batch_size = 10000;

  auto poster = HttpPoster::Create(url, kHttpTimeout);
  if (!poster) {
    return base::Fail(
        base::WrapError("failed to init push client: " + base::ErrorText(poster.error()), poster.error()));
  }
  std::shared_ptr<Hook> hook(new Hook());
  hook->url_ = std::move(url);
  hook->batch_wait_ = batch_wait;
  hook->batch_size_ = batch_size;
  hook->client_ = std::make_unique<PushClient>(std::move(*poster), std::move(labels), batch_wait, batch_size);
  return hook;
}

}  // namespace clog::loki
