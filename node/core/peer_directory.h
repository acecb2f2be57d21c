#pragma once
// The process-wide directory of known node endpoints: bootstrap entries,
// known peers, soft peers and the endpoints seen on live links, and the ids
// that have answered this node.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/peer.h"
#include "node/core/source_shares.h"
#include "platform/sync/mutex.h"

namespace node {

enum class PeerSource : int { bootstrap = 0, known = 1, soft = 2, runtime = 3 };

// One endpoint of one node. Usable when host is not empty and port is not 0.
struct PeerEntry {
  std::string node_id;
  std::string host;
  std::uint16_t port = 0;
  LinkSocketId link_socket = kNoLink;  // runtime entries only
  PeerSource source = PeerSource::soft;
  std::int64_t last_seen = 0;  // Unix seconds of the last runtime sighting
};

// Runtime entries of ids that never answered and are not the id a live
// link is filed under: at most this many. A full table makes room from the
// host holding the most of them, its oldest entry first.
inline constexpr std::size_t kMaxStrangerRuntimePeers = 1024;
// Ids heard answer, the oldest answer forgotten first past this many.
inline constexpr std::size_t kMaxAnsweredPeers = 16384;

// Any thread; one lock guards everything and is a leaf lock. Every call
// returns copies. Lookups search runtime, bootstrap, known, then soft, and
// find an id without walking any list.
class PeerDirectory {
 public:
  PeerDirectory() = default;
  PeerDirectory(const PeerDirectory&) = delete;
  PeerDirectory& operator=(const PeerDirectory&) = delete;

  // Stores the own id and removes it from every list (nothing while empty).
  void set_own_node_id(std::string_view node_id);
  std::string own_node_id() const;

  void set_bootstrap_peers(const std::vector<BootstrapEntry>& entries);
  void set_known_peers(const std::vector<Peer>& peers);
  void set_soft_peers(const std::vector<PeerEntry>& entries);

  // Upserts a runtime entry of a node id at `now` (Unix seconds). A
  // different endpoint on another link does not displace a live link seen
  // less than 30 s ago. A call with a link socket files that link under
  // the id: of the entries that hold one link, only the one it was filed
  // under last stays out of the strangers that may give way.
  void note_runtime_peer(std::string_view node_id, std::string_view host, std::uint16_t port,
                         LinkSocketId link_socket, std::int64_t now);
  void note_runtime_peer(std::string_view node_id, std::string_view host, std::uint16_t port,
                         LinkSocketId link_socket);

  // The id answered what this node sent it (a greeting acknowledged, a
  // request answered): its runtime entry is never pruned.
  void note_answered(std::string_view node_id);
  // The id was heard answer, or it stands in the bootstrap or known list.
  bool has_answered(std::string_view node_id) const;
  // The same at one address: the id answered while its runtime entry stood
  // at `host`, or a bootstrap or known entry lists it there.
  bool has_answered_at(std::string_view node_id, std::string_view host) const;

  std::optional<PeerEntry> find_peer_endpoint(std::string_view node_id) const;
  std::optional<PeerEntry> find_runtime_peer(std::string_view node_id) const;
  // The first usable runtime entry of the id that holds a live link.
  std::optional<LinkSocketId> find_peer_link(std::string_view node_id) const;
  // Clears the socket from every runtime entry holding it.
  void drop_peer_link(LinkSocketId socket);
  // Every usable entry of the id in search order, one per (host, port).
  std::vector<PeerEntry> peer_endpoints_of(std::string_view node_id) const;
  std::vector<PeerEntry> all_known_peers() const;
  // The ids of the runtime entries that hold a live link, in search order.
  std::vector<std::string> linked_peer_ids() const;

  int bootstrap_peer_count() const;
  int known_peer_count() const;
  int runtime_peer_count() const;
  // Runtime entries that may give way (the strangers' share of the list).
  int stranger_runtime_peer_count() const;

 private:
  // A list in file order with its entries by id (equal ids in list order).
  struct IndexedList {
    std::vector<PeerEntry> entries;
    std::multimap<std::string, std::size_t, std::less<>> by_id;
    void assign(std::vector<PeerEntry> list);
  };
  struct RuntimeEntry {
    PeerEntry entry;
    std::uint64_t order = 0;  // place in the search order
  };

  void remove_own_locked() REQUIRES(mutex_);
  bool is_own_locked(std::string_view node_id) const REQUIRES(mutex_);
  bool has_answered_locked(std::string_view node_id) const REQUIRES(mutex_);
  void set_link_locked(RuntimeEntry& runtime, LinkSocketId socket) REQUIRES(mutex_);
  // The link is filed under `node_id` from now on.
  void file_link_locked(LinkSocketId socket, const std::string& node_id) REQUIRES(mutex_);
  // The entry holds the live link that is filed under its id.
  bool is_filed_locked(const PeerEntry& entry) const REQUIRES(mutex_);
  // Puts the entry among the strangers that may give way, or takes it out
  // (an answered id, the id its live link is filed under), then prunes the
  // strangers to the bound.
  void settle_locked(const std::string& node_id) REQUIRES(mutex_);
  void erase_runtime_locked(const std::string& node_id) REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  std::string own_node_id_ GUARDED_BY(mutex_);
  IndexedList bootstrap_ GUARDED_BY(mutex_);
  IndexedList known_ GUARDED_BY(mutex_);
  IndexedList soft_ GUARDED_BY(mutex_);
  std::map<std::string, RuntimeEntry, std::less<>> runtime_ GUARDED_BY(mutex_);
  // The runtime entries in search order (map nodes stay where they are).
  std::map<std::uint64_t, RuntimeEntry*> runtime_order_ GUARDED_BY(mutex_);
  std::multimap<LinkSocketId, std::string> runtime_links_ GUARDED_BY(mutex_);
  // Per live link, the id it was filed under last.
  std::map<LinkSocketId, std::string> link_filings_ GUARDED_BY(mutex_);
  std::uint64_t next_order_ GUARDED_BY(mutex_) = 0;
  // Runtime entries that may give way, charged to their hosts.
  SourceShares strangers_ GUARDED_BY(mutex_);
  // Ids heard answer, with the host their runtime entry stood at then
  // (empty when none).
  std::map<std::string, std::string, std::less<>> answered_ GUARDED_BY(mutex_);
  std::deque<std::string> answered_order_ GUARDED_BY(mutex_);
};

// The one directory of the process; it outlives every node.
PeerDirectory& peer_directory();

}  // namespace node
