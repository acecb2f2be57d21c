// Fuzz target: network_rules.dat lines. What the node writes back must read
// as the same rules.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "node/core/network_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const node::NetworkRules rules =
      node::parse_network_rules(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string text = node::serialize_network_rules(rules);
  if (node::serialize_network_rules(node::parse_network_rules(text)) != text) std::abort();
  return 0;
}
