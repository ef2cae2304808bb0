#pragma once
// Durations are signed nanosecond counts, read from and printed as duration
// text: "1h30m", "500ms", "1.5h", "0"; printed compactly as 1m2.5s, 850.3ms, 42µs.
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// Units: "ns", "us" (and "µs"), "ms", "s", "m", "h"; a bare "0" is allowed;
// an optional leading sign. Errors use the texts:
//   time: invalid duration "5"
//   time: missing unit in duration "5"
//   time: unknown unit "x" in duration "1x"
Result<Duration> ParseDuration(std::string_view text);

// Largest unit first: "0s", "1.5s", "1m2.5s", "850.3ms", "42µs", "1h0m0s".
std::string FormatDuration(Duration d);

}  // namespace base
