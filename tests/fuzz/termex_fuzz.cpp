// Feeds arbitrary bytes to the terminal request decoder, the first code a
// terminal's body meets. Besides crashes and sanitizer reports, a request that
// decodes must hold only text XML allows: valid UTF-8 without the characters
// XML 1.0 forbids.
//
// TERMEX_FUZZ_NO_TEXT_CHECK=1 leaves the text check out, to look for crashes
// alone while the decoder still lets such text through.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "check.h"
#include "termex/fields.h"
#include "termex/xml.h"

namespace {

// XML 1.0's Char production: tab, line feed, carriage return and the scalar
// values from U+0020 on, except U+FFFE and U+FFFF.
bool XMLChar(char32_t r) {
  if (r < 0x20) return r == 0x09 || r == 0x0A || r == 0x0D;
  return r != 0xFFFE && r != 0xFFFF;
}

// The first flaw of text as XML content, or empty.
std::string Flaw(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    const size_t n = base::utf8::DecodeRune(text, i, r);
    char what[64];
    if (n == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
      std::snprintf(what, sizeof what, "invalid UTF-8 at byte %zu", i);
      return what;
    }
    if (!XMLChar(r)) {
      std::snprintf(what, sizeof what, "character U+%04X at byte %zu", static_cast<unsigned>(r), i);
      return what;
    }
    i += n;
  }
  return {};
}

// Walks a decoded request by the codec's own table, checking every text.
struct TextCheck {
  std::string path;

  template <class T>
  void Attr(std::string_view name, const T& field) {
    Visit(name, field);
  }
  template <class T>
  void Elem(std::string_view name, const T& field, termex::Presence = termex::Presence::Always) {
    Visit(name, field);
  }
  template <class T>
  void List(std::string_view name, const std::vector<T>& list) {
    for (const T& item : list) Visit(name, item);
  }
  template <class T>
  void Wrapped(std::string_view wrapper, std::string_view item, const std::vector<T>& list) {
    for (const T& entry : list) Visit(std::string(wrapper) + "/" + std::string(item), entry);
  }

  template <class T>
  void Visit(std::string_view name, const T& field) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (std::string flaw = Flaw(field); !flaw.empty()) {
        fuzz::Broken("termex_fuzz", base::Format("%s/%s: %s in %q", path, name, flaw, field));
      }
    } else if constexpr (std::is_arithmetic_v<T>) {
      // numbers carry no text
    } else if constexpr (requires { field.has_value(); }) {
      if (field) Visit(name, *field);
    } else {
      const size_t size = path.size();
      path += "/" + std::string(name);
      termex::Describe(*this, field);
      path.resize(size);
    }
  }
};

const bool kCheckText = [] {
  const char* off = std::getenv("TERMEX_FUZZ_NO_TEXT_CHECK");
  return off == nullptr || std::string_view(off) != "1";
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto request = termex::DecodeRequest(fuzz::Text(data, size));
  if (!request || !kCheckText) return 0;
  TextCheck check{"Request"};
  termex::Describe(check, std::as_const(*request));
  return 0;
}
