/*
 * Builds a ValueError and checks that what() returns its message unchanged.
 */
#include <gtest/gtest.h>

#include "platform/errors.hpp"

TEST(Smoke, ErrorsCarryMessages) {
  tvl::ValueError e("bad");
  EXPECT_STREQ(e.what(), "bad");
}
