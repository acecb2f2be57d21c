// Lookup, service lookup, the routing-state sweep and route recovery.

#include "node/routes/overlay_routing.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include "node/core/persistent_transaction.h"
#include "node/core/text_util.h"
#include "node/routes/overlay_internal.h"
#include "node/routes/routing_senders.h"

namespace node {
namespace {

using overlay_internal::erase_expired;
using overlay_internal::make_room;

std::string lookup_result_text(const LookupAnswer& a) {
  return "query=" + a.query_id + " target=" + a.target + " observer=" + a.observer +
         " received_via=" + a.received_via + " endpoint=" + a.ip + ":" + std::to_string(a.port) +
         " live=" + (a.live ? "1" : "0") + " last_seen=" + std::to_string(a.last_seen) +
         " source=" + a.source;
}

bool in_time_window(std::int64_t created_at, std::int64_t now) {
  return created_at >= now - kLookupMaxAgeSeconds && created_at <= now + kLookupFutureSeconds;
}

}  // namespace

OverlayRouting::OverlayRouting(OverlayContext context) : c_(std::move(context)) {}

std::int64_t OverlayRouting::now() const {
  return c_.unix_now ? c_.unix_now() : system_unix_seconds();
}

SteadyTime OverlayRouting::steady() const {
  return c_.steady_now ? c_.steady_now() : std::chrono::steady_clock::now();
}

void OverlayRouting::log(std::string_view kind, std::string_view text) const {
  if (c_.log_event) c_.log_event(kind, text);
}

// ---------------------------------------------------------------------------
// Lookup

void OverlayRouting::expire_routing_state() {
  const std::int64_t t = now();
  platform::MutexLock lock(routing_mutex_);
  expire_locked(t);
}

void OverlayRouting::expire_locked(std::int64_t t) {
  for (auto it = lookups_.begin(); it != lookups_.end();) {
    it = it->second.started_at + kLookupMaxAgeSeconds < t ? lookups_.erase(it) : std::next(it);
  }
  erase_expired(return_paths_, t);
  erase_expired(lookup_paths_, t);
  erase_expired(resolve_forward_, t);
  erase_expired(resolve_return_, t);
}

void OverlayRouting::add_lookup_locked(const std::string& query_id, Lookup lookup) {
  if (lookups_.find(query_id) == lookups_.end()) {
    make_room(lookups_, kMaxLookupQueries, [](const Lookup& l) { return l.started_at; });
  }
  lookups_.insert_or_assign(query_id, std::move(lookup));
}

std::string OverlayRouting::run_lookup(std::string_view target, std::string_view purpose) {
  if (!is_node_id(target) || purpose.empty() || purpose.size() > kMaxLookupPurposeLength) {
    return "";
  }
  expire_routing_state();
  const NetworkRules rules = c_.load_network_rules ? c_.load_network_rules() : NetworkRules{};
  LookupRequest request;
  request.query_id = new_packet_id(c_.own_id);
  request.origin = c_.own_id;
  request.target = std::string(target);
  request.purpose = std::string(purpose);
  request.forwarded = 0;
  request.forward_limit = static_cast<std::int32_t>(rules.lookup_forward_limit);
  const std::int64_t t = now();
  request.created_at = static_cast<std::uint64_t>(t);
  {
    platform::MutexLock lock(routing_mutex_);
    add_lookup_locked(request.query_id, Lookup{t, true, {}});
  }
  std::vector<LookupAnswer> answers = answer_lookup_locally(request);
  for (LookupAnswer& a : answers) a.received_via = c_.own_id;
  {
    platform::MutexLock lock(routing_mutex_);
    auto it = lookups_.find(request.query_id);
    if (it != lookups_.end()) it->second.answers = answers;
  }
  for (const LookupAnswer& a : answers) log("LOOKUP_RESULT", lookup_result_text(a));
  int sent = 0;
  const std::vector<BootstrapEntry> entries =
      c_.load_bootstrap_entries ? c_.load_bootstrap_entries() : std::vector<BootstrapEntry>{};
  for (const BootstrapEntry& e : entries) {
    if (e.node_id == c_.own_id) continue;
    if (send_lookup_request(*c_.control, Peer{e.node_id, e.host, e.port}, request)) ++sent;
  }
  const std::string report = "query=" + request.query_id + " target=" + request.target +
                             " purpose=" + request.purpose + " sent=" + std::to_string(sent) +
                             " limit=" + std::to_string(request.forward_limit);
  log("LOOKUP_START", report);
  return report;
}

void OverlayRouting::handle_lookup(const Packet& packet, const Peer& sender) {
  LookupRequest request;
  const std::int64_t t = now();
  if (!parse_lookup_request(packet.payload, request) ||
      request.forwarded > request.forward_limit ||
      !in_time_window(static_cast<std::int64_t>(request.created_at), t)) {
    log("LOOKUP_REJECT", "from=" + packet.from);
    return;
  }
  expire_routing_state();
  bool is_repeat = false;
  {
    platform::MutexLock lock(routing_mutex_);
    is_repeat = lookups_.find(request.query_id) != lookups_.end();
    if (!is_repeat) {
      add_lookup_locked(request.query_id, Lookup{t, false, {}});
      if (return_paths_.find(request.query_id) == return_paths_.end()) {
        make_room(return_paths_, kMaxLookupQueries,
                  [](const ReturnPath& r) { return r.expires_at; });
      }
      return_paths_.insert_or_assign(
          request.query_id, ReturnPath{sender.node_id, request.origin, t + kRoutingStateSeconds});
    }
  }
  if (is_repeat) {
    log("LOOKUP_DUP", "query=" + request.query_id + " from=" + packet.from);
    return;
  }
  std::vector<LookupAnswer> answers = answer_lookup_locally(request);
  if (answers.empty()) {
    LookupAnswer none;
    none.query_id = request.query_id;
    none.origin = request.origin;
    none.target = request.target;
    none.observer = c_.own_id;
    none.found = false;
    none.source = "none";
    answers.push_back(std::move(none));
  }
  for (const LookupAnswer& a : answers) (void)send_lookup_response(*c_.control, sender.node_id, a);

  const NetworkRules rules = c_.load_network_rules ? c_.load_network_rules() : NetworkRules{};
  const std::int32_t limit =
      std::min<std::int32_t>(static_cast<std::int32_t>(rules.lookup_forward_limit),
                             request.forward_limit);
  if (request.forwarded >= limit) return;
  ++request.forwarded;
  const std::vector<BootstrapEntry> entries =
      c_.load_bootstrap_entries ? c_.load_bootstrap_entries() : std::vector<BootstrapEntry>{};
  for (const BootstrapEntry& e : entries) {
    if (e.node_id == c_.own_id || e.node_id == sender.node_id || e.node_id == request.origin) {
      continue;
    }
    (void)send_lookup_request(*c_.control, Peer{e.node_id, e.host, e.port}, request);
  }
  log("LOOKUP_FORWARD", "query=" + request.query_id + " depth=" +
                            std::to_string(request.forwarded) + "/" + std::to_string(limit));
}

std::vector<LookupAnswer> OverlayRouting::answer_lookup_locally(const LookupRequest& request) {
  std::vector<LookupAnswer> list;
  const auto add = [&](const std::string& host, int port, std::uint64_t last_seen, bool live,
                       std::string_view source) {
    if (!is_ip_literal(host) || port < 1 || port > 65535) return;
    for (const LookupAnswer& a : list) {
      if (a.ip == host && a.port == port && a.source == source) return;
    }
    LookupAnswer a;
    a.query_id = request.query_id;
    a.origin = request.origin;
    a.target = request.target;
    a.observer = c_.own_id;
    a.found = true;
    a.ip = host;
    a.port = port;
    a.last_seen = last_seen;
    a.live = live;
    a.source = std::string(source);
    list.push_back(std::move(a));
  };
  if (c_.directory != nullptr) {
    if (std::optional<PeerEntry> runtime = c_.directory->find_runtime_peer(request.target)) {
      add(runtime->host, runtime->port, static_cast<std::uint64_t>(now()), true, "runtime");
    }
  }
  if (c_.load_bootstrap_entries) {
    for (const BootstrapEntry& e : c_.load_bootstrap_entries()) {
      if (e.node_id == request.target) add(e.host, e.port, 0, false, "bootstrap");
    }
  }
  if (c_.load_known_peers) {
    for (const PeerFileRecord& r : c_.load_known_peers()) {
      if (r.endpoint.node_id == request.target) {
        add(r.endpoint.host, r.endpoint.port, r.last_success, false, "peer");
      }
    }
  }
  if (c_.load_soft_peers) {
    for (const SoftPeerRecord& r : c_.load_soft_peers()) {
      if (r.endpoint.node_id == request.target) {
        add(r.endpoint.host, r.endpoint.port, r.last_seen, false, "soft");
      }
    }
  }
  return list;
}

void OverlayRouting::handle_lookup_response(const Packet& packet, const Peer& sender) {
  LookupResponse response;
  if (!parse_lookup_response(packet.payload, response)) {
    log("LOOKUP_RESPONSE_REJECT", "from=" + packet.from);
    return;
  }
  if (response.found && c_.handle_peers) {
    c_.handle_peers(response.target + " " + response.ip + " " + std::to_string(response.port),
                    sender.node_id);
  }
  if (response.origin == c_.own_id) {
    LookupAnswer answer;
    static_cast<LookupResponse&>(answer) = response;
    answer.received_via = packet.from;
    {
      platform::MutexLock lock(routing_mutex_);
      auto it = lookups_.find(response.query_id);
      if (it == lookups_.end() || !response.found) return;
      std::vector<LookupAnswer>& answers = it->second.answers;
      const bool known = std::any_of(answers.begin(), answers.end(), [&](const LookupAnswer& a) {
        return a.observer == answer.observer && a.received_via == answer.received_via &&
               a.ip == answer.ip && a.port == answer.port && a.source == answer.source;
      });
      if (!known && answers.size() < kMaxAnswersPerQuery) answers.push_back(answer);
    }
    log("LOOKUP_RESULT", lookup_result_text(answer));
    return;
  }
  std::string previous_hop;
  {
    platform::MutexLock lock(routing_mutex_);
    auto it = return_paths_.find(response.query_id);
    if (it == return_paths_.end()) return;
    previous_hop = it->second.previous_hop;
    const std::string key = lookup_path_key(response.query_id, response.observer, response.ip,
                                            response.port, response.source);
    if (lookup_paths_.find(key) == lookup_paths_.end()) {
      make_room(lookup_paths_, kMaxLookupPaths, [](const PathHop& h) { return h.expires_at; });
    }
    lookup_paths_.insert_or_assign(key, PathHop{sender, now() + kRoutingStateSeconds});
  }
  if (send_lookup_response(*c_.control, previous_hop, response)) {
    log("LOOKUP_RESPONSE_FORWARD", "query=" + response.query_id + " to=" + previous_hop);
  }
}

std::vector<LookupAnswer> OverlayRouting::lookup_answers(std::string_view query_id) {
  platform::MutexLock lock(routing_mutex_);
  auto it = lookups_.find(query_id);
  if (it == lookups_.end()) return {};
  return it->second.answers;
}

std::vector<Peer> OverlayRouting::collect_recent_peers() {
  if (c_.dispatcher_tables == nullptr) return {};
  const std::int64_t t = now();
  std::vector<BootstrapPeerEntry> recent;
  {
    DispatcherTables& tables = *c_.dispatcher_tables;
    platform::MutexLock lock(tables.bootstrap_mutex);
    for (auto it = tables.bootstrap_peers.begin(); it != tables.bootstrap_peers.end();) {
      if (it->second.announced_at >= t - kRecentBootstrapPeerSeconds) {
        recent.push_back(it->second);
        ++it;
      } else {
        it = tables.bootstrap_peers.erase(it);
      }
    }
  }
  std::stable_sort(recent.begin(), recent.end(), [](const auto& a, const auto& b) {
    return a.announced_at > b.announced_at;
  });
  std::vector<Peer> peers;
  for (BootstrapPeerEntry& e : recent) peers.push_back(std::move(e.peer));
  return peers;
}

// ---------------------------------------------------------------------------
// Service lookup

std::string OverlayRouting::run_service_lookup(std::string_view capability) {
  if (!is_capability_name(capability)) return "";
  ServiceLookupRequest request;
  request.query_id = new_packet_id(c_.own_id);
  request.origin = c_.own_id;
  request.capability = std::string(capability);
  const std::int64_t t = now();
  request.created_at = static_cast<std::uint64_t>(t);
  {
    platform::MutexLock lock(service_mutex_);
    for (auto it = service_lookups_.begin(); it != service_lookups_.end();) {
      it = it->second.started_at + kLookupMaxAgeSeconds < t ? service_lookups_.erase(it)
                                                             : std::next(it);
    }
    make_room(service_lookups_, kMaxServiceLookups,
              [](const ServiceLookup& s) { return s.started_at; });
    service_lookups_.insert_or_assign(request.query_id,
                                      ServiceLookup{request.capability, t, {}});
  }
  std::vector<Peer> targets;
  if (c_.load_bootstrap_entries) {
    for (const BootstrapEntry& e : c_.load_bootstrap_entries()) {
      targets.push_back(Peer{e.node_id, e.host, e.port});
    }
  }
  for (Peer& p : collect_recent_peers()) targets.push_back(std::move(p));
  std::set<std::string, std::less<>> asked;
  int sent = 0;
  for (const Peer& peer : targets) {
    if (peer.node_id == c_.own_id || !asked.insert(peer.node_id).second) continue;
    if (send_service_lookup_request(*c_.control, peer, request)) ++sent;
  }
  if (c_.is_bootstrap_mode && c_.is_bootstrap_mode() && c_.collect_service_providers) {
    std::vector<ServiceLookupResponse> own = c_.collect_service_providers(request);
    if (own.size() > kMaxServiceAnswersPerQuery) own.resize(kMaxServiceAnswersPerQuery);
    platform::MutexLock lock(service_mutex_);
    auto it = service_lookups_.find(request.query_id);
    if (it != service_lookups_.end()) it->second.answers = std::move(own);
  }
  const std::string report = "query=" + request.query_id + " capability=" + request.capability +
                             " sent=" + std::to_string(sent);
  if (c_.write_log) {
    c_.write_log("SERVICE_LOOKUP_START", report);
  } else {
    log("SERVICE_LOOKUP_START", report);
  }
  return report;
}

bool OverlayRouting::add_service_answer(const ServiceLookupResponse& answer) {
  if (!answer.found) return false;
  platform::MutexLock lock(service_mutex_);
  auto it = service_lookups_.find(answer.query_id);
  if (it == service_lookups_.end() || it->second.capability != answer.capability) return false;
  std::vector<ServiceLookupResponse>& answers = it->second.answers;
  if (answers.size() >= kMaxServiceAnswersPerQuery ||
      std::any_of(answers.begin(), answers.end(),
                  [&](const auto& a) { return a.provider == answer.provider; })) {
    return false;
  }
  answers.push_back(answer);
  return true;
}

std::vector<ServiceResult> OverlayRouting::service_results(std::string_view query_id) {
  platform::MutexLock lock(service_mutex_);
  auto it = service_lookups_.find(query_id);
  if (it == service_lookups_.end()) return {};
  std::vector<ServiceResult> results;
  for (const ServiceLookupResponse& a : it->second.answers) {
    results.push_back(ServiceResult{a.provider, a.ip, a.port, a.capability});
  }
  return results;
}

// ---------------------------------------------------------------------------
// Route recovery

std::int64_t OverlayRouting::recovery_wait_seconds(const NetworkRules& rules) {
  const std::uint64_t wait = rules.probe_timeout_seconds + 2 * rules.lookup_forward_limit;
  return static_cast<std::int64_t>(std::clamp<std::uint64_t>(wait, 2, 30));
}

void OverlayRouting::start_route_recovery(std::string_view target, bool stranger) {
  if (!is_node_id(target) || target == c_.own_id) return;
  const std::string id(target);
  bool start_runner = false;
  {
    platform::MutexLock lock(recovery_mutex_);
    if (recovering_.count(id) != 0 || recovering_.size() >= kMaxRecoveries) return;
    if (stranger && stranger_recoveries_.size() >= kMaxStrangerRecoveries) return;
    recovering_.insert(id);
    if (stranger) stranger_recoveries_.insert(id);
    recovery_queue_.push_back(id);
    if (recovery_runners_ < kRecoveryRunners) {
      ++recovery_runners_;
      start_runner = true;
    }
  }
  if (start_runner) {
    try {
      if (!c_.run_detached) throw std::runtime_error("no thread runner");
      c_.run_detached([this] { run_recoveries(); });
    } catch (const std::exception&) {
      // Without a runner the queued targets must not stay in the set.
      std::deque<std::string> orphaned;
      {
        platform::MutexLock lock(recovery_mutex_);
        if (--recovery_runners_ == 0) {
          orphaned.swap(recovery_queue_);
          for (const std::string& t : orphaned) {
            recovering_.erase(t);
            stranger_recoveries_.erase(t);
          }
        }
      }
      for (const std::string& t : orphaned) log("AUTO_ROUTE_RECOVERY_FAIL", "target=" + t);
      if (!orphaned.empty()) return;
    }
  }
  log("AUTO_ROUTE_RECOVERY", "target=" + id);
}

void OverlayRouting::run_recoveries() {
  for (;;) {
    std::string target;
    {
      platform::MutexLock lock(recovery_mutex_);
      if (recovery_queue_.empty()) {
        --recovery_runners_;
        return;
      }
      target = std::move(recovery_queue_.front());
      recovery_queue_.pop_front();
    }
    run_auto_route(target);
  }
}

void OverlayRouting::run_auto_route(const std::string& target) {
  try {
    const NetworkRules rules = c_.load_network_rules ? c_.load_network_rules() : NetworkRules{};
    (void)run_lookup(target, kLookupPurposeAutomatic);
    const std::int64_t wait = recovery_wait_seconds(rules);
    bool running = true;
    for (std::int64_t slept = 0; slept < wait && running; ++slept) {
      running = c_.is_running && c_.is_running() && c_.sleep &&
                c_.sleep(std::chrono::milliseconds(1000));
    }
    if (running && c_.is_running && c_.is_running()) (void)run_resolve(target);
  } catch (const std::exception&) {
    log("AUTO_ROUTE_RECOVERY_FAIL", "target=" + target);
  }
  finish_recovery(target);
}

void OverlayRouting::finish_recovery(const std::string& target) {
  platform::MutexLock lock(recovery_mutex_);
  recovering_.erase(target);
  stranger_recoveries_.erase(target);
}

bool OverlayRouting::is_recovering(std::string_view target) {
  platform::MutexLock lock(recovery_mutex_);
  return recovering_.count(target) != 0;
}

void OverlayRouting::wake_deliveries_for_peer(std::string_view peer_id) {
  const bool had_contact = c_.release_contact && c_.release_contact(peer_id);
  if (had_contact && c_.polls != nullptr) {
    const SteadyTime t = steady();
    platform::MutexLock lock(c_.polls->mutex);
    for (auto& [key, entry] : c_.polls->entries) {
      if (entry.peer_id != peer_id) continue;
      entry.next_due = t;
      entry.outstanding_packet_id.clear();
      entry.failure_time = SteadyTime::max();
      entry.unanswered = 0;
    }
  }
  wake_transactions(peer_id);
}

void OverlayRouting::wake_transactions(std::string_view peer_id) {
  const int count =
      c_.expedite_transactions ? c_.expedite_transactions(peer_id, kWakeTransactionBound) : 0;
  if (count != 0) {
    log("AUTO_ROUTE_WAKE", "peer=" + std::string(peer_id) + " count=" + std::to_string(count));
  }
}

void OverlayRouting::wake_for_new_way(std::string_view peer_id) {
  wake_deliveries_for_peer(peer_id);
  // The wake passes over an attempt under way, which would then wait for
  // its retry delay though the way it lacked is open now.
  if (!c_.has_attempt_in_flight || !c_.has_attempt_in_flight(peer_id)) return;
  const std::string id(peer_id);
  {
    platform::MutexLock lock(recovery_mutex_);
    if (rewaking_.count(id) != 0 || rewaking_.size() >= kMaxRewakes) return;
    rewaking_.insert(id);
  }
  try {
    if (!c_.run_detached) throw std::runtime_error("no thread runner");
    c_.run_detached([this, id] { rewake_after_attempt(id); });
  } catch (const std::exception&) {
    log("AUTO_ROUTE_WAKE_FAIL", "peer=" + id);
    platform::MutexLock lock(recovery_mutex_);
    rewaking_.erase(id);
  }
}

void OverlayRouting::rewake_after_attempt(const std::string& peer_id) {
  try {
    bool running = true;
    for (auto waited = std::chrono::milliseconds(0); waited < kRewakeWatch && running;
         waited += kRewakeStep) {
      running = c_.sleep && c_.sleep(kRewakeStep) && (!c_.is_running || c_.is_running());
      if (running && !c_.has_attempt_in_flight(peer_id)) {
        wake_transactions(peer_id);
        break;
      }
    }
  } catch (const std::exception&) {
    log("AUTO_ROUTE_WAKE_FAIL", "peer=" + peer_id);
  }
  platform::MutexLock lock(recovery_mutex_);
  rewaking_.erase(peer_id);
}

}  // namespace node
