#pragma once
// Plain records for node endpoints shared by the core and the routes layer.

#include <cstdint>
#include <string>

namespace node {

// One endpoint of a node: its id, an IP literal and a TCP port.
struct Peer {
  std::string node_id;
  std::string host;
  int port = 0;
};

// One line of bootstrap.dat.
struct BootstrapEntry {
  std::string node_id;
  std::string host;
  int port = 0;
};

// Names a live link in the link tables (the stream's process-unique id,
// never reused); -1 means none.
using LinkSocketId = std::int64_t;
inline constexpr LinkSocketId kNoLink = -1;

}  // namespace node
