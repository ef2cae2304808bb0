#pragma once
// Graylog shipping: GELF 1.1 messages, zlib-compressed, over UDP, chunked when a
// message does not fit one datagram. Sending runs on a background thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clog/clog.h"
#include "clog/internal.h"

namespace clog::gelf {

// Largest datagram we send; a bigger message goes out in chunks of this size
// (12 header bytes + 1408 data bytes), at most 128 of them.
inline constexpr size_t kChunkSize = 1420;
inline constexpr size_t kMaxChunks = 128;

// Syslog severity of a level: panic 0, fatal 2, error 3, warning 4, info 6,
// debug and trace 7.
int SyslogLevel(Level level);

// The GELF 1.1 JSON of one record: version, host, short_message (the trimmed
// message's first line), full_message (the trimmed message, when it has more
// than one line), timestamp (seconds with milliseconds), level, then the extra
// fields and the record's fields, each key prefixed "_" (the record's win).
std::string MessageJSON(const Record& record, std::string_view host, const std::map<std::string, std::string>& extra);

// zlib stream of data (best speed).
std::string Compress(std::string_view data);

// The datagrams that carry one compressed message: the message itself when it
// fits one datagram, else chunks with the magic bytes 0x1e 0x0f, the 8-byte
// message id, the sequence number and the count. Empty when it would need more
// than kMaxChunks chunks.
std::vector<std::string> Datagrams(std::string_view compressed, uint64_t message_id);

class AsyncHook : public Hook {
 public:
  // addr is "host:port" of a GELF UDP input; extra fields go with every message.
  AsyncHook(std::string addr, std::map<std::string, std::string> extra);
  // Sends what is queued, then stops the sender.
  ~AsyncHook() override;

  // Entries at this level and more severe are shipped (trace until set).
  void SetLevel(Level level);
  Level GetLevel() const;
  std::vector<Level> Levels() const override;
  // Queues the record and returns; when 8192 are queued already, the oldest
  // is dropped for it and counted (DroppedLines).
  void Fire(const Record& record) override;
  // Waits until every record queued so far has been sent.
  void Flush();

 private:
  void Run(const std::stop_token& stop);
  void Send(const Record& record);
  bool Open();
  void CloseSocket();

  const std::string addr_;
  const std::map<std::string, std::string> extra_;
  const std::string host_;
  std::atomic<int32_t> level_{static_cast<int32_t>(Level::Trace)};

  std::mutex mu_;
  std::condition_variable_any cv_;   // the sender waits for records
  std::condition_variable flushed_;  // Flush waits for the queue to be sent
  std::deque<Record> queue_;
  size_t in_flight_ = 0;
  internal::Drops drops_{"graylog"};

  // Used by the sender thread only.
  int fd_ = -1;
  std::chrono::steady_clock::time_point retry_at_{};
  uint64_t next_id_;

  std::jthread sender_;  // last: stops before the members it uses go away
};

std::shared_ptr<AsyncHook> NewAsyncHook(std::string addr, std::map<std::string, std::string> extra);

}  // namespace clog::gelf
