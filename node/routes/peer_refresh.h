#pragma once
// Peer refresh and maintenance: the refresh thread's three passes on
// jittered periods (up to 3 bootstrap entries asked for a refresh every
// 8-12 s, up to 10 known peers probed every 240-360 s, up to 10 soft peers
// every 1440-2160 s; none in bootstrap mode), the time-out watch of every
// bootstrap request (all on one thread), and the intake of endpoints
// discovered anywhere.
//
// Calls over a RefreshContext on the calling thread; the passes hold no
// lock while they probe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/control_messages.h"
#include "node/core/peer.h"
#include "node/routes/route_files.h"
#include "node/routes/route_store.h"
#include "platform/sync/mutex.h"

namespace node {

inline constexpr std::int64_t kBootstrapPassBase = 10;
inline constexpr std::int64_t kPeersPassBase = 300;
inline constexpr std::int64_t kSoftPassBase = 1800;
inline constexpr std::size_t kBootstrapBatch = 3;
inline constexpr std::size_t kProbesPerPass = 10;

// What the passes need of the node.
struct RefreshContext {
  RouteStore& store;
  std::function<bool()> is_running;
  std::function<bool()> is_bootstrap_mode;
  std::function<void(const Peer& peer)> send_refresh_request;
  // Blocks about 2 s per endpoint.
  std::function<void(const Peer& peer, std::string_view note)> send_bootstrap_request;
  EventSink log_event;
  // A uniform value in [0, 1) for the jitter; empty: the thread's MT19937.
  std::function<double()> uniform;
};

// The larger of 1 and the whole part of base x (0.8 + 0.4 u).
std::int64_t refresh_delay(std::int64_t base, double u);

// The three next times of the refresh thread, in Unix seconds.
struct RefreshSchedule {
  std::int64_t next_bootstrap = 0;
  std::int64_t next_peers = 0;
  std::int64_t next_soft = 0;
  std::size_t bootstrap_cursor = 0;  // where the next bootstrap pass starts
};
// The schedule at thread start: now, now + 30, now + 60.
RefreshSchedule start_refresh_schedule(std::int64_t now);

// One round at `now` (the thread runs one a second): in bootstrap mode
// every next time moves on by its delay and no pass runs; otherwise each
// due pass runs and is scheduled anew from `clock()` after it.
void refresh_tick(const RefreshContext& context, RefreshSchedule& schedule,
                  const std::function<std::int64_t()>& clock);

// REFRESH_BOOTSTRAP "sent=<n>/<batch>": up to 3 bootstrap entries from the
// cursor on (the own id skipped but counted) get a REFRESH_REQUEST.
void refresh_bootstrap_peers(const RefreshContext& context, std::size_t& cursor);
// REFRESH_PEERS "checked=<n>": the 5 newest and then the oldest known
// peers, up to 10, probed with the note "peer".
void refresh_peers(const RefreshContext& context);
// REFRESH_SOFT "checked=<n>": the 5 most seen, the 3 oldest and random
// soft peers, up to 10, probed with the note "soft".
void refresh_soft_peers(const RefreshContext& context);

// The choices of the two probe passes (valid endpoints of other nodes,
// each once).
std::vector<Peer> choose_known_peers(std::vector<PeerFileRecord> records, std::string_view own_id);
std::vector<Peer> choose_soft_peers(std::vector<SoftPeerRecord> records, std::string_view own_id);

// The time-out watch of one bootstrap request: after the wait, a request
// still pending is taken out and, while the node runs, counted as a failed
// probe. `wait` returns false when the node stopped before the wake time.
void run_peer_maintenance(const RefreshContext& context, ControlTables& tables,
                          const std::string& request_id, const std::function<bool()>& wait);

// The time-out watches of all bootstrap requests, looked at by one thread
// whatever their number: each request once, at its wake time. Members
// guarded by `mutex_`; any thread.
class RequestWatches {
 public:
  void add(std::string request_id, std::chrono::steady_clock::time_point wake);
  // The ids whose wake time is not after `now`, taken out, earliest first.
  std::vector<std::string> take_due(std::chrono::steady_clock::time_point now);
  std::size_t size() const;
  // True for the one caller that is to start the watching thread; the
  // thread that could not be started gives its claim back.
  bool claim_thread();
  void release_thread();

 private:
  mutable platform::Mutex mutex_;
  std::multimap<std::chrono::steady_clock::time_point, std::string> due_ GUARDED_BY(mutex_);
  bool has_thread_ GUARDED_BY(mutex_) = false;
};

// What add_peer_candidate needs of the node.
struct CandidateContext {
  std::string own_id;
  // Appends the peer to the node's peer list unless an entry has its id;
  // returns the first entry with that id from before the call.
  std::function<std::optional<Peer>(const Peer& peer)> add_to_peer_list;
  std::function<void(const Peer& peer)> send_hello;
  EventSink log_event;
};
// A discovered endpoint: PEER_NEW (appended) or PEER_CANDIDATE (the id is
// listed with another endpoint), then a greeting; nothing for an endpoint
// already listed, the own id, an empty host or a port outside 1..65535.
void add_peer_candidate(const CandidateContext& context, const Peer& peer);

}  // namespace node
