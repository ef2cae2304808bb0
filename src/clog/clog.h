#pragma once
// Contextual structured logging. Every function takes the entry from its
// context, adds "func" and the identifiers it works on, then writes.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/text.h"
#include "base/time.h"

namespace clog {

enum class Level : int32_t { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string LevelName(Level level);
// Accepts those names and "warn"; anything else (a number included) fails.
base::Result<Level> ParseLevel(std::string_view name);

struct Graylog {
  std::string Connect;                       // host:port of the GELF UDP input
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
  Fields fields;      // in the order they were added
  std::string caller;  // "file:line func" when caller reporting is on
};

class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual void Fire(const Record& record) = 0;
};

class Logger;  // output, format, level and hooks; serialises its writes

// An immutable log entry: a logger plus fields. Adding a field makes a new entry.
class LogEntry {
 public:
  LogEntry(std::shared_ptr<Logger> logger, Fields fields = {});

  LogEntry WithField(std::string key, std::string value) const;
  template <class V>
  LogEntry WithField(std::string key, const V& value) const {
    return WithField(std::move(key), base::ToFormatArg(value).text);
  }
  LogEntry WithError(const base::Error& err) const;  // field "error"

  void Log(Level level, std::string message) const;
  void Error(std::string message) const { Log(Level::Error, std::move(message)); }
  void Warning(std::string message) const { Log(Level::Warning, std::move(message)); }
  void Info(std::string message) const { Log(Level::Info, std::move(message)); }
  void Debug(std::string message) const { Log(Level::Debug, std::move(message)); }
  void Trace(std::string message) const { Log(Level::Trace, std::move(message)); }

  template <class... A>
  void Errorf(std::string_view f, const A&... a) const { Logf(Level::Error, f, a...); }
  template <class... A>
  void Warningf(std::string_view f, const A&... a) const { Logf(Level::Warning, f, a...); }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const { Logf(Level::Info, f, a...); }
  template <class... A>
  void Debugf(std::string_view f, const A&... a) const { Logf(Level::Debug, f, a...); }
  template <class... A>
  void Tracef(std::string_view f, const A&... a) const { Logf(Level::Trace, f, a...); }

  bool Enabled(Level level) const;
  const Fields& GetFields() const { return fields_; }
  const std::shared_ptr<Logger>& GetLogger() const { return logger_; }

 private:
  template <class... A>
  void Logf(Level level, std::string_view f, const A&... a) const {
    if (Enabled(level)) Log(level, base::Format(f, a...));
  }
  std::shared_ptr<Logger> logger_;
  Fields fields_;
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

}  // namespace clog
