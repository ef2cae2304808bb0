/*
 * Moves optional query parameters into configuration fields, reporting failure through the
 * returned error, where nullptr means success or an absent parameter. A target is written only
 * after its text has parsed in full.
 */
#include "connector/url_params.h"

#include <charconv>
#include <string>

#include "base/text.h"

namespace connector {

base::Error readDuration(const clog::LogEntry& log, const base::Query& query, std::string_view name,
                         std::string_view log_format, base::Duration& target) {
  if (!query.Has(name)) return nullptr;
  auto value = base::ParseDuration(query.Get(name));
  if (!value) return value.error();
  log.Tracef(log_format, query.Values(name));
  target = *value;
  return nullptr;
}

base::Error readDurations(const clog::LogEntry& log, const base::Query& query,
                          std::initializer_list<DurationParam> params) {
  for (const DurationParam& param : params) {
    // Targets filled before a failure keep their new values: if the second of three is malformed,
    // the first is already changed and the third is never looked at.
    if (auto err = readDuration(log, query, param.name, param.log_format, *param.target)) return err;
  }
  return nullptr;
}

base::Error readInt(const clog::LogEntry& log, const base::Query& query, std::string_view name,
                    std::string_view log_format, int& target) {
  if (!query.Has(name)) return nullptr;
  // Held in a named string because from_chars and the end pointer refer to its characters.
  const std::string text = query.Get(name);
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec == std::errc::result_out_of_range) {
    return base::NewError("strconv.Atoi: parsing " + base::Quote(text) + ": value out of range");
  }
  if (ec != std::errc() || ptr != end) {
    return base::NewError("strconv.Atoi: parsing " + base::Quote(text) + ": invalid syntax");
  }
  log.Tracef(log_format, query.Values(name));
  target = value;
  return nullptr;
}

}  // namespace connector
