#pragma once
// The process-wide directory of known node endpoints: bootstrap entries,
// known peers, soft peers and the endpoints seen on live links, and the
// standing of each id at each address: the one record every bound on what
// others may make the node keep or do asks.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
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

// Runtime entries of ids not in use and not the id a live link is filed
// under: at most this many. A full table makes room from the host holding
// the most of them, its oldest entry first.
inline constexpr std::size_t kMaxStrangerRuntimePeers = 1024;
// (address, id) pairs heard answer; past this many the address holding the
// most forgets first, its oldest answer first.
inline constexpr std::size_t kMaxAnsweredPeers = 16384;
// (address, id) pairs in use; past this many the address holding the most
// forgets first, its oldest first.
inline constexpr std::size_t kMaxPeersInUse = 4096;
// Ids in use at one address; past this many its oldest is forgotten, so
// ids made up behind one address buy that address's room and no more.
inline constexpr std::size_t kMaxPeersInUsePerHost = 16;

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
  // request answered), from `host`.
  void note_answered(std::string_view node_id, std::string_view host);
  // The id at `host` is a peer in use (this node's own mail reached it, a
  // strong record the user made opened its envelope). Its runtime entry is
  // never pruned while it stands at that address.
  void note_in_use(std::string_view node_id, std::string_view host);
  Standing standing_at(std::string_view node_id, std::string_view host) const;
  // In use at some address.
  bool is_in_use(std::string_view node_id) const;
  // The address whose shares what the id holds is counted to: nullopt for a
  // peer in use, else the host of its known endpoint (empty when none).
  std::optional<std::string> counted_source(std::string_view node_id) const;
  // The id was heard answer somewhere, or it stands in the bootstrap or
  // known list.
  bool has_answered(std::string_view node_id) const;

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
  // Runtime entries of ids not in use at their address: what the bounds on
  // strangers count (the entries that may give way and the ids filed under
  // live links alike).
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
  Standing standing_locked(std::string_view node_id, std::string_view host) const REQUIRES(mutex_);
  bool is_in_use_locked(std::string_view node_id) const REQUIRES(mutex_);
  bool is_listed_at_locked(std::string_view node_id, std::string_view host) const REQUIRES(mutex_);
  void set_link_locked(RuntimeEntry& runtime, LinkSocketId socket) REQUIRES(mutex_);
  // The link is filed under `node_id` from now on.
  void file_link_locked(LinkSocketId socket, const std::string& node_id) REQUIRES(mutex_);
  // The entry holds the live link that is filed under its id.
  bool is_filed_locked(const PeerEntry& entry) const REQUIRES(mutex_);
  // Puts the entry among the strangers that may give way, or takes it out
  // (a peer in use there, the id its live link is filed under), then prunes
  // the strangers to the bound.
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
  // (address, id) pairs charged to their addresses ("<host> <id>"), and
  // where each id stands.
  class AddressPairs {
   public:
    using Hosts = std::set<std::string, std::less<>>;
    // Charges the pair, new or moved to the newest place.
    void add(std::string_view host, std::string_view node_id);
    // Forgets the pair of `key` (from the shares); returns its id.
    std::string forget(const std::string& key);
    bool holds(std::string_view node_id, std::string_view host) const;
    // Where the id is held; nullptr when nowhere.
    const Hosts* hosts_of(std::string_view node_id) const;
    const SourceShares& shares() const { return shares_; }

   private:
    SourceShares shares_;
    std::map<std::string, Hosts, std::less<>> at_;
  };
  // Where each id was heard answer.
  AddressPairs answered_ GUARDED_BY(mutex_);
  // Where each id is in use.
  AddressPairs in_use_ GUARDED_BY(mutex_);
};

// The one directory of the process; it outlives every node.
PeerDirectory& peer_directory();

}  // namespace node
