#pragma once
// Nothing the tests, benchmarks and scripts start may reach a real network:
// a process that starts nodes first checks that it began in a network
// namespace with only loopback (tests/netns_exec makes one; the hosts a
// test makes come later) and refuses otherwise.

#include <string>
#include <string_view>
#include <vector>

namespace tests {

// The interface names listed in text read from /proc/net/dev.
std::vector<std::string> interface_names(std::string_view proc_net_dev);

// "" when `names` is loopback alone; else the refusal, which names the
// other interfaces and tests/netns_exec.
std::string network_refusal(const std::vector<std::string>& names);

// The refusal for the namespace as this process found it when it started
// ("" inside tests/netns_exec). An unreadable /proc/net/dev is refused.
const std::string& private_network_refusal();

// Throws std::runtime_error with that refusal when there is one.
void require_private_network();

}  // namespace tests
