/*
 * Turns log records into GELF messages and ships them over UDP from one background thread. Fire
 * copies a record onto a bounded queue; Run takes records off one at a time and passes them to
 * Send, which builds the JSON, compresses it, splits it into datagrams and writes them to the
 * socket that Open makes when first needed. The queue and in_flight_ are shared under mu_, while
 * fd_, retry_at_ and next_id_ belong to the sender thread and need no lock. The destructor touches
 * the socket only after that thread has ended.
 */
#include "clog/gelf.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>

#include "base/text.h"
#include "base/url.h"
#include "clog/internal.h"

namespace clog::gelf {

namespace {

constexpr size_t kQueueCapacity = 8192;
constexpr size_t kChunkHeader = 12;
constexpr auto kRetryPause = std::chrono::seconds(5);

// to_chars ignores the locale, so the decimal separator stays a point as JSON demands. It picks
// the shortest text that reads back as the same double: 1700000000.123 stays as it is, while
// 1700000000 becomes 1.7e+09, also a valid JSON number.
std::string NumberText(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

void AppendKey(std::string& out, std::string_view key) {
  out += ',';
  internal::AppendJSONString(out, key);
  out += ':';
}

// "host:port" or "[v6]:port".
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  // The last colon separates the port, so "[::1]:12201" gives host "::1" and port "12201". An
  // empty host passes, an empty port does not.
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

}  // namespace

int SyslogLevel(Level level) {
  switch (level) {
    case Level::Panic: return 0;
    case Level::Fatal: return 2;
    case Level::Error: return 3;
    case Level::Warning: return 4;
    case Level::Info: return 6;
    default: return 7;
  }
}

std::string MessageJSON(const Record& record, std::string_view host, const std::map<std::string, std::string>& extra) {
  const std::string_view message = base::TrimASCIISpace(record.message);
  std::string_view short_message = message;
  std::string_view full_message;
  if (const size_t nl = message.find('\n'); nl != std::string_view::npos && nl > 0) {
    short_message = message.substr(0, nl);
    full_message = message;
  }

  // Extra fields first, then the record's, so the record's win; sorted as Go
  // writes a map.
  std::map<std::string, std::string> fields;
  for (const auto& [key, value] : extra) fields["_" + key] = value;
  for (const auto& [key, value] : record.fields) fields["_" + key] = value;

  std::string out = "{\"version\":\"1.1\"";
  AppendKey(out, "host");
  internal::AppendJSONString(out, host);
  AppendKey(out, "short_message");
  internal::AppendJSONString(out, short_message);
  if (!full_message.empty()) {
    AppendKey(out, "full_message");
    internal::AppendJSONString(out, full_message);
  }
  AppendKey(out, "timestamp");
  // Seconds with millisecond precision, the rest cut off.
  const int64_t millis = record.time.UnixNano() / 1000000;
  out += NumberText(static_cast<double>(millis) / 1000.0);
  AppendKey(out, "level");
  out += std::to_string(SyslogLevel(record.level));
  if (!record.caller.empty()) {
    // Set after both merges, so the caller's file and function replace fields named "file" or
    // "function".
    fields["_file"] = record.file;
    fields["_function"] = record.function;
  }
  for (const auto& [key, value] : fields) {
    AppendKey(out, key);
    internal::AppendJSONString(out, value);
  }
  // Written apart from the map, which holds only strings, so that the line goes out as a bare
  // number.
  if (!record.caller.empty()) {
    AppendKey(out, "_line");
    out += std::to_string(record.line);
  }
  out += '}';
  return out;
}

std::string Compress(std::string_view data) {
  // compressBound gives the worst-case size, so the output fits at the first try; compress2 then
  // sets size to the bytes really written and the string is cut to that.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                           static_cast<uLong>(data.size()), Z_BEST_SPEED);
  if (rc != Z_OK) return {};
  out.resize(size);
  return out;
}

std::vector<std::string> Datagrams(std::string_view compressed, uint64_t message_id) {
  if (compressed.size() <= kChunkSize) return {std::string(compressed)};
  constexpr size_t data_len = kChunkSize - kChunkHeader;
  // Rounds up: 3000 compressed bytes need (3000 + 1407) / 1408 = 3 chunks, carrying 1408, 1408 and
  // 184 bytes. The limit of 128 chunks allows 180224 bytes and keeps the sequence number and count
  // within one byte each.
  const size_t count = (compressed.size() + data_len - 1) / data_len;
  if (count > kMaxChunks) return {};
  std::vector<std::string> chunks;
  chunks.reserve(count);
  for (size_t seq = 0; seq < count; ++seq) {
    std::string chunk;
    chunk.reserve(kChunkSize);
    chunk += '\x1e';
    chunk += '\x0f';
    // High byte first. The id must be the same in every chunk of a message, as the receiver joins
    // chunks by it.
    for (int shift = 56; shift >= 0; shift -= 8) chunk += static_cast<char>((message_id >> shift) & 0xFF);
    chunk += static_cast<char>(seq);
    chunk += static_cast<char>(count);
    chunk.append(compressed.substr(seq * data_len, data_len));
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

AsyncHook::AsyncHook(std::string addr, std::map<std::string, std::string> extra)
    : addr_(std::move(addr)),
      extra_(std::move(extra)),
      host_(internal::Hostname().value_or("")),
      next_id_(std::mt19937_64(std::random_device{}())()),
      sender_([this](const std::stop_token& stop) { Run(stop); }) {}

AsyncHook::~AsyncHook() {
  // The stop request also wakes a sender waiting on cv_. The join must come before CloseSocket,
  // because Run may still be sending its remaining records on fd_.
  sender_.request_stop();
  if (sender_.joinable()) sender_.join();
  CloseSocket();
}

// A logger asks for Levels once, in AddHook, so a level set after that does not change which lines
// it passes here.
void AsyncHook::SetLevel(Level level) { level_.store(static_cast<int32_t>(level)); }
Level AsyncHook::GetLevel() const { return static_cast<Level>(level_.load()); }

std::vector<Level> AsyncHook::Levels() const {
  std::vector<Level> levels;
  for (int32_t i = 0; i <= level_.load(); ++i) levels.push_back(static_cast<Level>(i));
  return levels;
}

void AsyncHook::Fire(const Record& record) {
  {
    std::lock_guard lock(mu_);
    // The thread that logs never waits for the sender: the oldest line makes room.
    if (queue_.size() >= kQueueCapacity) {
      queue_.pop_front();
      drops_.Add(1);
    }
    queue_.push_back(record);
  }
  // Notified after the lock is released, so the woken sender does not run straight into a held
  // mutex.
  cv_.notify_one();
}

void AsyncHook::Flush() {
  std::unique_lock lock(mu_);
  // An empty queue is not enough: the last record may have left it and still be in Send. Records
  // queued during the wait are waited for too.
  flushed_.wait(lock, [&] { return queue_.empty() && in_flight_ == 0; });
}

void AsyncHook::Run(const std::stop_token& stop) {
  std::optional<internal::Drops::Clock::time_point> report_at;  // while dropped lines wait to be reported
  std::unique_lock lock(mu_);
  for (;;) {
    const auto has_records = [&] { return !queue_.empty(); };
    // With a report pending, the wait ends at its time even if no further record arrives.
    if (report_at) {
      cv_.wait_until(lock, stop, *report_at, has_records);
    } else {
      cv_.wait(lock, stop, has_records);
    }
    if (drops_.Waiting()) {
      // Reported from here, where no logging thread waits on it.
      lock.unlock();
      report_at = drops_.Report(internal::Drops::Clock::now());
      lock.lock();
    }
    // On stop, what is already queued still goes out.
    if (queue_.empty()) {
      if (!stop.stop_requested()) continue;
      lock.unlock();
      drops_.ReportNow();
      return;
    }
    Record record = std::move(queue_.front());
    queue_.pop_front();
    // Counts the record that is in neither the queue nor the socket yet, for Flush. The lock is
    // released around Send, so logging threads can go on queueing during a slow lookup or write.
    ++in_flight_;
    lock.unlock();
    Send(record);
    lock.lock();
    --in_flight_;
    if (queue_.empty() && in_flight_ == 0) flushed_.notify_all();
  }
}

bool AsyncHook::Open() {
  if (fd_ >= 0) return true;
  // After a failure, messages are dropped for a while rather than looked up
  // one by one: a slow lookup per message would fill the queue and stall
  // every logging call.
  const auto now = std::chrono::steady_clock::now();
  if (now < retry_at_) return false;
  // Set before the attempt, so every failing return below leaves the pause in force: after a
  // failure at second 0, a message at second 3 is dropped without a lookup and one at second 5
  // tries again.
  retry_at_ = now + kRetryPause;  // cleared below on success
  std::string host, port;
  if (!SplitHostPort(addr_, host, port)) {
    internal::ReportLine("graylog: address " + base::Redacted(addr_) + ": missing port in address");
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // A null host without AI_PASSIVE resolves to the loopback address, so ":12201" means this
  // machine.
  if (const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    internal::ReportLine("graylog: lookup " + base::Redacted(addr_) + ": " + gai_strerror(rc));
    return false;
  }
  int err = 0;
  // Takes the first address that gives a connected socket. Connecting a UDP socket sends nothing;
  // it fixes the peer, so send needs no address and a refusal by the peer can surface as an error.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      fd_ = fd;
      break;
    }
    // Saved before close, which may change errno.
    err = errno;
    close(fd);
  }
  freeaddrinfo(res);
  if (fd_ < 0) {
    internal::ReportLine("graylog: dial udp " + base::Redacted(addr_) + ": " + std::strerror(err));
    return false;
  }
  retry_at_ = {};
  return true;
}

void AsyncHook::CloseSocket() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void AsyncHook::Send(const Record& record) {
  const std::string compressed = Compress(MessageJSON(record, host_, extra_));
  // Each message uses up an id, even when it fits one datagram and the id is not sent.
  const std::vector<std::string> datagrams = Datagrams(compressed, next_id_++);
  if (datagrams.empty()) {
    // The same rounding as in Datagrams, whose empty result does not tell the count.
    const size_t count = (compressed.size() + kChunkSize - kChunkHeader - 1) / (kChunkSize - kChunkHeader);
    internal::ReportLine("graylog: msg too large, would need " + std::to_string(count) + " chunks");
    return;
  }
  if (!Open()) return;
  for (const std::string& datagram : datagrams) {
    if (send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0) {
      // Often an earlier datagram refused by the peer; the socket stays usable
      // and the next message goes out on it.
      internal::ReportLine(std::string("graylog: write udp ") + addr_ + ": " + std::strerror(errno));
      // The remaining chunks are skipped, as a message lacking one cannot be put together again.
      return;
    }
  }
}

std::shared_ptr<AsyncHook> NewAsyncHook(std::string addr, std::map<std::string, std::string> extra) {
  return std::make_shared<AsyncHook>(std::move(addr), std::move(extra));
}

}  // namespace clog::gelf
