/*
 * Keeps the records that the default logger hands to its hooks in a list guarded by a mutex, so
 * that a test can call Fresh, run some code and then search what was logged.
 */
#include "log_capture.h"

namespace termex::testlog {

LogCapture& LogCapture::Fresh() {
  // The static initializer runs once, so repeated calls clear the same capture and do not attach a
  // second hook that would store lines twice.
  static const std::shared_ptr<LogCapture> capture = [] {
    auto hook = std::make_shared<LogCapture>();
    clog::AddDefaultHook(hook);
    return hook;
  }();
  std::lock_guard lock(capture->mu_);
  capture->records_.clear();
  return *capture;
}

std::vector<clog::Level> LogCapture::Levels() const {
  return {clog::Level::Error, clog::Level::Warning, clog::Level::Info, clog::Level::Debug, clog::Level::Trace};
}

void LogCapture::Fire(const clog::Record& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<clog::Record> LogCapture::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::optional<clog::Record> LogCapture::Find(const std::string& message) const {
  std::lock_guard lock(mu_);
  for (const auto& record : records_) {
    if (record.message == message) return record;
  }
  return std::nullopt;
}

std::string Field(const clog::Record& record, const std::string& key) {
  for (const auto& [k, v] : record.fields) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace termex::testlog
