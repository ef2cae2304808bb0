#pragma once
// The records the code logs (message, fields, level), for tests that check the
// lines a function writes. LogCapture (log_capture.h) has the formatted text.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "clog/clog.h"

namespace testsupport {

// A clog hook that keeps every record of every level. Queries look only at the
// records written since the last Mark() (all of them before the first).
class LogRecords : public clog::Hook {
 public:
  // The one instance hooked to the default logger, attached on first use (a
  // later clog::New replaces that logger, and the hook stays behind). The
  // tests of a binary share it: a test calls Mark() before what it checks.
  static LogRecords& Default();

  std::vector<clog::Level> Levels() const override;
  void Fire(const clog::Record& record) override;

  // From now on the queries see only the records written after this call.
  void Mark();

  // The records since the mark, in order.
  std::vector<clog::Record> Records() const;
  // The first record since the mark with this message.
  std::optional<clog::Record> Find(const std::string& message) const;
  // How many records since the mark have this message.
  size_t Count(const std::string& message) const;
  // Waits at most timeout for the n-th record since the mark with this message
  // (and, in the second form, this "func" field); that record, or none.
  std::optional<clog::Record> WaitFor(const std::string& message, base::Duration timeout, size_t n = 1);
  std::optional<clog::Record> WaitFor(const std::string& message, const std::string& func, base::Duration timeout,
                                      size_t n = 1);

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<clog::Record> records_;
  size_t mark_ = 0;  // records_ before this index are not looked at
};

// A context whose logger writes nothing and hands every record to records.
base::Context RecordingContext(std::shared_ptr<LogRecords> records);

// The value of the record's field key, "" when it has none.
std::string Field(const clog::Record& record, const std::string& key);

}  // namespace testsupport
