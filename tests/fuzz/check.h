#pragma once
// What the harnesses share: stopping a run on a broken invariant, saying which,
// and the invariants themselves. libFuzzer keeps the input that led to the
// abort as a crash artifact.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "json/json.h"

namespace fuzz {

[[noreturn]] inline void Broken(std::string_view harness, std::string_view what) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(harness.size()), harness.data(), static_cast<int>(what.size()),
               what.data());
  std::abort();
}

inline std::string_view Text(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// text, the encoding of a T, must read back as a T that encodes to the same
// text: whoever stores again what they read loses nothing.
template <class T>
void CheckReadsBack(std::string_view harness, std::string_view what, const std::string& text) {
  auto back = json::Unmarshal<T>(text);
  if (!back) Broken(harness, base::Format("%s encodes as %q, which does not read back: %s", what, text, back.error()));
  auto again = json::Marshal(*back);
  if (!again || *again != text) {
    Broken(harness, base::Format("%s encodes as %q, which reads back as %q", what, text,
                                 again ? *again : again.error()->Message()));
  }
}

}  // namespace fuzz
