#pragma once
// Collects every log line written while it lives, from every logger.
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clog/clog.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture() {
    clog::SetOutputOverride([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { clog::SetOutputOverride({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Whether some line contains text.
  bool Has(std::string_view text) const { return Index(text) >= 0; }
  // The position of the first line containing text, -1 when none does.
  int Index(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < lines_.size(); ++i)
      if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  // How many lines contain text.
  size_t Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }
  std::string All() const {
    std::string all;
    for (const auto& line : Lines()) all += line;
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
