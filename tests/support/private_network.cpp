// The check that a process runs in a network namespace of its own.

#include "tests/support/private_network.h"

#include <optional>
#include <stdexcept>

#include "platform/files/files.h"

namespace tests {
namespace {

std::string refusal_at_start() {
  const std::optional<std::string> text = platform::files::read_file("/proc/net/dev");
  if (!text) {
    return "refusing to start nodes: cannot read /proc/net/dev to see the network namespace; "
           "run inside tests/netns_exec";
  }
  return network_refusal(interface_names(*text));
}

// Taken while the process starts, before any test makes hosts of its own.
const std::string kRefusalAtStart = refusal_at_start();

}  // namespace

std::vector<std::string> interface_names(std::string_view proc_net_dev) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < proc_net_dev.size()) {
    std::size_t end = proc_net_dev.find('\n', start);
    if (end == std::string_view::npos) end = proc_net_dev.size();
    const std::string_view line = proc_net_dev.substr(start, end - start);
    start = end + 1;
    // "  name: counters"; the two header lines hold "|" before any colon.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        line.substr(0, colon).find('|') != std::string_view::npos) {
      continue;
    }
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

std::string network_refusal(const std::vector<std::string>& names) {
  std::string others;
  for (const std::string& name : names) {
    if (name != "lo") others += (others.empty() ? "" : " ") + name;
  }
  if (others.empty()) return {};
  return "refusing to start nodes outside a private network namespace (interfaces besides "
         "loopback: " +
         others + "); run inside tests/netns_exec, e.g. tests/netns_exec COMMAND";
}

const std::string& private_network_refusal() { return kRefusalAtStart; }

void require_private_network() {
  if (!kRefusalAtStart.empty()) throw std::runtime_error(kRefusalAtStart);
}

}  // namespace tests
