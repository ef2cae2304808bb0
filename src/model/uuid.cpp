/*
 * Creates, parses and prints UUIDs. Parse reduces the prefixed and braced forms to the
 * 36-character one and then reads it through the same offset table that String writes with, so the
 * two stay inverse. The 32-digit form has no dashes and is decoded separately.
 */
#include "model/uuid.h"

#include <uuid/uuid.h>

#include "base/text.h"

namespace model {

namespace {

// Gives -1 for anything but a hex digit, which lets Parse check both halves of a pair before
// combining them.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Byte offsets of the 16 hex pairs in the 36-character form.
constexpr int kPairOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

}  // namespace

UUID UUID::New() {
  uuid_t raw;
  uuid_generate_random(raw);
  std::array<uint8_t, 16> bytes;
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = raw[i];
  return UUID(bytes);
}

base::Result<UUID> UUID::Parse(std::string_view text) {
  std::string_view s = text;
  switch (s.size()) {
    case 36: break;
    case 36 + 9:  // urn:uuid:xxxxxxxx-...
      if (s.substr(0, 9) != "urn:uuid:" && s.substr(0, 9) != "URN:UUID:") {
        return base::Fail(base::NewError("invalid urn prefix: " + base::Quote(s.substr(0, 9))));
      }
      s.remove_prefix(9);
      break;
    case 36 + 2:  // {xxxxxxxx-...}
      s = s.substr(1, 36);
      break;
    case 32: {  // xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
      std::array<uint8_t, 16> bytes{};
      for (size_t i = 0; i < 16; ++i) {
        int hi = HexValue(s[2 * i]), lo = HexValue(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return base::Fail(base::NewError("invalid UUID format"));
        bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return UUID(bytes);
    }
    // The length reported is that of the whole input; any size other than 32, 36, 38 or 45 ends
    // here.
    default: return base::Fail(base::NewError("invalid UUID length: " + std::to_string(text.size())));
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return base::Fail(base::NewError("invalid UUID format"));
  }
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexValue(s[kPairOffsets[i]]), lo = HexValue(s[kPairOffsets[i] + 1]);
    if (hi < 0 || lo < 0) return base::Fail(base::NewError("invalid UUID format"));
    // The first digit is the high half: "4f" gives 4 << 4 | 15 = 79.
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return UUID(bytes);
}

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  // Starting from all dashes leaves them at 8, 13, 18 and 23, the positions that no pair in the
  // table covers.
  std::string out(36, '-');
  for (size_t i = 0; i < 16; ++i) {
    out[kPairOffsets[i]] = kHex[bytes_[i] >> 4];
    out[kPairOffsets[i] + 1] = kHex[bytes_[i] & 0xF];
  }
  return out;
}

bool UUID::IsNil() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace model
