// The reach order and data routing.

#include "node/routes/reach.h"

#include <algorithm>
#include <cmath>

#include "node/core/packet_sender.h"
#include "node/routes/peer_lists.h"
#include "node/routes/routing_senders.h"

namespace node {
namespace {

constexpr double kPeerListScore = 1.5;  // 3.0 x 0.5
constexpr double kSoftScoreFactor = 0.5;
constexpr double kSoftScoreDecaySeconds = 200000.0;
constexpr std::uint64_t kMaxSeenWeight = 1000;

void log(const ReachContext& c, std::string_view kind, std::string_view text) {
  if (c.log_event) c.log_event(kind, text);
}

bool is_relay_only(const ReachContext& c, const Packet& packet) {
  return c.is_relay_only && c.is_relay_only() && is_data_category(packet.category);
}

bool call(const std::function<bool(std::string_view, const Packet&, bool)>& send,
          std::string_view peer, const Packet& packet, bool weak) {
  return send && send(peer, packet, weak);
}

bool to_endpoint(const ReachContext& c, const Peer& endpoint, const Packet& packet) {
  return c.send_packet_to_endpoint &&
         c.send_packet_to_endpoint(endpoint.host, endpoint.port, c.own_id, packet, false);
}

// Over the next hop's link, else straight to its endpoint.
bool to_peer_or_endpoint(const ReachContext& c, const Peer& endpoint, const Packet& packet) {
  return call(c.send_packet_to_peer, endpoint.node_id, packet, false) ||
         to_endpoint(c, endpoint, packet);
}

bool via_punch(const ReachContext& c, std::string_view peer, const Packet& packet, bool weak) {
  if (!call(c.send_via_punch, peer, packet, weak)) return false;
  log(c, "PUNCH_DATA_TX", "peer=" + std::string(peer) + " id=" + packet.id);
  return true;
}

void start_recovery(const ReachContext& c, std::string_view peer) {
  if (c.start_route_recovery) c.start_route_recovery(peer);
}

std::int64_t unix_now(const ReachContext& c) {
  return c.unix_now ? c.unix_now() : system_unix_seconds();
}

SteadyTime steady_now(const ReachContext& c) {
  return c.steady_now ? c.steady_now() : std::chrono::steady_clock::now();
}

std::vector<Peer> peer_list(const ReachContext& c) {
  return c.peer_list ? c.peer_list() : std::vector<Peer>();
}

}  // namespace

bool try_send_to_peer(const ReachContext& c, std::string_view peer_id, const Packet& packet,
                      bool weak) {
  const bool relay_only = is_relay_only(c, packet);
  if (!relay_only) {
    // A writer busy with another frame on the link delays the packet; the
    // caller's next attempt may be a retry delay away.
    if (send_waiting_out_a_busy_writer(
            [&] { return call(c.send_packet_on_peer_link, peer_id, packet, weak); }, {})) {
      return true;
    }
    if (c.has_link_to_peer && c.has_link_to_peer(peer_id)) return false;
  }
  if (!has_deadline_passed() && !relay_only && via_punch(c, peer_id, packet, weak)) return true;
  if (has_deadline_passed()) return false;
  if (call(c.send_via_relay_circuit, peer_id, packet, weak)) return true;
  if (!relay_only && c.open_relay_beside_punch) {
    const std::string report = c.open_relay_beside_punch(peer_id);
    if (!report.empty()) {
      log(c, "PUNCH_FALLBACK_RELAY", "target=" + std::string(peer_id) + " " + report);
    }
  }
  return false;
}

void route_data_packet(const ReachContext& c, const Packet& packet) {
  const bool own = packet.from == c.own_id;
  const bool data = is_data_category(packet.category);
  if (own && data && c.reload_relay_only) c.reload_relay_only();
  const bool relay_only = is_relay_only(c, packet);
  const std::string& to = packet.to;
  if (!to.empty()) {
    if (!relay_only && call(c.send_packet_to_peer, to, packet, false)) return;
    if (!relay_only && via_punch(c, to, packet, false)) return;
    if (call(c.send_via_relay_circuit, to, packet, false)) return;
  }
  if (relay_only) {
    if (own) start_recovery(c, to);
    log(c, "AUTO_RELAY_WAIT", "peer=" + to + " id=" + packet.id);
    return;
  }
  if (c.resolved_routes != nullptr) {
    c.resolved_routes->sweep(steady_now(c));
    if (std::optional<ResolvedRoute> route = c.resolved_routes->find(to)) {
      if (own && data && route->endpoint.node_id != to) {
        // Own data waits for a punched route or a relay circuit; it is never
        // handed to a third node here.
        log(c, "AUTO_ROUTE_QUEUE",
            "peer=" + to + " id=" + packet.id + " reason=await_punch_or_relay");
        return;
      }
      if (to_peer_or_endpoint(c, route->endpoint, packet)) return;
      c.resolved_routes->erase(to);
    }
  }
  if (!to.empty()) {
    if (std::optional<Peer> best = best_peer_endpoint(c, to)) {
      if (call(c.send_packet_to_peer, to, packet, false) || to_endpoint(c, *best, packet)) return;
    }
    if (call(c.send_packet_to_peer, to, packet, false)) return;
  }
  if (own && data) {
    start_recovery(c, to);
    log(c, "AUTO_ROUTE_QUEUE", "peer=" + to + " id=" + packet.id);
    return;
  }
  for (const Peer& entry : peer_list(c)) {
    if (entry.node_id == c.own_id) continue;
    log(c, "BROADCAST", packet.id + " -> " + entry.node_id);
    (void)call(c.send_packet_to_peer, entry.node_id, packet, false);
  }
}

void forward_data_packet(const ReachContext& c, const Packet& packet, std::string_view exclude) {
  const bool relay_only = is_relay_only(c, packet);
  const std::string& to = packet.to;
  const bool target_allowed = !to.empty() && to != exclude;
  if (target_allowed) {
    if (!relay_only && call(c.send_packet_to_peer, to, packet, false)) return;
    if (!relay_only && via_punch(c, to, packet, false)) return;
    if (call(c.send_via_relay_circuit, to, packet, false)) return;
  }
  if (relay_only) {
    log(c, "AUTO_RELAY_WAIT", "peer=" + to + " id=" + packet.id);
    return;
  }
  if (!to.empty()) {
    if (c.resolved_routes != nullptr) {
      std::optional<ResolvedRoute> route = c.resolved_routes->find(to);
      if (route && route->endpoint.node_id != exclude &&
          to_peer_or_endpoint(c, route->endpoint, packet)) {
        return;
      }
    }
    std::optional<Peer> best = best_peer_endpoint(c, to);
    if (best && best->node_id != exclude && to_peer_or_endpoint(c, *best, packet)) return;
    if (target_allowed && call(c.send_packet_to_peer, to, packet, false)) return;
  }
  for (const Peer& entry : peer_list(c)) {
    if (entry.node_id == exclude || entry.node_id == c.own_id) continue;
    (void)to_peer_or_endpoint(c, entry, packet);
  }
}

std::optional<Peer> best_peer_endpoint(const ReachContext& c, std::string_view target) {
  const std::int64_t now = unix_now(c);
  double best_score = -1.0;
  std::optional<Peer> best;
  for (const Peer& entry : peer_list(c)) {
    if (entry.node_id != target || kPeerListScore <= best_score) continue;
    best_score = kPeerListScore;
    best = entry;
  }
  if (c.load_soft_peers) {
    for (const SoftPeerRecord& r : c.load_soft_peers()) {
      if (r.endpoint.node_id != target) continue;
      const double weight =
          static_cast<double>(std::clamp<std::uint64_t>(r.seen_count, 1, kMaxSeenWeight));
      const double age = static_cast<double>(now - static_cast<std::int64_t>(r.last_seen));
      const double score = kSoftScoreFactor * weight * std::exp(-age / kSoftScoreDecaySeconds);
      if (score <= best_score) continue;
      best_score = score;
      best = r.endpoint;
    }
  }
  return best;
}

void queue_outbound_packet(const ReachContext& c, const Packet& packet, bool weak) {
  const std::string& to = packet.to;
  if (!to.empty() && c.polls != nullptr) ensure_peer_capabilities(*c.polls, to, steady_now(c));
  const bool bulk = packet.category == PacketCategory::kData ||
                    packet.category == PacketCategory::kMail ||
                    packet.category == PacketCategory::kPackage;
  if (c.enqueue_transaction && c.enqueue_transaction(packet, weak, true)) {
    if (c.is_vedevez_mail_packet && c.is_vedevez_mail_packet(packet) && c.enqueue_vedevez_custody) {
      c.enqueue_vedevez_custody(packet, false);
    }
    log(c, "TRANSACTION_QUEUED", "id=" + packet.id + " target=" + to);
    return;
  }
  if (bulk) {
    if (!c.enqueue_transaction) {
      log(c, "TRANSACTION_QUEUE_UNAVAILABLE", "id=" + packet.id + " target=" + to);
    }
    return;
  }
  if (c.pending != nullptr) c.pending->add(packet, unix_now(c));
  const bool sent = c.send_to_peer_or_probe && c.send_to_peer_or_probe(to, packet, weak, false);
  if (sent) return;
  log(c, "AUTO_ROUTE_QUEUE", "id=" + packet.id + " target=" + to);
  if (c.try_mail_custody) c.try_mail_custody(packet, false);
  start_recovery(c, to);
}

bool contact_send_packet(const ReachContext& c, const Packet& packet, bool weak) {
  ScopedDeadline deadline(kContactSendScopeMillis);
  const bool ok = try_send_to_peer(c, packet.to, packet, weak);
  if (ok && c.polls != nullptr) {
    const SteadyTime reply_by = steady_now(c) + kServicePollReplyWait;
    platform::MutexLock lock(c.polls->mutex);
    for (auto& [key, entry] : c.polls->entries) {
      if (entry.peer_id == packet.to && entry.outstanding_packet_id == packet.id) {
        entry.failure_time = reply_by;
      }
    }
  }
  if (!ok && c.is_running && c.is_running() && c.schedule_contact_probe) {
    c.schedule_contact_probe(packet.to, true);
  }
  return ok;
}

}  // namespace node
