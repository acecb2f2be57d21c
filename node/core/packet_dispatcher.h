#pragma once
// The packet dispatcher: every packet that reaches the node goes through
// handle_packet, which drops it, hands it to a special handler, acknowledges
// it, calls the handler of its (category, type), forwards it or delivers it
// here, in a fixed order of steps. Handlers of other layers are reached
// through DispatchHandlers by the names of the dispatch table; an empty one
// means that layer is not built and its step does nothing.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/core/control_messages.h"
#include "node/core/key_throttle.h"
#include "node/core/node_hooks.h"
#include "node/core/packet.h"
#include "node/core/packet_origin.h"
#include "node/core/peer.h"
#include "node/core/persistent_transaction.h"
#include "node/core/seen_packets.h"
#include "node/core/stranger_budget.h"
#include "platform/sync/mutex.h"

namespace node {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr char kChessArbiterCapability[] = "chess-arbiter/v1";
inline constexpr char kServicePollTransportCapability[] = "node-transport/v1";
inline constexpr std::chrono::seconds kServicePollDeferral{30};
inline constexpr std::chrono::seconds kWakeThrottle{1};
inline constexpr std::size_t kMaxWakeThrottleKeys = 16384;

// ---- Service-poll table ----
struct ServicePollEntry {
  std::string peer_id{};
  std::string capability{};
  std::string outstanding_packet_id{};  // empty when none
  int unanswered = 0;
  SteadyTime next_due{};
  SteadyTime failure_time = SteadyTime::max();  // max: cleared
  std::string service{};                        // the program or service that asked; may be empty
};
// What a peer last advertised: whether it answers service polls.
struct PeerServiceInfo {
  bool poll_capable = false;
  SteadyTime seen{};
};
// What peers advertised is kept this long; older counts as nothing.
inline constexpr std::chrono::seconds kCapabilityFreshness{300};
// Ids not in use, answered or not, whose capabilities are kept at most;
// the oldest gives way first.
inline constexpr std::size_t kMaxStrangerServicePeers = 1024;
// One entry per (peer, capability) keyed "<peer id>\n<capability>", and
// the advertised poll capability per peer id, with the ids by the time
// they were seen (all, and those not in use). Members guarded by
// `mutex`; any thread.
struct ServicePollTable {
  using Seen = std::set<std::pair<SteadyTime, std::string>>;
  platform::Mutex mutex;
  std::map<std::string, ServicePollEntry> entries GUARDED_BY(mutex);
  std::map<std::string, PeerServiceInfo, std::less<>> peers GUARDED_BY(mutex);
  Seen peers_seen GUARDED_BY(mutex);
  Seen strangers_seen GUARDED_BY(mutex);
};
std::string service_poll_key(std::string_view peer_id, std::string_view capability);

void defer_contact_probes(ServicePollTable& table, std::string_view peer_id, SteadyTime now);
void defer_service_poll(ServicePollTable& table, std::string_view peer_id, SteadyTime now);
bool settle_legacy_service_poll(ServicePollTable& table, std::string_view peer_id,
                                std::string_view acked_id, SteadyTime now);
bool confirm_service_poll(ServicePollTable& table, std::string_view peer_id,
                          std::string_view service, std::string_view reply_to, SteadyTime now);

// 1 to 64 of ASCII letters, digits, "-", ".", "/", ":", "_".
bool is_capability_name(std::string_view text);
// Not empty, not "." or "..", and without "/", "\" or ":".
bool is_plain_file_name(std::string_view text);

// ---- The dispatcher's own tables ----
struct BootstrapPeerEntry {
  Peer peer;
  std::int64_t announced_at = 0;
};
struct ServiceProviderEntry {
  Peer peer;
  std::int64_t heard_at = 0;
};
// The longest packet id the node accepts (the rule of transaction ids).
inline constexpr std::size_t kMaxPacketIdLength = 128;

// Each table has its own mutex; never two held at once. Any thread.
struct DispatcherTables {
  platform::Mutex seen_mutex;
  SeenPacketTable seen GUARDED_BY(seen_mutex);
  platform::Mutex wake_mutex;
  // The last wake per peer; one older than the throttle holds nothing back
  // and is forgotten.
  KeyThrottle<SteadyTime, SteadyTime::duration> last_wake GUARDED_BY(wake_mutex){
      kWakeThrottle, kMaxWakeThrottleKeys};
  platform::Mutex bootstrap_mutex;
  std::map<std::string, BootstrapPeerEntry, std::less<>> bootstrap_peers
      GUARDED_BY(bootstrap_mutex);
  platform::Mutex service_mutex;
  // capability -> provider id -> entry
  std::map<std::string, std::map<std::string, ServiceProviderEntry>, std::less<>> services
      GUARDED_BY(service_mutex);
  // What the packets of ids not in use may make the node do, shared by
  // their source addresses.
  StrangerBudget strangers;
};

// Records `id` in the seen-packet table at `now` and prunes the table to
// its bounds. False when the id was already there.
bool note_seen(DispatcherTables& tables, const std::string& id, SteadyTime now);
// Whether `id` is in the seen-packet table.
bool was_seen(DispatcherTables& tables, std::string_view id);

// Whether a sender's costly work is admitted at `now`: free for a peer in
// use at the endpoint's address, else `units` of that address's share of
// the strangers' budget (answered ids of one address share it too).
[[nodiscard]] bool admit_stranger_work(DispatcherTables& tables, const Peer& endpoint,
                                       Standing standing, std::size_t units, SteadyTime now);

// What a program message parser made of a DATA/CHAT payload.
struct ProgramMessageSummary {
  bool ok = false;
  std::string error;
  std::string command;
  std::string kind;
  std::string message_id;
};
// A program message the dispatcher builds itself (service polls of the
// chess arbiter); fields not named here stay empty.
struct ProgramRequest {
  std::string message_id;
  std::string program_id;
  std::string command;
  std::string kind;
  std::string payload;
};
// The mail fields of a MAIL_SEND payload.
struct MailAddressing {
  std::string mail_id;
  std::string mail_to;
};

// The handlers and services of other layers, by the names of the table.
struct DispatchHandlers {
  using PacketFromPeer = std::function<void(const Packet& packet, const Peer& endpoint)>;
  using PacketOnly = std::function<void(const Packet& packet)>;

  // Finance custody: true when consumed; may throw. `bound_route`: the
  // packet came over a route bound to its sender.
  std::function<bool(const Packet& packet, const Peer& endpoint, bool bound_route)>
      intercept_vedevez_packet;
  std::function<void(std::string_view peer_id, std::string_view list, SteadyTime now)>
      record_peer_capabilities;
  std::function<bool(std::string_view peer_id)> has_relay_edge_to;
  std::function<void(std::string_view peer_id, std::string_view host, std::uint16_t port)>
      note_runtime_peer;
  std::function<void(const Peer& endpoint)> refresh_peer_entry;
  std::function<void(std::string_view peer_id)> wake_deliveries_for_peer;
  // Senders not in use at the address they come from pay for costly work
  // out of that address's share of the budget: true when the sender is in
  // use there or its address had `units` left. Empty: every packet is
  // admitted.
  std::function<bool(const Peer& endpoint, std::size_t units)> admit_peer_work;
  // The peer answered what this node sent it, from `host`: an
  // acknowledgement of a pending packet, a bootstrap answer to a pending
  // request, a confirmed service poll.
  std::function<void(std::string_view peer_id, std::string_view host)> note_answered;
  // The peer at `host` is in use: it acknowledged this node's own mail.
  std::function<void(std::string_view peer_id, std::string_view host)> note_in_use;
  // The live link the node would use for a peer (route binding check).
  std::function<std::optional<LinkSocketId>(std::string_view peer_id)> peer_link_of;

  // Program bus and services.
  std::function<bool()> is_program_bus_open;
  std::function<bool(std::string_view key, std::string_view value, std::int64_t now)>
      set_program_runtime;
  std::function<bool(std::string_view text, std::size_t limit)> is_bus_identifier;
  std::function<bool()> is_chess_arbiter_enabled;
  std::function<void()> wake_chess_arbiter;
  std::function<std::vector<std::string>()> node_capabilities;
  std::function<bool(const ProgramRequest& request, std::string_view from, std::int64_t now)>
      enqueue_program_request;
  std::function<ProgramMessageSummary(std::string_view payload)> parse_program_message;
  std::function<bool(std::string_view payload, std::string_view from, std::int64_t now,
                     std::string* error)>
      enqueue_program_message;
  std::function<void(std::string_view capability, std::string_view id, std::string_view host,
                     int port, std::int64_t now)>
      record_program_service;
  PacketFromPeer handle_service_lookup_request;
  PacketFromPeer handle_service_lookup_response;
  std::function<void(const Peer& endpoint, std::string_view payload)> serve_artifact_request;
  std::function<bool(const Artifact& artifact)> museum_has_artifact;
  std::function<void(const Peer& endpoint, const Artifact& artifact)> send_artifact_interest;
  PacketOnly handle_package_fetch_response;

  // Crypto control.
  PacketOnly handle_ack_recovery_required;
  PacketOnly handle_crypto_rekey;
  PacketOnly handle_crypto_offer;
  PacketOnly handle_crypto_accept;
  PacketOnly handle_crypto_block;
  PacketOnly handle_crypto_block_ack;

  // Routes.
  std::function<void(const Peer& endpoint, std::string_view reporter)> add_soft_peer;
  std::function<void(std::string_view payload, std::string_view from)> handle_peers;
  std::function<void(const Peer& peer, std::string_view note, bool is_bootstrap)> promote_soft_peer;
  std::function<void(const Peer& endpoint)> add_peer_candidate;
  PacketFromPeer handle_lookup;
  PacketFromPeer handle_lookup_response;
  PacketFromPeer handle_resolve;
  PacketFromPeer handle_resolve_response;
  PacketFromPeer handle_punch_request;
  PacketFromPeer handle_punch_ready;
  PacketFromPeer handle_auto_relay;
  std::function<void(std::string_view from, const Peer& endpoint, int hops)> note_resolved_route;
  std::function<bool(const Packet& packet, const Peer& endpoint)> forward_data_packet;
  PacketOnly on_relay_packet;

  // Mail.
  PacketFromPeer handle_mail_receive;
  PacketFromPeer handle_mail_relay_hold;
  std::function<bool(const Packet& packet)> handle_mail_receipt;
  std::function<bool(const Packet& packet)> handle_mail_status_query;
  std::function<void(std::string_view receiver, bool forced)> schedule_relay_mail;
  std::function<std::optional<MailAddressing>(const Packet& packet)> mail_addressing;
  std::function<void(std::string_view mail_id)> forget_mail_retry;
  std::function<bool(std::string_view mail_id)> move_outbox_mail_to_sent;
  std::function<bool(std::string_view mail_id)> mark_mail_delivered;
  std::function<void(std::string_view packet_id)> remove_transaction;
};

// Everything handle_packet works with; the references outlive it.
struct DispatcherContext {
  ControlContext& control;
  DispatcherTables& tables;
  ServicePollTable& polls;
  DispatchHandlers handlers;
};

// True when `origin` is a route bound to `peer_id`.
bool is_route_of(const DispatcherContext& context, const PacketOrigin& origin,
                 std::string_view peer_id);

// Runs the steps for one received packet on the calling thread. Exceptions
// of handlers other than the finance custody step reach the caller.
void handle_packet(const DispatcherContext& context, Packet packet, const PacketOrigin& origin);

void note_bootstrap_role(const DispatcherContext& context, const Peer& endpoint, bool is_bootstrap);
void note_peer_capabilities(const DispatcherContext& context, const Peer& endpoint,
                            std::string_view list);

// The artifact line of a HELLO payload (first line, blank-separated fields).
Artifact parse_artifact_line(std::string_view payload);

}  // namespace node
