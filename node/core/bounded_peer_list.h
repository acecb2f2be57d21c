#pragma once
// The node's peer list: the endpoints discovered anywhere, one per node id
// in the order they came. Entries of ids not in use at their host,
// answered or not, are at most kMaxStrangerListedPeers; past that the host
// holding the most of them gives way, its oldest entry first. An id is
// found without a walk.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "node/core/peer.h"
#include "node/core/source_shares.h"

namespace node {

inline constexpr std::size_t kMaxStrangerListedPeers = 1024;

// One thread at a time: the owner's lock guards it.
class BoundedPeerList {
 public:
  // Replaces the list (the start's peers.dat records, all of them known).
  void assign(std::vector<Peer> peers);
  // Appends `peer` unless an entry has its node id, and returns the first
  // entry with that id from before the call. `in_use`: the id is a peer in
  // use at the entry's host, and its entry never gives way.
  std::optional<Peer> add(const Peer& peer, bool in_use);
  std::vector<Peer> list() const;
  std::size_t size() const { return entries_.size(); }

 private:
  void erase_id(const std::string& node_id);

  std::uint64_t next_order_ = 0;
  std::map<std::uint64_t, Peer> entries_;
  // node id -> the order of its first entry
  std::map<std::string, std::uint64_t, std::less<>> first_of_;
  SourceShares strangers_;
};

}  // namespace node
