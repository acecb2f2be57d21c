#pragma once
// How a received packet reached the node: the receive path and the peer that
// route is bound to. Requests a peer makes in its own name (ACKs, crypto
// control) are honoured only over a route bound to that peer.

#include <string>

#include "node/core/peer.h"

namespace node {

enum class ArrivalPath { unknown, link, punch, relay };

struct PacketOrigin {
  ArrivalPath path = ArrivalPath::unknown;
  LinkSocketId link = kNoLink;  // the link it was read from
  // The node the route is bound to: the id the link tables file the link
  // under, the punched peer, or the far end of the relay circuit.
  std::string peer_id;
};

}  // namespace node
