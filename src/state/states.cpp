#include "state/states.h"

#include <array>
#include <string_view>

#include "model/json_encode.h"

namespace states {
namespace {

constexpr std::array<std::string_view, 4> kSummary = {"UNKNOWN", "OK", "WARNING", "ERROR"};
constexpr std::string_view kSummaryName = "Summary state";

}  // namespace

std::string String(Summary v) {
  const auto code = static_cast<int64_t>(v);
  if (code >= 0 && static_cast<size_t>(code) < kSummary.size()) return std::string(kSummary[code]);
  return std::to_string(code);
}

std::string Name(Summary) { return std::string(kSummaryName); }

std::string Parkomat::String() const { return model::toString(*this); }

std::string Parkomat::Name() const { return std::string(kSummaryName); }

}  // namespace states
