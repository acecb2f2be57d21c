#pragma once
// Binds the routes layer to one Node through its hooks: the route files
// and the peer directory's lists, the reach order and data routing, the
// contact runtime, the refresh thread, start-up and LAN discovery.
//
// install(NodeDispatchOptions&) fills the dispatcher's route handlers, its
// control hooks and its contact queue; install(NodeHooks&, NodeDispatch&)
// fills NodeHooks::routes. The object keeps the state of the node it runs
// for (rebuilt at each node start) and must outlive every Node it serves.
// Durable queueing and custody are reached through RouteServices; an
// empty member is a step not built here. NAT traversal (the punch
// transport, the punch handshake, relay circuits) is the NatTraversal of
// the node's state.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/artifact.h"
#include "node/core/node_hooks.h"
#include "node/core/packet.h"
#include "node/core/packet_dispatcher_node.h"
#include "node/core/peer.h"
#include "node/routes/lan_discovery.h"
#include "node/routes/nat_traversal.h"
#include "node/routes/overlay_routing.h"
#include "node/routes/resolved_routes.h"
#include "platform/sync/joined_threads.h"
#include "platform/sync/mutex.h"

namespace node {

class ContactRuntime;
class Node;
class RouteStore;

// What the routes layer asks of the layers beside it.
struct RouteServices {
  // Services: the start-up registration of the running program.
  std::function<void(Node& node)> register_self_artifact;
  // Services: this node's own answers to a service lookup (bootstrap mode).
  std::function<std::vector<ServiceLookupResponse>(Node& node, const ServiceLookupRequest& request)>
      collect_service_providers;
  // Mail: durable queueing and custody.
  std::function<bool(Node& node, const Packet& packet, bool weak, bool priority)>
      enqueue_transaction;
  std::function<bool(Node& node, const Packet& packet)> is_vedevez_mail_packet;
  std::function<void(Node& node, const Packet& packet, bool final)> enqueue_vedevez_custody;
  std::function<void(Node& node, const Packet& packet, bool final)> try_mail_custody;
  // Where LAN beacons go; empty: the directed broadcasts of the interfaces.
  std::function<std::vector<std::string>()> lan_beacon_targets;
};

// The threads of the time-out watches, punches and the other short-lived
// tasks of the README.
using RouteTasks = platform::JoinedThreads;

class NodeRoutes {
 public:
  explicit NodeRoutes(RouteServices services = {});
  ~NodeRoutes();
  NodeRoutes(const NodeRoutes&) = delete;
  NodeRoutes& operator=(const NodeRoutes&) = delete;

  // Before the NodeDispatch is built from `options`.
  void install(NodeDispatchOptions& options);
  // After; `dispatch` must outlive every Node as this object does.
  void install(NodeHooks& hooks, NodeDispatch& dispatch);

  // ---- For the layers above (mail, relays, chat), while a node runs ----
  bool try_send_to_peer(Node& node, std::string_view peer_id, const Packet& packet, bool weak);
  void queue_outbound_packet(Node& node, const Packet& packet, bool weak);
  std::optional<Peer> best_peer_endpoint(Node& node, std::string_view target);
  // The peers reachable at once: live runtime links, then relay far ends.
  std::vector<std::string> connected_peer_ids(Node& node);
  // Makes the peer's queued contact packets and probe due at once.
  void expedite_contact(std::string_view peer_id);
  // Lookup, resolve and service lookup with their report texts ("" when
  // no node is bound), and the providers a service lookup received.
  std::string run_lookup(std::string_view target, std::string_view purpose);
  std::string run_resolve(std::string_view target);
  std::string run_service_lookup(std::string_view capability);
  std::vector<ServiceResult> service_results(std::string_view query_id);
  // A found service lookup answer for a running query of this node; false
  // when there is none of that capability or the provider is listed.
  bool add_service_answer(const ServiceLookupResponse& answer);
  // The peers that announced the role "bootstrap" within 600 s, newest first.
  std::vector<Peer> collect_recent_peers();
  // A lookup and resolve for a peer no way reaches (one at a time per peer).
  void start_route_recovery(std::string_view peer_id);
  // A way to the peer opened: what waits for it becomes due.
  void wake_deliveries_for_peer(std::string_view peer_id);
  ResolvedRouteTable& resolved_routes() { return resolved_routes_; }
  // The bound node's contact runtime; nullptr before a node is bound.
  ContactRuntime* contact_runtime();
  // Returns once every thread the layer started detached has ended.
  void wait_for_detached_tasks() { tasks_.wait(); }

  // ---- NAT traversal of the running node (false or "" without one) ----
  // One DATA datagram over the peer's established punched route.
  bool send_via_punch(Node& node, std::string_view peer_id, const Packet& packet, bool weak);
  // The punch report ("" for a bad target); its fall-back opens a circuit.
  std::string start_punch(std::string_view target);
  // Relay circuits: open one (report text), send inside a usable one, and
  // whether a usable one ends at the peer.
  std::string open_relay_circuit(std::string_view target);
  bool send_via_relay_circuit(std::string_view peer_id, const Packet& packet, bool weak);
  bool has_relay_edge_to(std::string_view peer_id);

 private:
  struct State;

  State& bind(Node& node);
  OverlayContext overlay_context(Node& node, State& state);
  NatContext nat_context(Node& node, State& state);
  State* state();
  bool load_route_files(Node& node);
  void run_startup_discovery(Node& node);
  void run_peer_refresh(Node& node);
  // A BOOTSTRAP_REQUEST to a route-file entry, its HELLO 2 s later, and a
  // HELLO alone: greetings queued on the contact runtime.
  void greet_later(Node& node, const Peer& peer, std::string_view note);
  void queue_hello(State& state, const Peer& peer);
  // The listener's part of a beacon: the gate, then the rest queued as a
  // greeting (greet_beacon: the soft-peer record, the candidate, the HELLO).
  void on_discovered(Node& node, const Peer& peer);
  void greet_beacon(Node& node, State& state, const Peer& peer, bool is_listed);
  // The time-out watch of a bootstrap request; the first one starts the
  // thread that runs them all until the node stops.
  void start_peer_maintenance(Node& node, const std::string& request_id);
  void run_request_watches(Node& node, State& state);
  // A contact probe unless the only endpoints are greeted beacons that never
  // answered and nothing waits to be sent (not urgent).
  static void schedule_probe(State& s, std::string_view peer, bool urgent);

  const RouteServices services_;
  NodeDispatch* dispatch_ = nullptr;
  ResolvedRouteTable resolved_routes_;
  RouteTasks tasks_;
  platform::Mutex state_mutex_;
  std::unique_ptr<State> state_ GUARDED_BY(state_mutex_);
};

// How often the thread of the time-out watches looks at them.
inline constexpr std::chrono::milliseconds kRequestWatchStep{100};

// Sleeps `duration` in steps of the node's own wait, ending early once the
// node stops. False when it ended because the node stopped.
bool sleep_while_running(Node& node, std::chrono::milliseconds duration);

}  // namespace node
