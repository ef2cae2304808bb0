#pragma once
// Collects the lines written through the default log entry, for asserting on
// the texts a function logs.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clog/clog.h"

namespace termex::testlog {

class LogCapture : public clog::Hook {
 public:
  // The one capture attached to the default logger, emptied.
  static LogCapture& Fresh();

  std::vector<clog::Level> Levels() const override;
  void Fire(const clog::Record& record) override;

  std::vector<clog::Record> Records() const;
  // The first line with this message, none when there is none.
  std::optional<clog::Record> Find(const std::string& message) const;

 private:
  mutable std::mutex mu_;
  std::vector<clog::Record> records_;
};

// The value of a field of a record, "" when it has none.
std::string Field(const clog::Record& record, const std::string& key);

}  // namespace termex::testlog
