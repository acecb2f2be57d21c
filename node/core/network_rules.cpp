#include "node/core/network_rules.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/files/files.h"

namespace node {
namespace {

// The numeric keys in file order, with their fields.
struct NumericRule {
  std::string_view key;
  std::uint64_t NetworkRules::*field;
};
constexpr NumericRule kNumericRules[] = {
    {"soft_probe_limit", &NetworkRules::soft_probe_limit},
    {"bootstrap_successes", &NetworkRules::bootstrap_successes},
    {"bootstrap_stable_hours", &NetworkRules::bootstrap_stable_hours},
    {"peer_failures", &NetworkRules::peer_failures},
    {"peer_failure_hours", &NetworkRules::peer_failure_hours},
    {"lookup_cycles_before_demotion", &NetworkRules::lookup_cycles_before_demotion},
    {"probe_timeout_seconds", &NetworkRules::probe_timeout_seconds},
    {"lookup_forward_limit", &NetworkRules::lookup_forward_limit},
    {"punch_attempt_seconds", &NetworkRules::punch_attempt_seconds},
    {"punch_keepalive_seconds", &NetworkRules::punch_keepalive_seconds},
};
constexpr std::string_view kForceRelayKey = "force_relay";

// Reads an unsigned number the way a stream does (leading blanks, an
// optional "+", digits up to the first non-digit). A minus sign, no digit
// or a value beyond 64 bits cannot be read.
std::optional<std::uint64_t> read_unsigned(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\n\v\f\r");
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  if (text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr == text.data()) return std::nullopt;
  return value;
}

}  // namespace

NetworkRules clamp_network_rules(NetworkRules rules) {
  rules.bootstrap_successes = std::max<std::uint64_t>(rules.bootstrap_successes, 8);
  rules.bootstrap_stable_hours = std::max<std::uint64_t>(rules.bootstrap_stable_hours, 48);
  rules.peer_failures = std::max<std::uint64_t>(rules.peer_failures, 8);
  rules.peer_failure_hours = std::max<std::uint64_t>(rules.peer_failure_hours, 48);
  rules.lookup_cycles_before_demotion =
      std::max<std::uint64_t>(rules.lookup_cycles_before_demotion, 3);
  rules.probe_timeout_seconds = std::max<std::uint64_t>(rules.probe_timeout_seconds, 1);
  rules.lookup_forward_limit = std::min<std::uint64_t>(rules.lookup_forward_limit, 8);
  rules.punch_attempt_seconds = std::clamp<std::uint64_t>(rules.punch_attempt_seconds, 5, 120);
  rules.punch_keepalive_seconds = std::clamp<std::uint64_t>(rules.punch_keepalive_seconds, 5, 60);
  return rules;
}

std::string serialize_network_rules(const NetworkRules& rules) {
  const NetworkRules clamped = clamp_network_rules(rules);
  std::string out;
  for (const NumericRule& rule : kNumericRules) {
    out.append(rule.key);
    out.push_back('=');
    out.append(std::to_string(clamped.*rule.field));
    out.append("\r\n");
  }
  out.append(kForceRelayKey);
  out.append(clamped.force_relay ? "=1\r\n" : "=0\r\n");
  return out;
}

NetworkRules parse_network_rules(std::string_view text) {
  NetworkRules rules;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::size_t eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::optional<std::uint64_t> value = read_unsigned(line.substr(eq + 1));
    if (!value) continue;
    if (key == kForceRelayKey) {
      rules.force_relay = *value != 0;
      continue;
    }
    for (const NumericRule& rule : kNumericRules) {
      if (rule.key == key) rules.*rule.field = *value;
    }
  }
  return clamp_network_rules(rules);
}

NetworkRules load_network_rules(const std::filesystem::path& path) {
  const auto text = platform::files::read_file(path.string());
  if (!text) {
    const NetworkRules defaults;
    (void)save_network_rules(defaults, path);  // the defaults hold even when this fails
    return defaults;
  }
  return parse_network_rules(*text);
}

bool save_network_rules(const NetworkRules& rules, const std::filesystem::path& path) {
  return platform::files::durable_replace(path.string(), serialize_network_rules(rules));
}

}  // namespace node
