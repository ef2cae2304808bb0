#pragma once
// A 16-byte UUID written in its 36-character text form (lower-case hex).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace model {

class UUID {
 public:
  UUID() = default;  // the nil UUID
  explicit UUID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random (version 4) UUID.
  static UUID New();
  // Accepts the forms Go's github.com/google/uuid reads: the 36-character form,
  // the same in braces, with the "urn:uuid:" prefix, or 32 hex digits.
  static base::Result<UUID> Parse(std::string_view text);

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
  std::string String() const;
  bool IsNil() const;
  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }

  // The JSON codec writes and reads the value as this text (see json/fields.h).
  std::string Text() const { return String(); }
  static base::Result<UUID> FromText(std::string_view text) { return Parse(text); }

  friend auto operator<=>(const UUID&, const UUID&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace model
