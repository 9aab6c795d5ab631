/*
 * Throws a ValueError and catches it as Error: type_name() must still name the thrown kind.
 */
#include <gtest/gtest.h>

#include "tavrin/common/errors.h"

namespace tavrin {
namespace {

TEST(Errors, KindsCarryTheirTypeNames) {
  try {
    throw ValueError("bad value");
  } catch (const Error& e) {
    EXPECT_STREQ(e.type_name(), "ValueError");
    EXPECT_STREQ(e.what(), "bad value");
  }
}

}  // namespace
}  // namespace tavrin
