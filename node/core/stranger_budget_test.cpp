#include "node/core/stranger_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace node {
namespace {

using Clock = StrangerBudget::Clock;
using std::chrono::seconds;

std::string address(int i) {
  return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256);
}

// Units of one each, asked until one is refused or `most` were admitted.
std::size_t take(StrangerBudget& budget, const std::string& source, Clock::time_point now,
                 std::size_t most = 1000) {
  std::size_t admitted = 0;
  while (admitted < most && budget.admit(source, now)) ++admitted;
  return admitted;
}

// `sources` addresses that ask a unit each in turn, as a paced flood does,
// until none is admitted any more; returns what each got.
std::vector<std::size_t> crowd(StrangerBudget& budget, int sources, Clock::time_point now,
                               int first = 0) {
  std::vector<std::size_t> got(static_cast<std::size_t>(sources), 0);
  for (bool any = true; any;) {
    any = false;
    for (int i = 0; i < sources; ++i) {
      if (budget.admit(address(first + i), now)) {
        ++got[static_cast<std::size_t>(i)];
        any = true;
      }
    }
  }
  return got;
}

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

// The share of each source shrinks as more sources ask, so that together
// they never get more than the minute's total.
TEST(StrangerBudget, EachSourcesShareShrinksAsMoreAsk) {
  constexpr std::size_t kTotal = kStrangerWorkTotalPerMinute;
  struct Case {
    int sources;
    std::size_t share;
  };
  for (const Case& c : {Case{1, kStrangerWorkPerSource}, Case{100, kStrangerWorkPerSource},
                        Case{200, kTotal / 200}, Case{700, kTotal / 700},
                        Case{4096, kTotal / 4096}}) {
    StrangerBudget budget;
    const std::vector<std::size_t> got = crowd(budget, c.sources, Clock::time_point{});
    std::size_t sum = 0;
    for (std::size_t g : got) {
      ASSERT_EQ(g, c.share) << c.sources << " sources";
      sum += g;
    }
    EXPECT_LE(sum, kTotal) << c.sources << " sources";
  }
}

// Sources that come one after another, each taking all it may at once,
// never take more than twice the total: the first window of a crowd is
// bounded however its sources arrive.
TEST(StrangerBudget, NoOrderOfArrivalsPassesTwiceTheTotal) {
  constexpr std::size_t kTotal = kStrangerWorkTotalPerMinute;
  StrangerBudget budget;
  const Clock::time_point t0{};
  std::size_t sum = 0;
  for (int i = 0; i < 4096; ++i) {
    sum += take(budget, address(i), t0 + std::chrono::milliseconds(i));
  }
  EXPECT_LE(sum, 2 * kTotal);
  EXPECT_GE(sum, kTotal);
}

// Sources that came while few asked took their whole limit, filling the
// total; a crowd that comes after them, and then a newcomer, each still
// get today's share at once.
TEST(StrangerBudget, EarlyComersWhoTookMoreDoNotLockOutLaterOnes) {
  constexpr std::size_t kTotal = kStrangerWorkTotalPerMinute;
  StrangerBudget budget;
  const Clock::time_point t0{};
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(take(budget, address(i), t0), kStrangerWorkPerSource) << i;
  }
  // The crowd's first units arrive together, as a paced flood's do.
  for (int i = 100; i < 700; ++i) ASSERT_TRUE(budget.admit(address(i), t0)) << i;
  const std::vector<std::size_t> got = crowd(budget, 600, t0, 100);
  EXPECT_EQ(got, std::vector<std::size_t>(600, kTotal / 700 - 1));
  const Clock::time_point later = t0 + seconds(20);
  EXPECT_TRUE(budget.admit("192.0.2.1", later));
  EXPECT_TRUE(budget.admit("192.0.2.1", later, kCryptoControlUnits));
  EXPECT_EQ(1 + kCryptoControlUnits + take(budget, "192.0.2.1", later), kTotal / 701);
  EXPECT_EQ(crowd(budget, 700, later), std::vector<std::size_t>(700, 0));
}

// A newcomer during a flood from 700 sources, each keeping to its share,
// gets its own share at once: a greeting and a crypto offer.
TEST(StrangerBudget, ANewcomerDuringAFloodGetsItsShareAtOnce) {
  constexpr std::size_t kTotal = kStrangerWorkTotalPerMinute;
  StrangerBudget budget;
  const Clock::time_point t0{};
  (void)crowd(budget, 700, t0);
  const Clock::time_point later = t0 + seconds(30);
  EXPECT_EQ(crowd(budget, 700, later), std::vector<std::size_t>(700, 0));
  EXPECT_TRUE(budget.admit("192.0.2.1", later));
  EXPECT_TRUE(budget.admit("192.0.2.1", later, kCryptoControlUnits));
  EXPECT_EQ(1 + kCryptoControlUnits + take(budget, "192.0.2.1", later), kTotal / 701);
  // The crowd is still held to its share meanwhile.
  EXPECT_EQ(crowd(budget, 700, later), std::vector<std::size_t>(700, 0));
}

// A source's share comes back once the crowd's windows end, and a window's
// end gives a source its whole share again.
TEST(StrangerBudget, AShareComesBackWhenTheCrowdGoes) {
  constexpr std::size_t kTotal = kStrangerWorkTotalPerMinute;
  StrangerBudget budget;
  const Clock::time_point t0{};
  (void)crowd(budget, 700, t0);
  const std::string lone = "192.0.2.7";
  EXPECT_EQ(take(budget, lone, t0 + seconds(30)), kTotal / 701);
  EXPECT_EQ(take(budget, lone, t0 + seconds(59)), 0u);
  // The crowd's windows ended; the lone source's own window goes on.
  EXPECT_EQ(take(budget, lone, t0 + seconds(60)), kStrangerWorkPerSource - kTotal / 701);
  EXPECT_EQ(budget.source_count(), 1u);
  EXPECT_EQ(take(budget, lone, t0 + seconds(89)), 0u);
  EXPECT_EQ(take(budget, lone, t0 + seconds(90)), kStrangerWorkPerSource);
  // The crowd is back once the lone window ended, with the same shares.
  EXPECT_EQ(crowd(budget, 700, t0 + seconds(150)), std::vector<std::size_t>(700, kTotal / 700));
}

// Sources pushed out of a full table start afresh, while what their
// windows admitted still counts toward the total: a crowd larger than the
// table gains nothing by pushing itself out.
TEST(StrangerBudget, SourcesPastTheTableStillCountTowardTheTotal) {
  StrangerBudget budget(10, seconds(60), 8, 60);  // 60 units a window, 8 sources
  const Clock::time_point t0{};
  std::size_t sum = 0;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 64; ++i) sum += take(budget, address(i), t0 + seconds(round));
  }
  EXPECT_LE(sum, 2 * 60u);
  EXPECT_LE(budget.source_count(), 8u);
  // Once those windows ended, the total is there again.
  EXPECT_EQ(take(budget, "192.0.2.9", t0 + seconds(80)), 10u);
}

}  // namespace
}  // namespace node
