#include "node/routes/candidate_gate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace node {
namespace {

using namespace std::chrono_literals;

Peer endpoint(int n, const std::string& host) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", n);
  return Peer{id, host, 40127};
}

TEST(CandidateGate, EachSourceHoldsAFewUnansweredEndpointsAndNoOneElsesBudget) {
  CandidateGate gate;
  const auto t0 = CandidateGate::Clock::time_point{} + 1h;
  for (std::size_t i = 0; i < kCandidatesPerSource; ++i) {
    EXPECT_TRUE(gate.admit("10.0.0.1", endpoint(static_cast<int>(i), "10.0.0.1"), t0));
  }
  EXPECT_FALSE(gate.admit("10.0.0.1", endpoint(99, "10.0.0.1"), t0));
  // An endpoint already counted passes again; the full source costs nothing more.
  EXPECT_TRUE(gate.admit("10.0.0.1", endpoint(0, "10.0.0.1"), t0 + 1s));
  // A crowd of genuine nodes, one endpoint each, is never held back by it.
  for (int host = 2; host <= 200; ++host) {
    const std::string address = "10.0.1." + std::to_string(host % 250);
    EXPECT_TRUE(gate.admit("10.0.2." + std::to_string(host), endpoint(1000 + host, address), t0))
        << host;
  }
  // Once the first source's node answered, its budget is back at once.
  gate.answered(endpoint(0, "10.0.0.1").node_id);
  EXPECT_EQ(gate.held_by("10.0.0.1"), kCandidatesPerSource - 1);
  EXPECT_TRUE(gate.admit("10.0.0.1", endpoint(99, "10.0.0.1"), t0 + 2s));
  // Unanswered endpoints leave after their lifetime.
  EXPECT_FALSE(gate.admit("10.0.0.1", endpoint(100, "10.0.0.1"), t0 + 3s));
  EXPECT_TRUE(gate.admit("10.0.0.1", endpoint(100, "10.0.0.1"), t0 + kCandidateLifetime));
}

TEST(CandidateGate, WhenFullTheSourceHoldingTheMostGivesWayOldestFirst) {
  CandidateGate gate;
  const auto t0 = CandidateGate::Clock::time_point{} + 1h;
  // Spoofed sources fill the table, four endpoints each.
  int n = 0;
  for (int source = 0; gate.size() < kMaxPendingCandidates; ++source) {
    const std::string address =
        "10.9." + std::to_string(source / 250) + "." + std::to_string(source % 250);
    for (std::size_t i = 0; i < kCandidatesPerSource; ++i) {
      ASSERT_TRUE(gate.admit(address, endpoint(n++, address), t0 + std::chrono::milliseconds(n)));
    }
  }
  ASSERT_EQ(gate.held_by("10.9.0.0"), kCandidatesPerSource);
  // A genuine newcomer still gets in: the oldest endpoint of a source that
  // holds the most gives way, and the newcomer's own source holds one.
  EXPECT_TRUE(gate.admit("10.1.0.7", endpoint(5000, "10.1.0.7"), t0 + 10s));
  EXPECT_EQ(gate.size(), kMaxPendingCandidates);
  EXPECT_EQ(gate.held_by("10.1.0.7"), 1u);
  EXPECT_EQ(gate.held_by("10.9.0.0"), kCandidatesPerSource - 1);
  // A second newcomer takes the place of the next oldest, from another source.
  EXPECT_TRUE(gate.admit("10.1.0.8", endpoint(5001, "10.1.0.8"), t0 + 11s));
  EXPECT_EQ(gate.held_by("10.1.0.7"), 1u);
  EXPECT_EQ(gate.held_by("10.9.0.1"), kCandidatesPerSource - 1);
}

TEST(SilentCandidates, GreetedEndpointsStaySilentUntilHeardFrom) {
  SilentCandidates silent;
  const std::string a(32, 'a');
  silent.add(Peer{a, "10.0.0.1", 40127});
  const PeerEntry beacon{a, "10.0.0.1", 40127};
  const PeerEntry other{a, "10.0.0.9", 40127};
  EXPECT_TRUE(silent.is_silent(a, "10.0.0.1", 40127));
  EXPECT_TRUE(silent.only_silent(a, {beacon}));
  EXPECT_FALSE(silent.only_silent(a, {beacon, other}));
  EXPECT_FALSE(silent.only_silent(a, {}));
  const std::vector<PeerEntry> left = silent.audible(a, {beacon, other});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].host, "10.0.0.9");
  silent.heard_from(a);
  EXPECT_FALSE(silent.is_silent(a, "10.0.0.1", 40127));
  EXPECT_EQ(silent.size(), 0u);
}

TEST(SilentCandidates, HoldsABoundedNumberOldestOut) {
  SilentCandidates silent;
  const auto id = [](std::size_t i) {
    std::string s = std::to_string(i);
    return std::string(32 - s.size(), '0') + s;
  };
  for (std::size_t i = 0; i < kMaxSilentCandidates + 10; ++i) {
    silent.add(Peer{id(i), "10.0.0.1", 1});
  }
  EXPECT_EQ(silent.size(), kMaxSilentCandidates);
  EXPECT_FALSE(silent.is_silent(id(0), "10.0.0.1", 1));
  EXPECT_TRUE(silent.is_silent(id(kMaxSilentCandidates + 9), "10.0.0.1", 1));
}

}  // namespace
}  // namespace node
