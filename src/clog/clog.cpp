#include "clog/clog.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "clog/gelf.h"
#include "clog/internal.h"
#include "clog/loki.h"

namespace clog {

namespace internal {
// One mutex for every line handed to a writer (tests, benchmarks): loggers
// replaced by New still write through it from entries held in older contexts.
std::mutex& WriteMutex() {
  static auto* mu = new std::mutex;  // never destroyed: hook threads may write at exit
  return *mu;
}
}  // namespace internal

namespace {

constexpr const char* kLevelNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

// Context keys private to the module: their addresses are the keys.
const char kEntryKey = 0;
const char kGUIDKey = 0;

std::mutex& OverrideMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<const Writer>& OverrideWriter() {
  static auto* w = new std::shared_ptr<const Writer>;
  return *w;
}

std::atomic<int32_t> g_default_level{static_cast<int32_t>(Level::Trace)};

struct DefaultState {
  std::mutex mu;
  std::optional<LogEntry> entry;
};
DefaultState& Defaults() {
  // Never destroyed: the default logger's hooks run threads that must not be
  // joined from static destructors at exit.
  static auto* state = new DefaultState;
  return *state;
}

std::shared_ptr<Logger> MakeDefaultLogger() {
  auto logger = std::make_shared<Logger>();
  logger->SetLevel(DefaultLevel());
  return logger;
}

LogEntry DefaultEntry() {
  DefaultState& d = Defaults();
  std::lock_guard lock(d.mu);
  if (!d.entry) d.entry.emplace(MakeDefaultLogger());
  return *d.entry;
}

void SetDefaultEntry(const LogEntry& entry) {
  DefaultState& d = Defaults();
  std::lock_guard lock(d.mu);
  d.entry = entry;
}

int LevelColor(Level level) {
  switch (level) {
    case Level::Debug:
    case Level::Trace: return 37;  // gray
    case Level::Warning: return 33;  // yellow
    case Level::Error:
    case Level::Fatal:
    case Level::Panic: return 31;  // red
    default: return 36;  // blue
  }
}

// logrus quotes a text value unless it consists only of these characters.
bool NeedsQuoting(std::string_view text) {
  for (const char ch : text) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                       ch == '-' || ch == '.' || ch == '_' || ch == '/' || ch == '@' || ch == '^' || ch == '+';
    if (!plain) return true;
  }
  return false;
}

// Fields as the formatters print them: sorted by key, the last value of a
// repeated key winning, and keys that clash with the fixed keys renamed
// "fields.<key>" as logrus does.
std::map<std::string, std::string_view> SortedFields(const Fields& fields) {
  std::map<std::string, std::string_view> data;
  for (const auto& [key, value] : fields) {
    if (key == "time" || key == "msg" || key == "level") {
      data["fields." + key] = value;
    } else {
      data[key] = value;
    }
  }
  return data;
}

std::string TimeText(const base::Time& t) { return t.FormatRFC3339(); }

// logrus's TextFormatter with ForceColors and FullTimestamp.
std::string FormatText(const Record& r, bool disable_timestamp) {
  const int color = LevelColor(r.level);
  std::string level_text = LevelName(r.level);
  std::transform(level_text.begin(), level_text.end(), level_text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  level_text.resize(4);

  std::string_view message = r.message;
  if (message.ends_with('\n')) message.remove_suffix(1);

  std::string out;
  out.reserve(128 + r.message.size() + r.fields.size() * 32);
  out += "\x1b[";
  out += std::to_string(color);
  out += 'm';
  out += level_text;
  out += "\x1b[0m";
  if (!disable_timestamp) {
    out += '[';
    out += TimeText(r.time);
    out += ']';
  }
  if (!r.caller.empty()) {
    out += r.file;
    out += ':';
    out += std::to_string(r.line);
    out += ' ';
    out += r.function;
    out += "()";
  }
  out += ' ';
  out += message;
  // %-44s pads by code points.
  const size_t runes = internal::RuneCount(message);
  if (runes < 44) out.append(44 - runes, ' ');
  out += ' ';
  for (const auto& [key, value] : SortedFields(r.fields)) {
    out += " \x1b[";
    out += std::to_string(color);
    out += 'm';
    out += key;
    out += "\x1b[0m=";
    if (NeedsQuoting(value)) {
      out += base::Quote(value);
    } else {
      out += value;
    }
  }
  out += '\n';
  return out;
}

// logrus's JSONFormatter: one object per line, keys sorted as Go writes a map.
std::string FormatJSON(const Record& r) {
  std::map<std::string, std::string> data;
  for (const auto& [key, value] : SortedFields(r.fields)) data[key] = std::string(value);
  if (!r.caller.empty()) {
    // The caller takes "func" and "file"; the entry's own values move aside.
    if (auto it = data.find("func"); it != data.end()) data["fields.func"] = it->second;
    if (auto it = data.find("file"); it != data.end()) data["fields.file"] = it->second;
    data["func"] = r.function;
    data["file"] = r.file + ":" + std::to_string(r.line);
  }
  data["time"] = TimeText(r.time);
  data["msg"] = r.message;
  data["level"] = LevelName(r.level);

  std::string out;
  out.reserve(64 + r.message.size() + r.fields.size() * 32);
  out += '{';
  bool first = true;
  for (const auto& [key, value] : data) {
    if (!first) out += ',';
    first = false;
    internal::AppendJSONString(out, key);
    out += ':';
    internal::AppendJSONString(out, value);
  }
  out += "}\n";
  return out;
}

bool HookWants(const Hook& hook, Level level) {
  const std::vector<Level> levels = hook.Levels();
  return std::find(levels.begin(), levels.end(), level) != levels.end();
}

}  // namespace

std::string LevelName(Level level) {
  const auto i = static_cast<int32_t>(level);
  if (i < 0 || i > 6) return "unknown";
  return kLevelNames[i];
}

base::Result<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "warn") return Level::Warning;
  for (int32_t i = 0; i <= 6; ++i) {
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  }
  return base::Fail(base::NewError(base::Format("not a valid logrus Level: %q", name)));
}

// --- Logger ---

Logger::Logger() : hooks_(std::make_shared<const std::vector<std::shared_ptr<Hook>>>()) {}

void Logger::SetLevel(Level level) { level_.store(static_cast<int32_t>(level), std::memory_order_relaxed); }
Level Logger::GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
void Logger::SetFormatter(FormatterType formatter) { formatter_.store(formatter, std::memory_order_relaxed); }
void Logger::SetDisableTimestamp(bool disable) { disable_timestamp_.store(disable, std::memory_order_relaxed); }
void Logger::SetOutput(OutputType output) { output_.store(output, std::memory_order_relaxed); }
void Logger::SetReportCaller(bool report) { report_caller_.store(report, std::memory_order_relaxed); }

void Logger::SetWriter(Writer writer) {
  std::shared_ptr<const Writer> w;
  if (writer) w = std::make_shared<const Writer>(std::move(writer));
  std::lock_guard lock(mu_);
  writer_ = std::move(w);
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  if (!hook) return;
  std::lock_guard lock(mu_);
  // Copy on write: writers keep using the list they took.
  auto hooks = std::make_shared<std::vector<std::shared_ptr<Hook>>>(*hooks_);
  hooks->push_back(std::move(hook));
  hooks_ = std::move(hooks);
}

std::string Logger::FormatLine(const Record& record) const {
  if (formatter_.load(std::memory_order_relaxed) == JSONFormatter) return FormatJSON(record);
  return FormatText(record, disable_timestamp_.load(std::memory_order_relaxed));
}

void Logger::Write(const Record& record) const {
  std::shared_ptr<const std::vector<std::shared_ptr<Hook>>> hooks;
  std::shared_ptr<const Writer> writer;
  {
    std::lock_guard lock(mu_);
    hooks = hooks_;
    writer = writer_;
  }
  // Hooks first, as logrus does; they only queue, so this stays cheap.
  for (const auto& hook : *hooks) {
    if (HookWants(*hook, record.level)) hook->Fire(record);
  }
  const std::string line = FormatLine(record);

  std::shared_ptr<const Writer> override_writer;
  {
    std::lock_guard lock(OverrideMutex());
    override_writer = OverrideWriter();
  }
  if (!override_writer && !writer) {
    internal::WriteStream(output_.load(std::memory_order_relaxed) == Stdout ? stdout : stderr, line);
    return;
  }
  std::lock_guard lock(internal::WriteMutex());
  (*(override_writer ? override_writer : writer))(line);
}

void SetOutputOverride(Writer writer) {
  std::shared_ptr<const Writer> w;
  if (writer) w = std::make_shared<const Writer>(std::move(writer));
  std::lock_guard lock(OverrideMutex());
  OverrideWriter() = std::move(w);
}

// --- LogEntry ---

LogEntry::LogEntry(std::shared_ptr<Logger> logger, Fields fields)
    : logger_(std::move(logger)), fields_(std::move(fields)) {}

LogEntry LogEntry::WithField(std::string key, std::string value) const {
  Fields fields = fields_;
  // A repeated key replaces the value in place, as in logrus's field map.
  auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
  if (it != fields.end()) {
    it->second = std::move(value);
  } else {
    fields.emplace_back(std::move(key), std::move(value));
  }
  return LogEntry(logger_, std::move(fields));
}

LogEntry LogEntry::WithError(const base::Error& err) const { return WithField("error", base::ErrorText(err)); }

bool LogEntry::Enabled(Level level) const { return logger_ && logger_->IsLevelEnabled(level); }

void LogEntry::Log(Level level, std::string message, std::source_location where) const {
  if (!Enabled(level)) return;
  Record record{level, base::Time::Now(), std::move(message), fields_, {}, {}, 0, {}};
  if (logger_->GetReportCaller()) {
    record.file = where.file_name();
    record.line = where.line();
    record.function = internal::FunctionName(where.function_name());
    record.caller = record.file + ":" + std::to_string(record.line) + " " + record.function;
  }
  logger_->Write(record);
}

// --- context operations ---

LogEntry Entry(const base::Context& ctx) {
  if (const auto* entry = ctx.ValueAs<LogEntry>(&kEntryKey)) return *entry;
  return DefaultEntry();
}

base::Context WithEntry(const base::Context& ctx, LogEntry entry) {
  return base::WithValue(ctx, &kEntryKey, std::move(entry));
}

base::Context WithField(const base::Context& ctx, std::string key, std::string value) {
  return WithEntry(ctx, Entry(ctx).WithField(std::move(key), std::move(value)));
}

base::Context WithGUID(const base::Context& ctx) { return updateContextGUID(ctx, NewRequestID()); }

base::Context updateContextGUID(const base::Context& ctx, const std::string& guid) {
  base::Context out = WithEntry(ctx, Entry(ctx).WithField("guid", guid));
  return base::WithValue(out, &kGUIDKey, guid);
}

std::string GUID(const base::Context& ctx) {
  if (const auto* guid = ctx.ValueAs<std::string>(&kGUIDKey)) return *guid;
  return "";
}

// --- process-wide logger ---

void SetDefaultLevel(Level level) {
  g_default_level.store(static_cast<int32_t>(level), std::memory_order_relaxed);
  // The default logger follows, so a level set after the first line still counts.
  DefaultState& d = Defaults();
  std::lock_guard lock(d.mu);
  if (d.entry) d.entry->GetLogger()->SetLevel(level);
}

Level DefaultLevel() { return static_cast<Level>(g_default_level.load(std::memory_order_relaxed)); }

LogEntry defaultLogger() {
  LogEntry entry(MakeDefaultLogger());
  SetDefaultEntry(entry);
  return entry;
}

std::pair<base::Context, LogEntry> New(const base::Context& ctx, const Config* config) {
  LogEntry entry = defaultLogger();
  if (config == nullptr) return {WithEntry(ctx, entry), entry};

  const std::shared_ptr<Logger>& logger = entry.GetLogger();
  logger->SetOutput(config->Output == Stdout ? Stdout : Stderr);
  if (config->Formatter == JSONFormatter) {
    logger->SetFormatter(JSONFormatter);
  } else {
    logger->SetFormatter(TextFormatter);
    logger->SetDisableTimestamp(config->DisableTimestamp);
  }
  logger->SetReportCaller(config->ReportCaller);
  SetDefaultLevel(config->Level);
  logger->SetLevel(config->Level);

  for (const auto& [key, value] : config->Fields) entry = entry.WithField(key, value);
  SetDefaultEntry(entry);
  base::Context out = WithEntry(ctx, entry);

  if (config->Graylog) {
    auto hook = gelf::NewAsyncHook(config->Graylog->Connect, config->Graylog->Fields);
    hook->SetLevel(logger->GetLevel());
    logger->AddHook(std::move(hook));
  }

  if (config->Loki) {
    const std::string labels = loki::LabelText(config->Loki->Labels, internal::Hostname());
    auto hook = loki::NewHook(config->Loki->Connect, labels, config->Loki->BatchWait, config->Loki->BatchSize);
    if (!hook) {
      DefaultEntry().Errorf("create loki hook error: %s", hook.error());
    } else {
      logger->AddHook(std::move(*hook));
    }
  }
  return {out, entry};
}

void AddDefaultHook(std::shared_ptr<Hook> hook) { DefaultEntry().GetLogger()->AddHook(std::move(hook)); }

}  // namespace clog
