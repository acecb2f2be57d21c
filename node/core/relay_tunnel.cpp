// Names of the relay tunnel records.

#include "node/core/relay_tunnel.h"

namespace node {

std::string tunnel_state_name(std::int32_t state) {
  static const char* const kNames[] = {
      "OFFLINE",         "ONLINE",           "READY",           "REQUEST_SENT",
      "REQUEST_RECEIVED", "TUNNEL_APPROVED", "TUNNEL_ACTIVE",   "TUNNEL_REJECTED",
      "TUNNEL_CANCELLED_BY_US", "TUNNEL_CANCELLED_BY_PEER", "TUNNEL_CLOSED"};
  if (state < 0 || state > 10) return "ERROR";
  return kNames[state];
}

std::string relay_permission_label(bool allow) {
  return allow ? "Allow this node" : "Use this node";
}

}  // namespace node
