#pragma once
// The records of relay tunnels that the window's relay page shows: one
// agreement between this node and a peer about using one of them as the
// other's internet exit. The relay manager (node/services) keeps them.

#include <cstddef>
#include <cstdint>
#include <string>

namespace node {

// Values are shown by name (tunnel_state_name); never renumber them.
enum class TunnelState : std::int32_t {
  offline = 0,
  online = 1,
  ready = 2,
  request_sent = 3,
  request_received = 4,
  tunnel_approved = 5,
  tunnel_active = 6,
  tunnel_rejected = 7,
  tunnel_cancelled_by_us = 8,
  tunnel_cancelled_by_peer = 9,
  tunnel_closed = 10,
};

// Direction of a tunnel as this node sees it.
inline constexpr std::int32_t kUsePeerAsExit = 0;  // "Use this node"
inline constexpr std::int32_t kPeerUsesUs = 1;     // "Allow this node"

struct RelayTunnel {
  std::string peer;
  std::string relay_id;
  std::int32_t direction = kUsePeerAsExit;
  std::string client_node_id;
  std::string exit_node_id;
  TunnelState state = TunnelState::offline;
  std::int64_t updated_at = 0;
  std::string note;
};

// The open sessions of one peer (as exit or as client) and their bytes.
struct RelayTraffic {
  std::size_t sessions = 0;
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
};

// The relay service switch and the local SOCKS listener.
struct RelayServiceState {
  bool enabled = false;  // relays and the local exit are on together
  bool socks_listening = false;
  std::string socks_exit_peer;
  int socks_port = 0;
};

// "OFFLINE" .. "TUNNEL_CLOSED"; "ERROR" for any other value.
std::string tunnel_state_name(std::int32_t state);
// "Allow this node" for true, else "Use this node".
std::string relay_permission_label(bool allow);

}  // namespace node
