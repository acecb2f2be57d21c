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

// What an id at an address is to this node:
//   stranger  it never answered this node there;
//   answered  it answered this node's own packets there (an acknowledgement
//             of a packet this node sent it, a matched bootstrap answer, a
//             confirmed service poll);
//   in_use    a peer this node uses there: this node's own mail reached it
//             there, a strong record the user made opened its envelope from
//             there, or an entry of bootstrap.dat or peers.dat at that
//             address answered.
// Answering buys no more than an address's share: every bound counts what
// strangers and answered ids hold to their address, and only peers in use
// stand outside the shares.
enum class Standing : int { stranger = 0, answered = 1, in_use = 2 };

}  // namespace node
