#include "node/core/network_rules.h"

#include <gtest/gtest.h>

#include "node/core/test_temp_dir.h"

namespace node {
namespace {

constexpr char kDefaultFile[] =
    "soft_probe_limit=10\r\nbootstrap_successes=8\r\nbootstrap_stable_hours=48\r\n"
    "peer_failures=8\r\npeer_failure_hours=48\r\nlookup_cycles_before_demotion=3\r\n"
    "probe_timeout_seconds=6\r\nlookup_forward_limit=5\r\npunch_attempt_seconds=30\r\n"
    "punch_keepalive_seconds=15\r\nforce_relay=0\r\n";

TEST(NetworkRules, MissingFileGivesDefaultsAndIsWritten) {
  testing::TempDir dir;
  const NetworkRules rules = load_network_rules(dir / kNetworkRulesFileName);
  EXPECT_EQ(rules.soft_probe_limit, 10u);
  EXPECT_EQ(rules.punch_keepalive_seconds, 15u);
  EXPECT_FALSE(rules.force_relay);
  EXPECT_EQ(dir.read(kNetworkRulesFileName), kDefaultFile);
  EXPECT_FALSE(dir.exists("network_rules.dat.tmp"));
}

TEST(NetworkRules, LimitsAreApplied) {
  struct Case {
    const char* line;
    std::uint64_t NetworkRules::*field;
    std::uint64_t value;
  } cases[] = {
      {"bootstrap_successes=3", &NetworkRules::bootstrap_successes, 8},
      {"bootstrap_successes=30", &NetworkRules::bootstrap_successes, 30},
      {"bootstrap_stable_hours=1", &NetworkRules::bootstrap_stable_hours, 48},
      {"peer_failures=7", &NetworkRules::peer_failures, 8},
      {"peer_failure_hours=47", &NetworkRules::peer_failure_hours, 48},
      {"lookup_cycles_before_demotion=0", &NetworkRules::lookup_cycles_before_demotion, 3},
      {"lookup_forward_limit=20", &NetworkRules::lookup_forward_limit, 8},
      {"lookup_forward_limit=0", &NetworkRules::lookup_forward_limit, 0},
      {"punch_attempt_seconds=2", &NetworkRules::punch_attempt_seconds, 5},
      {"punch_attempt_seconds=500", &NetworkRules::punch_attempt_seconds, 120},
      {"punch_keepalive_seconds=1", &NetworkRules::punch_keepalive_seconds, 5},
      {"punch_keepalive_seconds=61", &NetworkRules::punch_keepalive_seconds, 60},
      {"probe_timeout_seconds=0", &NetworkRules::probe_timeout_seconds, 1},
      {"soft_probe_limit=0", &NetworkRules::soft_probe_limit, 0},
      {"soft_probe_limit=99999", &NetworkRules::soft_probe_limit, 99999},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_network_rules(c.line).*c.field, c.value) << c.line;
  }
}

TEST(NetworkRules, LinesAndValuesAsAStreamReadsThem) {
  struct Case {
    const char* text;
    std::uint64_t soft_probe_limit;
  } cases[] = {
      {"soft_probe_limit=4\r\n", 4},
      {"soft_probe_limit= 4x\n", 4},
      {"soft_probe_limit=+4\n", 4},
      {"soft_probe_limit=x\n", 10},
      {"soft_probe_limit=-4\n", 10},
      {"soft_probe_limit=\n", 10},
      {" soft_probe_limit=4\n", 10},
      {"SOFT_PROBE_LIMIT=4\n", 10},
      {"soft_probe_limit=4\nsoft_probe_limit=5", 5},
      {"soft_probe_limit=99999999999999999999\n", 10},
      {"soft_probe_limit=18446744073709551615\n", 18446744073709551615u},
      {"\n\nnonsense\nsoft_probe_limit=4=5\n", 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_network_rules(c.text).soft_probe_limit, c.soft_probe_limit) << c.text;
  }
}

TEST(NetworkRules, ForceRelayFlag) {
  EXPECT_TRUE(parse_network_rules("force_relay=7\r\n").force_relay);
  EXPECT_TRUE(parse_network_rules("force_relay=1").force_relay);
  EXPECT_FALSE(parse_network_rules("force_relay=0").force_relay);
  EXPECT_FALSE(parse_network_rules("force_relay=on").force_relay);
}

TEST(NetworkRules, SaveWritesClampedValuesAndReadsBack) {
  testing::TempDir dir;
  const auto path = dir / kNetworkRulesFileName;
  NetworkRules rules;
  rules.bootstrap_successes = 2;
  rules.punch_attempt_seconds = 1000;
  rules.soft_probe_limit = 0;
  rules.force_relay = true;
  ASSERT_TRUE(save_network_rules(rules, path));
  const std::string text = dir.read(kNetworkRulesFileName);
  EXPECT_TRUE(text.starts_with("soft_probe_limit=0\r\nbootstrap_successes=8\r\n")) << text;
  EXPECT_NE(text.find("\r\npunch_attempt_seconds=120\r\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\r\nforce_relay=1\r\n"));
  const NetworkRules back = load_network_rules(path);
  EXPECT_EQ(back.bootstrap_successes, 8u);
  EXPECT_EQ(back.soft_probe_limit, 0u);
  EXPECT_TRUE(back.force_relay);
}

TEST(NetworkRules, FailedSaveLeavesOldFile) {
  testing::TempDir dir;
  const auto path = dir / kNetworkRulesFileName;
  ASSERT_TRUE(save_network_rules(NetworkRules{}, path));
  std::filesystem::create_directory(dir / "network_rules.dat.tmp");  // the temporary cannot be made
  NetworkRules changed;
  changed.force_relay = true;
  EXPECT_FALSE(save_network_rules(changed, path));
  EXPECT_EQ(dir.read(kNetworkRulesFileName), kDefaultFile);
}

}  // namespace
}  // namespace node
