#pragma once
// Helpers shared by the logger, the formatters and the hooks; not for other modules.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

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

// Writes whole lines to out (stdout or stderr) in the order given, without
// making callers wait behind each other's write: a caller adds its text to the
// stream's queue, and whoever finds nobody writing writes out all that has
// gathered, round after round until the queue is empty.
void WriteStream(std::FILE* out, std::string_view text);

// Bytes to standard error, queued with the loggers' lines.
void WriteStderr(std::string_view text);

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
