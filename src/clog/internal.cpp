/*
 * Carries log text from the logging threads to stdout and stderr, and holds the JSON, rune and
 * name helpers and the counters of dropped lines. Text passes through WriteStream to the
 * StreamWriter of its FILE, which queues it for a thread started by the first write. Callers that
 * must wait compare two running byte totals, queued and written. Queue, totals, flags and mode are
 * touched only under the writer's mutex, and the mode decides whether callers queue, wait or write
 * themselves.
 */
#include "clog/internal.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include "base/time.h"
#include "base/utf8.h"
#include "clog/clog.h"

namespace clog::internal {

size_t RuneCount(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) {
    char32_t rune;
    // The step must be at least one byte even for invalid input, or the loop would not end.
    i += base::utf8::DecodeRune(text, i, rune);
  }
  return n;
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Copy the longest run of characters that need no escape in one go.
      size_t j = i;
      while (j < s.size()) {
        const auto d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\' || d == '<' || d == '>' || d == '&') break;
        ++j;
      }
      if (j > i) {
        out.append(s.substr(i, j - i));
        i = j;
        // Back to the loop test: the run may have reached the end or stopped at a non-ASCII byte,
        // which the switch below must not see.
        continue;
      }
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      ++i;
      continue;
    }
    char32_t rune;
    const size_t len = base::utf8::DecodeRune(s, i, rune);
    if (base::utf8::IsInvalid(rune, len)) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      out += "\\u202";
      out += kHex[rune & 15];
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

StreamWriter::StreamWriter(std::FILE* out, size_t max_queued) : out_(out), max_queued_(max_queued) {}

StreamWriter::~StreamWriter() {
  {
    // Set under the mutex, so the thread cannot test the flag, miss the change and then sleep
    // through the notify.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void StreamWriter::Write(std::string_view text, bool wait) {
  std::unique_lock lock(mu_);
  // StartThread may switch the mode to WriteYourself, so the mode is tested again afterwards.
  if (mode_ != Mode::WriteYourself && !thread_.joinable()) StartThread();
  if (mode_ == Mode::WriteYourself) {
    WriteOut(text);  // under the mutex, so lines stay whole and in order
    return;
  }
  // With a limit of 100 and 80 bytes queued, a text of 30 waits. One of 150 waits until the queue
  // is empty and then goes in whole.
  if (!queued_.empty() && queued_.size() + text.size() > max_queued_) {
    hurry_ = true;
    wake_.notify_one();
    progress_.wait(lock, [&] { return queued_.empty() || queued_.size() + text.size() <= max_queued_; });
  }
  const bool was_empty = queued_.empty();
  queued_.append(text);
  queued_total_ += text.size();
  if (wait || mode_ == Mode::QueueAndWait) {
    hurry_ = true;
    wake_.notify_one();
    // The total now marks the end of this text: 40 bytes added to 500 wait for 540, whatever
    // others queue later.
    WaitWritten(lock, queued_total_);
    return;
  }
  lock.unlock();
  // While the queue holds lines the thread is awake or about to look again.
  if (was_empty) wake_.notify_one();
}

void StreamWriter::Flush() {
  std::unique_lock lock(mu_);
  // An empty queue would not prove this, as the thread may still be writing a batch it has taken;
  // equal totals do.
  if (written_total_ == queued_total_) return;
  hurry_ = true;
  wake_.notify_one();
  WaitWritten(lock, queued_total_);
}

void StreamWriter::FinalFlush() {
  {
    std::lock_guard lock(mu_);
    // The mode changes before the flush, so a line queued in between is waited for by its own
    // writer. WriteYourself stays, having no thread to wait for.
    if (mode_ == Mode::Queue) mode_ = Mode::QueueAndWait;
  }
  Flush();
}

// Holding the mutex across the fork gives the child a queue and totals that are not caught halfway
// through a change.
void StreamWriter::BeforeFork() { mu_.lock(); }

void StreamWriter::AfterForkInParent() { mu_.unlock(); }

void StreamWriter::AfterForkInChild() {
  queued_.clear();
  // Equal totals let a Flush in the child return at once instead of waiting for a thread that does
  // not exist there.
  written_total_ = queued_total_;
  mode_ = Mode::WriteYourself;
  mu_.unlock();
}

void StreamWriter::StartThread() {
  try {
    // Called with the mutex held: Run blocks on it until the caller lets go, then finds the queued
    // text through its wait predicate.
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    mode_ = Mode::WriteYourself;  // no thread to be had: a line still gets out
  }
}

void StreamWriter::Run() {
  constexpr auto kGatherTime = std::chrono::milliseconds(1);
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return !queued_.empty() || stopping_; });
    if (queued_.empty()) return;  // stopping, and all is written
    wake_.wait_for(lock, kGatherTime, [this] { return hurry_ || stopping_; });
    while (!queued_.empty()) {
      // The swap leaves callers an empty queue to fill during the write, and the two strings trade
      // buffers instead of allocating anew.
      batch_.swap(queued_);
      lock.unlock();
      progress_.notify_all();  // room in the queue
      WriteOut(batch_);
      lock.lock();
      // Advanced only after the write, so a waiter is not released while its text is still in the
      // batch.
      written_total_ += batch_.size();
      batch_.clear();
      progress_.notify_all();
    }
    hurry_ = false;  // whoever hurried it has been served
  }
}

void StreamWriter::WaitWritten(std::unique_lock<std::mutex>& lock, uint64_t end) {
  progress_.wait(lock, [&] { return written_total_ >= end; });
}

void StreamWriter::WriteOut(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), out_);
  std::fflush(out_);
}

namespace {

StreamWriter& Stream(std::FILE* out) {
  // Never destroyed, and their threads never joined: threads may log during
  // exit. An exit handler writes what is queued and makes every later line
  // wait for its writer, which runs until the process is gone.
  static auto* streams = [] {
    auto* s = new std::array<StreamWriter, 2>{StreamWriter(stdout), StreamWriter(stderr)};
    // The handlers capture nothing and call Stream again; they run later, once the static is
    // initialized.
    std::atexit([] {
      for (StreamWriter* w : {&Stream(stdout), &Stream(stderr)}) w->FinalFlush();
    });
    pthread_atfork(
        [] {
          for (StreamWriter* w : {&Stream(stdout), &Stream(stderr)}) w->BeforeFork();
        },
        [] {
          for (StreamWriter* w : {&Stream(stdout), &Stream(stderr)}) w->AfterForkInParent();
        },
        [] {
          for (StreamWriter* w : {&Stream(stdout), &Stream(stderr)}) w->AfterForkInChild();
        });
    return s;
  }();
  return (*streams)[out == stdout ? 0 : 1];
}

}  // namespace

void WriteStream(std::FILE* out, std::string_view text, bool wait) { Stream(out).Write(text, wait); }

void FlushStream(std::FILE* out) { Stream(out).Flush(); }

void WriteStderr(std::string_view text) { WriteStream(stderr, text, /*wait=*/true); }

namespace {

struct DropTotal {
  const char* hook;
  std::atomic<uint64_t> lines{0};
};

std::array<DropTotal, 2>& DropTotals() {
  static std::array<DropTotal, 2> totals{{{"loki"}, {"graylog"}}};
  return totals;
}

// The reference stays valid because the table is static and never resized.
std::atomic<uint64_t>& DropTotalOf(std::string_view hook) {
  for (DropTotal& total : DropTotals()) {
    if (hook == total.hook) return total.lines;
  }
  std::abort();  // a hook kind missing from the table
}

}  // namespace

Drops::Drops(std::string_view hook) : hook_(hook), total_(DropTotalOf(hook)) {}

void Drops::Add(uint64_t lines) {
  total_.fetch_add(lines, std::memory_order_relaxed);
  pending_.fetch_add(lines, std::memory_order_relaxed);
}

// The first drop is reported at once. After a warning at 0 s, a call at 20 s with lines pending
// returns 60 s as the time to ask again.
std::optional<Drops::Clock::time_point> Drops::Report(Clock::time_point now) {
  if (pending_.load(std::memory_order_relaxed) == 0) return std::nullopt;
  if (last_report_ && now < *last_report_ + kReportEvery) return *last_report_ + kReportEvery;
  last_report_ = now;
  // The exchange reads and zeroes in one step, so lines added meanwhile count towards this warning
  // or the next and are not lost.
  Warn(pending_.exchange(0, std::memory_order_relaxed));
  return std::nullopt;
}

void Drops::ReportNow() {
  if (const uint64_t lines = pending_.exchange(0, std::memory_order_relaxed); lines > 0) Warn(lines);
}

void Drops::Warn(uint64_t lines) {
  WarnOnOutput("log hook " + hook_ + " dropped " + std::to_string(lines) + " lines in the last minute");
}

void ReportLine(std::string_view text) {
  const base::CivilTime t = base::Time::Now().Civil();
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04lld/%02d/%02d %02d:%02d:%02d ", static_cast<long long>(t.year), t.month,
                t.day, t.hour, t.minute, t.second);
  std::string line = prefix;
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteStderr(line);
}

std::optional<std::string> Hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the zeroed buffer is offered, so the name stays terminated even if it is
  // cut short.
  if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

// Finds the parameter list first, then the last space before it. "bool ns::Less::operator()(int)
// const" skips the first parenthesis pair, stops at the second and gives "ns::Less::operator()".
std::string FunctionName(std::string_view pretty) {
  // The parameter list is the first '(' outside template brackets, except the
  // one that belongs to the name "operator()".
  size_t open = std::string_view::npos;
  int depth = 0;
  for (size_t i = 0; i < pretty.size(); ++i) {
    const char c = pretty[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (c == '(' && depth == 0) {
      if (pretty.substr(0, i).ends_with("operator") && i + 1 < pretty.size() && pretty[i + 1] == ')') {
        ++i;
        continue;
      }
      open = i;
      break;
    }
  }
  // Without a parameter list open is still npos, and substr keeps the whole text.
  const std::string_view head = pretty.substr(0, open);
  // The return type ends at the last space outside template brackets.
  size_t start = 0;
  depth = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (c == ' ' && depth == 0) {
      // In "std::map<int, int> ns::g" the space inside the brackets is passed over, leaving
      // "ns::g".
      start = i + 1;
    }
  }
  return std::string(head.substr(start));
}

}  // namespace clog::internal

namespace clog {

std::vector<std::pair<std::string, uint64_t>> DroppedLines() {
  std::vector<std::pair<std::string, uint64_t>> lines;
  // Each counter is loaded on its own, so the list is not one common snapshot; hooks that dropped
  // nothing appear with 0.
  for (const auto& total : internal::DropTotals()) lines.emplace_back(total.hook, total.lines.load());
  return lines;
}

}  // namespace clog
