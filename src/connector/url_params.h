#pragma once
// Reading the optional parameters of a storage or queue URL: each one that is
// present is parsed, logged at trace level with its values and stored.
#include <initializer_list>
#include <string_view>

#include "base/duration.h"
#include "base/url.h"
#include "clog/clog.h"

namespace connector {

// Reads a duration parameter from its first value; an absent parameter leaves
// target untouched, so the backend's default stays in force.
base::Error readDuration(const clog::LogEntry& log, const base::Query& query, std::string_view name,
                         std::string_view log_format, base::Duration& target);

// A duration parameter: its name, its trace line and where its value goes.
struct DurationParam {
  std::string_view name;
  std::string_view log_format;
  base::Duration* target;
};

// readDuration of each parameter in the order given; the first error ends it.
base::Error readDurations(const clog::LogEntry& log, const base::Query& query,
                          std::initializer_list<DurationParam> params);

// Reads an int parameter (Go's strconv.Atoi texts on failure); absent leaves target untouched.
base::Error readInt(const clog::LogEntry& log, const base::Query& query, std::string_view name,
                    std::string_view log_format, int& target);

}  // namespace connector
