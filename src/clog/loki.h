#pragma once
// Loki shipping: a hook that hands each entry to a push client, which batches
// lines and POSTs them in Loki's JSON push format from one background thread.
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "clog/clog.h"

namespace clog::loki {

inline constexpr const char* kDefaultPushURL = "http://localhost:3100/api/prom/push";
inline constexpr size_t kQueueCapacity = 5000;

// The stream label text: "{", hostname="NAME" when the host name is known, then
// KEY="VALUE" for each label, comma-separated, then "}". Nothing is escaped.
std::string LabelText(const std::map<std::string, std::string>& labels, const std::optional<std::string>& hostname);

// The line Fire ships for a record: the level word ("Error: ", "Warn: ",
// "Info: ", "Debug: "), the message, " | ", then for each field in the order
// it was added a space, the key, '=' and the value in double quotes.
std::string FireLine(const Record& record);

// One Loki push document: {"streams":[{"labels":...,"entries":[{"ts":...,"line":...}]}]}.
struct PushEntry {
  base::Time ts;
  std::string line;
};
std::string PushBody(const std::string& labels, std::span<const PushEntry> entries);

class PushClient;

class Hook : public clog::Hook {
 public:
  // Ships what is queued, then stops the sender; once a push gets no answer
  // the rest is dropped, so that a dead Loki holds the shutdown only as long
  // as two pushes may take.
  ~Hook() override;

  // Trace, debug, info, warning and error; panic and fatal are not shipped.
  std::vector<Level> Levels() const override;
  // Queues the line and returns; when 5000 lines are queued already, the
  // oldest is dropped for it and counted (DroppedLines).
  void Fire(const Record& record) override;

  // The settings after NewHook's defaults.
  const std::string& PushURL() const { return url_; }
  base::Duration BatchWait() const { return batch_wait_; }
  int64_t BatchSize() const { return batch_size_; }
  // How often the sender has woken up so far (tests: it must not spin).
  uint64_t SenderWakeups() const;

 private:
  friend base::Result<std::shared_ptr<Hook>> NewHook(std::string, std::string, base::Duration, int64_t);
  Hook() = default;
  std::string url_;
  base::Duration batch_wait_{0};
  int64_t batch_size_ = 0;
  std::unique_ptr<PushClient> client_;
};

// url "" becomes kDefaultPushURL, a batch wait of exactly 1s becomes 5s, a batch
// size of 0 becomes 10000. A batch goes out when it holds batch_size lines or
// when batch_wait has passed since the last send; with a batch wait of 0 (or
// less) every line goes out as soon as the sender wakes for it, together with
// whatever else is queued by then.
base::Result<std::shared_ptr<Hook>> NewHook(std::string url, std::string labels, base::Duration batch_wait,
                                            int64_t batch_size);

}  // namespace clog::loki
