#pragma once
// NAT traversal of one running node: the punch handshake (PUNCH_REQUEST
// through the representative, PUNCH_READY back) on top of the node's
// PunchTransport, the punch start with its fall-back, and relay circuits
// (a chain of nodes with TCP links carrying sealed packets between two
// nodes that cannot reach each other).
//
// Relay circuit API for other layers: open_relay_circuit(target) starts
// one (report text), send_via_relay_circuit(peer, packet, weak) sends a
// packet inside a usable circuit, has_relay_edge_to(peer) and
// relay_far_ends() tell whether one is usable; a circuit is usable while
// ready and used or confirmed within the last 600 s.
//
// Any thread. The routing lock guards the punch return table and both
// circuit tables; it is a leaf, never held while a message is sent, a
// packet sealed or a handler runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/activity_log.h"
#include "node/core/control_messages.h"
#include "node/core/network_rules.h"
#include "node/core/packet.h"
#include "node/core/peer.h"
#include "node/core/peer_directory.h"
#include "node/core/tcp_links.h"
#include "node/routes/punch_records.h"
#include "node/routes/punch_transport.h"
#include "node/routes/resolved_routes.h"
#include "platform/sync/mutex.h"

namespace node {

inline constexpr std::int64_t kPunchReturnSeconds = 60;
inline constexpr std::int64_t kPunchPastSeconds = 30;
inline constexpr std::int64_t kPunchFutureSeconds = 10;
inline constexpr std::int64_t kCircuitUsableSeconds = 600;
inline constexpr std::int64_t kCircuitFutureSeconds = 30;
inline constexpr std::int64_t kCircuitOpenWaitSeconds = 30;

// One node's record of a circuit it lies on.
struct RelayCircuit {
  std::string circuit_id;
  std::string origin;
  std::string target;
  std::string toward_origin;  // empty at the origin
  std::string toward_target;  // empty at the target
  bool ready = false;
  std::int64_t refreshed_at = 0;
};

// The circuit joins this node and `peer` as its two ends, is ready, and
// was refreshed within 600 s of `now`.
bool relay_edge_usable(const RelayCircuit& circuit, std::string_view self_id,
                       std::string_view peer, std::int64_t now);

// What NAT traversal needs of its node. Empty members: that step is skipped.
struct NatContext {
  std::string own_id;
  const ControlContext* control = nullptr;  // the routing senders' context
  // An existing link only (circuit messages never connect).
  std::function<bool(std::string_view peer_id, const Packet& packet, bool weak)>
      send_packet_on_peer_link;
  // A live link to the peer; empty: every neighbour counts as linked.
  std::function<bool(std::string_view peer_id)> has_link_to_peer;
  // The node id has a live link from that address (what the rendezvous
  // asks of a DISCOVER); empty: none has.
  std::function<bool(std::string_view node_id, std::string_view host)> is_linked_source;
  std::function<NetworkRules()> load_network_rules;
  std::function<void(bool on)> set_relay_only;
  const PeerDirectory* directory = nullptr;
  ResolvedRouteTable* resolved_routes = nullptr;
  std::function<void()> expire_routing_state;
  // A way to the peer has opened: what waits for it is made due.
  std::function<void(std::string_view peer_id)> wake_deliveries_for_peer;
  // Stored transactions wait for the peer (they never fit a datagram).
  std::function<bool(std::string_view peer_id)> has_waiting_transactions;
  std::function<void(std::string_view peer_id)> start_route_recovery;
  // The dispatcher, for packets that came by UDP or out of a circuit.
  std::function<void(const Packet& packet)> dispatch_packet;
  LinkCrypto crypto;
  std::function<void(const Packet& packet, bool weak)> queue_contact_packet;
  std::function<bool()> is_running;
  // Sleeps up to the duration; false when it ended because the node stopped.
  std::function<bool(std::chrono::milliseconds)> sleep;
  // Starts `body` on a thread of its own; throws when it cannot.
  std::function<void(std::function<void()> body)> run_detached;
  EventSink log_event;
  UnixClock unix_now;  // empty: the system clock
  std::chrono::milliseconds discovery_wait{5000};
};

class NatTraversal {
 public:
  explicit NatTraversal(NatContext context);
  NatTraversal(const NatTraversal&) = delete;
  NatTraversal& operator=(const NatTraversal&) = delete;

  // The punch socket on the node's port, with the timing of the network
  // rules; false when the socket cannot be had. Stop forgets every table.
  bool start_transport(std::uint16_t port);
  void stop_transport();
  PunchTransport& transport() { return *transport_; }

  // ---- Punch ----
  void handle_punch_request(const Packet& packet, const Peer& sender);
  void handle_punch_ready(const Packet& packet, const Peer& sender);
  // The report of a punch toward `target` ("" for a bad target).
  std::string start_punch(std::string_view target);
  // After the attempt window: wakes deliveries when the punch made a
  // direct route, else opens a relay circuit.
  void run_punch_fallback(const std::string& target, std::int64_t attempt_seconds);
  // The peer has a direct punched route: stored transactions waiting for
  // it get a circuit beside the route (they never fit a datagram), then
  // what waits is woken.
  void serve_direct_route(const std::string& peer);
  bool send_via_punch(std::string_view peer, const Packet& packet, bool weak);
  // Drops expired punch return entries.
  void expire_routing_state();

  // ---- Relay circuits ----
  std::string open_relay_circuit(std::string_view target);
  // A punched route carries small packets only, and the punch opens a
  // circuit only when it failed: for a peer with a direct punched route,
  // opens a circuit unless one of this node's own to the peer is ready or
  // was started less than kCircuitOpenWaitSeconds ago. "" when nothing
  // was started.
  std::string open_relay_beside_punch(std::string_view peer);
  void handle_auto_relay(const Packet& packet, const Peer& sender);
  bool send_via_relay_circuit(std::string_view peer, const Packet& packet, bool weak);
  // A usable circuit ends at the peer and its neighbour has a link.
  bool has_relay_edge_to(std::string_view peer,
                         const std::function<bool(std::string_view)>& has_link_to_peer);
  // The far ends of usable circuits (in table order).
  std::vector<std::string> relay_far_ends();
  std::optional<RelayCircuit> find_circuit(std::string_view circuit_id);

  void clear_tables();

 private:
  struct PunchReturn {
    std::string previous_hop;
    std::int64_t expires_at = 0;
  };

  std::int64_t now() const;
  void log(std::string_view kind, std::string_view text) const;
  NetworkRules rules() const;
  void apply_timing(const NetworkRules& rules);
  bool fresh_punch_record(const PunchRecord& record) const;
  bool send_circuit(std::string_view next_hop, std::string_view type, const RelayCircuit& circuit,
                    std::string payload, std::string_view direction, std::int32_t hop_count);
  void deliver_circuit_data(const Packet& packet, const RelayCircuit& circuit, bool forward);
  // A copy of the usable circuit whose far end is `peer`.
  std::optional<RelayCircuit> usable_circuit_to(std::string_view peer);
  // This end's neighbour on the circuit has a live link.
  bool has_neighbour_link(const RelayCircuit& circuit) const;
  // The neighbour of a circuit whose data could not go has no link: the
  // circuit ends here, the route through that neighbour is forgotten, and
  // recovery looks for another way to `peer`.
  void drop_broken_circuit(const RelayCircuit& circuit, std::string_view peer,
                           std::string_view neighbour);

  const NatContext c_;
  std::unique_ptr<PunchTransport> transport_;

  platform::Mutex routing_mutex_;
  std::map<std::string, PunchReturn, std::less<>> punch_returns_ GUARDED_BY(routing_mutex_);
  std::map<std::string, RelayCircuit, std::less<>> relay_circuits_ GUARDED_BY(routing_mutex_);
  std::map<std::string, std::string, std::less<>> relay_circuit_of_peer_
      GUARDED_BY(routing_mutex_);
};

}  // namespace node
