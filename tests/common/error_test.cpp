/*
 * Checks that a wrapped error shows the user only its outermost message while the chain keeps
 * every cause, and that an Outcome reports exactly one of a value, a cancellation or an error.
 */
#include "engines/common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(Error, UserSeesOutermostMessageOnly) {
  common::Error inner = common::os_error(ENOENT);
  common::Error outer = common::Error::context("opening song.mp3", inner);
  EXPECT_EQ(outer.message(), "opening song.mp3");
  EXPECT_EQ(outer.chain(), (std::vector<std::string>{"opening song.mp3", "No such file or directory (os error 2)"}));
  // full joins the chain, outermost first, with ": ".
  EXPECT_EQ(outer.full(), "opening song.mp3: No such file or directory (os error 2)");
}

TEST(Outcome, HoldsExactlyOneOfValueCancelledError) {
  common::Outcome<int> v(3), c(common::Cancelled{}), e(common::Error("boom"));
  EXPECT_TRUE(v.ok());
  EXPECT_EQ(v.value(), 3);
  EXPECT_TRUE(c.cancelled());
  EXPECT_TRUE(e.failed());
  EXPECT_EQ(e.error().message(), "boom");
}

}  // namespace
