#pragma once
// The raw JSON value a record can carry.
#include <string>
#include <utility>

namespace json {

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

}  // namespace json
