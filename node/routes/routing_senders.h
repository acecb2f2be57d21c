#pragma once
// Senders of the overlay's routing and service messages: each wraps one
// body into a fresh packet from this node (new id, hops 0, own listen
// port, timestamp now), seals it at the weak level and tries its send
// path once. Requests go to the peer, else straight to its endpoint;
// responses only to the peer. None logs, queues or retries: true when the
// last path tried took the packet. Any thread; no state of their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "node/core/control_messages.h"
#include "node/core/packet_sender.h"
#include "node/core/peer.h"
#include "node/routes/lookup_records.h"
#include "node/routes/punch_records.h"

namespace node {

// False without sending for an invalid endpoint or the own node id.
bool send_lookup_request(const ControlContext& context, const Peer& peer,
                         const LookupRequest& request);
bool send_lookup_response(const ControlContext& context, std::string_view receiver,
                          const LookupResponse& response);
// No check of the endpoint: the send paths refuse an empty host or a bad port.
bool send_resolve_request(const ControlContext& context, const Peer& peer,
                          const ResolveRequest& request);
bool send_resolve_response(const ControlContext& context, std::string_view receiver,
                           const ResolveResponse& response);
// False without sending for an invalid endpoint or the own node id.
bool send_service_lookup_request(const ControlContext& context, const Peer& peer,
                                 const ServiceLookupRequest& request);
bool send_service_lookup_response(const ControlContext& context, std::string_view receiver,
                                  const ServiceLookupResponse& response);
// A packet addressed to `final_id` sent toward `next_hop` (PUNCH_REQUEST or
// PUNCH_READY); false without sending for an invalid next-hop endpoint.
bool send_punch_message(const ControlContext& context, const Peer& next_hop,
                        std::string_view final_id, std::string_view type, std::string body);

// A relay circuit message (AUTO_RELAY_*) to the neighbour `next_hop` over
// its existing link only (`send_on_link`, weak): the circuit's id, origin
// and target in the circuit fields, its record dated now as the reason. A
// link busy with another writer is tried again a few times (10, 20, 40 ms).
// False without sending unless `next_hop` is a node id and `hop_count` is
// 0..8.
bool send_circuit_message(
    const ControlContext& context,
    const std::function<bool(std::string_view peer_id, const Packet& packet, bool weak)>&
        send_on_link,
    std::string_view next_hop, std::string_view type, const CircuitRecord& circuit,
    std::string payload, std::string_view direction, std::int32_t hop_count);

}  // namespace node
