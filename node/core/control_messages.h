#pragma once
// Handshake and control messages: HELLO (artifact line and role line), ACK,
// BOOTSTRAP_REQUEST / BOOTSTRAP_RESPONSE, ROUTING/PEERS and REFRESH_REQUEST /
// REFRESH_RESPONSE, the bookkeeping that goes with them and the HELLO role
// parser. What the node must provide is in ControlContext, so the senders
// work on a real node and on a test double alike.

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

#include "node/core/activity_log.h"
#include "node/core/node_hooks.h"
#include "node/core/packet.h"
#include "node/core/peer.h"
#include "node/core/resend_loop.h"
#include "platform/sync/mutex.h"

namespace node {

inline constexpr std::string_view kRolePrefix = "ROLE ";
// The line break of BOOTSTRAP_RESPONSE bodies: backslash and "n".
inline constexpr std::string_view kEscapedLineBreak = "\\n";
inline constexpr std::chrono::seconds kHelloInterval{30};
inline constexpr std::chrono::seconds kBootstrapHelloDelay{2};

enum class NodeRole { bootstrap, master, slave };

// Role record of the node.
struct RoleRecord {
  bool bootstrap_at_build = false;
  bool first_switch = true;
  bool second_switch = false;
  bool third_switch = false;
  NodeRole role = NodeRole::slave;
  std::string master_id;
};

struct PendingBootstrapRequest {
  Peer peer;
  std::string note;
  std::int64_t sent_at = 0;
};

// The node's handshake tables. Each group has its own mutex, held only for
// one table update; any thread.
// Ids that acknowledged a HELLO, the oldest forgotten first past this many
// (a forgotten one is only greeted again).
inline constexpr std::size_t kMaxGreetedPeers = 16384;

struct ControlTables {
  platform::Mutex hello_mutex;
  // When each id was last greeted, for the ids greeted within the hello
  // interval (older times are taken out as new ones come).
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> hello_times
      GUARDED_BY(hello_mutex);
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> hello_order
      GUARDED_BY(hello_mutex);
  std::set<std::string, std::less<>> greeted GUARDED_BY(hello_mutex);
  std::deque<std::string> greeted_order GUARDED_BY(hello_mutex);

  platform::Mutex bootstrap_mutex;  // the bootstrap request lock
  std::map<std::string, PendingBootstrapRequest, std::less<>> bootstrap_requests
      GUARDED_BY(bootstrap_mutex);
  // The contact probes' requests, oldest first (an id answered since is
  // passed over), so that their time-out never walks the whole table.
  std::deque<std::pair<std::int64_t, std::string>> contact_requests GUARDED_BY(bootstrap_mutex);

  platform::Mutex role_mutex;
  RoleRecord role GUARDED_BY(role_mutex);

  bool is_greeted(std::string_view peer_id);
  void add_greeted(std::string_view peer_id);
  // Whether the id may be greeted at `now` (not greeted within the hello
  // interval, not greeted back); when it may, records the time. Takes out
  // the times past the interval first.
  bool take_hello_turn(std::string_view peer_id, std::chrono::steady_clock::time_point now);
  // Takes the request out when it exists and came from `peer_id`.
  std::optional<PendingBootstrapRequest> take_bootstrap_request(std::string_view request_id,
                                                                std::string_view peer_id);
  // Whether that request waits for an answer of `peer_id`.
  bool has_bootstrap_request(std::string_view request_id, std::string_view peer_id);
  // Records a contact probe's request sent at `now` (note "contact"), after
  // taking out the contact requests more than `keep_seconds` old.
  void add_contact_request(const std::string& request_id, const Peer& peer, std::int64_t now,
                           std::int64_t keep_seconds);
  // Node stop.
  void clear();
};

// What the control senders need of the node. Members that stand for a
// missing subsystem may be empty: the step that needs them is skipped.
struct ControlContext {
  std::string local_id{};
  std::function<int()> listen_port{};
  std::function<std::int64_t()> unix_now{};                             // empty: the system clock
  std::function<std::chrono::steady_clock::time_point()> steady_now{};  // empty: steady_clock
  EventSink log_event{};                                                // the node's event sink
  EventSink write_log{};  // straight to the activity log (main or debug by kind)
  std::function<void(std::string_view line)> print_line{};
  std::function<void(std::chrono::milliseconds)> sleep{};  // empty: sleeps the thread

  std::function<bool(std::string_view peer_id, const Packet& packet, bool weak)>
      send_packet_to_peer{};
  std::function<bool(std::string_view host, int port, std::string_view sender_id,
                     const Packet& packet, bool weak)>
      send_packet_to_endpoint{};
  std::function<bool(std::string_view peer_id, const Packet& packet, bool weak, bool quiet)>
      send_to_peer_or_probe{};
  // Whether the peer directory holds an endpoint of the peer; empty: no.
  std::function<bool(std::string_view peer_id)> has_peer_endpoint{};
  // Whether the endpoint's id is a peer in use at its address; empty: every
  // peer is.
  std::function<bool(const Peer& endpoint)> is_in_use_at{};
  // The contact runtime's send queue; empty when the node has none.
  std::function<void(const Packet& packet, bool weak)> queue_contact_packet{};

  std::function<std::optional<Artifact>()> describe_self_artifact{};
  std::function<std::string()> node_capabilities_text{};
  std::function<std::vector<Peer>()> peer_list_for_response{};
  std::function<std::vector<Peer>()> load_known_peers{};
  // Picks the master for a slave node; empty id when none.
  std::function<std::string(const RoleRecord& role)> choose_master_node{};
  // Starts the detached peer maintenance for a bootstrap request; throws
  // when the thread cannot be started.
  std::function<void(const std::string& request_id)> start_peer_maintenance{};
  std::function<bool()> is_bootstrap_mode{};

  ControlTables& tables;
  PendingPacketTable& pending;

  std::int64_t now() const;
  std::chrono::steady_clock::time_point steady() const;
  int own_port() const { return listen_port ? listen_port() : 0; }
};

// A fresh control packet from the node: new id, version 2, hops 0, own
// listen port, timestamp now.
Packet make_control_packet(const ControlContext& context, std::string_view category,
                           std::string_view type, std::string_view to, std::int32_t ttl,
                           std::string payload);

// "hash name size platform arch timestamp source".
std::string format_artifact_line(const Artifact& artifact);

// The rest of the first line that begins with "ROLE "; nullopt when none.
std::optional<std::string> parse_hello_role(std::string_view payload);

// Greets a peer at most every 30 s until it acknowledged a HELLO. A HELLO
// toward an id not in use at the greeted endpoint's host, answered or not,
// is charged to that host in the pending table's stranger share.
void send_hello(const ControlContext& context, const Peer& endpoint);
// Queues an ACK of `packet` to its sender on the contact runtime.
void send_ack(const ControlContext& context, const Packet& packet, const Peer& endpoint);
// Sends, records, starts the peer maintenance, sleeps 2 s, then greets.
void send_bootstrap_request(const ControlContext& context, const Peer& endpoint,
                            std::string_view note);
// The same without the pause and the greeting, for callers that greet 2 s
// later themselves; false (nothing done) for an unusable endpoint.
[[nodiscard]] bool send_bootstrap_request_now(const ControlContext& context, const Peer& endpoint,
                                              std::string_view note);
void send_bootstrap_response(const ControlContext& context, const Peer& endpoint,
                             std::string_view request_id);
void send_peer_list(const ControlContext& context, const Peer& endpoint);
void send_refresh_request(const ControlContext& context, const Peer& endpoint);
void send_refresh_response(const ControlContext& context, const Peer& endpoint,
                           std::string_view request_id);

}  // namespace node
