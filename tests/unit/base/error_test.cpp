/*
 * Checks that errors are matched by identity along their chain of causes, not by text, and that
 * null stands for success.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, IdentityNotText) {
  Error a = NewError("not found");
  Error b = NewError("not found");
  EXPECT_TRUE(Is(a, a));
  EXPECT_FALSE(Is(a, b));  // same text, other error
  EXPECT_EQ(ErrorText(a), "not found");
}

TEST(Error, WrapKeepsChain) {
  Error root = NewError("root");
  Error mid = WrapError("mid: root", root);
  Error top = WrapError("top: mid: root", mid);
  // Is follows causes from its first argument only, so swapping the arguments below gives false.
  EXPECT_TRUE(Is(top, root));
  EXPECT_TRUE(Is(top, mid));
  EXPECT_FALSE(Is(root, top));
  EXPECT_EQ(ErrorText(top), "top: mid: root");
  EXPECT_EQ(top->Cause(), mid);
}

TEST(Error, NilIsSuccess) {
  EXPECT_EQ(ErrorText(nullptr), "<nil>");
  EXPECT_TRUE(Is(nullptr, nullptr));
  // Reaching the end of a chain does not count as matching null.
  EXPECT_FALSE(Is(NewError("x"), nullptr));
  EXPECT_FALSE(Is(nullptr, NewError("x")));
}

TEST(Error, FailMakesUnexpected) {
  Error e = NewError("bad");
  Result<int> r = Fail(e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), e);
}

}  // namespace
}  // namespace base
