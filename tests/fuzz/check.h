#pragma once
// What the harnesses share: stopping a run on a broken invariant, saying which.
// libFuzzer keeps the input that led to the abort as a crash artifact.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"

namespace fuzz {

[[noreturn]] inline void Broken(std::string_view harness, std::string_view what) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(harness.size()), harness.data(),
               static_cast<int>(what.size()), what.data());
  std::abort();
}

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
