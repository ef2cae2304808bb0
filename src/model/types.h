#pragma once
// Typed identifiers and the raw JSON value shared by the records.
#include <cstdint>
#include <string>
#include <string_view>

namespace model {

// Number of the tariff that applies to a session; 0 means none chosen.
using TariffSelector = uint32_t;
// Number of a client group.
using GroupID = int64_t;
// Number of a client; 0 means no client. Its display text is the decimal number.
using ClientID = uint64_t;

// A JSON value carried unchanged (Go's json.RawMessage). Reading keeps the
// exact input text; writing validates it and writes it compacted. Empty text
// means absent: such a value is written as null where its key is written.
struct RawJSON {
  std::string text;

  RawJSON() = default;
  explicit RawJSON(std::string json) : text(std::move(json)) {}

  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

}  // namespace model
