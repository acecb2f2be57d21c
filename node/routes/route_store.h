#pragma once
// The node's upkeep of its route files: what a packet from a peer, a
// received peer list, an answered or unanswered probe and the stop change
// in bootstrap.dat, peers.dat and softpeers.dat, and how the peer
// directory's lists follow each change.
//
// Any thread. The node's route-file lock serialises every read-modify-write
// (it is held while the peer directory, a leaf lock, is updated); the
// refresh-throttle and peer-event tables have locks of their own, never held
// together with it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/activity_log.h"
#include "node/core/key_throttle.h"
#include "node/core/peer.h"
#include "node/core/peer_directory.h"
#include "node/routes/route_files.h"
#include "platform/sync/mutex.h"

namespace node {

// New soft peers one received peer list may add; the rest of its new
// endpoints are ignored (known ones are still vouched for).
inline constexpr std::size_t kMaxNewSoftPeersPerList = 64;
// softpeers.dat holds at most this many records; when it is full the host
// holding the most records gives way for a new endpoint, its record seen
// longest ago first, so one host's flood only churns its own share.
inline constexpr std::size_t kMaxSoftPeers = 512;
inline constexpr std::int64_t kRefreshThrottleSeconds = 60;
inline constexpr std::int64_t kPeerEventThrottleSeconds = 60;
// Endpoints each throttle remembers at once, the oldest forgotten first.
inline constexpr std::size_t kMaxThrottledEndpoints = 4096;

enum class PeerEventKind : int { known = 1, soft = 2 };

struct RouteStoreOptions {
  std::filesystem::path dir;  // the node directory
  std::string own_id;
  platform::Mutex* route_file_mutex = nullptr;  // the node's; required
  PeerDirectory* directory = nullptr;           // required
  EventSink log_event;                          // the node's event sink
  UnixClock clock;                              // empty: the system clock
  // Asked before a packet's sender changes a route file: false (a stranger
  // past its source's budget) leaves the files alone. Empty: always true.
  std::function<bool(const Peer& peer)> admit_work;
};

class RouteStore {
 public:
  explicit RouteStore(RouteStoreOptions options);
  RouteStore(const RouteStore&) = delete;
  RouteStore& operator=(const RouteStore&) = delete;

  const std::filesystem::path& dir() const { return options_.dir; }
  const std::string& own_id() const { return options_.own_id; }
  std::int64_t now() const;

  // Another node's id, a valid endpoint, a host and a port in 1..65535.
  bool is_usable_peer_endpoint(const Peer& peer) const;

  // The sender of an incoming packet, at most once a minute per endpoint:
  // a bootstrap endpoint changes nothing, a known one gets last_success now
  // and itself as reporter, any other becomes (or stays) a soft peer. A
  // sender that admit_work refuses changes nothing.
  void refresh_peer_entry(const Peer& peer);
  // Adds or refreshes a soft peer unless the endpoint is a bootstrap entry
  // or known; a counted sighting adds 1 to seen_count. Logs PEER_EVENT.
  void add_soft_peer(const Peer& peer, std::string_view reporter, bool count_sighting);
  // Merges a received peer list (ROUTING/PEERS, BOOTSTRAP_RESPONSE) from
  // `sender`. Never throws for bad input.
  void handle_peers(std::string_view payload, std::string_view sender);

  // Start: fills the directory's three lists and returns the node's peer
  // list (the best peers.dat record per node id).
  std::vector<Peer> load_route_tables();
  // Stop: peers.dat written back sorted without bad lines; the directory's
  // known list follows.
  void rewrite_peers_file();

  // A probe without an answer: "peer" counts a failure in peers.dat (and
  // logs LOOKUP_REQUIRED past the limits), "soft" in softpeers.dat,
  // "bootstrap" only logs BOOTSTRAP_PROBE_FAIL.
  void record_probe_failure(const Peer& peer, std::string_view note);
  // An answered probe: a soft peer moves to peers.dat, a known one counts a
  // success and, when it calls itself a bootstrap node and has been stable
  // long enough, moves to bootstrap.dat.
  void promote_soft_peer(const Peer& peer, std::string_view note, bool is_bootstrap);

  // "PEER_EVENT <id> <host> <port> <kind>" to the debug log; kind 1 at most
  // once a minute per endpoint.
  void emit_peer_event(const Peer& peer, PeerEventKind kind);

 private:
  void log(std::string_view kind, std::string_view text) const;
  // Both with the route-file lock held.
  bool write_peers(const std::vector<PeerFileRecord>& records);
  bool write_soft_peers(const std::vector<SoftPeerRecord>& records);
  bool is_bootstrap_endpoint(const Peer& peer) const;
  // Drops records until one more from `host` fits under kMaxSoftPeers: the
  // host holding the most (the newcomer counted) gives way, its record
  // seen longest ago first. False when nothing may go.
  static bool make_room_for_soft_peer(std::vector<SoftPeerRecord>& soft, std::string_view host);

  const RouteStoreOptions options_;
  platform::Mutex throttle_mutex_;
  KeyThrottle<std::int64_t, std::int64_t> refresh_times_ GUARDED_BY(throttle_mutex_){
      kRefreshThrottleSeconds, kMaxThrottledEndpoints};
  platform::Mutex peer_event_mutex_;
  KeyThrottle<std::int64_t, std::int64_t> peer_event_times_ GUARDED_BY(peer_event_mutex_){
      kPeerEventThrottleSeconds, kMaxThrottledEndpoints};
};

}  // namespace node
