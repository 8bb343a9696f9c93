#include <gtest/gtest.h>

#include "decoder/errors.h"
#include "decoder/master.h"

TEST(Utilities, RoundUp) {
  EXPECT_EQ(round_up(0, 8), 0);
  EXPECT_EQ(round_up(1, 8), 8);
  EXPECT_EQ(round_up(16, 8), 16);
}
