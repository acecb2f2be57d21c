// The routing and service message senders.

#include "node/routes/routing_senders.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "node/core/packet.h"
#include "node/core/packet_sender.h"
#include "node/core/text_util.h"

namespace node {
namespace {

constexpr bool kWeak = true;

// The peer's link, else a connection to its endpoint; a requester sends
// once, so a writer busy on the link only delays the request.
bool send_to_peer_then_endpoint(const ControlContext& c, const Peer& peer, const Packet& packet) {
  return send_waiting_out_a_busy_writer(
      [&] {
        if (c.send_packet_to_peer && c.send_packet_to_peer(peer.node_id, packet, kWeak)) {
          return true;
        }
        return c.send_packet_to_endpoint &&
               c.send_packet_to_endpoint(peer.host, peer.port, c.local_id, packet, kWeak);
      },
      c.sleep);
}

bool send_to_peer_only(const ControlContext& c, std::string_view receiver, const Packet& packet) {
  if (!c.send_packet_to_peer) return false;
  return send_waiting_out_a_busy_writer(
      [&] { return c.send_packet_to_peer(receiver, packet, kWeak); }, c.sleep);
}

bool is_other_valid_endpoint(const ControlContext& c, const Peer& peer) {
  return is_valid_peer_endpoint(peer) && peer.node_id != c.local_id;
}

}  // namespace

bool send_lookup_request(const ControlContext& c, const Peer& peer, const LookupRequest& request) {
  if (!is_other_valid_endpoint(c, peer)) return false;
  return send_to_peer_then_endpoint(
      c, peer,
      make_control_packet(c, PacketCategory::kRouting, "LOOKUP_REQUEST", peer.node_id, 2,
                          format_lookup_request(request)));
}

bool send_lookup_response(const ControlContext& c, std::string_view receiver,
                          const LookupResponse& response) {
  return send_to_peer_only(c, receiver,
                           make_control_packet(c, PacketCategory::kRouting, "LOOKUP_RESPONSE",
                                               receiver, 2, format_lookup_response(response)));
}

bool send_resolve_request(const ControlContext& c, const Peer& peer,
                          const ResolveRequest& request) {
  return send_to_peer_then_endpoint(
      c, peer,
      make_control_packet(c, PacketCategory::kRouting, "RESOLVE_REQUEST", peer.node_id, 2,
                          format_resolve_request(request)));
}

bool send_resolve_response(const ControlContext& c, std::string_view receiver,
                           const ResolveResponse& response) {
  return send_to_peer_only(c, receiver,
                           make_control_packet(c, PacketCategory::kRouting, "RESOLVE_RESPONSE",
                                               receiver, 2, format_resolve_response(response)));
}

bool send_service_lookup_request(const ControlContext& c, const Peer& peer,
                                 const ServiceLookupRequest& request) {
  if (!is_other_valid_endpoint(c, peer)) return false;
  return send_to_peer_then_endpoint(
      c, peer,
      make_control_packet(c, PacketCategory::kControl, "SERVICE_LOOKUP_REQUEST", peer.node_id, 1,
                          format_service_lookup_request(request)));
}

bool send_service_lookup_response(const ControlContext& c, std::string_view receiver,
                                  const ServiceLookupResponse& response) {
  return send_to_peer_only(
      c, receiver,
      make_control_packet(c, PacketCategory::kControl, "SERVICE_LOOKUP_RESPONSE", receiver, 1,
                          format_service_lookup_response(response)));
}

bool send_punch_message(const ControlContext& c, const Peer& next_hop, std::string_view final_id,
                        std::string_view type, std::string body) {
  if (!is_valid_peer_endpoint(next_hop)) return false;
  return send_to_peer_then_endpoint(
      c, next_hop,
      make_control_packet(c, PacketCategory::kRouting, type, final_id, 2, std::move(body)));
}

bool send_circuit_message(
    const ControlContext& c,
    const std::function<bool(std::string_view peer_id, const Packet& packet, bool weak)>&
        send_on_link,
    std::string_view next_hop, std::string_view type, const CircuitRecord& circuit,
    std::string payload, std::string_view direction, std::int32_t hop_count) {
  if (!is_node_id(next_hop) || hop_count < 0 || hop_count > kMaxCircuitHops || !send_on_link) {
    return false;
  }
  Packet packet =
      make_control_packet(c, PacketCategory::kRouting, type, next_hop, 2, std::move(payload));
  packet.relay_id = circuit.circuit_id;
  packet.client_node_id = circuit.origin;
  packet.exit_node_id = circuit.target;
  packet.hop_count = hop_count;
  packet.direction = std::string(direction);
  CircuitRecord dated = circuit;
  dated.created_at = packet.timestamp;
  packet.reason = format_circuit_record(dated);
  return send_waiting_out_a_busy_writer([&] { return send_on_link(next_hop, packet, kWeak); },
                                        c.sleep);
}

}  // namespace node
