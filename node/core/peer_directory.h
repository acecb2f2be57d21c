#pragma once
// The process-wide directory of known node endpoints: bootstrap entries,
// known peers, soft peers and the endpoints seen on live links.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/peer.h"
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

// Any thread; one lock guards everything and is a leaf lock. Every call
// returns copies. Lookups search runtime, bootstrap, known, then soft.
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

  // Upserts a runtime entry at `now` (Unix seconds). A different endpoint on
  // another link does not displace a live link seen less than 30 s ago.
  void note_runtime_peer(std::string_view node_id, std::string_view host, std::uint16_t port,
                         LinkSocketId link_socket, std::int64_t now);
  void note_runtime_peer(std::string_view node_id, std::string_view host, std::uint16_t port,
                         LinkSocketId link_socket);

  std::optional<PeerEntry> find_peer_endpoint(std::string_view node_id) const;
  std::optional<PeerEntry> find_runtime_peer(std::string_view node_id) const;
  // The first usable runtime entry of the id that holds a live link.
  std::optional<LinkSocketId> find_peer_link(std::string_view node_id) const;
  // Clears the socket from every runtime entry holding it.
  void drop_peer_link(LinkSocketId socket);
  // Every usable entry of the id in search order, one per (host, port).
  std::vector<PeerEntry> peer_endpoints_of(std::string_view node_id) const;
  std::vector<PeerEntry> all_known_peers() const;
  // A bootstrap or known entry of the id, or a runtime one holding a live
  // link: a peer that answered.
  bool has_answered(std::string_view node_id) const;

  int bootstrap_peer_count() const;
  int known_peer_count() const;
  int runtime_peer_count() const;

 private:
  void remove_own_locked() REQUIRES(mutex_);
  bool is_own_locked(std::string_view node_id) const REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  std::string own_node_id_ GUARDED_BY(mutex_);
  std::vector<PeerEntry> bootstrap_ GUARDED_BY(mutex_);
  std::vector<PeerEntry> known_ GUARDED_BY(mutex_);
  std::vector<PeerEntry> soft_ GUARDED_BY(mutex_);
  std::vector<PeerEntry> runtime_ GUARDED_BY(mutex_);
};

// The one directory of the process; it outlives every node.
PeerDirectory& peer_directory();

}  // namespace node
