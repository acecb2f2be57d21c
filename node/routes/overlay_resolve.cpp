// Resolve: the originator's choice of a lookup answer, the walk of the
// request back along the lookup path, the answer's way home, and the
// resolved-route notes.

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "node/core/text_util.h"
#include "node/routes/overlay_internal.h"
#include "node/routes/overlay_routing.h"
#include "node/routes/routing_senders.h"

namespace node {
namespace {

using overlay_internal::make_room;

ResolveResponse resolve_answer(const ResolveRequest& r, bool success, std::string reason) {
  return ResolveResponse{r.resolve_id, r.origin, r.target, success, std::move(reason)};
}

}  // namespace

std::string OverlayRouting::run_resolve(std::string_view target_view) {
  if (!is_node_id(target_view)) return "";
  const std::string target(target_view);
  expire_routing_state();
  if (c_.directory != nullptr && c_.directory->find_peer_link(target)) {
    log("RESOLVE_DONE", "target=" + target + " level=runtime next_hop=" + target);
    if (c_.load_network_rules && c_.load_network_rules().force_relay) {
      if (c_.open_relay_circuit) {
        c_.open_relay_circuit(target);
      } else {
        log("ROUTE_STEP_NOT_BUILT", "step=relay target=" + target);
      }
    }
    return "resolved direct runtime route";
  }

  std::vector<LookupAnswer> answers;
  {
    platform::MutexLock lock(routing_mutex_);
    const Lookup* chosen = nullptr;
    for (const auto& [id, lookup] : lookups_) {
      const bool has_found =
          std::any_of(lookup.answers.begin(), lookup.answers.end(),
                      [&](const LookupAnswer& a) { return a.found && a.target == target; });
      if (has_found && (chosen == nullptr || lookup.started_at >= chosen->started_at)) {
        chosen = &lookup;
      }
    }
    if (chosen == nullptr) return "no fresh lookup; run lookup first";
    answers = chosen->answers;
  }

  std::vector<LookupAnswer> candidates;
  for (const LookupAnswer& a : answers) {
    if (!a.found || a.target != target || route_source_rank(a) == 99) continue;
    // The own runtime entry without a link (checked above) is a sighting
    // only: a packet that came over a punched route that may have expired
    // since. As a local route it would stop every later punch and circuit.
    if (a.received_via == c_.own_id && a.source == "runtime") continue;
    if (a.received_via == c_.own_id ||
        (c_.directory != nullptr && c_.directory->find_peer_endpoint(a.received_via))) {
      candidates.push_back(a);
    }
  }

  if (!candidates.empty()) {
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
      return lookup_answer_before(a, b, [](const LookupAnswer& x) { return route_source_rank(x); });
    });
    const LookupAnswer& best = candidates.front();
    const std::string level = best.live ? "live-via" : best.source;
    if (best.received_via == c_.own_id) {
      note_resolved_route(target, Peer{target, best.ip, best.port}, 1);
      log("RESOLVE_DONE", "target=" + target + " level=" + level + " next_hop=" + target);
      if (c_.load_network_rules && c_.load_network_rules().force_relay) {
        if (c_.open_relay_circuit) {
          c_.open_relay_circuit(target);
        } else {
          log("ROUTE_STEP_NOT_BUILT", "step=relay target=" + target);
        }
      }
      return "resolved local " + level + " route";
    }
    ResolveRequest request;
    request.resolve_id = new_packet_id(c_.own_id);
    request.query_id = best.query_id;
    request.origin = c_.own_id;
    request.target = target;
    request.observer = best.observer;
    request.ip = best.ip;
    request.port = best.port;
    request.source = best.source;
    request.created_at = now();
    std::optional<PeerEntry> hop =
        c_.directory != nullptr ? c_.directory->find_peer_endpoint(best.received_via)
                                : std::nullopt;
    if (!hop) return "selected next hop is no longer known";
    const Peer next_hop{hop->node_id, hop->host, hop->port};
    {
      platform::MutexLock lock(routing_mutex_);
      if (resolve_forward_.find(request.resolve_id) == resolve_forward_.end()) {
        make_room(resolve_forward_, kMaxResolveEntries,
                  [](const ResolveForward& f) { return f.expires_at; });
      }
      resolve_forward_.insert_or_assign(
          request.resolve_id,
          ResolveForward{target, next_hop.node_id, request.created_at + kRoutingStateSeconds});
    }
    if (!send_resolve_request(*c_.control, next_hop, request)) {
      platform::MutexLock lock(routing_mutex_);
      resolve_forward_.erase(request.resolve_id);
      return "resolve request send failed";
    }
    log("RESOLVE_START", "id=" + request.resolve_id + " query=" + request.query_id +
                             " target=" + target + " level=" + level +
                             " next_hop=" + next_hop.node_id + " observer=" + request.observer);
    return "resolve started: " + request.resolve_id;
  }

  const LookupAnswer* soft = nullptr;
  for (const LookupAnswer& a : answers) {
    if (a.source == "soft" && (soft == nullptr || a.last_seen > soft->last_seen)) soft = &a;
  }
  if (soft != nullptr && is_ip_literal(soft->ip) && soft->port >= 1 && soft->port <= 65535) {
    const Peer endpoint{target, soft->ip, soft->port};
    if (c_.add_peer_candidate) c_.add_peer_candidate(endpoint);
    if (c_.send_bootstrap_request) c_.send_bootstrap_request(endpoint, "soft");
    log("RESOLVE_SOFT_CHECK",
        "target=" + target + " endpoint=" + soft->ip + ":" + std::to_string(soft->port));
    return "soft candidate check started; repeat lookup and resolve";
  }
  return "lookup has no usable route";
}

void OverlayRouting::handle_resolve(const Packet& packet, const Peer& sender) {
  ResolveRequest request;
  const std::int64_t t = now();
  if (!parse_resolve_request(packet.payload, request) ||
      request.created_at < t - kRoutingStateSeconds || request.created_at > t + kLookupFutureSeconds) {
    log("RESOLVE_REJECT", "from=" + packet.from);
    return;
  }
  {
    platform::MutexLock lock(routing_mutex_);
    if (resolve_return_.find(request.resolve_id) == resolve_return_.end()) {
      make_room(resolve_return_, kMaxResolveEntries,
                [](const ReturnPath& r) { return r.expires_at; });
    }
    resolve_return_.insert_or_assign(
        request.resolve_id, ReturnPath{sender.node_id, request.origin, t + kRoutingStateSeconds});
  }
  if (request.observer == c_.own_id) {
    LookupRequest again;
    again.query_id = request.query_id;
    again.origin = request.origin;
    again.target = request.target;
    again.purpose = "resolve";
    again.created_at = static_cast<std::uint64_t>(request.created_at);
    const std::vector<LookupAnswer> local = answer_lookup_locally(again);
    bool held = false;
    {
      platform::MutexLock lock(routing_mutex_);
      held = lookups_.find(request.query_id) != lookups_.end();
    }
    const bool still_known =
        held && std::any_of(local.begin(), local.end(), [&](const LookupAnswer& a) {
          return a.found && a.ip == request.ip && a.port == request.port &&
                 a.source == request.source;
        });
    if (!still_known) {
      (void)send_resolve_response(*c_.control, sender.node_id,
                                  resolve_answer(request, false, "candidate_no_longer_known"));
      return;
    }
    note_resolved_route(request.target, Peer{request.target, request.ip, request.port}, 1);
    (void)send_resolve_response(*c_.control, sender.node_id, resolve_answer(request, true, "ok"));
    log("RESOLVE_EDGE", "id=" + request.resolve_id + " target=" + request.target + " success=1");
    return;
  }
  std::optional<Peer> hop;
  {
    platform::MutexLock lock(routing_mutex_);
    auto it = lookup_paths_.find(lookup_path_key(request.query_id, request.observer, request.ip,
                                                 request.port, request.source));
    if (it != lookup_paths_.end() && t <= it->second.expires_at) hop = it->second.next_hop;
  }
  if (!hop || !is_valid_peer_endpoint(*hop)) {
    (void)send_resolve_response(*c_.control, sender.node_id,
                                resolve_answer(request, false, "lookup_path_expired"));
    return;
  }
  {
    platform::MutexLock lock(routing_mutex_);
    if (resolve_forward_.find(request.resolve_id) == resolve_forward_.end()) {
      make_room(resolve_forward_, kMaxResolveEntries,
                [](const ResolveForward& f) { return f.expires_at; });
    }
    resolve_forward_.insert_or_assign(
        request.resolve_id,
        ResolveForward{request.target, hop->node_id, t + kRoutingStateSeconds});
  }
  if (send_resolve_request(*c_.control, *hop, request)) {
    log("RESOLVE_FORWARD",
        "id=" + request.resolve_id + " target=" + request.target + " to=" + hop->node_id);
    return;
  }
  {
    platform::MutexLock lock(routing_mutex_);
    resolve_forward_.erase(request.resolve_id);
  }
  (void)send_resolve_response(*c_.control, sender.node_id,
                              resolve_answer(request, false, "next_hop_unreachable"));
}

void OverlayRouting::handle_resolve_response(const Packet& packet, const Peer& sender) {
  ResolveResponse response;
  if (!parse_resolve_response(packet.payload, response)) {
    log("RESOLVE_RESPONSE_REJECT", "from=" + packet.from);
    return;
  }
  bool expected = false;
  {
    platform::MutexLock lock(routing_mutex_);
    auto it = resolve_forward_.find(response.resolve_id);
    expected = it != resolve_forward_.end() && it->second.target == response.target &&
               it->second.next_hop == sender.node_id;
    if (expected) resolve_forward_.erase(it);
  }
  if (!expected) {
    log("RESOLVE_RESPONSE_REJECT",
        "unexpected id=" + response.resolve_id + " from=" + sender.node_id);
    return;
  }
  if (response.success) note_resolved_route(response.target, sender, 1);
  if (response.origin != c_.own_id) {
    std::string previous_hop;
    {
      platform::MutexLock lock(routing_mutex_);
      auto it = resolve_return_.find(response.resolve_id);
      if (it == resolve_return_.end()) return;
      previous_hop = it->second.previous_hop;
    }
    (void)send_resolve_response(*c_.control, previous_hop, response);
    return;
  }
  log("RESOLVE_DONE", "id=" + response.resolve_id + " target=" + response.target +
                          " success=" + (response.success ? "1" : "0") +
                          " next_hop=" + sender.node_id + " reason=" + response.reason);
  if (!response.success) return;
  if (!c_.start_punch) {
    log("ROUTE_STEP_NOT_BUILT", "step=punch,relay target=" + response.target);
    return;
  }
  const std::string target = response.target;
  try {
    if (!c_.run_detached) throw std::runtime_error("no thread runner");
    c_.run_detached([this, target] {
      try {
        if (c_.is_running && c_.is_running()) c_.start_punch(target);
      } catch (const std::exception& e) {
        log("PUNCH_ERROR", e.what());
      }
    });
  } catch (const std::exception& e) {
    log("PUNCH_ERROR", e.what());
  }
}

void OverlayRouting::note_resolved_route(std::string_view node_id, const Peer& endpoint,
                                         int level, bool stranger) {
  if (node_id == c_.own_id || endpoint.port == 0 || c_.resolved_routes == nullptr) return;
  const std::uint32_t draw = c_.random ? c_.random() : thread_random_generator()();
  c_.resolved_routes->note(node_id, endpoint, level, steady(), draw % 10 == 0, stranger);
}

}  // namespace node
