#pragma once
// What the attacker programs of the scenarios from many addresses share:
// the check that they run inside the test's own networks, their own CPU,
// room for many descriptors, and the length-framed text of a link.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/files.h"
#include "platform/net/net.h"
#include "tests/support/test_hosts.h"

namespace tests {

// What every attacker is told: the node ("--target HOST --port PORT --to
// NODE_ID"), how many of the host's addresses it uses ("--sources N") and
// the seed of its made-up ids ("--seed SEED", 1 unless given).
struct AttackOptions {
  std::string target;
  std::uint16_t port = 0;
  std::string to;
  int sources = 0;
  std::uint64_t seed = 1;
};

// The "--name value" pairs of a command line, those of AttackOptions read
// into `out`; nullopt when a name has no value, or one of them is missing
// or no number.
inline std::optional<std::map<std::string, std::string>> read_options(int argc, char** argv,
                                                                      AttackOptions& out) {
  if (argc % 2 != 1) return std::nullopt;
  std::map<std::string, std::string> values;
  for (int i = 1; i + 1 < argc; i += 2) values[argv[i]] = argv[i + 1];
  try {
    out.target = values.at("--target");
    out.port = static_cast<std::uint16_t>(std::stoi(values.at("--port")));
    out.to = values.at("--to");
    out.sources = std::stoi(values.at("--sources"));
    if (values.count("--seed")) out.seed = std::stoull(values.at("--seed"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (out.port == 0 || out.sources < 1) return std::nullopt;
  return values;
}

inline sockaddr_in ipv4_address(const std::string& host, std::uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  return a;
}

// The first `count` addresses of the attacker host (TestHosts::alias_address).
inline std::vector<sockaddr_in> alias_addresses(int count) {
  std::vector<sockaddr_in> out;
  for (int k = 0; k < count; ++k) out.push_back(ipv4_address(TestHosts::alias_address(k)));
  return out;
}

// One deadline of one connection (or of whatever `key` names); stale when
// the connection's serial moved on.
struct Due {
  double at = 0;
  int key = -1;
  std::uint64_t serial = 0;
  bool operator>(const Due& other) const { return at > other.at; }
};

// The record of descriptor `fd` in a table by descriptor, grown to hold it.
template <class Record>
Record& record_of(std::vector<Record>& table, int fd) {
  if (static_cast<std::size_t>(fd) >= table.size()) table.resize(static_cast<std::size_t>(fd) + 1);
  return table[static_cast<std::size_t>(fd)];
}

// Only the test networks: the bridge of tests/netns_hosts and loopback.
inline bool is_test_target(const std::string& host) {
  const std::optional<std::uint32_t> a = platform::net::parse_ipv4(host);
  return a && ((*a >> 8) == 0x0ac900 || (*a >> 24) == 127);
}

// A namespace with a default route could reach beyond the test's own.
inline bool has_default_route() {
  const std::string routes = platform::files::read_file("/proc/net/route").value_or("");
  std::istringstream lines(routes);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string device;
    std::string destination;
    if (words >> device >> destination && destination == "00000000") return true;
  }
  return false;
}

// True when `program` may run against `target`: an address of the test
// networks, from a namespace without a default route; else says so.
inline bool inside_test_networks(const std::string& program, const std::string& target) {
  if (is_test_target(target) && !has_default_route()) return true;
  std::cerr << program << ": only inside the test's own networks\n";
  return false;
}

// The attacker stands for a machine of its own: ahead of the node's
// threads for the little CPU it needs, where the system allows it.
inline void take_attacker_priority() { (void)::setpriority(PRIO_PROCESS, 0, -10); }

// User and system CPU of this process so far, in seconds.
inline double own_cpu_seconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Room for the connections the node has not closed yet.
inline void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A link frame: the text's length in four bytes, most significant first,
// then the text.
inline void append_frame(std::string& out, std::string_view text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
  out.append(length, 4);
  out.append(text);
}

}  // namespace tests
