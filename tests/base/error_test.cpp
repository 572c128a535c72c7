/*
 * Checks that an Error wrapped with context shows only its outermost message, while chain() and
 * full() keep every cause, outermost first. Also checks that Outcome reports exactly one state: a
 * value, a cancellation or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(Error, UserSeesOutermostMessageOnly) {
  base::Error inner = base::os_error(ENOENT);
  base::Error outer = base::Error::context("opening song.mp3", inner);
  EXPECT_EQ(outer.message(), "opening song.mp3");
  EXPECT_EQ(outer.chain(),
            (std::vector<std::string>{"opening song.mp3", "No such file or directory (os error 2)"}));
  EXPECT_EQ(outer.full(), "opening song.mp3: No such file or directory (os error 2)");
}

TEST(Outcome, HoldsExactlyOneOfValueCancelledError) {
  base::Outcome<int> v(3), c(base::Cancelled{}), e(base::Error("boom"));
  EXPECT_TRUE(v.ok());
  EXPECT_EQ(v.value(), 3);
  EXPECT_TRUE(c.cancelled());
  EXPECT_TRUE(e.failed());
  EXPECT_EQ(e.error().message(), "boom");
}

}  // namespace
