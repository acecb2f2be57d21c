// Fuzz target: peers.dat and softpeers.dat lines. A line that reads must
// write out and read again as the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "node/routes/route_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto peer = node::parse_peer_file_record(line)) {
    const std::string written = node::format_peer_file_record(*peer);
    auto again = node::parse_peer_file_record(written);
    if (!again || node::format_peer_file_record(*again) != written) std::abort();
  }
  if (auto soft = node::parse_soft_peer_record(line)) {
    const std::string written = node::format_soft_peer_record(*soft);
    auto again = node::parse_soft_peer_record(written);
    if (!again || node::format_soft_peer_record(*again) != written) std::abort();
  }
  (void)node::format_reported_by(node::parse_reported_by(line));
  return 0;
}
