// The node's peer list with its strangers kept to a fair share.

#include "node/core/bounded_peer_list.h"

#include <utility>

namespace node {

void BoundedPeerList::assign(std::vector<Peer> peers) {
  entries_.clear();
  first_of_.clear();
  strangers_.clear();
  for (Peer& peer : peers) {
    const std::uint64_t order = next_order_++;
    first_of_.emplace(peer.node_id, order);
    entries_.emplace(order, std::move(peer));
  }
}

std::optional<Peer> BoundedPeerList::add(const Peer& peer, bool in_use) {
  if (auto it = first_of_.find(peer.node_id); it != first_of_.end()) {
    return entries_.at(it->second);
  }
  const std::uint64_t order = next_order_++;
  first_of_.emplace(peer.node_id, order);
  entries_.emplace(order, peer);
  if (!in_use) {
    strangers_.add(peer.host, peer.node_id);
    while (strangers_.size() > kMaxStrangerListedPeers) {
      const std::optional<std::string> gives_way = strangers_.next_to_give_way();
      if (!gives_way) break;
      erase_id(*gives_way);
    }
  }
  return std::nullopt;
}

void BoundedPeerList::erase_id(const std::string& node_id) {
  (void)strangers_.remove(node_id);
  auto it = first_of_.find(node_id);
  if (it == first_of_.end()) return;
  entries_.erase(it->second);
  first_of_.erase(it);
}

std::vector<Peer> BoundedPeerList::list() const {
  std::vector<Peer> peers;
  peers.reserve(entries_.size());
  for (const auto& [order, peer] : entries_) peers.push_back(peer);
  return peers;
}

}  // namespace node
