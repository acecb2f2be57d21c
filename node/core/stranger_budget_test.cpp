#include "node/core/stranger_budget.h"

#include <gtest/gtest.h>

#include <string>

namespace node {
namespace {

using Clock = StrangerBudget::Clock;

// One source's flood uses its own units only; every other source, a crowd
// of them included, still has all of its own.
TEST(StrangerBudget, EachSourceHasItsOwnUnitsAMinute) {
  StrangerBudget budget(3, std::chrono::seconds(60), 1000);
  const Clock::time_point t0{};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.admit("10.0.0.1", t0));
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(budget.admit("10.0.0.1", t0));
  for (int host = 0; host < 500; ++host) {
    const std::string source = "10.1." + std::to_string(host / 250) + "." + std::to_string(host);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(budget.admit(source, t0)) << source;
  }
  EXPECT_FALSE(budget.admit("10.0.0.1", t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(budget.admit("10.0.0.1", t0 + std::chrono::seconds(60)));
  EXPECT_EQ(budget.source_count(), 1u);
}

// Costly work takes several units at once, and only while they are left.
TEST(StrangerBudget, WorkOfSeveralUnitsNeedsThemAllLeft) {
  StrangerBudget budget(10, std::chrono::seconds(60), 10);
  const Clock::time_point t0{};
  EXPECT_TRUE(budget.admit("a", t0, 8));
  EXPECT_FALSE(budget.admit("a", t0, 8));
  EXPECT_TRUE(budget.admit("a", t0, 2));
  EXPECT_FALSE(budget.admit("a", t0));
}

// A full table forgets the source whose window began first.
TEST(StrangerBudget, AFullTableForgetsTheOldestSource) {
  StrangerBudget budget(1, std::chrono::seconds(60), 2);
  const Clock::time_point t0{};
  EXPECT_TRUE(budget.admit("a", t0));
  EXPECT_TRUE(budget.admit("b", t0 + std::chrono::seconds(1)));
  EXPECT_TRUE(budget.admit("c", t0 + std::chrono::seconds(2)));
  EXPECT_EQ(budget.source_count(), 2u);
  EXPECT_FALSE(budget.admit("b", t0 + std::chrono::seconds(3)));
  EXPECT_TRUE(budget.admit("a", t0 + std::chrono::seconds(3)));
}

}  // namespace
}  // namespace node
