// The routes layer bound to a Node: its hooks, the dispatcher's route
// handlers and the per-node state they share.

#include "node/routes/node_routes.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include "node/core/control_messages.h"
#include "node/core/network_rules.h"
#include "node/core/node.h"
#include "node/core/packet_origin.h"
#include "node/core/peer_directory.h"
#include "node/core/persistent_transaction.h"
#include "node/routes/candidate_gate.h"
#include "node/routes/contact_runtime.h"
#include "node/routes/nat_traversal.h"
#include "node/routes/overlay_routing.h"
#include "node/routes/peer_lists.h"
#include "node/routes/peer_refresh.h"
#include "node/routes/reach.h"
#include "node/routes/route_files.h"
#include "node/routes/route_store.h"

namespace node {

// ---------------------------------------------------------------------------
// RouteTasks

namespace {

// The address what an id not in use holds is charged to (its known
// endpoint's host); nullopt for a peer in use.
std::optional<std::string> counted_source(std::string_view peer) {
  return peer_directory().counted_source(peer);
}

}  // namespace

bool sleep_while_running(Node& node, std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (node.is_running()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    (void)node.wait_for_stop(std::min(left, std::chrono::milliseconds(100)));
  }
  return false;
}

// ---------------------------------------------------------------------------
// The state of the node being served

struct NodeRoutes::State {
  Node* node = nullptr;
  std::unique_ptr<RouteStore> store;
  ReachContext reach;
  std::unique_ptr<ContactProbeContext> probe;
  std::unique_ptr<ContactRuntime> contacts;
  std::unique_ptr<LanDiscovery> lan;
  std::unique_ptr<RefreshContext> refresh;
  CandidateContext candidates;
  std::unique_ptr<OverlayRouting> overlay;
  std::unique_ptr<NatTraversal> nat;
  CandidateGate lan_gate;
  SilentCandidates silent;
  RequestWatches watches;
};

NodeRoutes::NodeRoutes(RouteServices services) : services_(std::move(services)) {}

NodeRoutes::~NodeRoutes() {
  tasks_.wait();
  std::unique_ptr<State> state;
  {
    platform::MutexLock lock(state_mutex_);
    state = std::move(state_);
  }
  if (state && state->nat) state->nat->stop_transport();
  if (state && state->contacts) state->contacts->stop();
  if (state && state->lan) state->lan->stop();
}

NodeRoutes::State* NodeRoutes::state() {
  platform::MutexLock lock(state_mutex_);
  return state_.get();
}

ContactRuntime* NodeRoutes::contact_runtime() {
  State* s = state();
  return s == nullptr ? nullptr : s->contacts.get();
}

NodeRoutes::State& NodeRoutes::bind(Node& node) {
  // A new node starts: what an earlier one left has ended by now.
  tasks_.wait();
  resolved_routes_.clear();
  dispatch_->bind(node);
  const ControlContext& control = dispatch_->control();
  auto s = std::make_unique<State>();
  Node* n = &node;
  const RouteServices& svc = services_;
  s->node = n;

  RouteStoreOptions store_options;
  store_options.dir = node.node_dir();
  store_options.own_id = node.node_id();
  store_options.route_file_mutex = &node.route_file_mutex();
  store_options.directory = &peer_directory();
  store_options.log_event = node.event_sink();
  store_options.admit_work = [d = dispatch_](const Peer& peer) { return d->admit_peer_work(peer); };
  s->store = std::make_unique<RouteStore>(std::move(store_options));

  ReachContext& r = s->reach;
  r.own_id = node.node_id();
  r.is_relay_only = [n] { return n->is_force_relay(); };
  r.reload_relay_only = [n] {
    n->set_force_relay(load_network_rules(n->node_dir() / kNetworkRulesFileName).force_relay);
  };
  r.send_packet_on_peer_link = [n](std::string_view peer, const Packet& p, bool weak) {
    return n->links().send_packet_on_peer_link(peer, p, weak);
  };
  r.has_link_to_peer = [n](std::string_view peer) { return n->links().has_link_to_peer(peer); };
  r.send_packet_to_peer = [n](std::string_view peer, const Packet& p, bool weak) {
    return n->links().send_packet_to_peer(peer, p, weak);
  };
  r.send_packet_to_endpoint = [n](std::string_view host, int port, std::string_view sender,
                                  const Packet& p, bool weak) {
    return n->links().send_packet_to_endpoint(host, port, sender, p, weak);
  };
  r.send_to_peer_or_probe = [n](std::string_view peer, const Packet& p, bool weak, bool quiet) {
    return n->send_to_peer_or_probe(peer, p, weak, quiet);
  };
  State* raw = s.get();
  r.send_via_punch = [raw](std::string_view peer, const Packet& p, bool weak) {
    return raw->nat->send_via_punch(peer, p, weak);
  };
  r.send_via_relay_circuit = [raw](std::string_view peer, const Packet& p, bool weak) {
    return raw->nat->send_via_relay_circuit(peer, p, weak);
  };
  r.open_relay_beside_punch = [raw](std::string_view peer) {
    return raw->nat->open_relay_beside_punch(peer);
  };
  r.start_route_recovery = [raw](std::string_view peer) {
    raw->overlay->start_route_recovery(peer);
  };
  if (svc.enqueue_transaction) {
    r.enqueue_transaction = [n, f = svc.enqueue_transaction](const Packet& p, bool weak,
                                                             bool priority) {
      return f(*n, p, weak, priority);
    };
  }
  if (svc.is_vedevez_mail_packet) {
    r.is_vedevez_mail_packet = [n, f = svc.is_vedevez_mail_packet](const Packet& p) {
      return f(*n, p);
    };
  }
  if (svc.enqueue_vedevez_custody) {
    r.enqueue_vedevez_custody = [n, f = svc.enqueue_vedevez_custody](const Packet& p, bool last) {
      f(*n, p, last);
    };
  }
  if (svc.try_mail_custody) {
    r.try_mail_custody = [n, f = svc.try_mail_custody](const Packet& p, bool last) {
      f(*n, p, last);
    };
  }
  r.is_running = [n] { return n->is_running(); };
  r.peer_list = [n] { return n->peer_list(); };
  r.load_soft_peers = [raw] { return raw->store->soft_peers(); };
  r.resolved_routes = &resolved_routes_;
  r.pending = &dispatch_->pending();
  r.polls = &dispatch_->polls();
  r.log_event = node.event_sink();

  s->probe =
      std::unique_ptr<ContactProbeContext>(new ContactProbeContext{control, {}, {}, {}, {}, {}});
  ContactProbeContext& probe = *s->probe;
  probe.is_running = r.is_running;
  probe.has_link_to_peer = r.has_link_to_peer;
  probe.has_relay_edge_to = [raw, n](std::string_view peer) {
    return raw->nat->has_relay_edge_to(
        peer, [n](std::string_view relay) { return n->links().has_link_to_peer(relay); });
  };
  // A beacon endpoint greeted and never heard from gets no probes.
  probe.peer_endpoints_of = [raw](std::string_view peer) {
    return raw->silent.audible(peer, peer_directory().peer_endpoints_of(peer));
  };
  // A recovery sends a lookup across the network: for a peer not in use it
  // is work charged to its source's budget, and such peers hold only a few
  // of the recovery runners.
  probe.start_route_recovery = [raw, d = dispatch_](std::string_view peer) {
    const std::optional<std::string> source = counted_source(peer);
    if (source && !d->admit_peer_work(Peer{std::string(peer), *source, 0})) return;
    raw->overlay->start_route_recovery(peer, source.has_value());
  };

  r.schedule_contact_probe = [raw](std::string_view peer, bool urgent) {
    schedule_probe(*raw, peer, urgent);
  };
  s->contacts = std::make_unique<ContactRuntime>(
      [raw](const Packet& p, bool weak) { return contact_send_packet(raw->reach, p, weak); },
      [raw](const std::string& peer, std::uint32_t attempt) {
        return send_contact_probe(*raw->probe, peer, attempt);
      },
      ContactRuntime::SteadyClock{}, counted_source);

  LanDiscoveryOptions lan_options;
  lan_options.beacon_targets = svc.lan_beacon_targets;
  lan_options.print_line = [n](std::string_view line) { n->print_line(line); };
  s->lan = std::make_unique<LanDiscovery>(std::move(lan_options));

  s->refresh =
      std::unique_ptr<RefreshContext>(new RefreshContext{*s->store, {}, {}, {}, {}, {}, {}});
  RefreshContext& refresh = *s->refresh;
  refresh.is_running = r.is_running;
  refresh.is_bootstrap_mode = [n] { return n->is_bootstrap_mode(); };
  refresh.send_refresh_request = [&control](const Peer& peer) {
    send_refresh_request(control, peer);
  };
  refresh.send_bootstrap_request = [&control](const Peer& peer, std::string_view note) {
    send_bootstrap_request(control, peer, note);
  };
  refresh.log_event = node.event_sink();

  s->candidates.own_id = node.node_id();
  s->candidates.add_to_peer_list = [n](const Peer& peer) { return n->add_to_peer_list(peer); };
  s->candidates.send_hello = [this, raw](const Peer& peer) { queue_hello(*raw, peer); };
  s->candidates.log_event = node.event_sink();

  s->nat = std::make_unique<NatTraversal>(nat_context(node, *s));
  s->overlay = std::make_unique<OverlayRouting>(overlay_context(node, *s));

  platform::MutexLock lock(state_mutex_);
  state_ = std::move(s);
  return *state_;
}

OverlayContext NodeRoutes::overlay_context(Node& node, State& s) {
  Node* n = &node;
  State* raw = &s;
  const std::filesystem::path dir = node.node_dir();
  OverlayContext o;
  o.own_id = node.node_id();
  o.control = &dispatch_->control();
  o.load_bootstrap_entries = [dir] { return load_bootstrap_entries(dir); };
  o.load_known_peers = [dir] { return load_known_peers(dir); };
  o.load_soft_peers = [raw] { return raw->store->soft_peers(); };
  o.load_network_rules = [dir] { return load_network_rules(dir / kNetworkRulesFileName); };
  o.directory = &peer_directory();
  o.handle_peers = [raw](std::string_view list, std::string_view reporter) {
    raw->store->handle_peers(list, reporter);
  };
  o.add_peer_candidate = [raw](const Peer& endpoint) {
    add_peer_candidate(raw->candidates, endpoint);
  };
  const ControlContext* control = o.control;
  o.send_bootstrap_request = [control](const Peer& endpoint, std::string_view note) {
    send_bootstrap_request(*control, endpoint, note);
  };
  o.resolved_routes = &resolved_routes_;
  o.dispatcher_tables = &dispatch_->dispatcher_tables();
  o.is_running = [n] { return n->is_running(); };
  o.is_bootstrap_mode = [n] { return n->is_bootstrap_mode(); };
  o.sleep = [n](std::chrono::milliseconds d) { return sleep_while_running(*n, d); };
  o.run_detached = [this](std::function<void()> body) { tasks_.run(std::move(body)); };
  o.log_event = node.event_sink();
  o.write_log = control->write_log;
  o.start_punch = [raw](std::string_view t) { (void)raw->nat->start_punch(t); };
  o.open_relay_circuit = [raw](std::string_view t) { (void)raw->nat->open_relay_circuit(t); };
  if (services_.collect_service_providers) {
    o.collect_service_providers = [n, f = services_.collect_service_providers](
                                      const ServiceLookupRequest& request) { return f(*n, request); };
  }
  o.release_contact = [raw](std::string_view peer) { return raw->contacts->release_peer(peer); };
  o.polls = &dispatch_->polls();
  o.expedite_transactions = [n](std::string_view peer, int limit) {
    const int count =
        n->transactions().expedite_transactions_for_peer(peer, limit, system_unix_seconds());
    if (count > 0 && n->delivery_workers() != nullptr) n->delivery_workers()->wake_all();
    return count;
  };
  o.has_attempt_in_flight = [n](std::string_view peer) {
    TransactionStore& store = n->transactions();
    for (const std::string& id : store.in_flight_ids()) {
      const std::optional<PersistentTransaction> t = store.indexed(id);
      if (t && t->packet.to == peer) return true;
    }
    return false;
  };
  return o;
}

NatContext NodeRoutes::nat_context(Node& node, State& s) {
  Node* n = &node;
  State* raw = &s;
  const std::filesystem::path dir = node.node_dir();
  NatContext c;
  c.own_id = node.node_id();
  c.control = &dispatch_->control();
  c.send_packet_on_peer_link = [n](std::string_view peer, const Packet& p, bool weak) {
    return n->links().send_packet_on_peer_link(peer, p, weak);
  };
  c.has_link_to_peer = [n](std::string_view peer) { return n->links().has_link_to_peer(peer); };
  c.is_linked_source = [](std::string_view id, std::string_view host) {
    const std::optional<PeerEntry> entry = peer_directory().find_runtime_peer(id);
    return entry && entry->link_socket != kNoLink && entry->host == host;
  };
  c.load_network_rules = [dir] { return load_network_rules(dir / kNetworkRulesFileName); };
  c.set_relay_only = [n](bool on) { n->set_force_relay(on); };
  c.directory = &peer_directory();
  c.resolved_routes = &resolved_routes_;
  c.expire_routing_state = [raw] { raw->overlay->expire_routing_state(); };
  c.wake_deliveries_for_peer = [raw](std::string_view peer) {
    raw->overlay->wake_for_new_way(peer);
  };
  c.has_waiting_transactions = [n](std::string_view peer) {
    return !n->transactions().pending_for_peer(peer).empty();
  };
  c.start_route_recovery = [raw](std::string_view peer) {
    raw->overlay->start_route_recovery(peer);
  };
  c.dispatch_packet = [n](const Packet& p) { n->dispatch_packet(p); };
  if (node.hooks().make_link_crypto) c.crypto = node.hooks().make_link_crypto(node);
  c.queue_contact_packet = [raw](const Packet& p, bool weak) {
    raw->contacts->queue_contact_packet(p, weak);
  };
  c.is_running = [n] { return n->is_running(); };
  c.sleep = [n](std::chrono::milliseconds d) { return sleep_while_running(*n, d); };
  c.run_detached = [this](std::function<void()> body) { tasks_.run(std::move(body)); };
  c.log_event = node.event_sink();
  return c;
}

// ---------------------------------------------------------------------------
// Installing

void NodeRoutes::install(NodeDispatchOptions& options) {
  options.queue_contact_packet = [this](Node&, const Packet& packet, bool weak) {
    if (State* s = state()) s->contacts->queue_contact_packet(packet, weak);
  };
  DispatchHandlers& h = options.handlers;
  h.add_soft_peer = [this](const Peer& endpoint, std::string_view reporter) {
    if (State* s = state()) s->store->add_soft_peer(endpoint, reporter, false);
  };
  h.handle_peers = [this](std::string_view payload, std::string_view from) {
    if (State* s = state()) s->store->handle_peers(payload, from);
  };
  h.promote_soft_peer = [this](const Peer& peer, std::string_view note, bool is_bootstrap) {
    if (State* s = state()) s->store->promote_soft_peer(peer, note, is_bootstrap);
  };
  h.add_peer_candidate = [this](const Peer& endpoint) {
    if (State* s = state()) add_peer_candidate(s->candidates, endpoint);
  };
  h.refresh_peer_entry = [this](const Peer& endpoint) {
    if (State* s = state()) s->store->refresh_peer_entry(endpoint);
  };
  // Only an answer to what this node sent counts as being heard: a greeted
  // beacon endpoint is probed again once its id answered.
  h.note_answered = [this](std::string_view peer, std::string_view host) {
    peer_directory().note_answered(peer, host);
    if (State* s = state()) s->silent.heard_from(peer);
  };
  h.forward_data_packet = [this](const Packet& packet, const Peer& endpoint) {
    State* s = state();
    if (s == nullptr) return false;
    forward_data_packet(s->reach, packet, endpoint.node_id);
    return true;
  };
  const auto overlay_handler = [this](void (OverlayRouting::*handler)(const Packet&,
                                                                      const Peer&)) {
    return [this, handler](const Packet& packet, const Peer& sender) {
      if (State* s = state()) (s->overlay.get()->*handler)(packet, sender);
    };
  };
  h.handle_lookup = overlay_handler(&OverlayRouting::handle_lookup);
  h.handle_lookup_response = overlay_handler(&OverlayRouting::handle_lookup_response);
  h.handle_resolve = overlay_handler(&OverlayRouting::handle_resolve);
  h.handle_resolve_response = overlay_handler(&OverlayRouting::handle_resolve_response);
  h.note_resolved_route = [this](std::string_view from, const Peer& endpoint, int hops) {
    // A punched datagram's source is the sender's UDP mapping, no endpoint
    // a TCP link or a circuit's first hop can use.
    if (current_receive_origin().path == ArrivalPath::punch) return;
    // The routes of ids not in use are bounded (a flood of made-up ids,
    // answered or not, would add one each).
    if (State* s = state()) {
      s->overlay->note_resolved_route(from, endpoint, hops, !peer_directory().is_in_use(from));
    }
  };
  h.wake_deliveries_for_peer = [this](std::string_view peer) { wake_deliveries_for_peer(peer); };
  h.has_relay_edge_to = [this](std::string_view peer) { return has_relay_edge_to(peer); };
  h.handle_punch_request = [this](const Packet& packet, const Peer& sender) {
    if (State* s = state()) s->nat->handle_punch_request(packet, sender);
  };
  h.handle_punch_ready = [this](const Packet& packet, const Peer& sender) {
    if (State* s = state()) s->nat->handle_punch_ready(packet, sender);
  };
  h.handle_auto_relay = [this](const Packet& packet, const Peer& sender) {
    if (State* s = state()) s->nat->handle_auto_relay(packet, sender);
  };

  ControlHooks& c = options.control;
  c.node_capabilities_text = [](Node& node) {
    return node_capabilities_text(node.capabilities(), node.is_bootstrap_mode());
  };
  c.peer_list_for_response = [](Node& node) {
    return peer_list_for_response(node.node_dir(), node.node_id(),
                                  std::numeric_limits<std::size_t>::max());
  };
  c.load_known_peers = [](Node& node) {
    std::vector<Peer> peers;
    for (PeerFileRecord& r : node::load_known_peers(node.node_dir())) {
      peers.push_back(std::move(r.endpoint));
    }
    return peers;
  };
  c.choose_master_node = [](Node& node, const RoleRecord&) {
    return node::choose_master_node(node.node_dir());
  };
  c.start_peer_maintenance = [this](Node& node, const std::string& request_id) {
    start_peer_maintenance(node, request_id);
  };
  c.sleep = [](Node& node, std::chrono::milliseconds duration) {
    (void)sleep_while_running(node, duration);
  };
}

void NodeRoutes::install(NodeHooks& hooks, NodeDispatch& dispatch) {
  dispatch_ = &dispatch;
  RouteHooks& r = hooks.routes;
  r.start_contact_runtime = [this](Node& node) { bind(node).contacts->start(); };
  r.stop_contact_runtime = [this](Node&) {
    if (State* s = state()) s->contacts->stop();
  };
  r.load_route_tables = [this](Node& node) {
    if (State* s = state()) node.set_peer_list(s->store->load_route_tables());
  };
  r.rewrite_peers_file = [this](Node&) {
    // Time-out watches write route files too: they end first (greetings
    // ran on the contact runtime, which has stopped).
    tasks_.wait();
    if (State* s = state()) s->store->rewrite_peers_file();
  };
  r.run_startup_discovery = [this](Node& node) { run_startup_discovery(node); };
  r.start_lan_discovery = [this](Node& node) {
    if (State* s = state()) {
      s->lan->start(node.node_id(), node.tcp_port(),
                    [this, &node](const Peer& peer) { on_discovered(node, peer); });
    }
  };
  r.stop_lan_discovery = [this](Node&) {
    if (State* s = state()) s->lan->stop();
  };
  r.run_peer_refresh = [this](Node& node) { run_peer_refresh(node); };
  r.try_send_to_peer = [this](Node& node, std::string_view peer, const Packet& p, bool weak) {
    return try_send_to_peer(node, peer, p, weak);
  };
  r.route_data_packet = [this](Node&, const Packet& p) {
    if (State* s = state()) route_data_packet(s->reach, p);
  };
  r.connected_peer_ids = [this](Node& node) { return connected_peer_ids(node); };
  r.has_relay_edge_to = [this](Node&, std::string_view peer) { return has_relay_edge_to(peer); };
  r.start_punch_transport = [this](Node& node) {
    State* s = state();
    return s != nullptr && s->nat->start_transport(static_cast<std::uint16_t>(node.tcp_port()));
  };
  r.stop_punch_transport = [this](Node&) {
    if (State* s = state()) s->nat->stop_transport();
  };
  r.run_punch = [this](Node&, std::string_view target) { return start_punch(target); };
  r.schedule_contact_probe = [this](Node&, std::string_view peer, bool urgent) {
    if (State* s = state()) schedule_probe(*s, peer, urgent);
  };
  r.run_lookup = [this](Node&, std::string_view target, std::string_view purpose) {
    return run_lookup(target, purpose);
  };
  r.run_resolve = [this](Node&, std::string_view target) { return run_resolve(target); };
  r.run_service_lookup = [this](Node&, std::string_view capability) {
    return run_service_lookup(capability);
  };
  r.service_results = [this](Node&, std::string_view query_id) {
    return service_results(query_id);
  };
}

// ---------------------------------------------------------------------------
// Calls for the layers above

bool NodeRoutes::try_send_to_peer(Node&, std::string_view peer_id, const Packet& packet,
                                  bool weak) {
  State* s = state();
  return s != nullptr && node::try_send_to_peer(s->reach, peer_id, packet, weak);
}

void NodeRoutes::queue_outbound_packet(Node&, const Packet& packet, bool weak) {
  if (State* s = state()) node::queue_outbound_packet(s->reach, packet, weak);
}

std::optional<Peer> NodeRoutes::best_peer_endpoint(Node&, std::string_view target) {
  State* s = state();
  if (s == nullptr) return std::nullopt;
  return node::best_peer_endpoint(s->reach, target);
}

std::vector<std::string> NodeRoutes::connected_peer_ids(Node&) {
  std::vector<std::string> ids = peer_directory().linked_peer_ids();
  if (State* s = state()) {
    for (std::string& id : s->nat->relay_far_ends()) ids.push_back(std::move(id));
  }
  return ids;
}

bool NodeRoutes::send_via_punch(Node&, std::string_view peer_id, const Packet& packet,
                                bool weak) {
  State* s = state();
  return s != nullptr && s->nat->send_via_punch(peer_id, packet, weak);
}

std::string NodeRoutes::start_punch(std::string_view target) {
  State* s = state();
  return s != nullptr ? s->nat->start_punch(target) : std::string();
}

std::string NodeRoutes::open_relay_circuit(std::string_view target) {
  State* s = state();
  return s != nullptr ? s->nat->open_relay_circuit(target) : std::string();
}

bool NodeRoutes::send_via_relay_circuit(std::string_view peer_id, const Packet& packet,
                                        bool weak) {
  State* s = state();
  return s != nullptr && s->nat->send_via_relay_circuit(peer_id, packet, weak);
}

bool NodeRoutes::has_relay_edge_to(std::string_view peer_id) {
  State* s = state();
  if (s == nullptr) return false;
  Node* n = s->node;
  return s->nat->has_relay_edge_to(
      peer_id, [n](std::string_view relay) { return n->links().has_link_to_peer(relay); });
}

void NodeRoutes::expedite_contact(std::string_view peer_id) {
  if (State* s = state()) s->contacts->expedite_peer(peer_id);
}

std::string NodeRoutes::run_lookup(std::string_view target, std::string_view purpose) {
  State* s = state();
  return s != nullptr ? s->overlay->run_lookup(target, purpose) : std::string();
}

std::string NodeRoutes::run_resolve(std::string_view target) {
  State* s = state();
  return s != nullptr ? s->overlay->run_resolve(target) : std::string();
}

std::string NodeRoutes::run_service_lookup(std::string_view capability) {
  State* s = state();
  return s != nullptr ? s->overlay->run_service_lookup(capability) : std::string();
}

std::vector<ServiceResult> NodeRoutes::service_results(std::string_view query_id) {
  State* s = state();
  return s != nullptr ? s->overlay->service_results(query_id) : std::vector<ServiceResult>{};
}

bool NodeRoutes::add_service_answer(const ServiceLookupResponse& answer) {
  State* s = state();
  return s != nullptr && s->overlay->add_service_answer(answer);
}

std::vector<Peer> NodeRoutes::collect_recent_peers() {
  State* s = state();
  return s != nullptr ? s->overlay->collect_recent_peers() : std::vector<Peer>{};
}

void NodeRoutes::start_route_recovery(std::string_view peer_id) {
  if (State* s = state()) s->overlay->start_route_recovery(peer_id);
}

void NodeRoutes::wake_deliveries_for_peer(std::string_view peer_id) {
  if (State* s = state()) s->overlay->wake_deliveries_for_peer(peer_id);
}

// ---------------------------------------------------------------------------
// Threads

namespace {

std::string greeting_key(std::string_view kind, const Peer& peer) {
  return std::string(kind) + " " + peer.node_id + " " + peer.host + ":" + std::to_string(peer.port);
}

}  // namespace

void NodeRoutes::queue_hello(State& s, const Peer& peer) {
  // A peer that acknowledged a HELLO is never greeted again: its beacons
  // every 5 s cost no place in the queue.
  if (dispatch_->tables().is_greeted(peer.node_id)) return;
  const ControlContext* control = &dispatch_->control();
  s.contacts->queue_greeting(greeting_key("HELLO", peer), peer.host,
                             [control, peer] { send_hello(*control, peer); });
}

void NodeRoutes::greet_later(Node& node, const Peer& peer, std::string_view note) {
  State* s = state();
  if (s == nullptr) return;
  const ControlContext* control = &dispatch_->control();
  ContactRuntime* contacts = s->contacts.get();
  // The request now, its greeting 2 s later, as send_bootstrap_request does
  // on a thread of its own: here neither holds a thread while it waits.
  contacts->queue_greeting(
      greeting_key("BOOTSTRAP_REQUEST", peer), peer.host,
      [&node, control, contacts, peer, note = std::string(note)] {
        try {
          if (!node.is_running() || !send_bootstrap_request_now(*control, peer, note)) return;
          contacts->queue_greeting(
              greeting_key("HELLO", peer), peer.host,
              [control, peer] { send_hello(*control, peer); },
              std::chrono::steady_clock::now() + kBootstrapHelloDelay);
        } catch (const std::exception& e) {
          node.log_event("BOOTSTRAP_REQUEST_ERROR", e.what());
        }
      });
}

bool NodeRoutes::load_route_files(Node& node) {
  State* s = state();
  if (s == nullptr) return false;
  const std::filesystem::path& dir = node.node_dir();
  const std::vector<BootstrapEntry> bootstrap = load_bootstrap_entries(dir);
  // Fills the directory's lists; the best peers.dat record per node id.
  const std::vector<Peer> known = s->store->load_route_tables();
  std::vector<SoftPeerRecord> soft = s->store->soft_peers();
  const NetworkRules rules = load_network_rules(dir / kNetworkRulesFileName);
  std::stable_sort(soft.begin(), soft.end(),
                   [](const auto& a, const auto& b) { return a.first_seen < b.first_seen; });

  const auto greet = [&](const Peer& peer, std::string_view note) {
    add_peer_candidate(s->candidates, peer);
    greet_later(node, peer, note);
  };
  for (const BootstrapEntry& e : bootstrap) greet(Peer{e.node_id, e.host, e.port}, "bootstrap");
  for (const Peer& peer : known) greet(peer, "peer");
  std::size_t soft_greeted = 0;
  for (const SoftPeerRecord& r : soft) {
    if (soft_greeted == rules.soft_probe_limit) break;
    greet(r.endpoint, "soft");
    ++soft_greeted;
  }
  return !bootstrap.empty() || !known.empty() || soft_greeted > 0;
}

void NodeRoutes::run_startup_discovery(Node& node) {
  (void)load_route_files(node);
  if (node.is_running() && services_.register_self_artifact) {
    services_.register_self_artifact(node);
  }
  node.log_event("STARTUP_STAGE", "initial-discovery-finished");
}

void NodeRoutes::run_peer_refresh(Node& node) {
  State* s = state();
  if (s == nullptr) return;
  const auto clock = [] { return system_unix_seconds(); };
  RefreshSchedule schedule = start_refresh_schedule(clock());
  while (node.is_running()) {
    if (!sleep_while_running(node, std::chrono::seconds(1))) break;
    try {
      // What strangers' packets staged goes to the route files in batches.
      s->store->flush_if_due();
      refresh_tick(*s->refresh, schedule, clock);
    } catch (const std::exception& e) {
      node.log_event("PEER_REFRESH_ERROR", e.what());
    }
  }
}

void NodeRoutes::start_peer_maintenance(Node& node, const std::string& request_id) {
  State* s = state();
  if (s == nullptr) return;
  const NetworkRules rules = load_network_rules(node.node_dir() / kNetworkRulesFileName);
  const auto wait = std::chrono::seconds(static_cast<std::int64_t>(rules.probe_timeout_seconds));
  s->watches.add(request_id, std::chrono::steady_clock::now() + wait);
  if (!s->watches.claim_thread()) return;
  try {
    tasks_.run([this, &node, s] { run_request_watches(node, *s); });
  } catch (...) {
    s->watches.release_thread();
    throw;
  }
}

void NodeRoutes::run_request_watches(Node& node, State& s) {
  ControlTables& tables = dispatch_->tables();
  while (node.is_running()) {
    for (const std::string& id : s.watches.take_due(std::chrono::steady_clock::now())) {
      try {
        run_peer_maintenance(*s.refresh, tables, id, {});
      } catch (const std::exception& e) {
        node.log_event("PEER_MAINTENANCE_ERROR", e.what());
      }
    }
    (void)node.wait_for_stop(kRequestWatchStep);
  }
}

void NodeRoutes::schedule_probe(State& s, std::string_view peer, bool urgent) {
  if (!urgent && s.silent.only_silent(peer, peer_directory().peer_endpoints_of(peer))) return;
  s.contacts->schedule_contact_probe(peer, urgent);
}

void NodeRoutes::on_discovered(Node& node, const Peer& peer) {
  if (peer.node_id == node.node_id()) return;
  State* s = state();
  if (s == nullptr) return;
  try {
    // Strangers on the LAN may send any number of beacons: a new endpoint
    // of a node not in use at the beacon's address counts against that
    // address (candidate_gate.h), answered, linked or greeted or not, and
    // until it answers its greeting it is never probed. A node in use there
    // is never refused. This thread only decides: what a beacon costs (the
    // soft-peer record, the greeting) waits in the contact runtime's
    // greeting queue, so the listener keeps up with a flood and never waits
    // for a file or a connect.
    const std::vector<PeerEntry> listed = peer_directory().peer_endpoints_of(peer.node_id);
    const bool in_use = peer_directory().standing_at(peer.node_id, peer.host) == Standing::in_use;
    if (in_use) s->lan_gate.answered(peer.node_id);
    const bool is_listed = std::any_of(listed.begin(), listed.end(), [&](const PeerEntry& e) {
      return e.host == peer.host && e.port == peer.port;
    });
    // A listed peer whose greeting was acknowledged costs nothing more.
    if (is_listed && dispatch_->tables().is_greeted(peer.node_id)) return;
    if (!is_listed && !in_use) {
      if (!s->lan_gate.admit(peer.host, peer, std::chrono::steady_clock::now())) return;
      s->silent.add(peer);
    }
    s->contacts->queue_greeting(
        greeting_key("BEACON", peer), peer.host,
        [this, &node, s, peer, is_listed] { greet_beacon(node, *s, peer, is_listed); });
  } catch (const std::exception& e) {
    node.log_event("LAN_DISCOVERY_ERROR", e.what());
  }
}

void NodeRoutes::greet_beacon(Node& node, State& s, const Peer& peer, bool is_listed) {
  try {
    // The greeting goes where the peer directory points: a beacon's endpoint
    // that no list holds yet is kept as a soft peer first.
    if (!is_listed) s.store->add_soft_peer(peer, peer.node_id, /*count_sighting=*/false);
    // One greeting, here: the candidate's own and the beacon's are the same
    // HELLO.
    CandidateContext candidate = s.candidates;
    candidate.send_hello = {};
    add_peer_candidate(candidate, peer);
    send_hello(dispatch_->control(), peer);
  } catch (const std::exception& e) {
    node.log_event("LAN_DISCOVERY_ERROR", e.what());
  }
}

}  // namespace node
