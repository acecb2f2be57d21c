#pragma once
// How a received packet reached the node: the receive path and the peer that
// route is bound to. Requests a peer makes in its own name (ACKs, crypto
// control) are honoured only over a route bound to that peer.

#include <string>
#include <utility>

#include "node/core/peer.h"

namespace node {

enum class ArrivalPath { unknown, link, punch, relay };

struct PacketOrigin {
  ArrivalPath path = ArrivalPath::unknown;
  LinkSocketId link = kNoLink;  // the link it was read from
  // The node the route is bound to: the id the link tables file the link
  // under, the punched peer, or the far end of the relay circuit.
  std::string peer_id;
  // A link this node dialed to that peer's own endpoint that is not the
  // peer's filed link (two nodes that connected to each other at once).
  bool dialed = false;
};

// The origin of the packet the calling thread is handing to the node, set
// by a receive path around its handler call. Scopes nest; the destructor
// restores the outer value. One thread (the one it lives on).
class ScopedReceiveOrigin {
 public:
  explicit ScopedReceiveOrigin(PacketOrigin origin);
  ~ScopedReceiveOrigin();
  ScopedReceiveOrigin(const ScopedReceiveOrigin&) = delete;
  ScopedReceiveOrigin& operator=(const ScopedReceiveOrigin&) = delete;

 private:
  PacketOrigin saved_;
};

// The calling thread's innermost receive origin; path unknown when none.
const PacketOrigin& current_receive_origin();

}  // namespace node
