#pragma once
// Helpers shared by the logger, the formatters and the hooks; not for other modules.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

// GCC knows clog as the C99 complex logarithm and warns when a namespace takes
// the name; declare the namespace once with that warning off.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wbuiltin-declaration-mismatch"
namespace clog {}
#pragma GCC diagnostic pop

namespace clog::internal {

// Appends text as a JSON string (quotes included) the way Go's encoding/json
// writes it: HTML characters, U+2028 and U+2029 as \u escapes, invalid UTF-8 as
// U+FFFD, so that our lines read like the ones the Go tools expect.
void AppendJSONString(std::string& out, std::string_view text);

// Code points of UTF-8 text, an invalid byte counting as one (Go's rune count).
size_t RuneCount(std::string_view text);

// Writes text to one FILE in the order it was queued, on a thread of its own,
// so that a caller never waits for a system call: it appends its text to the
// queue under a mutex and returns. The thread is woken when the queue stops
// being empty, lets more lines gather for about a millisecond, then writes all
// that has gathered with one fwrite and fflush, round after round until the
// queue is empty. A full queue makes callers wait for the thread instead of
// growing; nothing is ever dropped.
class StreamWriter {
 public:
  static constexpr size_t kDefaultMaxQueued = 4 << 20;

  // max_queued bounds the queue; a single text longer than that still goes in
  // once the queue is empty.
  explicit StreamWriter(std::FILE* out, size_t max_queued = kDefaultMaxQueued);
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;
  // Writes what is queued, then stops the thread.
  ~StreamWriter();

  // Queues text; with wait, returns only once it is written.
  void Write(std::string_view text, bool wait = false);
  // Returns once everything queued before the call is written.
  void Flush();
  // For the end of the process, when the thread may get no other chance:
  // flushes, and from now on every Write waits until its text is written.
  void FinalFlush();

  // Around fork: the child has no writer thread, so its callers write
  // themselves, and the lines queued in the parent are the parent's to write.
  void BeforeFork();
  void AfterForkInParent();
  void AfterForkInChild();

 private:
  enum class Mode {
    Queue,          // callers queue and return
    QueueAndWait,   // callers queue and wait until written (process ending)
    WriteYourself,  // no writer thread: callers write under the mutex
  };

  void StartThread();
  void Run();
  void WaitWritten(std::unique_lock<std::mutex>& lock, uint64_t end);
  void WriteOut(std::string_view bytes);

  std::FILE* const out_;
  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable wake_;      // for the thread: work, a waiting caller, or stop
  std::condition_variable progress_;  // for callers: the queue was taken or written
  std::string queued_;
  std::string batch_;           // being written; touched only by the thread
  uint64_t queued_total_ = 0;   // bytes ever queued
  uint64_t written_total_ = 0;  // bytes ever written
  bool hurry_ = false;          // a caller waits: no time for more lines to gather
  bool stopping_ = false;
  Mode mode_ = Mode::Queue;
  std::thread thread_;
};

// Writes text to out (stdout or stderr) through the process's writer of that
// stream; with wait, returns only once it is written (a fatal line, a report
// before an abort). The streams are flushed when the process exits, and lines
// written after that (exit handlers, threads still running) are waited for.
void WriteStream(std::FILE* out, std::string_view text, bool wait = false);

// Returns once everything written to out before the call is written.
void FlushStream(std::FILE* out);

// Bytes to standard error, queued with the loggers' lines; returns once they
// are written, as they may be the last words before an abort.
void WriteStderr(std::string_view text);

// The lines a hook drops when its server does not keep up. A hook's queue
// keeps the newest lines and drops the oldest, so that a logging thread never
// waits for a server; the dropped lines are counted process-wide by hook
// (DroppedLines) and reported in a warning at most once a minute, written to
// the default logger's output alone: through a hook it could be dropped too,
// or come back to the hook that reports it.
class Drops {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kReportEvery = std::chrono::minutes(1);

  // hook: "loki" or "graylog".
  explicit Drops(std::string_view hook);
  Drops(const Drops&) = delete;
  Drops& operator=(const Drops&) = delete;

  void Add(uint64_t lines);
  // Whether dropped lines wait to be reported.
  bool Waiting() const { return pending_.load(std::memory_order_relaxed) > 0; }
  // Writes "log hook NAME dropped N lines in the last minute" when lines were
  // dropped since the last warning and that warning is a minute old. While
  // dropped lines wait to be reported, returns when to ask again.
  std::optional<Clock::time_point> Report(Clock::time_point now);
  // Reports what waits whatever the time: the hook is going away.
  void ReportNow();

 private:
  void Warn(uint64_t lines);

  const std::string hook_;
  std::atomic<uint64_t>& total_;                  // process-wide, of every hook of this kind
  std::atomic<uint64_t> pending_{0};              // not reported yet
  std::optional<Clock::time_point> last_report_;  // the reporting thread's only
};

// Writes a warning line through the default logger's output alone, with the
// default entry's fields, when that logger takes warnings.
void WarnOnOutput(std::string message);

// A line on standard error in the form of Go's log package:
// "2006/01/02 15:04:05 text\n" in local time.
void ReportLine(std::string_view text);

// The machine's host name, nullopt when it cannot be read.
std::optional<std::string> Hostname();

// "void ns::Cls::f(int) const" -> "ns::Cls::f".
std::string FunctionName(std::string_view pretty);

// The 20-character lower-case base32hex text of a 12-byte identifier.
std::string EncodeRequestID(const std::array<uint8_t, 12>& id);

}  // namespace clog::internal
