/*
 * Turns a station's state into text: the summary through a table, the whole record through the
 * JSON encoder.
 */
#include "state/states.h"

#include <array>
#include <string_view>

#include "json/encode.h"
#include "model/enums.h"

namespace state {
namespace {

// Indexed by the number of Summary, so the order must follow the enum: 2 gives "WARNING".
constexpr std::array<std::string_view, 4> kSummary = {"UNKNOWN", "OK", "WARNING", "ERROR"};
constexpr std::string_view kSummaryName = "Summary state";

}  // namespace

std::string String(Summary v) { return model::TableText(kSummary, static_cast<int64_t>(v)); }

std::string Name(Summary) { return std::string(kSummaryName); }

std::string Parkomat::String() const { return json::ToString(*this); }

std::string Parkomat::Name() const { return std::string(kSummaryName); }

}  // namespace state
