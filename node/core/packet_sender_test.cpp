#include "node/core/packet_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace node {
namespace {

using namespace std::chrono_literals;

TEST(ScopedDeadline, InnerScopeOnlyShortensAndRestoresExactly) {
  EXPECT_FALSE(has_thread_deadline());
  {
    ScopedDeadline outer(2000);
    const auto outer_deadline = thread_send_deadline();
    {
      ScopedDeadline inner(60000);
      EXPECT_EQ(thread_send_deadline(), outer_deadline);
      {
        ScopedDeadline shorter(10);
        EXPECT_LT(thread_send_deadline(), outer_deadline);
      }
      EXPECT_EQ(thread_send_deadline(), outer_deadline);
    }
    EXPECT_EQ(thread_send_deadline(), outer_deadline);
  }
  EXPECT_FALSE(has_thread_deadline());
}

TEST(ScopedDeadline, ClampedTimeoutTable) {
  struct Case {
    std::int64_t asked;
    std::chrono::nanoseconds remaining;
    std::int64_t expected;
  };
  const Case cases[] = {
      {100, 400us, 1}, {100, 40ms, 40},      {100, 20s, 100},   {100, 0ns, 0},
      {100, -5ms, 0},  {3000, 1500ms, 1500}, {5000, 20s, 5000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clamp_timeout_to_remaining(c.asked, c.remaining), c.expected)
        << c.asked << " with " << c.remaining.count() << " ns left";
  }
  EXPECT_EQ(deadline_clamped_timeout(100), 100);  // no deadline on this thread
}

TEST(ScopedDeadline, PassedDeadlineIsSeen) {
  ScopedDeadline scope(1);
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(has_deadline_passed());
  EXPECT_EQ(deadline_clamped_timeout(100), 0);
}

TEST(ScopedDeadline, StateIsPerThread) {
  ScopedDeadline scope(1000);
  bool other_has_deadline = true;
  std::thread([&] { other_has_deadline = has_thread_deadline(); }).join();
  EXPECT_FALSE(other_has_deadline);
  EXPECT_TRUE(has_thread_deadline());
}

}  // namespace
}  // namespace node
