#pragma once
// Contextual structured logging. Every function takes the entry from its
// context, adds "func" and the identifiers it works on, then writes.
#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/text.h"
#include "base/time.h"

// GCC knows clog as the C99 complex logarithm and warns when a namespace takes
// the name; declare the namespace once with that warning off.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wbuiltin-declaration-mismatch"
namespace clog {}
#pragma GCC diagnostic pop

namespace clog {

enum class Level : int32_t { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string LevelName(Level level);
// Accepts those names and "warn"; anything else (a number included) fails.
base::Result<Level> ParseLevel(std::string_view name);

struct Graylog {
  std::string Connect;                        // host:port of the GELF UDP input
  std::map<std::string, std::string> Fields;  // extra fields of every message
};

struct Loki {
  std::string Connect;  // push URL
  base::Duration BatchWait{0};
  int64_t BatchSize = 0;
  std::map<std::string, std::string> Labels;
};

enum FormatterType : int64_t { TextFormatter = 0, JSONFormatter = 1 };
enum OutputType : int64_t { Stderr = 0, Stdout = 1 };

struct Config {
  clog::Level Level = clog::Level::Panic;
  bool DisableTimestamp = false;
  int64_t Formatter = 0;
  int64_t Output = 0;
  bool ReportCaller = false;
  std::map<std::string, std::string> Fields;
  std::optional<clog::Graylog> Graylog;
  std::optional<clog::Loki> Loki;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// One written line as hooks see it.
struct Record {
  Level level;
  base::Time time;
  std::string message;
  Fields fields;       // in the order they were added
  std::string caller;  // "file:line func" when caller reporting is on
  // The parts of caller, set together with it.
  std::string file;
  uint32_t line = 0;
  std::string function;  // qualified name without return type and parameters
};

class Hook {
 public:
  virtual ~Hook() = default;
  // The levels of the lines it takes; a logger reads them once, in AddHook.
  virtual std::vector<Level> Levels() const = 0;
  virtual void Fire(const Record& record) = 0;
};

namespace internal {
struct FieldNode;  // one field of an entry, linked to the fields it was added to
}  // namespace internal

// Where a logger's lines go instead of its output (tests, benchmarks). Each call
// gets one whole line including its newline.
using Writer = std::function<void(std::string_view line)>;

// Output, format, level and hooks; serialises its writes.
class Logger {
 public:
  // Text with colours and full timestamps on standard error, at trace level.
  Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level level);
  Level GetLevel() const;
  bool IsLevelEnabled(Level level) const {
    return static_cast<int32_t>(level) <= level_.load(std::memory_order_relaxed);
  }

  void SetFormatter(FormatterType formatter);  // TextFormatter or JSONFormatter
  FormatterType GetFormatter() const;
  void SetDisableTimestamp(bool disable);  // text format only
  bool GetDisableTimestamp() const;
  void SetOutput(OutputType output);
  // Lines go to writer instead of the output; an empty writer restores the output.
  void SetWriter(Writer writer);
  void SetReportCaller(bool report);
  bool GetReportCaller() const { return report_caller_.load(std::memory_order_relaxed); }
  void AddHook(std::shared_ptr<Hook> hook);

  // One formatted line with its newline, as it would be written.
  std::string FormatLine(const Record& record) const;
  // Fires the hooks of the record's level, then writes the line; fields stand
  // in for the record's own, which are filled only for the hooks (an entry's
  // fields are not copied for every line). Waits until a panic or fatal line
  // is written, as the process ends after it. No level check.
  void Write(const Record& record, const internal::FieldNode* fields) const;
  // Writes the line to the output alone, firing no hook: for reports about
  // the hooks themselves, which must not go back through them. No level check.
  void WriteOutput(const Record& record, const internal::FieldNode* fields) const;

 private:
  // A hook with the levels it takes, read once as a bit per level: asking
  // the hook would build its list again for every line.
  struct AddedHook {
    std::shared_ptr<Hook> hook;
    uint32_t levels = 0;
  };
  using Hooks = std::vector<AddedHook>;

  std::atomic<int32_t> level_{static_cast<int32_t>(Level::Trace)};
  std::atomic<int64_t> formatter_{TextFormatter};
  std::atomic<bool> disable_timestamp_{false};
  std::atomic<int64_t> output_{Stderr};
  std::atomic<bool> report_caller_{false};
  // Every line reads the hooks and the writer, from many threads at once, so
  // it takes neither a lock nor a count for them. Hooks are only ever added:
  // each list made stays until the logger goes, and a line reads the newest.
  std::mutex set_mu_;  // serialises AddHook and SetWriter
  std::vector<std::unique_ptr<const Hooks>> hook_lists_;
  std::atomic<const Hooks*> hooks_;
  std::atomic<bool> has_writer_{false};  // lines without a writer look no further
  std::atomic<std::shared_ptr<const Writer>> writer_;
};

// Every logger writes to this writer instead of its own output while it is set
// (tests capture the lines of loggers made inside New); empty clears it.
void SetOutputOverride(Writer writer);

// A format text that also records where the logging call was made.
struct FormatAt {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  FormatAt(const S& text, std::source_location where = std::source_location::current()) : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

// An immutable log entry: a logger plus fields. Adding a field makes a new entry.
class LogEntry {
 public:
  explicit LogEntry(std::shared_ptr<Logger> logger);

  LogEntry WithField(std::string key, std::string value) const;
  template <class V>
  LogEntry WithField(std::string key, const V& value) const {
    return WithField(std::move(key), base::ToFormatArg(value).text);
  }
  LogEntry WithError(const base::Error& err) const;  // field "error"

  // Panic and fatal entries are written like any other: nothing throws or exits.
  void Log(Level level, std::string message, std::source_location where = std::source_location::current()) const;
  void Error(std::string message, std::source_location where = std::source_location::current()) const {
    Log(Level::Error, std::move(message), where);
  }
  void Warning(std::string message, std::source_location where = std::source_location::current()) const {
    Log(Level::Warning, std::move(message), where);
  }
  void Info(std::string message, std::source_location where = std::source_location::current()) const {
    Log(Level::Info, std::move(message), where);
  }
  void Debug(std::string message, std::source_location where = std::source_location::current()) const {
    Log(Level::Debug, std::move(message), where);
  }
  void Trace(std::string message, std::source_location where = std::source_location::current()) const {
    Log(Level::Trace, std::move(message), where);
  }

  template <class... A>
  void Errorf(FormatAt f, const A&... a) const {
    Logf(Level::Error, f, a...);
  }
  template <class... A>
  void Warningf(FormatAt f, const A&... a) const {
    Logf(Level::Warning, f, a...);
  }
  template <class... A>
  void Infof(FormatAt f, const A&... a) const {
    Logf(Level::Info, f, a...);
  }
  template <class... A>
  void Debugf(FormatAt f, const A&... a) const {
    Logf(Level::Debug, f, a...);
  }
  template <class... A>
  void Tracef(FormatAt f, const A&... a) const {
    Logf(Level::Trace, f, a...);
  }

  bool Enabled(Level level) const;
  // In the order they were added; a repeated key keeps its place with its last value.
  Fields GetFields() const;
  const std::shared_ptr<Logger>& GetLogger() const { return logger_; }

 private:
  template <class... A>
  void Logf(Level level, const FormatAt& f, const A&... a) const {
    if (Enabled(level)) Log(level, base::Format(f.text, a...), f.where);
  }
  LogEntry(std::shared_ptr<Logger> logger, std::shared_ptr<const internal::FieldNode> fields);

  std::shared_ptr<Logger> logger_;
  // The last field added, linked to those before it and shared with the
  // entries they belong to: every function that logs adds a field or two to
  // its caller's entry, and copying all fields each time would cost more than
  // the lines themselves. No key occurs twice in a chain.
  std::shared_ptr<const internal::FieldNode> fields_;
};

// Logs "completed" at its level when it goes out of scope: on every way out of
// a function that logged "started". It keeps its own copy of the entry, so
// fields the function adds to its entry later do not show on that line; the
// caller reported is where it was made.
class Completed {
 public:
  Completed(LogEntry entry, Level level, std::source_location where = std::source_location::current())
      : entry_(std::move(entry)), level_(level), where_(where) {}
  ~Completed() { entry_.Log(level_, "completed", where_); }
  Completed(const Completed&) = delete;
  Completed& operator=(const Completed&) = delete;

 private:
  LogEntry entry_;
  Level level_;
  std::source_location where_;
};

// The entry stored in ctx, else the process-wide default entry.
LogEntry Entry(const base::Context& ctx);
base::Context WithField(const base::Context& ctx, std::string key, std::string value);
base::Context WithEntry(const base::Context& ctx, LogEntry entry);
// A fresh request identifier in the entry's "guid" field and in the context.
base::Context WithGUID(const base::Context& ctx);
base::Context updateContextGUID(const base::Context& ctx, const std::string& guid);
// The request identifier held by ctx, "" when none.
std::string GUID(const base::Context& ctx);
// 12 bytes (time, machine, process, counter) as 20 lower-case base32hex characters.
std::string NewRequestID();

// The process-wide default level (trace until the configuration says otherwise).
void SetDefaultLevel(Level level);
Level DefaultLevel();
// A fresh text logger on standard error at the default level; its entry becomes
// the process-wide default entry.
LogEntry defaultLogger();
// Sets up the configured logger (nullptr: the default logger) and returns the
// context that carries its entry, and the entry.
std::pair<base::Context, LogEntry> New(const base::Context& ctx, const Config* config);

// For tests and tools: attach a hook to the logger behind the default entry.
void AddDefaultHook(std::shared_ptr<Hook> hook);

// Lines the hooks have dropped since the process started, by hook ("loki",
// "graylog"): a hook whose server does not keep up drops its oldest queued
// lines rather than make the logging thread wait.
std::vector<std::pair<std::string, uint64_t>> DroppedLines();

}  // namespace clog
