#pragma once
// The reach order: every packet to another node goes over an open TCP
// link, else over a punched UDP route while the thread's send deadline
// lasts, else over a relay circuit. Data routing adds the fall-backs of a
// resolved route, the best known endpoint and flooding to the peer list;
// what no way carries waits as a transaction or a pending packet while
// route recovery looks for a way. With "force_relay" set in the network
// rules, data (DATA, MAIL, PACKAGE, RELAY) only ever goes over a relay
// circuit.
//
// Stateless calls over a ReachContext; no lock of this file is held while
// a packet is sent. Any thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/activity_log.h"
#include "node/core/packet.h"
#include "node/core/packet_dispatcher.h"
#include "node/core/peer.h"
#include "node/core/resend_loop.h"
#include "node/routes/resolved_routes.h"
#include "node/routes/route_files.h"

namespace node {

// Punched datagrams carry sealed packet texts up to this size.
inline constexpr std::size_t kMaxPunchPacketBytes = 1050;
inline constexpr std::int64_t kContactSendScopeMillis = 1000;
inline constexpr std::chrono::seconds kServicePollReplyWait{5};

// What the reach order needs of the node. Members for ways that are not
// built may be empty: that way then carries nothing.
struct ReachContext {
  std::string own_id;
  // The relay-only switch (a copy of force_relay) and its refresh from
  // network_rules.dat.
  std::function<bool()> is_relay_only;
  std::function<void()> reload_relay_only;

  std::function<bool(std::string_view peer_id, const Packet& packet, bool weak)>
      send_packet_on_peer_link;
  std::function<bool(std::string_view peer_id)> has_link_to_peer;
  std::function<bool(std::string_view peer_id, const Packet& packet, bool weak)>
      send_packet_to_peer;
  std::function<bool(std::string_view host, int port, std::string_view sender_id,
                     const Packet& packet, bool weak)>
      send_packet_to_endpoint;
  std::function<bool(std::string_view peer_id, const Packet& packet, bool weak, bool quiet)>
      send_to_peer_or_probe;

  // Later ways and steps.
  std::function<bool(std::string_view peer_id, const Packet& packet, bool weak)> send_via_punch;
  std::function<bool(std::string_view peer_id, const Packet& packet, bool weak)>
      send_via_relay_circuit;
  // Opens a relay circuit to a peer whose punched route could not carry a
  // packet; the report, or "" when nothing was started.
  std::function<std::string(std::string_view peer_id)> open_relay_beside_punch;
  std::function<void(std::string_view peer_id)> start_route_recovery;
  std::function<void(std::string_view peer_id, bool urgent)> schedule_contact_probe;
  // Durable storage (mail): true when stored as a transaction.
  std::function<bool(const Packet& packet, bool weak, bool priority)> enqueue_transaction;
  std::function<bool(const Packet& packet)> is_vedevez_mail_packet;
  std::function<void(const Packet& packet, bool final)> enqueue_vedevez_custody;
  std::function<void(const Packet& packet, bool final)> try_mail_custody;

  std::function<bool()> is_running;
  std::function<std::vector<Peer>()> peer_list;                  // the node's peer list
  std::function<std::vector<SoftPeerRecord>()> load_soft_peers;  // softpeers.dat, read afresh
  ResolvedRouteTable* resolved_routes = nullptr;
  PendingPacketTable* pending = nullptr;
  ServicePollTable* polls = nullptr;
  EventSink log_event;
  UnixClock unix_now;                      // empty: the system clock
  std::function<SteadyTime()> steady_now;  // empty: the steady clock
};

// Link, punched route (while the deadline lasts), relay circuit; never
// queues. A link that exists but failed is not bypassed. A packet that a
// direct punched route cannot carry (too large for a datagram) and no
// circuit carries opens a relay circuit for the next attempt.
bool try_send_to_peer(const ReachContext& context, std::string_view peer_id, const Packet& packet,
                      bool weak);
// Sends a packet of the resend loop by the first way that works, starting
// route recovery or flooding the peer list when none does.
void route_data_packet(const ReachContext& context, const Packet& packet);
// Passes on a packet addressed to another node, never to `exclude`.
void forward_data_packet(const ReachContext& context, const Packet& packet,
                         std::string_view exclude);
// The best-scored endpoint of `target`: a peer-list entry scores 1.5, a
// soft peer 0.5 x seen count (1..1000) x e^(-age/200000 s); the first of
// equal scores wins.
std::optional<Peer> best_peer_endpoint(const ReachContext& context, std::string_view target);
// Hands an outbound packet over for later delivery: a transaction when it
// may be stored, else the pending-packet table and a first send.
void queue_outbound_packet(const ReachContext& context, const Packet& packet, bool weak);
// The contact runtime's send callback: try_send_to_peer within 1000 ms; a
// service poll that went out waits 5 s for its answer; an unreached peer
// gets an urgent contact probe.
bool contact_send_packet(const ReachContext& context, const Packet& packet, bool weak);

}  // namespace node
