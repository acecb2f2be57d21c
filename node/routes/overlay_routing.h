#pragma once
// Finding other nodes through the overlay: lookups passed from bootstrap
// node to bootstrap node with their answers walked back, service lookups
// asked of bootstrap nodes and recent bootstrap peers, resolve (walking a
// lookup answer back toward its observer to confirm a route), the
// resolved-route notes, and automatic route recovery with the wake of
// deliveries once a way to a peer opens.
//
// Every table here is bounded and expires: a lookup lives 300 s, return
// paths, lookup paths and resolve entries 300 s, service lookups 300 s;
// when a table is full the oldest entry gives way.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/activity_log.h"
#include "node/core/control_messages.h"
#include "node/core/network_rules.h"
#include "node/core/node_hooks.h"
#include "node/core/packet.h"
#include "node/core/packet_dispatcher.h"
#include "node/core/peer.h"
#include "node/core/peer_directory.h"
#include "node/routes/lookup_records.h"
#include "node/routes/resolved_routes.h"
#include "node/routes/route_files.h"
#include "platform/sync/mutex.h"

namespace node {

inline constexpr std::int64_t kRoutingStateSeconds = 300;
inline constexpr std::int64_t kLookupMaxAgeSeconds = 300;
inline constexpr std::int64_t kLookupFutureSeconds = 60;
inline constexpr std::int64_t kRecentBootstrapPeerSeconds = 600;
// Table bounds.
inline constexpr std::size_t kMaxLookupQueries = 4096;
inline constexpr std::size_t kMaxLookupPaths = 8192;
inline constexpr std::size_t kMaxResolveEntries = 4096;
inline constexpr std::size_t kMaxServiceLookups = 256;
inline constexpr std::size_t kMaxRecoveries = 256;
// Threads that run recoveries; the targets beyond them wait their turn.
inline constexpr std::size_t kRecoveryRunners = 16;
// Recoveries of peers not in use (answered or not), at once: the rest of
// the runners and the queue stay free for peers in use.
inline constexpr std::size_t kMaxStrangerRecoveries = 4;
inline constexpr std::size_t kMaxRewakes = 256;
// A delivery attempt under way when a new way opens is woken again once it
// has ended (attempts end within their 10 s send deadline).
inline constexpr std::chrono::milliseconds kRewakeWatch{15000};
inline constexpr std::chrono::milliseconds kRewakeStep{100};
inline constexpr std::size_t kMaxAnswersPerQuery = 64;
inline constexpr std::size_t kMaxServiceAnswersPerQuery = 64;

inline constexpr char kLookupPurposeAutomatic[] = "automatic-delivery";

// What the overlay needs of its node. Members for steps that are not built
// may be empty: that step is then logged as not built, never faked.
struct OverlayContext {
  std::string own_id;
  const ControlContext* control = nullptr;  // the senders' context
  std::function<std::vector<BootstrapEntry>()> load_bootstrap_entries;
  std::function<std::vector<PeerFileRecord>()> load_known_peers;
  std::function<std::vector<SoftPeerRecord>()> load_soft_peers;
  std::function<NetworkRules()> load_network_rules;
  const PeerDirectory* directory = nullptr;
  // A received peer list (one "<id> <ip> <port>" line) and its reporter.
  std::function<void(std::string_view list, std::string_view reporter)> handle_peers;
  std::function<void(const Peer& endpoint)> add_peer_candidate;
  std::function<void(const Peer& endpoint, std::string_view note)> send_bootstrap_request;
  ResolvedRouteTable* resolved_routes = nullptr;
  DispatcherTables* dispatcher_tables = nullptr;  // the bootstrap peer table
  std::function<bool()> is_running;
  std::function<bool()> is_bootstrap_mode;
  // Sleeps up to the duration; false when it ended because the node stopped.
  std::function<bool(std::chrono::milliseconds)> sleep;
  // Starts `body` on a thread of its own; throws when it cannot.
  std::function<void(std::function<void()> body)> run_detached;
  EventSink log_event;
  EventSink write_log;  // straight to the activity log; empty: log_event
  UnixClock unix_now;                      // empty: the system clock
  std::function<SteadyTime()> steady_now;  // empty: the steady clock
  std::function<std::uint32_t()> random;   // empty: the thread's generator

  // Later steps.
  std::function<void(std::string_view target)> start_punch;
  std::function<void(std::string_view target)> open_relay_circuit;
  // This node's own view of the providers (bootstrap mode).
  std::function<std::vector<ServiceLookupResponse>(const ServiceLookupRequest& request)>
      collect_service_providers;

  // Waking deliveries: the contact runtime's release (true when a contact
  // entry was dropped), the service polls, the stored transactions.
  std::function<bool(std::string_view peer_id)> release_contact;
  ServicePollTable* polls = nullptr;
  // Makes up to `limit` of the peer's waiting transactions due, after the
  // store's cursor for that peer; returns how many.
  std::function<int(std::string_view peer_id, int limit)> expedite_transactions;
  // A delivery attempt to the peer is under way; empty: never.
  std::function<bool(std::string_view peer_id)> has_attempt_in_flight;
};

// Any thread. The routing lock guards the lookup and resolve tables, the
// service-lookup lock its table, the recovery lock the recovery set; all
// are leaves, held only to read or change a table, never while sending.
class OverlayRouting {
 public:
  explicit OverlayRouting(OverlayContext context);
  OverlayRouting(const OverlayRouting&) = delete;
  OverlayRouting& operator=(const OverlayRouting&) = delete;

  // ---- Lookup ----
  // "" for a bad target or purpose; else the report of the sends.
  std::string run_lookup(std::string_view target, std::string_view purpose);
  void handle_lookup(const Packet& packet, const Peer& sender);
  void handle_lookup_response(const Packet& packet, const Peer& sender);
  std::vector<LookupAnswer> answer_lookup_locally(const LookupRequest& request);
  void expire_routing_state();
  // Bootstrap peers heard within 600 s, newest first; older ones are erased.
  std::vector<Peer> collect_recent_peers();
  // The answers kept for a query this node started (empty when gone).
  std::vector<LookupAnswer> lookup_answers(std::string_view query_id);

  // ---- Service lookup ----
  std::string run_service_lookup(std::string_view capability);
  // Adds a found answer to a running query of the same capability, once
  // per provider; false when there is no such query or it is a repeat.
  bool add_service_answer(const ServiceLookupResponse& answer);
  std::vector<ServiceResult> service_results(std::string_view query_id);

  // ---- Resolve ----
  std::string run_resolve(std::string_view target);
  void handle_resolve(const Packet& packet, const Peer& sender);
  void handle_resolve_response(const Packet& packet, const Peer& sender);
  // `stranger`: the route came from a packet of an id not in use.
  void note_resolved_route(std::string_view node_id, const Peer& endpoint, int level,
                           bool stranger = false);

  // ---- Recovery ----
  // `stranger`: the target is not a peer in use; such recoveries are
  // refused while kMaxStrangerRecoveries are queued or running.
  void start_route_recovery(std::string_view target, bool stranger = false);
  // The recovery body: lookup, wait, resolve; the target leaves the set.
  void run_auto_route(const std::string& target);
  bool is_recovering(std::string_view target);
  void wake_deliveries_for_peer(std::string_view peer_id);
  // A new way to the peer has opened (a punched route, an active circuit):
  // the wake above, and an attempt to the peer that is under way now (it
  // started before the way was there) is followed by one more wake of the
  // stored transactions once it has ended.
  void wake_for_new_way(std::string_view peer_id);

  // Seconds the recovery waits between lookup and resolve.
  static std::int64_t recovery_wait_seconds(const NetworkRules& rules);

 private:
  struct Lookup {
    std::int64_t started_at = 0;
    bool is_own = false;
    std::vector<LookupAnswer> answers;
  };
  struct ReturnPath {
    std::string previous_hop;
    std::string origin;
    std::int64_t expires_at = 0;
  };
  struct PathHop {
    Peer next_hop;
    std::int64_t expires_at = 0;
  };
  struct ResolveForward {
    std::string target;
    std::string next_hop;
    std::int64_t expires_at = 0;
  };
  struct ServiceLookup {
    std::string capability;
    std::int64_t started_at = 0;
    std::vector<ServiceLookupResponse> answers;
  };

  std::int64_t now() const;
  SteadyTime steady() const;
  void log(std::string_view kind, std::string_view text) const;
  void expire_locked(std::int64_t now) REQUIRES(routing_mutex_);
  void add_lookup_locked(const std::string& query_id, Lookup lookup) REQUIRES(routing_mutex_);
  void finish_recovery(const std::string& target);
  // One runner: recoveries from the queue until it is empty.
  void run_recoveries();
  void wake_transactions(std::string_view peer_id);
  void rewake_after_attempt(const std::string& peer_id);

  const OverlayContext c_;

  platform::Mutex routing_mutex_;
  std::map<std::string, Lookup, std::less<>> lookups_ GUARDED_BY(routing_mutex_);
  std::map<std::string, ReturnPath, std::less<>> return_paths_ GUARDED_BY(routing_mutex_);
  std::map<std::string, PathHop, std::less<>> lookup_paths_ GUARDED_BY(routing_mutex_);
  std::map<std::string, ResolveForward, std::less<>> resolve_forward_ GUARDED_BY(routing_mutex_);
  std::map<std::string, ReturnPath, std::less<>> resolve_return_ GUARDED_BY(routing_mutex_);

  platform::Mutex service_mutex_;
  std::map<std::string, ServiceLookup, std::less<>> service_lookups_ GUARDED_BY(service_mutex_);

  platform::Mutex recovery_mutex_;
  std::set<std::string, std::less<>> recovering_ GUARDED_BY(recovery_mutex_);
  std::set<std::string, std::less<>> stranger_recoveries_ GUARDED_BY(recovery_mutex_);
  std::deque<std::string> recovery_queue_ GUARDED_BY(recovery_mutex_);
  std::size_t recovery_runners_ GUARDED_BY(recovery_mutex_) = 0;
  std::set<std::string, std::less<>> rewaking_ GUARDED_BY(recovery_mutex_);
};

}  // namespace node
