#pragma once
// The node's tunable thresholds in network_rules.dat: lines "key=value" in a
// fixed order, CR LF line ends. No cached copy: read the file at each use.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace node {

inline constexpr char kNetworkRulesFileName[] = "network_rules.dat";

struct NetworkRules {
  std::uint64_t soft_probe_limit = 10;
  std::uint64_t bootstrap_successes = 8;            // at least 8
  std::uint64_t bootstrap_stable_hours = 48;        // at least 48
  std::uint64_t peer_failures = 8;                  // at least 8
  std::uint64_t peer_failure_hours = 48;            // at least 48
  std::uint64_t lookup_cycles_before_demotion = 3;  // at least 3
  std::uint64_t probe_timeout_seconds = 6;          // at least 1
  std::uint64_t lookup_forward_limit = 5;           // at most 8
  std::uint64_t punch_attempt_seconds = 30;         // 5..120
  std::uint64_t punch_keepalive_seconds = 15;       // 5..60
  bool force_relay = false;
};

// The record with every limit applied (soft_probe_limit is free).
NetworkRules clamp_network_rules(NetworkRules rules);

// The eleven lines as the node writes them, limits applied, each ended by CR LF.
std::string serialize_network_rules(const NetworkRules& rules);

// Reads lines up to LF from the defaults: unknown keys, lines without "="
// and unreadable values are skipped; a later line wins; limits applied.
NetworkRules parse_network_rules(std::string_view text);

// Reads `path`; a file that cannot be opened is first written with the
// defaults. Never fails. Any thread.
NetworkRules load_network_rules(const std::filesystem::path& path);

// Writes `path` + ".tmp" and moves it over `path` in one rename, so readers
// see the old or the new file. False (old file intact) when that failed.
[[nodiscard]] bool save_network_rules(const NetworkRules& rules, const std::filesystem::path& path);

}  // namespace node
