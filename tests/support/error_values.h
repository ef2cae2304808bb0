#pragma once
// Fixed error values: each keeps its exact text and is told apart by identity,
// so that an error made anew with the same text is not taken for it.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "base/error.h"

namespace testsupport {

struct ErrorValue {
  const base::Error& err;
  std::string text;
};

inline void ExpectErrorValues(std::span<const ErrorValue> values) {
  for (const auto& v : values) {
    ASSERT_NE(v.err, nullptr) << v.text;
    EXPECT_EQ(v.err->Message(), v.text);
    EXPECT_FALSE(base::Is(base::NewError(v.text), v.err)) << v.text;
    EXPECT_TRUE(base::Is(base::WrapError("wrapped: " + v.text, v.err), v.err)) << v.text;
  }
}

}  // namespace testsupport
