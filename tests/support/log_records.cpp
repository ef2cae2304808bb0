/*
 * Gathers structured log records in one growing vector and answers questions about the part after
 * a movable mark. Fire appends under the mutex and wakes waiters; the queries take the same mutex,
 * so one thread can log while another checks. Records arrive through a hook, either on the default
 * logger or on a logger made for one context.
 */
#include "support/log_records.h"

#include <memory>

namespace testsupport {

// The initializer of the static runs once, even when threads race to the first call, so the
// default logger gets this hook a single time.
LogRecords& LogRecords::Default() {
  static const std::shared_ptr<LogRecords> records = [] {
    auto hook = std::make_shared<LogRecords>();
    clog::AddDefaultHook(hook);
    return hook;
  }();
  return *records;
}

base::Context RecordingContext(std::shared_ptr<LogRecords> records) {
  auto logger = std::make_shared<clog::Logger>();
  logger->SetWriter([](std::string_view) {});
  logger->AddHook(std::move(records));
  return clog::WithEntry(base::Background(), clog::LogEntry(logger));
}

std::vector<clog::Level> LogRecords::Levels() const {
  return {clog::Level::Panic, clog::Level::Fatal, clog::Level::Error, clog::Level::Warning,
          clog::Level::Info,  clog::Level::Debug, clog::Level::Trace};
}

void LogRecords::Fire(const clog::Record& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
  changed_.notify_all();
}

// Moves an index and erases nothing, so older records stay in the vector but out of sight.
void LogRecords::Mark() {
  std::lock_guard lock(mu_);
  mark_ = records_.size();
}

std::vector<clog::Record> LogRecords::Records() const {
  std::lock_guard lock(mu_);
  return {records_.begin() + static_cast<std::ptrdiff_t>(mark_), records_.end()};
}

std::optional<clog::Record> LogRecords::Find(const std::string& message) const {
  std::lock_guard lock(mu_);
  for (size_t i = mark_; i < records_.size(); ++i) {
    if (records_[i].message == message) return records_[i];
  }
  return std::nullopt;
}

size_t LogRecords::Count(const std::string& message) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (size_t i = mark_; i < records_.size(); ++i) n += records_[i].message == message;
  return n;
}

// An empty func matches records whatever their "func" field holds.
std::optional<clog::Record> LogRecords::WaitFor(const std::string& message, base::Duration timeout, size_t n) {
  return WaitFor(message, "", timeout, n);
}

std::optional<clog::Record> LogRecords::WaitFor(const std::string& message, const std::string& func,
                                                base::Duration timeout, size_t n) {
  std::unique_lock lock(mu_);
  std::optional<clog::Record> found;
  // The predicate also runs before the first sleep, so a record that is already there is returned
  // at once. Each wake rescans from the mark, which is why seen restarts at zero.
  changed_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (size_t i = mark_; i < records_.size(); ++i) {
      const clog::Record& r = records_[i];
      // The counter comes last in the chain so that only full matches raise it: with n = 2 the
      // first match leaves seen at 1 and the scan goes on.
      if (r.message == message && (func.empty() || Field(r, "func") == func) && ++seen == n) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::string Field(const clog::Record& record, const std::string& key) {
  for (const auto& [k, v] : record.fields) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace testsupport
