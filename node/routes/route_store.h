#pragma once
// The node's upkeep of its route files: what a packet from a peer, a
// received peer list, an answered or unanswered probe and the stop change
// in bootstrap.dat, peers.dat and softpeers.dat, and how the peer
// directory's lists follow each change.
//
// What packets and peer lists change stays in memory first: the store's
// soft-peer table (softpeers.dat as last read, with the changes not yet
// written) and the vouches staged for peers.dat records. flush() writes
// them in one batch; the refresh thread calls flush_if_due() each second,
// the stop flushes, and an answered or unanswered probe writes at once. A
// crash loses at most what was staged since the last flush (at most
// kRouteFlushSeconds, longer only while a refresh pass holds the thread).
// A known peer's last_success is written at once, at most once a minute
// per endpoint.
//
// Any thread. Locks, outermost first: the node's route-file lock (every
// read-modify-write of a route file, held across its file I/O), the
// store's table lock (the table, the staged vouches and the endpoint sets
// of bootstrap.dat and peers.dat; never held across file I/O), then the
// peer directory's lock (a leaf). The throttle and peer-event locks are
// leaves taken alone. A stranger's packet takes the table lock only, so it
// never waits for a file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/activity_log.h"
#include "node/core/key_throttle.h"
#include "node/core/peer.h"
#include "node/core/peer_directory.h"
#include "node/core/source_shares.h"
#include "node/routes/route_files.h"
#include "platform/sync/mutex.h"

namespace node {

// New soft peers one received peer list may add; the rest of its new
// endpoints are ignored (known ones are still vouched for).
inline constexpr std::size_t kMaxNewSoftPeersPerList = 64;
// softpeers.dat holds at most this many records. Each is charged to its
// reporter: the source address of an endpoint that reported itself (its
// own packet, its beacon), else the node that listed it (by its address
// unless it is a peer in use, so made-up reporter ids at one address share
// one charge, answered or not). When the table is full the source holding the most gives
// way for a new endpoint, its record seen longest ago first, so one
// reporter's flood only churns its own share.
inline constexpr std::size_t kMaxSoftPeers = 512;
inline constexpr std::int64_t kRefreshThrottleSeconds = 60;
inline constexpr std::int64_t kPeerEventThrottleSeconds = 60;
// Endpoints each throttle remembers at once, the oldest forgotten first.
inline constexpr std::size_t kMaxThrottledEndpoints = 4096;
// How often flush_if_due() writes what was staged (and reads the files
// again, so edits of the finance programs reach the table).
inline constexpr std::int64_t kRouteFlushSeconds = 5;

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
  // and itself as reporter (peers.dat written at once), any other becomes
  // (or stays) a soft peer in the table. A sender that admit_work refuses
  // changes nothing.
  void refresh_peer_entry(const Peer& peer);
  // Adds or refreshes a soft peer in the table unless the endpoint is a
  // bootstrap entry or known; a counted sighting adds 1 to seen_count.
  // Logs PEER_EVENT. Written by the next flush.
  void add_soft_peer(const Peer& peer, std::string_view reporter, bool count_sighting);
  // Merges a received peer list (ROUTING/PEERS, BOOTSTRAP_RESPONSE) from
  // `sender` into the table and the staged vouches. Never throws for bad
  // input.
  void handle_peers(std::string_view payload, std::string_view sender);

  // The soft peers as the node knows them: softpeers.dat with what is
  // staged, in endpoint order.
  std::vector<SoftPeerRecord> soft_peers();
  // Writes what is staged: new soft peers appended as lines when nothing
  // else changed, else softpeers.dat rewritten; peers.dat when a vouch
  // changed a record. Reads the three files first and takes in what others
  // changed in them.
  void flush();
  // flush() when the last one is kRouteFlushSeconds old; else hands the
  // directory a soft list that waits (see below). Called each second.
  void flush_if_due();

  // Start: fills the directory's three lists and returns the node's peer
  // list (the best peers.dat record per node id).
  std::vector<Peer> load_route_tables();
  // Stop: what is staged written, and peers.dat written back sorted without
  // bad lines; the directory's known list follows. A peers.dat that cannot
  // be read is left as it is.
  void rewrite_peers_file();

  // A probe without an answer: "peer" counts a failure in peers.dat (and
  // logs LOOKUP_REQUIRED past the limits), "soft" in softpeers.dat,
  // "bootstrap" only logs BOOTSTRAP_PROBE_FAIL. Written at once.
  void record_probe_failure(const Peer& peer, std::string_view note);
  // An answered probe: a soft peer moves to peers.dat, a known one counts a
  // success and, when it calls itself a bootstrap node and has been stable
  // long enough, moves to bootstrap.dat. Written at once.
  void promote_soft_peer(const Peer& peer, std::string_view note, bool is_bootstrap);

  // "PEER_EVENT <id> <host> <port> <kind>" to the debug log; kind 1 at most
  // once a minute per endpoint.
  void emit_peer_event(const Peer& peer, PeerEventKind kind);

 private:
  // One soft peer of the table.
  struct SoftEntry {
    SoftPeerRecord record;
    std::string charge;        // the source it is charged to
    std::uint64_t change = 0;  // 0: as the file holds it; else its latest change
    bool in_file = false;      // the file held it when last read or written
  };
  enum class EndpointKind { bootstrap, known, other };
  // What a flush does to the table besides taking in the files.
  struct TableChange {
    enum class Kind { none, count_failure, promote } kind = Kind::none;
    std::string key;
  };
  // What one flush writes, planned under the table lock.
  struct FlushPlan {
    std::vector<BootstrapEntry> bootstrap;
    // softpeers.dat: readable; appended lines or a whole new file.
    bool is_soft_read = false;
    std::vector<SoftPeerRecord> soft_append;
    std::optional<std::vector<SoftPeerRecord>> soft_rewrite;
    std::map<std::string, std::uint64_t> soft_written;  // key -> change written
    std::set<std::string> soft_dropped;
    // peers.dat as read with the staged vouches; written when changed.
    std::optional<std::vector<PeerFileRecord>> known;
    bool is_known_changed = false;
    std::map<std::string, std::vector<std::string>> vouches_applied;
    // The soft peer moved to peers.dat by this flush.
    std::optional<SoftEntry> promoted;
  };

  void log(std::string_view kind, std::string_view text) const;
  // Both with the route-file lock held.
  bool write_peers(const std::vector<PeerFileRecord>& records);
  bool write_soft_peers(const std::vector<SoftPeerRecord>& records);

  // The first use reads the files (once per store).
  void ensure_loaded();
  // With the route-file lock held: reads the three files, takes them into
  // the table, applies `change` and plans the writes.
  FlushPlan plan_flush_locked(const TableChange& change);
  // With the route-file lock held: writes the plan, then marks what it
  // wrote as written. False when a planned peers.dat write failed.
  bool write_plan_locked(FlushPlan& plan);

  EndpointKind kind_of_locked(const std::string& key) const REQUIRES(table_mutex_);
  // `charges[i]` is what records[i] is charged to should it join.
  void take_in_soft_file_locked(const std::vector<SoftPeerRecord>& records,
                                const std::vector<std::string>& charges) REQUIRES(table_mutex_);
  void apply_change_locked(const TableChange& change, FlushPlan& plan) REQUIRES(table_mutex_);
  void plan_soft_write_locked(const std::vector<SoftPeerRecord>& file, FlushPlan& plan)
      REQUIRES(table_mutex_);
  void plan_vouches_locked(FlushPlan& plan) REQUIRES(table_mutex_);
  // Stages a sighting of `peer` (new or known to the table); false when it
  // changed nothing. `added` is set for a new entry.
  bool stage_soft_peer_locked(const Peer& peer, std::string_view reporter,
                              const std::string& charge, bool count_sighting, std::uint64_t time,
                              bool* added) REQUIRES(table_mutex_);
  // Takes room for one more entry charged to `charge`; false when the
  // newcomer itself would be the one to go.
  bool make_room_locked(const std::string& charge, const std::string& key) REQUIRES(table_mutex_);
  using SoftTable = std::map<std::string, SoftEntry, std::less<>>;
  // Out of the table and its shares; a line the file holds is dropped by
  // the next write.
  SoftTable::iterator erase_entry_locked(SoftTable::iterator it) REQUIRES(table_mutex_);
  void erase_entry_locked(const std::string& key) REQUIRES(table_mutex_);
  void trim_locked() REQUIRES(table_mutex_);
  // The directory's soft list from the table.
  void publish_soft_peers_locked() REQUIRES(table_mutex_);
  // After a change of the table at `time`: the list goes to the directory
  // at once unless it went there within the same second already; then it
  // waits for the next change a second later or the next flush_if_due().
  // A flood so rebuilds the directory's list about once a second.
  void note_soft_change_locked(std::int64_t time) REQUIRES(table_mutex_);
  bool has_soft_record_of_locked(std::string_view node_id) const REQUIRES(table_mutex_);

  // The source an entry of `peer` reported by `reporter` is charged to;
  // asks the directory (take no table lock around it).
  std::string charge_for(const Peer& peer, std::string_view reporter) const;

  const RouteStoreOptions options_;
  platform::Mutex throttle_mutex_;
  // Strangers' endpoints and known ones apart, so a flood of made-up ids
  // never pushes a known peer's stamp out.
  KeyThrottle<std::int64_t, std::int64_t> refresh_times_ GUARDED_BY(throttle_mutex_){
      kRefreshThrottleSeconds, kMaxThrottledEndpoints};
  KeyThrottle<std::int64_t, std::int64_t> known_refresh_times_ GUARDED_BY(throttle_mutex_){
      kRefreshThrottleSeconds, kMaxThrottledEndpoints};
  platform::Mutex peer_event_mutex_;
  KeyThrottle<std::int64_t, std::int64_t> peer_event_times_ GUARDED_BY(peer_event_mutex_){
      kPeerEventThrottleSeconds, kMaxThrottledEndpoints};

  mutable platform::Mutex table_mutex_;
  bool is_loaded_ GUARDED_BY(table_mutex_) = false;
  std::int64_t last_flush_ GUARDED_BY(table_mutex_) = 0;
  std::uint64_t next_change_ GUARDED_BY(table_mutex_) = 0;
  std::optional<std::int64_t> last_publish_ GUARDED_BY(table_mutex_);
  bool is_publish_waiting_ GUARDED_BY(table_mutex_) = false;
  // By endpoint key ("<id>|<host>|<port>"); at most kMaxSoftPeers.
  SoftTable soft_ GUARDED_BY(table_mutex_);
  SourceShares soft_shares_ GUARDED_BY(table_mutex_);
  // Records the file holds that the next write drops (they gave way).
  std::set<std::string, std::less<>> soft_dropped_ GUARDED_BY(table_mutex_);
  // Reporters staged for peers.dat records, newest first (7 at most each).
  std::map<std::string, std::vector<std::string>, std::less<>> vouches_ GUARDED_BY(table_mutex_);
  std::set<std::string, std::less<>> bootstrap_keys_ GUARDED_BY(table_mutex_);
  std::set<std::string, std::less<>> known_keys_ GUARDED_BY(table_mutex_);
};

}  // namespace node
