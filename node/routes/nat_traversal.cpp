// NAT traversal: the punch handshake and start, the fall-back, and relay
// circuits.

#include "node/routes/nat_traversal.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/encoding.h"
#include "node/core/packet_origin.h"
#include "node/core/text_util.h"
#include "node/routes/peer_lists.h"
#include "node/routes/routing_senders.h"

namespace node {
namespace {

constexpr char kOpen[] = "AUTO_RELAY_OPEN";
constexpr char kOpenOk[] = "AUTO_RELAY_OPEN_OK";
constexpr char kData[] = "AUTO_RELAY_DATA";
constexpr char kClose[] = "AUTO_RELAY_CLOSE";
constexpr char kForward[] = "forward";
constexpr char kReverse[] = "reverse";

std::string endpoint_text(std::string_view host, std::int32_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

CircuitRecord record_of(const RelayCircuit& circuit) {
  return CircuitRecord{circuit.circuit_id, circuit.origin, circuit.target, 0};
}

}  // namespace

bool relay_edge_usable(const RelayCircuit& circuit, std::string_view self_id,
                       std::string_view peer, std::int64_t now) {
  if (!circuit.ready || now > circuit.refreshed_at + kCircuitUsableSeconds || self_id == peer) {
    return false;
  }
  return (circuit.origin == self_id && circuit.target == peer &&
          is_node_id(circuit.toward_target)) ||
         (circuit.target == self_id && circuit.origin == peer && is_node_id(circuit.toward_origin));
}

NatTraversal::NatTraversal(NatContext context) : c_(std::move(context)) {
  PunchTransportOptions options;
  options.own_id = c_.own_id;
  // A DATA packet comes from the route's peer (the transport checked it):
  // the route is bound to that peer.
  options.packet_handler = [this](const Packet& p) {
    if (!c_.dispatch_packet) return;
    note_mail_arrival(c_.log_event, p, "punch", c_.own_id);
    ScopedReceiveOrigin origin(PacketOrigin{ArrivalPath::punch, kNoLink, p.from, false});
    c_.dispatch_packet(p);
  };
  // A route coming up is served off the receive thread: a circuit may be
  // opened and stored transactions rewritten.
  options.on_direct_route = [this](const std::string& peer) {
    try {
      if (!c_.run_detached) throw std::runtime_error("no thread runner");
      c_.run_detached([this, peer] {
        try {
          serve_direct_route(peer);
        } catch (const std::exception& e) {
          log("PUNCH_ERROR", e.what());
        }
      });
    } catch (const std::exception& e) {
      log("PUNCH_ERROR", e.what());
    }
  };
  options.event_sink = c_.log_event;
  options.is_linked_source = c_.is_linked_source;
  options.crypto = c_.crypto;
  options.unix_now = c_.unix_now;
  options.discovery_wait = c_.discovery_wait;
  transport_ = std::make_unique<PunchTransport>(std::move(options));
}

std::int64_t NatTraversal::now() const {
  return c_.unix_now ? c_.unix_now() : system_unix_seconds();
}

void NatTraversal::log(std::string_view kind, std::string_view text) const {
  if (c_.log_event) c_.log_event(kind, text);
}

NetworkRules NatTraversal::rules() const {
  return c_.load_network_rules ? c_.load_network_rules() : NetworkRules{};
}

void NatTraversal::apply_timing(const NetworkRules& rules) {
  transport_->set_punch_timing(rules.punch_attempt_seconds, rules.punch_keepalive_seconds);
}

bool NatTraversal::start_transport(std::uint16_t port) {
  apply_timing(rules());
  return transport_->start(port);
}

void NatTraversal::stop_transport() {
  transport_->stop();
  clear_tables();
}

void NatTraversal::clear_tables() {
  platform::MutexLock lock(routing_mutex_);
  punch_returns_.clear();
  relay_circuits_.clear();
  relay_circuit_of_peer_.clear();
}

void NatTraversal::expire_routing_state() {
  const std::int64_t t = now();
  platform::MutexLock lock(routing_mutex_);
  std::erase_if(punch_returns_, [t](const auto& entry) { return entry.second.expires_at < t; });
}

bool NatTraversal::send_via_punch(std::string_view peer, const Packet& packet, bool weak) {
  return transport_->send_via_punch(peer, packet, weak);
}

// ---------------------------------------------------------------------------
// Punch handshake

bool NatTraversal::fresh_punch_record(const PunchRecord& record) const {
  const std::int64_t t = now();
  return record.created_at >= t - kPunchPastSeconds && record.created_at <= t + kPunchFutureSeconds;
}

void NatTraversal::handle_punch_request(const Packet& packet, const Peer& sender) {
  PunchRecord request;
  if (!parse_punch_request(packet.payload, request) || !fresh_punch_record(request)) {
    log("PUNCH_REJECT", "request from=" + packet.from);
    return;
  }
  // The representative the origin discovered itself with checks its ticket.
  if (packet.from == request.origin &&
      !transport_->redeem_punch_ticket(request.ticket, request.origin, request.host,
                                       request.port)) {
    log("PUNCH_REJECT", "invalid origin ticket id=" + request.punch_id);
    return;
  }
  {
    platform::MutexLock lock(routing_mutex_);
    punch_returns_[request.punch_id] = PunchReturn{sender.node_id, now() + kPunchReturnSeconds};
  }
  if (request.target == c_.own_id) {
    apply_timing(rules());
    std::optional<PunchEndpoint> endpoint = transport_->discover_public_endpoint(sender);
    if (!endpoint) {
      log("PUNCH_DISCOVER_FAILED",
          "id=" + request.punch_id + " representative=" + sender.node_id);
      return;
    }
    transport_->begin_probing(request.punch_id, request.origin, request.host, request.port);
    const PunchRecord ready{request.punch_id, request.origin, c_.own_id,   endpoint->host,
                            endpoint->ticket, endpoint->port, now()};
    if (c_.control != nullptr && send_punch_message(*c_.control, sender, request.origin,
                                                    "PUNCH_READY", format_punch_ready(ready))) {
      log("PUNCH_READY", "id=" + request.punch_id + " to=" + sender.node_id);
    }
    return;
  }
  std::optional<Peer> next;
  if (c_.resolved_routes != nullptr && c_.directory != nullptr) {
    next = find_alternate_endpoint(*c_.resolved_routes, *c_.directory, request.target,
                                   sender.node_id);
  }
  if (next && c_.control != nullptr &&
      send_punch_message(*c_.control, *next, request.target, "PUNCH_REQUEST", packet.payload)) {
    log("PUNCH_FORWARD", "id=" + request.punch_id + " to=" + next->node_id);
  } else {
    log("PUNCH_FORWARD_FAILED", "id=" + request.punch_id + " target=" + request.target);
  }
}

void NatTraversal::handle_punch_ready(const Packet& packet, const Peer&) {
  PunchRecord ready;
  if (!parse_punch_ready(packet.payload, ready) || !fresh_punch_record(ready)) {
    log("PUNCH_REJECT", "ready from=" + packet.from);
    return;
  }
  if (packet.from == ready.target &&
      !transport_->redeem_punch_ticket(ready.ticket, ready.target, ready.host, ready.port)) {
    log("PUNCH_REJECT", "invalid target ticket id=" + ready.punch_id);
    return;
  }
  if (ready.origin == c_.own_id) {
    apply_timing(rules());
    transport_->begin_probing(ready.punch_id, ready.target, ready.host, ready.port);
    log("PUNCH_READY_RX", "id=" + ready.punch_id + " target=" + ready.target);
    return;
  }
  std::string previous_hop;
  {
    platform::MutexLock lock(routing_mutex_);
    auto it = punch_returns_.find(ready.punch_id);
    if (it != punch_returns_.end() && it->second.expires_at >= now()) {
      previous_hop = it->second.previous_hop;
    }
  }
  if (previous_hop.empty()) {
    log("PUNCH_REVERSE_MISS", "id=" + ready.punch_id);
    return;
  }
  std::optional<PeerEntry> hop =
      c_.directory != nullptr ? c_.directory->find_peer_endpoint(previous_hop) : std::nullopt;
  if (!hop) {
    log("PUNCH_REVERSE_MISS", "id=" + ready.punch_id + " peer=" + previous_hop);
    return;
  }
  if (c_.control != nullptr && send_punch_message(*c_.control, Peer{hop->node_id, hop->host, hop->port},
                                                  ready.origin, "PUNCH_READY", packet.payload)) {
    log("PUNCH_READY_FORWARD", "id=" + ready.punch_id + " to=" + previous_hop);
  }
}

std::string NatTraversal::start_punch(std::string_view target_view) {
  if (!is_node_id(target_view) || target_view == c_.own_id) return "";
  const std::string target(target_view);
  if (c_.expire_routing_state) c_.expire_routing_state();
  expire_routing_state();
  const NetworkRules r = rules();
  if (c_.set_relay_only) c_.set_relay_only(r.force_relay);
  apply_timing(r);
  if (r.force_relay) return open_relay_circuit(target);
  if (transport_->has_direct_punch_route(target)) {
    // A fresh resolve may lead to a new first hop for the circuit that
    // the stored transactions need.
    serve_direct_route(target);
    return "punch already direct";
  }
  std::optional<ResolvedRoute> route =
      c_.resolved_routes != nullptr ? c_.resolved_routes->find(target) : std::nullopt;
  if (!route) return "no resolved route; run lookup and resolve first";
  const Peer representative = route->endpoint;
  if (representative.node_id == target) return "target already has a direct runtime route";

  std::optional<PunchEndpoint> endpoint = transport_->discover_public_endpoint(representative);
  if (!endpoint) {
    log("PUNCH_DISCOVER_FAILED",
        "target=" + target + " representative=" + representative.node_id);
    return open_relay_circuit(target);
  }
  const PunchRecord request{new_packet_id(c_.own_id), c_.own_id,      target, endpoint->host,
                            endpoint->ticket,         endpoint->port, now()};
  if (c_.control == nullptr ||
      !send_punch_message(*c_.control, representative, target, "PUNCH_REQUEST",
                          format_punch_request(request))) {
    return "punch request send failed";
  }
  log("PUNCH_START", "id=" + request.punch_id + " target=" + target +
                         " representative=" + representative.node_id +
                         " endpoint=" + endpoint_text(endpoint->host, endpoint->port));
  const auto attempt = static_cast<std::int64_t>(r.punch_attempt_seconds);
  try {
    if (!c_.run_detached) throw std::runtime_error("no thread runner");
    c_.run_detached([this, target, attempt] {
      try {
        run_punch_fallback(target, attempt);
      } catch (const std::exception& e) {
        log("PUNCH_ERROR", e.what());
      }
    });
  } catch (const std::exception& e) {
    log("PUNCH_ERROR", e.what());
  }
  return "punch started: " + request.punch_id;
}

void NatTraversal::run_punch_fallback(const std::string& target, std::int64_t attempt_seconds) {
  const auto wait = std::chrono::seconds(attempt_seconds + 1);
  if (c_.sleep ? !c_.sleep(wait) : false) return;
  if (c_.is_running && !c_.is_running()) return;
  if (transport_->has_direct_punch_route(target)) {
    serve_direct_route(target);
    return;
  }
  log("PUNCH_FALLBACK_RELAY", "target=" + target + " " + open_relay_circuit(target));
}

void NatTraversal::serve_direct_route(const std::string& peer) {
  if (c_.is_running && !c_.is_running()) return;
  if (c_.has_waiting_transactions && c_.has_waiting_transactions(peer)) {
    const std::string report = open_relay_beside_punch(peer);
    if (!report.empty()) log("PUNCH_FALLBACK_RELAY", "target=" + peer + " " + report);
  }
  if (c_.wake_deliveries_for_peer) c_.wake_deliveries_for_peer(peer);
}

// ---------------------------------------------------------------------------
// Relay circuits

bool NatTraversal::send_circuit(std::string_view next_hop, std::string_view type,
                                const RelayCircuit& circuit, std::string payload,
                                std::string_view direction, std::int32_t hop_count) {
  return c_.control != nullptr &&
         send_circuit_message(*c_.control, c_.send_packet_on_peer_link, next_hop, type,
                              record_of(circuit), std::move(payload), direction, hop_count);
}

std::optional<RelayCircuit> NatTraversal::find_circuit(std::string_view circuit_id) {
  platform::MutexLock lock(routing_mutex_);
  auto it = relay_circuits_.find(circuit_id);
  if (it == relay_circuits_.end()) return std::nullopt;
  return it->second;
}

std::string NatTraversal::open_relay_circuit(std::string_view target_view) {
  if (!is_node_id(target_view) || target_view == c_.own_id) return "";
  const std::string target(target_view);
  if (c_.set_relay_only) c_.set_relay_only(rules().force_relay);
  const std::int64_t t = now();
  std::optional<RelayCircuit> active;
  {
    platform::MutexLock lock(routing_mutex_);
    auto of_peer = relay_circuit_of_peer_.find(target);
    if (of_peer != relay_circuit_of_peer_.end()) {
      auto it = relay_circuits_.find(of_peer->second);
      // A circuit that fell out of use, or whose neighbour link is gone,
      // is opened anew.
      if (it != relay_circuits_.end() && it->second.ready &&
          t <= it->second.refreshed_at + kCircuitUsableSeconds) {
        active = it->second;
      }
    }
  }
  if (active && has_neighbour_link(*active)) {
    return "relay circuit already active: " + active->circuit_id;
  }
  std::optional<Peer> via;
  if (c_.resolved_routes != nullptr && c_.directory != nullptr) {
    via = find_alternate_endpoint(*c_.resolved_routes, *c_.directory, target, "");
  }
  if (!via) return "resolved route is required for relay";
  const RelayCircuit circuit{new_packet_id(c_.own_id), c_.own_id, target, "", via->node_id,
                             false, t};
  {
    platform::MutexLock lock(routing_mutex_);
    relay_circuits_[circuit.circuit_id] = circuit;
  }
  if (!send_circuit(via->node_id, kOpen, circuit, "", kForward, 0)) {
    platform::MutexLock lock(routing_mutex_);
    relay_circuits_.erase(circuit.circuit_id);
    return "relay open send failed";
  }
  log("AUTO_RELAY_OPEN",
      "circuit=" + circuit.circuit_id + " target=" + target + " via=" + via->node_id);
  return "relay circuit opening: " + circuit.circuit_id;
}

std::string NatTraversal::open_relay_beside_punch(std::string_view peer) {
  if (!is_node_id(peer) || peer == c_.own_id || !transport_->has_direct_punch_route(peer)) {
    return "";
  }
  const std::int64_t t = now();
  std::vector<RelayCircuit> own;
  {
    platform::MutexLock lock(routing_mutex_);
    for (const auto& [id, circuit] : relay_circuits_) {
      if (circuit.origin == c_.own_id && circuit.target == peer) own.push_back(circuit);
    }
  }
  for (const RelayCircuit& circuit : own) {
    // A ready circuit counts while in use and its neighbour is linked.
    if (circuit.ready
            ? t <= circuit.refreshed_at + kCircuitUsableSeconds && has_neighbour_link(circuit)
            : t <= circuit.refreshed_at + kCircuitOpenWaitSeconds) {
      return "";
    }
  }
  return open_relay_circuit(peer);
}

void NatTraversal::handle_auto_relay(const Packet& packet, const Peer& sender) {
  const std::int64_t t = now();
  CircuitRecord record;
  if (!parse_circuit_record(packet.reason, record) ||
      record.created_at + kCircuitUsableSeconds < t ||
      record.created_at > t + kCircuitFutureSeconds || packet.hop_count < 0 ||
      packet.hop_count > kMaxCircuitHops || packet.relay_id != record.circuit_id ||
      packet.client_node_id != record.origin || packet.exit_node_id != record.target) {
    log("AUTO_RELAY_REJECT", "from=" + packet.from);
    return;
  }
  const std::string& from = sender.node_id;
  const std::int32_t hops = packet.hop_count;

  if (packet.type == kOpen) {
    if (record.target == c_.own_id) {
      // The origin is only named: straight from it (no hop passed) the
      // sender must be the origin; a circuit through another neighbour than
      // a usable one's becomes the origin's only once data from the origin
      // came through it (deliver_circuit_data).
      if (hops == 0 && from != record.origin) {
        log("AUTO_RELAY_REJECT", "from=" + packet.from);
        return;
      }
      std::optional<RelayCircuit> current;
      {
        platform::MutexLock lock(routing_mutex_);
        if (auto of_peer = relay_circuit_of_peer_.find(record.origin);
            of_peer != relay_circuit_of_peer_.end()) {
          if (auto it = relay_circuits_.find(of_peer->second); it != relay_circuits_.end()) {
            current = it->second;
          }
        }
      }
      const bool takes_over =
          !current || current->circuit_id == record.circuit_id || current->toward_origin == from ||
          t > current->refreshed_at + kCircuitUsableSeconds || !has_neighbour_link(*current);
      const RelayCircuit circuit{record.circuit_id, record.origin, record.target, from, "",
                                 true, t};
      {
        platform::MutexLock lock(routing_mutex_);
        relay_circuits_[circuit.circuit_id] = circuit;
        if (takes_over) relay_circuit_of_peer_[record.origin] = circuit.circuit_id;
      }
      (void)send_circuit(from, kOpenOk, circuit, "", kReverse, hops);
      log("AUTO_RELAY_EDGE", "circuit=" + circuit.circuit_id + " origin=" + record.origin);
      if (c_.wake_deliveries_for_peer) c_.wake_deliveries_for_peer(record.origin);
      return;
    }
    std::optional<Peer> next;
    if (c_.resolved_routes != nullptr && c_.directory != nullptr) {
      next = find_alternate_endpoint(*c_.resolved_routes, *c_.directory, record.target, from);
    }
    if (!next) {
      log("AUTO_RELAY_OPEN_FAIL", "circuit=" + record.circuit_id + " target=" + record.target);
      return;
    }
    const RelayCircuit circuit{record.circuit_id, record.origin, record.target, from,
                               next->node_id,     false,         t};
    {
      platform::MutexLock lock(routing_mutex_);
      relay_circuits_[circuit.circuit_id] = circuit;
    }
    (void)send_circuit(next->node_id, kOpen, circuit, "", kForward, hops + 1);
    return;
  }

  RelayCircuit circuit;
  bool known = false;
  {
    platform::MutexLock lock(routing_mutex_);
    auto it = relay_circuits_.find(record.circuit_id);
    if (it != relay_circuits_.end()) {
      it->second.refreshed_at = t;
      circuit = it->second;
      known = true;
    }
  }
  if (!known) {
    // A node that started again knows none of its old circuits. Data sent
    // into one would end here while every send keeps the circuit fresh at
    // its sender, so the sender's side is told to close it.
    if (packet.type == kData) {
      const RelayCircuit stale{record.circuit_id, record.origin, record.target, "", "", false, t};
      (void)send_circuit(from, kClose, stale, "", packet.direction == kForward ? kReverse : kForward,
                         0);
      log("AUTO_RELAY_STALE", "circuit=" + record.circuit_id + " from=" + from);
    }
    return;
  }

  if (packet.type == kOpenOk) {
    if (from != circuit.toward_target) return;
    if (circuit.origin == c_.own_id) {
      {
        platform::MutexLock lock(routing_mutex_);
        auto it = relay_circuits_.find(circuit.circuit_id);
        if (it != relay_circuits_.end()) it->second.ready = true;
        relay_circuit_of_peer_[circuit.target] = circuit.circuit_id;
      }
      log("AUTO_RELAY_ACTIVE", "circuit=" + circuit.circuit_id + " target=" + circuit.target);
      if (c_.wake_deliveries_for_peer) c_.wake_deliveries_for_peer(circuit.target);
    } else if (is_node_id(circuit.toward_origin)) {
      {
        platform::MutexLock lock(routing_mutex_);
        auto it = relay_circuits_.find(circuit.circuit_id);
        if (it != relay_circuits_.end()) it->second.ready = true;
      }
      (void)send_circuit(circuit.toward_origin, kOpenOk, circuit, "", kReverse, hops + 1);
    }
    return;
  }

  if (packet.type == kClose) {
    const std::string next =
        from == circuit.toward_origin ? circuit.toward_target : circuit.toward_origin;
    {
      platform::MutexLock lock(routing_mutex_);
      relay_circuits_.erase(circuit.circuit_id);
      relay_circuit_of_peer_.erase(circuit.origin);
      relay_circuit_of_peer_.erase(circuit.target);
    }
    if (is_node_id(next)) (void)send_circuit(next, kClose, circuit, "", packet.direction, hops + 1);
    return;
  }

  if (packet.type == kData) {
    if (!circuit.ready || packet.payload.empty()) return;
    const bool forward = packet.direction == kForward;
    if (from != (forward ? circuit.toward_origin : circuit.toward_target)) return;
    const std::string& end = forward ? circuit.target : circuit.origin;
    if (end != c_.own_id) {
      const std::string& next = forward ? circuit.toward_target : circuit.toward_origin;
      if (is_node_id(next)) {
        (void)send_circuit(next, kData, circuit, packet.payload, packet.direction, hops + 1);
      }
      return;
    }
    deliver_circuit_data(packet, circuit, forward);
  }
}

void NatTraversal::deliver_circuit_data(const Packet& packet, const RelayCircuit& circuit,
                                        bool forward) {
  const std::string& far_end = forward ? circuit.origin : circuit.target;
  const std::string& id = circuit.circuit_id;
  Packet inner = parse_packet(base::decode_base64_text(packet.payload));
  // parse_packet never throws: a text that is no packet has neither id nor sender.
  if (inner.id.empty() || inner.from.empty()) {
    log("AUTO_RELAY_REJECT", "payload circuit=" + id);
    return;
  }
  if (inner.from != far_end || inner.to != c_.own_id) {
    log("AUTO_RELAY_REJECT", "inner_identity circuit=" + id);
    return;
  }
  OpenedEnvelope opened;
  try {
    opened = c_.crypto.open ? c_.crypto.open(inner) : OpenedEnvelope{inner, false};
  } catch (const std::exception&) {
    log("AUTO_RELAY_REJECT", "payload circuit=" + id);
    return;
  }
  if (opened.strong_failed) {
    log("AUTO_RELAY_CRYPTO_RECOVERY", "peer=" + far_end + " id=" + inner.id);
    if (c_.queue_contact_packet && c_.crypto.build_ack_recovery_required) {
      if (std::optional<Packet> reply = c_.crypto.build_ack_recovery_required(inner)) {
        c_.queue_contact_packet(*reply, true);
      }
    }
    return;
  }
  Packet& p = opened.packet;
  if (p.category == PacketCategory::kCrypto && p.type == "ENVELOPE") {
    log("AUTO_RELAY_CRYPTO_FAIL", "peer=" + far_end + " id=" + inner.id);
    return;
  }
  if (p.from != far_end || p.to != c_.own_id) return;
  if (forward) {
    // The origin spoke through this circuit: it is the origin's now.
    platform::MutexLock lock(routing_mutex_);
    relay_circuit_of_peer_[far_end] = id;
  }
  p.remote_host.clear();
  p.remote_port = 0;
  p.listen_port = 0;
  p.hops = std::max(packet.hop_count + 1, 1);
  if (!c_.dispatch_packet) return;
  note_mail_arrival(c_.log_event, p, "relay", c_.own_id);
  ScopedReceiveOrigin origin(PacketOrigin{ArrivalPath::relay, kNoLink, far_end, false});
  c_.dispatch_packet(p);
}

std::optional<RelayCircuit> NatTraversal::usable_circuit_to(std::string_view peer) {
  const std::int64_t t = now();
  platform::MutexLock lock(routing_mutex_);
  auto of_peer = relay_circuit_of_peer_.find(peer);
  if (of_peer == relay_circuit_of_peer_.end()) return std::nullopt;
  auto it = relay_circuits_.find(of_peer->second);
  if (it == relay_circuits_.end() || !relay_edge_usable(it->second, c_.own_id, peer, t)) {
    return std::nullopt;
  }
  return it->second;
}

bool NatTraversal::send_via_relay_circuit(std::string_view peer, const Packet& packet,
                                          bool weak) {
  const std::optional<RelayCircuit> usable = usable_circuit_to(peer);
  if (!usable) return false;
  const RelayCircuit& circuit = *usable;
  const bool forward = circuit.origin == c_.own_id;
  const std::string next = forward ? circuit.toward_target : circuit.toward_origin;
  if (!is_node_id(next)) return false;
  std::optional<Packet> sealed =
      c_.crypto.seal ? c_.crypto.seal(packet, weak) : std::optional<Packet>(packet);
  if (!sealed) return false;
  const std::string encoded = base::encode_base64(serialize_packet(*sealed));
  if (!send_circuit(next, kData, circuit, encoded, forward ? kForward : kReverse, 0)) {
    if (!has_neighbour_link(circuit)) drop_broken_circuit(circuit, peer, next);
    return false;
  }
  {
    platform::MutexLock lock(routing_mutex_);
    auto it = relay_circuits_.find(circuit.circuit_id);
    if (it != relay_circuits_.end()) it->second.refreshed_at = now();
  }
  log("AUTO_RELAY_DATA_TX",
      "circuit=" + circuit.circuit_id + " peer=" + std::string(peer) + " id=" + packet.id);
  return true;
}

bool NatTraversal::has_neighbour_link(const RelayCircuit& circuit) const {
  if (!c_.has_link_to_peer) return true;
  const std::string& next =
      circuit.origin == c_.own_id ? circuit.toward_target : circuit.toward_origin;
  return is_node_id(next) && c_.has_link_to_peer(next);
}

void NatTraversal::drop_broken_circuit(const RelayCircuit& circuit, std::string_view peer,
                                       std::string_view neighbour) {
  {
    platform::MutexLock lock(routing_mutex_);
    if (relay_circuits_.erase(circuit.circuit_id) == 0) return;  // dropped meanwhile
    auto of_peer = relay_circuit_of_peer_.find(peer);
    if (of_peer != relay_circuit_of_peer_.end() && of_peer->second == circuit.circuit_id) {
      relay_circuit_of_peer_.erase(of_peer);
    }
  }
  if (c_.resolved_routes != nullptr) (void)c_.resolved_routes->erase_via(peer, neighbour);
  log("AUTO_RELAY_BROKEN", "circuit=" + circuit.circuit_id + " peer=" + std::string(peer) +
                               " via=" + std::string(neighbour));
  if (c_.start_route_recovery) c_.start_route_recovery(peer);
}

bool NatTraversal::has_relay_edge_to(
    std::string_view peer, const std::function<bool(std::string_view)>& has_link_to_peer) {
  const std::optional<RelayCircuit> circuit = usable_circuit_to(peer);
  if (!circuit || !has_link_to_peer) return false;
  return has_link_to_peer(circuit->origin == c_.own_id ? circuit->toward_target
                                                       : circuit->toward_origin);
}

std::vector<std::string> NatTraversal::relay_far_ends() {
  const std::int64_t t = now();
  std::vector<std::string> ids;
  platform::MutexLock lock(routing_mutex_);
  for (const auto& [peer, circuit_id] : relay_circuit_of_peer_) {
    auto it = relay_circuits_.find(circuit_id);
    if (it != relay_circuits_.end() && relay_edge_usable(it->second, c_.own_id, peer, t)) {
      ids.push_back(peer);
    }
  }
  return ids;
}

}  // namespace node
