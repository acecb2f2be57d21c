#include "node/core/source_shares.h"

#include <gtest/gtest.h>

#include <string>

namespace node {
namespace {

// A flood from one source gives way before anyone else, oldest first; once
// every source holds one, the oldest entry of all goes.
TEST(SourceShares, TheSourceHoldingTheMostGivesWayOldestFirst) {
  SourceShares shares;
  EXPECT_EQ(shares.next_to_give_way(), std::nullopt);
  shares.add("genuine", "g1");
  for (int i = 0; i < 5; ++i) shares.add("flood", "f" + std::to_string(i));
  shares.add("other", "o1");
  EXPECT_EQ(shares.size(), 7u);
  EXPECT_EQ(shares.held_by("flood"), 5u);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(shares.next_to_give_way(), "f" + std::to_string(i));
    ASSERT_TRUE(shares.remove("f" + std::to_string(i)));
  }
  // One each: the oldest of all, the genuine entry made first.
  EXPECT_EQ(shares.next_to_give_way(), "g1");
  ASSERT_TRUE(shares.remove("f4"));
  EXPECT_EQ(shares.next_to_give_way(), "g1");
  EXPECT_EQ(shares.source_of("o1"), "other");

  // Adding an entry again moves it to the newest place of its new source.
  shares.add("other", "g1");
  EXPECT_EQ(shares.held_by("genuine"), 0u);
  EXPECT_EQ(shares.next_to_give_way(), "o1");
  EXPECT_FALSE(shares.remove("f4"));
  EXPECT_TRUE(shares.contains("g1"));
  shares.clear();
  EXPECT_EQ(shares.size(), 0u);
  EXPECT_EQ(shares.next_to_give_way(), std::nullopt);
}

}  // namespace
}  // namespace node
