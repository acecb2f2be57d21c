#pragma once
// What the node core asks of the subsystems above it (routes, mail,
// services, the dispatcher, crypto), as function objects that those layers
// or a program's main fill in at start-up. An empty member means the
// subsystem is not built into this program: its thread is not started and
// its step is skipped. The core never includes those layers.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/artifact.h"
#include "node/core/packet.h"
#include "node/core/persistent_transaction.h"
#include "node/core/relay_tunnel.h"
#include "node/core/tcp_links.h"

namespace node {

class Node;
class DeliveryWorkers;
class CryptoControl;

// A worker thread body; it returns once node.is_running() is false.
using NodeThreadBody = std::function<void(Node& node)>;

// The node's handle on program_bus.sqlite (ProgramBus of node/services).
struct ProgramBusHooks {
  // Opens (or creates) the bus; false with "program bus open failed: ...".
  std::function<bool(const std::string& path, std::string* error)> open_program_bus;
  std::function<bool()> is_program_bus_open;
  std::function<void()> close_program_bus;
  // Upserts one program_runtime row.
  std::function<bool(std::string_view key, std::string_view value, std::int64_t now,
                     std::string* error)>
      set_program_runtime;
};

// Services and program bus.
struct ServiceHooks {
  ProgramBusHooks bus;
  NodeThreadBody run_service_poll;
  NodeThreadBody run_vedevez_recovery;
  NodeThreadBody run_chess_arbiter_cycle;
  // A raw "KIV/1 STREAM" request, served on the connection's own thread.
  std::function<void(Node& node, platform::net::TcpStream& stream, const std::string& host,
                     int port)>
      serve_stream_connection;
  // One pass over the finance stream spool folder.
  std::function<void(Node& node)> process_stream_spool;
  // The coalescing key of chess list-refresh requests; empty for others.
  std::function<std::string(const Packet& packet)> chess_refresh_key;
  // Artifacts of artifacts.dat and the museum (bootstrap mode).
  std::function<std::vector<Artifact>(Node& node)> load_artifacts;
  std::function<bool(Node& node, const Artifact& artifact)> copy_to_museum;
  std::function<void(Node& node, const Artifact& artifact)> append_artifact_record;
};

// Node mail.
struct MailHooks {
  // Empty: the core's own restore (restore_transactions, then
  // TRANSACTION_RESTORE_DONE and history_restored).
  NodeThreadBody run_transaction_restore;
  NodeThreadBody run_mail_maintenance;
  NodeThreadBody run_program_mail_bridge;
  // Delivery lane body (lane name, class filter, lane number) and the
  // connected-backlog body; both return once the workers stop.
  std::function<void(Node& node, DeliveryWorkers& workers, const std::string& lane,
                     int class_filter, int lane_number)>
      run_delivery_lane;
  std::function<void(Node& node, DeliveryWorkers& workers)> run_connected_backlog;
  // One delivery attempt; true when delivered.
  std::function<bool(Node& node, const PersistentTransaction& transaction, const std::string& lane)>
      attempt_delivery;
  // One pass over the mails held for other nodes.
  std::function<void(Node& node, std::string_view receiver_filter, bool forced)>
      schedule_relay_mail;
  // Sends a chat text to a node as a durable DATA/CHAT packet.
  std::function<void(Node& node, std::string_view node_id, std::string_view text)> send_chat_packet;
  // Queues every outbox mail again (all peers, no limit); the count queued.
  std::function<std::uint32_t(Node& node)> refresh_outbox_mail;
  // What the transaction index derives from stored packets (finance mail,
  // chess traffic); its chess_refresh_key defaults to the services' one.
  TransactionSummaryHooks transaction_summary;
};

// A provider a service lookup received.
struct ServiceResult {
  std::string provider;
  std::string ip;
  int port = 0;
  std::string capability;
};

// Peer routes and reachability.
struct RouteHooks {
  std::function<void(Node& node)> start_contact_runtime;
  std::function<void(Node& node)> stop_contact_runtime;
  // Opens the UDP punch socket on the node's TCP port; false when it fails.
  std::function<bool(Node& node)> start_punch_transport;
  std::function<void(Node& node)> stop_punch_transport;
  // Fills the peer list and the peer directory from the route files.
  std::function<void(Node& node)> load_route_tables;
  // Writes peers.dat back at stop.
  std::function<void(Node& node)> rewrite_peers_file;
  NodeThreadBody run_startup_discovery;
  std::function<void(Node& node)> start_lan_discovery;
  std::function<void(Node& node)> stop_lan_discovery;
  NodeThreadBody run_peer_refresh;
  // Stops the SOCKS listener and the relays.
  std::function<void(Node& node)> stop_relays;
  // The reach order beyond links (punched UDP, relay circuits).
  std::function<bool(Node& node, std::string_view peer_id, const Packet& packet, bool weak)>
      try_send_to_peer;
  // Sends or passes on a packet by the first way that works (the resend
  // loop's packets without a target).
  std::function<void(Node& node, const Packet& packet)> route_data_packet;
  // The peers that can be reached at once. Empty: the peers with a link.
  std::function<std::vector<std::string>(Node& node)> connected_peer_ids;
  std::function<bool(Node& node, std::string_view peer_id)> has_relay_edge_to;
  std::function<void(Node& node, std::string_view peer_id, bool urgent)> schedule_contact_probe;
  // Lookup, resolve and service lookup; each returns its one-line report
  // ("" for a refused argument). The start looks up "chess-arbiter/v1".
  std::function<std::string(Node& node, std::string_view target, std::string_view purpose)>
      run_lookup;
  std::function<std::string(Node& node, std::string_view target)> run_resolve;
  // The punch toward a node (report text; "" for a refused argument).
  std::function<std::string(Node& node, std::string_view target)> run_punch;
  std::function<std::string(Node& node, std::string_view capability)> run_service_lookup;
  // The providers received for a service lookup's query id, in order.
  std::function<std::vector<ServiceResult>(Node& node, std::string_view query_id)>
      service_results;
};

// The crypto control messages of the dispatcher layer.
struct CryptoHooks {
  // The node's crypto control (offers, blocks, its crypto state); null
  // when the node has none.
  std::function<CryptoControl*(Node& node)> crypto_control;
};

// The relay manager of the services layer (tunnels, exit sessions, the
// SOCKS listener), as the node facade drives it. Every member may be empty
// (no relay layer built).
struct RelayHooks {
  std::function<void(Node& node)> enable_relays;
  std::function<void(Node& node)> disable_relays;
  std::function<bool(Node& node, std::string_view peer)> request_relay_exit;
  std::function<bool(Node& node, std::string_view peer)> send_relay_approve;
  std::function<bool(Node& node, std::string_view peer, std::string_view reason)>
      send_relay_reject;
  std::function<bool(Node& node, std::string_view peer)> send_relay_cancel;
  std::function<bool(Node& node, std::string_view peer, std::int32_t direction)>
      close_relay_tunnel;
  std::function<bool(Node& node, std::string_view peer)> allow_relay_peer;
  std::function<bool(Node& node, std::string_view peer)> revoke_relay_peer;
  // Relay service on when off, then the SOCKS listener on 127.0.0.1:port
  // for `peer` (asking it for an exit when no tunnel to it is active).
  std::function<bool(Node& node, std::string_view peer, int port)> start_socks_exit;
  std::function<void(Node& node)> stop_socks_listener;
  std::function<std::vector<RelayTunnel>(Node& node)> relay_tunnels_snapshot;
  std::function<std::vector<RelayTunnel>(Node& node)> describe_relay_permissions;
  std::function<std::vector<std::string>(Node& node)> relay_permitted_peers;
  std::function<RelayServiceState(Node& node)> relay_service_state;
  std::function<RelayTraffic(Node& node, std::string_view peer)> relay_traffic_of_peer;
};

struct NodeHooks {
  // The packet dispatcher; called on the link reader's thread.
  std::function<void(Node& node, const Packet& packet)> handle_packet;
  // The crypto steps of the links (sealing, opening envelopes).
  std::function<LinkCrypto(Node& node)> make_link_crypto;
  NodeThreadBody run_resend_loop;
  // Clears the tables other layers keep in the node, at stop.
  std::function<void(Node& node)> clear_node_tables;
  ServiceHooks services;
  MailHooks mail;
  RouteHooks routes;
  CryptoHooks crypto;
  RelayHooks relay;
  // Sees every event the node logs, after the activity log took it (the
  // debug log keeps only one line per kind and text start a minute).
  EventSink observe_event;
  // Where "[PORT] using ..." and the other progress lines go; empty:
  // standard output, flushed at once.
  std::function<void(std::string_view line)> print_line;
  // Called when no TCP port can be had; empty: the process ends with exit
  // code 1 (after "No free ports!" has been printed).
  std::function<void()> on_no_free_ports;
};

}  // namespace node
