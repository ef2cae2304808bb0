#include "clog/internal.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/time.h"

namespace clog::internal {

namespace {

// Decodes one UTF-8 sequence at s[i]; false for an invalid or overlong one.
bool DecodeRune(std::string_view s, size_t i, uint32_t& rune, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  uint32_t min = 0;
  if (b0 < 0x80) {
    rune = b0;
    len = 1;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    rune = b0 & 0x1F;
    len = 2;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    rune = b0 & 0x0F;
    len = 3;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    rune = b0 & 0x07;
    len = 4;
    min = 0x10000;
  } else {
    return false;
  }
  if (i + len > s.size()) return false;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return false;
  return true;
}

}  // namespace

size_t RuneCount(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) {
    uint32_t rune;
    size_t len;
    i += DecodeRune(text, i, rune, len) ? len : 1;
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
    uint32_t rune;
    size_t len;
    if (!DecodeRune(s, i, rune, len)) {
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

namespace {

class StreamWriter {
 public:
  explicit StreamWriter(std::FILE* out) : out_(out) {}

  void Write(std::string_view text) {
    std::unique_lock lock(mu_);
    queued_.append(text);
    if (writing_) return;  // the caller writing now takes it in its next round
    writing_ = true;
    while (!queued_.empty()) {
      batch_.swap(queued_);
      lock.unlock();
      std::fwrite(batch_.data(), 1, batch_.size(), out_);
      std::fflush(out_);
      batch_.clear();
      lock.lock();
    }
    writing_ = false;
    idle_.notify_all();
  }

  // Waits until what was queued so far is written.
  void Flush() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return !writing_; });
  }

 private:
  std::FILE* const out_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::string queued_;
  std::string batch_;  // being written; touched only by the writing caller
  bool writing_ = false;
};

StreamWriter& Stream(std::FILE* out) {
  // Never destroyed: threads may log during exit. The lines a writer still has
  // in hand when main returns are written before the process ends.
  static auto* streams = [] {
    auto* s = new std::array<StreamWriter, 2>{StreamWriter(stdout), StreamWriter(stderr)};
    std::atexit([] {
      for (StreamWriter* w : {&Stream(stdout), &Stream(stderr)}) w->Flush();
    });
    return s;
  }();
  return (*streams)[out == stdout ? 0 : 1];
}

}  // namespace

void WriteStream(std::FILE* out, std::string_view text) { Stream(out).Write(text); }

void WriteStderr(std::string_view text) { WriteStream(stderr, text); }

void ReportLine(std::string_view text) {
  const base::CivilTime t = base::Time::Now().Civil();
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04lld/%02d/%02d %02d:%02d:%02d ", static_cast<long long>(t.year),
                t.month, t.day, t.hour, t.minute, t.second);
  std::string line = prefix;
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteStderr(line);
}

std::optional<std::string> Hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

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
      start = i + 1;
    }
  }
  return std::string(head.substr(start));
}

}  // namespace clog::internal
