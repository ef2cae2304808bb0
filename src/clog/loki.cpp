#include "clog/loki.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "clog/http_post.h"
#include "clog/internal.h"

namespace clog::loki {

namespace {
// A push that hangs must not stall the sender, and with it every logging call
// once the queue is full, for longer than this per step.
constexpr base::Duration kHttpTimeout = std::chrono::seconds(10);
}  // namespace

std::string LabelText(const std::map<std::string, std::string>& labels, const std::optional<std::string>& hostname) {
  std::string text = "{";
  if (hostname) text += "hostname=\"" + *hostname + "\"";
  for (const auto& [key, value] : labels) {
    if (text.size() > 1) text += ',';
    text += key + "=\"" + value + "\"";
  }
  text += '}';
  return text;
}

std::string FireLine(const Record& record) {
  std::string field_text;
  for (const auto& [key, value] : record.fields) field_text += " " + key + "=\"" + value + "\"";
  const char* prefix = "Debug: ";
  switch (record.level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error: prefix = "Error: "; break;
    case Level::Warning: prefix = "Warn: "; break;
    case Level::Info: prefix = "Info: "; break;
    default: break;
  }
  return prefix + record.message + " | " + field_text;
}

std::string PushBody(const std::string& labels, const std::vector<PushEntry>& entries) {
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
// moves them into batches and posts them.
class PushClient {
 public:
  PushClient(std::unique_ptr<internal::HttpPoster> poster, std::string labels, base::Duration batch_wait,
             int64_t batch_size)
      : poster_(std::move(poster)),
        labels_(std::move(labels)),
        batch_wait_(batch_wait),
        batch_size_(batch_size < 1 ? 1 : static_cast<size_t>(batch_size)),
        sender_([this](std::stop_token stop) { Run(stop); }) {}

  ~PushClient() {
    sender_.request_stop();
    if (sender_.joinable()) sender_.join();
  }

  uint64_t Wakeups() const { return wakeups_.load(std::memory_order_relaxed); }

  void Push(PushEntry entry) {
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return queue_.size() < kQueueCapacity; });
    queue_.push_back(std::move(entry));
    ready_.notify_one();
  }

 private:
  void Run(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    const bool timed = batch_wait_ > base::Duration::zero();
    auto deadline = Clock::now() + batch_wait_;
    std::vector<PushEntry> batch;
    std::unique_lock lock(mu_);
    for (;;) {
      // Sleep until there is something to take, the batch wait is over or we
      // are stopped; a wake only ever happens for one of those, so there is no
      // spinning, whatever the batch wait.
      if (timed) {
        ready_.wait_until(lock, stop, deadline, [&] { return !queue_.empty(); });
      } else {
        ready_.wait(lock, stop, [&] { return !queue_.empty(); });
      }
      wakeups_.fetch_add(1, std::memory_order_relaxed);
      if (stop.stop_requested()) {
        // Ship everything still here, then end.
        while (!queue_.empty()) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        space_.notify_all();
        lock.unlock();
        for (size_t i = 0; i < batch.size(); i += batch_size_) {
          const size_t end = std::min(batch.size(), i + batch_size_);
          Send(std::vector<PushEntry>(std::make_move_iterator(batch.begin() + i),
                                      std::make_move_iterator(batch.begin() + end)));
        }
        return;
      }
      while (!queue_.empty() && batch.size() < batch_size_) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      space_.notify_all();

      const bool full = batch.size() >= batch_size_;
      const bool due = timed ? Clock::now() >= deadline : !batch.empty();
      if (!full && !due) continue;
      if (!batch.empty()) {
        lock.unlock();
        Send(std::move(batch));
        batch.clear();
        lock.lock();
      }
      deadline = Clock::now() + batch_wait_;
    }
  }

  void Send(std::vector<PushEntry> batch) {
    const std::string body = PushBody(labels_, batch);
    auto response = poster_->Post("application/json", body);
    if (!response) {
      internal::ReportLine("promtail.ClientJson: unable to send an HTTP request: " + base::ErrorText(response.error()));
      return;
    }
    if (response->status != 204) {
      internal::ReportLine("promtail.ClientJson: Unexpected HTTP status code: " + std::to_string(response->status) +
                           ", message: " + response->body);
    }
  }

  const std::unique_ptr<internal::HttpPoster> poster_;  // used by the sender only
  const std::string labels_;
  const base::Duration batch_wait_;
  const size_t batch_size_;

  std::mutex mu_;
  std::condition_variable_any ready_;  // the sender waits for lines
  std::condition_variable space_;      // Push waits for room
  std::deque<PushEntry> queue_;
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

  auto poster = internal::HttpPoster::Create(url, kHttpTimeout);
  if (!poster) {
    return base::Fail(base::WrapError("failed to init push client: " + base::ErrorText(poster.error()), poster.error()));
  }
  std::shared_ptr<Hook> hook(new Hook());
  hook->url_ = std::move(url);
  hook->batch_wait_ = batch_wait;
  hook->batch_size_ = batch_size;
  hook->client_ = std::make_unique<PushClient>(std::move(*poster), std::move(labels), batch_wait, batch_size);
  return hook;
}

}  // namespace clog::loki
