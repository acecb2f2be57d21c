#include "node/routes/candidate_gate.h"

#include <gtest/gtest.h>

#include <string>

namespace node {
namespace {

using namespace std::chrono_literals;

TEST(CandidateGate, NewEndpointsPerSourceAndPerMinuteAreBounded) {
  CandidateGate gate;
  const auto t0 = CandidateGate::Clock::time_point{} + 1h;
  for (std::size_t i = 0; i < kCandidatesPerSource; ++i) EXPECT_TRUE(gate.admit("10.0.0.1", t0));
  EXPECT_FALSE(gate.admit("10.0.0.1", t0));
  std::size_t admitted = kCandidatesPerSource;
  for (int host = 2; host < 100; ++host) {
    if (gate.admit("10.0.0." + std::to_string(host), t0 + 1s)) ++admitted;
  }
  EXPECT_EQ(admitted, kCandidatesPerWindow);
  EXPECT_FALSE(gate.admit("10.0.1.1", t0 + 59s));
  // A minute on, the first source's budget is back; the others' a second later.
  EXPECT_TRUE(gate.admit("10.0.0.1", t0 + kCandidateWindow));
  EXPECT_TRUE(gate.admit("10.0.1.1", t0 + kCandidateWindow + 1s));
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
