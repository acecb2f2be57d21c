#include "node/core/key_throttle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace node {
namespace {

TEST(KeyThrottle, AKeyPassesOncePerHoldAndAFloodStaysAtTheBound) {
  KeyThrottle<std::int64_t, std::int64_t> throttle(60, 100);
  EXPECT_TRUE(throttle.pass("peer", 1000));
  EXPECT_FALSE(throttle.pass("peer", 1059));
  EXPECT_FALSE(throttle.pass("peer", 999));  // a stamp later than now holds
  EXPECT_TRUE(throttle.pass("peer", 1060));
  // New keys past the bound push out the oldest stamps, never the table's size.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(throttle.pass("made-up-" + std::to_string(i), 1061));
  EXPECT_EQ(throttle.size(), 100u);
  EXPECT_TRUE(throttle.pass("peer", 1062));
  // Stamps older than the hold are forgotten as time goes on.
  EXPECT_TRUE(throttle.pass("late", 2000));
  EXPECT_EQ(throttle.size(), 1u);
}

}  // namespace
}  // namespace node
