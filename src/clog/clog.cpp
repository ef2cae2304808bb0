#include "clog/clog.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <optional>
#include <utility>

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

struct FieldNode {
  std::shared_ptr<const FieldNode> parent;  // the fields added before, if any
  std::string key;
  std::string value;
};
}  // namespace internal

namespace {

using internal::FieldNode;

constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

// Context keys private to the module: their addresses are the keys.
const char kEntryKey = 0;
const char kGUIDKey = 0;

// Every line asks whether an override is set: a flag answers that without
// touching the shared pointer, which only setters change (one at a time).
std::mutex& OverrideMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::atomic<bool> g_override_set{false};
std::atomic<std::shared_ptr<const Writer>>& OverrideWriter() {
  static auto* w = new std::atomic<std::shared_ptr<const Writer>>;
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

std::string_view LevelText(Level level) {
  const auto i = static_cast<int32_t>(level);
  if (i < 0 || i > 6) return "unknown";
  return kLevelNames[i];
}

// The escape sequence that starts the level's colour.
std::string_view LevelColor(Level level) {
  switch (level) {
    case Level::Debug:
    case Level::Trace: return "\x1b[37m";    // gray
    case Level::Warning: return "\x1b[33m";  // yellow
    case Level::Error:
    case Level::Fatal:
    case Level::Panic: return "\x1b[31m";  // red
    default: return "\x1b[36m";            // blue
  }
}

// logrus quotes a text value unless it consists only of these characters.
bool NeedsQuoting(std::string_view text) {
  for (const char ch : text) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                       ch == '.' || ch == '_' || ch == '/' || ch == '@' || ch == '^' || ch == '+';
    if (!plain) return true;
  }
  return false;
}

// The nodes of a chain, from the first field added to the last.
boost::container::small_vector<const FieldNode*, 16> InOrder(const FieldNode* last) {
  boost::container::small_vector<const FieldNode*, 16> nodes;
  for (const FieldNode* node = last; node != nullptr; node = node->parent.get()) nodes.push_back(node);
  std::reverse(nodes.begin(), nodes.end());
  return nodes;
}

Fields ChainFields(const FieldNode* last) {
  Fields fields;
  for (const FieldNode* node : InOrder(last)) fields.emplace_back(node->key, node->value);
  return fields;
}

std::shared_ptr<const FieldNode> Chain(Fields fields) {
  std::shared_ptr<const FieldNode> last;
  for (auto& field : fields) {
    last =
        std::make_shared<const FieldNode>(FieldNode{std::move(last), std::move(field.first), std::move(field.second)});
  }
  return last;
}

bool ChainHasKey(const FieldNode* last, std::string_view key) {
  for (const FieldNode* node = last; node != nullptr; node = node->parent.get()) {
    if (node->key == key) return true;
  }
  return false;
}

// One key and value of a printed line, and when it was set: of a repeated key
// the last one set is printed, as when the values go into a map in turn.
struct Pair {
  std::string_view key;
  std::string_view value;
  size_t order;
};
// Room for the fields of any usual line without touching the heap.
using Pairs = boost::container::small_vector<Pair, 16>;

void Set(Pairs& pairs, std::string_view key, std::string_view value) { pairs.push_back({key, value, pairs.size()}); }

// Sorted by key, only the last set of a repeated key kept.
void SortKeepingLast(Pairs& pairs) {
  std::sort(pairs.begin(), pairs.end(),
            [](const Pair& a, const Pair& b) { return a.key != b.key ? a.key < b.key : a.order < b.order; });
  auto kept = pairs.begin();
  for (auto it = pairs.begin(); it != pairs.end(); ++it) {
    if (std::next(it) == pairs.end() || std::next(it)->key != it->key) *kept++ = *it;
  }
  pairs.erase(kept, pairs.end());
}

// A field as the formatters take it: a key that clashes with the fixed keys
// is renamed "fields.<key>", as logrus does.
void SetField(Pairs& pairs, std::string_view key, std::string_view value) {
  if (key == "time") {
    Set(pairs, "fields.time", value);
  } else if (key == "msg") {
    Set(pairs, "fields.msg", value);
  } else if (key == "level") {
    Set(pairs, "fields.level", value);
  } else {
    Set(pairs, key, value);
  }
}

// Fields as the formatters take them, in the order given.
Pairs FieldPairs(const Fields& fields) {
  Pairs pairs;
  for (const auto& [key, value] : fields) SetField(pairs, key, value);
  return pairs;
}

Pairs FieldPairs(const FieldNode* last) {
  Pairs pairs;
  for (const FieldNode* node : InOrder(last)) SetField(pairs, node->key, node->value);
  return pairs;
}

// The value last set for key, if any.
std::optional<std::string_view> LastValue(const Pairs& pairs, std::string_view key) {
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    if (it->key == key) return it->value;
  }
  return std::nullopt;
}

size_t TextSize(const Pairs& pairs) {
  size_t n = 0;
  for (const Pair& p : pairs) n += p.key.size() + p.value.size();
  return n;
}

std::string TimeText(const base::Time& t) { return t.FormatRFC3339(); }

// logrus's TextFormatter with ForceColors and FullTimestamp, appended to out.
void FormatText(const Record& r, Pairs pairs, bool disable_timestamp, std::string& out) {
  const std::string_view color = LevelColor(r.level);
  std::string_view message = r.message;
  if (message.ends_with('\n')) message.remove_suffix(1);
  SortKeepingLast(pairs);

  out.reserve(out.size() + 128 + r.caller.size() + message.size() + TextSize(pairs) + pairs.size() * 24);
  out += color;
  out += base::ToUpperASCII(LevelText(r.level).substr(0, 4));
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
  for (const auto& [key, value, order] : pairs) {
    out += ' ';
    out += color;
    out += key;
    out += "\x1b[0m=";
    if (NeedsQuoting(value)) {
      out += base::Quote(value);
    } else {
      out += value;
    }
  }
  out += '\n';
}

// logrus's JSONFormatter: one object per line, keys sorted as Go writes a map;
// appended to out.
void FormatJSON(const Record& r, Pairs pairs, std::string& out) {
  std::string file_line;
  if (!r.caller.empty()) {
    // The caller takes "func" and "file"; the entry's own values move aside.
    if (const auto func = LastValue(pairs, "func")) Set(pairs, "fields.func", *func);
    if (const auto file = LastValue(pairs, "file")) Set(pairs, "fields.file", *file);
    file_line = r.file + ":" + std::to_string(r.line);
    Set(pairs, "func", r.function);
    Set(pairs, "file", file_line);
  }
  const std::string time = TimeText(r.time);
  Set(pairs, "time", time);
  Set(pairs, "msg", r.message);
  Set(pairs, "level", LevelText(r.level));
  SortKeepingLast(pairs);

  out.reserve(out.size() + 64 + TextSize(pairs) + pairs.size() * 8);
  out += '{';
  bool first = true;
  for (const auto& [key, value, order] : pairs) {
    if (!first) out += ',';
    first = false;
    internal::AppendJSONString(out, key);
    out += ':';
    internal::AppendJSONString(out, value);
  }
  out += "}\n";
}

// The line as logger formats it now, appended to out.
void FormatLine(const Logger& logger, const Record& r, Pairs pairs, std::string& out) {
  if (logger.GetFormatter() == JSONFormatter) return FormatJSON(r, std::move(pairs), out);
  FormatText(r, std::move(pairs), logger.GetDisableTimestamp(), out);
}

// The thread's buffer for the lines it writes: grown to the size of its
// lines, it takes no allocation per line. Only WriteOutput uses it, and
// nothing it calls while a line is in it writes a line of its own. Plain
// thread-locals, so that they can still be read after the thread's objects
// are destroyed: exit handlers on the main thread log after that.
struct ThreadBuffer {
  std::string* line = nullptr;  // made for the thread's first line
  bool gone = false;            // freed as the thread ends
};
thread_local ThreadBuffer t_buffer;
struct ThreadBufferOwner {
  ~ThreadBufferOwner() {
    delete std::exchange(t_buffer.line, nullptr);
    t_buffer.gone = true;
  }
};
thread_local ThreadBufferOwner t_buffer_owner;

// The thread's buffer, emptied; own once the thread's is gone.
std::string& ThreadLine(std::string& own) {
  constexpr size_t kKeep = 64 << 10;
  if (t_buffer.gone) return own;
  if (t_buffer.line == nullptr) {
    static_cast<void>(&t_buffer_owner);  // its destructor now runs as the thread ends
    t_buffer.line = new std::string;
  }
  std::string& line = *t_buffer.line;
  if (line.capacity() > kKeep) std::string().swap(line);  // a rare huge line is not kept
  line.clear();
  return line;
}

uint32_t LevelBit(Level level) { return uint32_t{1} << static_cast<int32_t>(level); }

}  // namespace

std::string LevelName(Level level) { return std::string(LevelText(level)); }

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

Logger::Logger() {
  hook_lists_.push_back(std::make_unique<const Hooks>());
  hooks_.store(hook_lists_.back().get());
}

void Logger::SetLevel(Level level) { level_.store(static_cast<int32_t>(level), std::memory_order_relaxed); }
Level Logger::GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
void Logger::SetFormatter(FormatterType formatter) { formatter_.store(formatter, std::memory_order_relaxed); }
FormatterType Logger::GetFormatter() const {
  return static_cast<FormatterType>(formatter_.load(std::memory_order_relaxed));
}
void Logger::SetDisableTimestamp(bool disable) { disable_timestamp_.store(disable, std::memory_order_relaxed); }
bool Logger::GetDisableTimestamp() const { return disable_timestamp_.load(std::memory_order_relaxed); }
void Logger::SetOutput(OutputType output) { output_.store(output, std::memory_order_relaxed); }
void Logger::SetReportCaller(bool report) { report_caller_.store(report, std::memory_order_relaxed); }

void Logger::SetWriter(Writer writer) {
  std::shared_ptr<const Writer> w;
  if (writer) w = std::make_shared<const Writer>(std::move(writer));
  std::lock_guard lock(set_mu_);
  const bool set = w != nullptr;
  writer_.store(std::move(w));
  has_writer_.store(set, std::memory_order_release);
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  if (!hook) return;
  std::lock_guard lock(set_mu_);
  // Copy on write: lines keep using the list they took.
  auto hooks = std::make_unique<Hooks>(*hook_lists_.back());
  uint32_t levels = 0;
  for (Level level : hook->Levels()) levels |= LevelBit(level);
  hooks->push_back({std::move(hook), levels});
  hook_lists_.push_back(std::move(hooks));
  hooks_.store(hook_lists_.back().get(), std::memory_order_release);
}

std::string Logger::FormatLine(const Record& record) const {
  std::string line;
  clog::FormatLine(*this, record, FieldPairs(record.fields), line);
  return line;
}

void Logger::Write(const Record& record, const FieldNode* fields) const {
  // Hooks first, as logrus does; they only queue, never waiting, so this stays
  // cheap.
  std::optional<Record> with_fields;  // made once, for the first hook that takes the line
  for (const auto& [hook, levels] : *hooks_.load(std::memory_order_acquire)) {
    if ((levels & LevelBit(record.level)) == 0) continue;
    if (!with_fields) {
      with_fields.emplace(record);
      with_fields->fields = ChainFields(fields);
    }
    hook->Fire(*with_fields);
  }
  WriteOutput(record, fields);
}

void Logger::WriteOutput(const Record& record, const FieldNode* fields) const {
  // Formatted outside any lock; the output takes the whole line at once.
  std::string own;
  std::string& line = ThreadLine(own);
  clog::FormatLine(*this, record, FieldPairs(fields), line);

  std::shared_ptr<const Writer> writer;
  if (g_override_set.load(std::memory_order_acquire)) writer = OverrideWriter().load();
  if (!writer && has_writer_.load(std::memory_order_acquire)) writer = writer_.load();
  if (!writer) {
    // The process ends right after a panic or fatal line: it must be out first.
    const bool last_words = record.level == Level::Panic || record.level == Level::Fatal;
    internal::WriteStream(output_.load(std::memory_order_relaxed) == Stdout ? stdout : stderr, line, last_words);
    return;
  }
  std::lock_guard lock(internal::WriteMutex());
  (*writer)(line);
}

void SetOutputOverride(Writer writer) {
  std::shared_ptr<const Writer> w;
  if (writer) w = std::make_shared<const Writer>(std::move(writer));
  std::lock_guard lock(OverrideMutex());
  const bool set = w != nullptr;
  OverrideWriter().store(std::move(w));
  g_override_set.store(set, std::memory_order_release);
}

// --- LogEntry ---

LogEntry::LogEntry(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

LogEntry::LogEntry(std::shared_ptr<Logger> logger, std::shared_ptr<const FieldNode> fields)
    : logger_(std::move(logger)), fields_(std::move(fields)) {}

LogEntry LogEntry::WithField(std::string key, std::string value) const {
  if (!ChainHasKey(fields_.get(), key)) {
    return LogEntry(logger_, std::make_shared<const FieldNode>(FieldNode{fields_, std::move(key), std::move(value)}));
  }
  // A repeated key replaces the value in place, as in logrus's field map; the
  // chain is copied so that it never holds a key twice.
  Fields fields = ChainFields(fields_.get());
  auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
  it->second = std::move(value);
  return LogEntry(logger_, Chain(std::move(fields)));
}

Fields LogEntry::GetFields() const { return ChainFields(fields_.get()); }

LogEntry LogEntry::WithError(const base::Error& err) const { return WithField("error", base::ErrorText(err)); }

bool LogEntry::Enabled(Level level) const { return logger_ && logger_->IsLevelEnabled(level); }

void LogEntry::Log(Level level, std::string message, std::source_location where) const {
  if (!Enabled(level)) return;
  Record record{level, base::Time::Now(), std::move(message), {}, {}, {}, 0, {}};
  if (logger_->GetReportCaller()) {
    record.file = where.file_name();
    record.line = where.line();
    record.function = internal::FunctionName(where.function_name());
    record.caller = record.file + ":" + std::to_string(record.line) + " " + record.function;
  }
  logger_->Write(record, fields_.get());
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

void internal::WarnOnOutput(std::string message) {
  const LogEntry entry = DefaultEntry();
  if (!entry.Enabled(Level::Warning)) return;
  const Record record{Level::Warning, base::Time::Now(), std::move(message), {}, {}, {}, 0, {}};
  const std::shared_ptr<const FieldNode> fields = Chain(entry.GetFields());
  entry.GetLogger()->WriteOutput(record, fields.get());
}

}  // namespace clog
