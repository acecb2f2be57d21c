// Bounds on beacon candidates and on probes to greeted endpoints that never
// answered.

#include "node/routes/candidate_gate.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <optional>
#include <vector>

namespace node {

namespace {

std::string pending_key(const Peer& endpoint) {
  return endpoint.node_id + " " + endpoint.host + ":" + std::to_string(endpoint.port);
}

}  // namespace

void CandidateGate::erase_locked(Entries::iterator it) {
  (void)shares_.remove(it->first);
  entries_.erase(it);
}

void CandidateGate::expire_locked(Clock::time_point now) {
  while (!order_.empty()) {
    const auto& [key, sequence] = order_.front();
    auto it = entries_.find(key);
    const bool stale = it == entries_.end() || it->second.sequence != sequence;
    if (!stale && now - it->second.admitted_at < kCandidateLifetime) break;
    if (!stale) erase_locked(it);
    order_.pop_front();
  }
  // Endpoints that answered or gave way leave their place in the order
  // behind; it is made anew before it grows past twice the entries.
  if (order_.size() > 2 * kMaxPendingCandidates) {
    std::vector<std::pair<std::string, std::uint64_t>> live;
    for (const auto& [key, pending] : entries_) live.emplace_back(key, pending.sequence);
    std::sort(live.begin(), live.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    order_.assign(live.begin(), live.end());
  }
}

bool CandidateGate::admit(std::string_view source, const Peer& endpoint, Clock::time_point now) {
  const std::string key = pending_key(endpoint);
  platform::MutexLock lock(mutex_);
  expire_locked(now);
  if (entries_.count(key) != 0) return true;
  if (shares_.held_by(source) >= kCandidatesPerSource) return false;
  const std::uint64_t sequence = ++sequence_;
  entries_.emplace(key, Pending{now, sequence});
  shares_.add(source, key);
  order_.emplace_back(key, sequence);
  // Full: the source holding the most (the newcomer's counted) gives way,
  // its oldest endpoint first.
  while (entries_.size() > kMaxPendingCandidates) {
    const std::optional<std::string> gives_way = shares_.next_to_give_way();
    if (!gives_way) break;
    const auto it = entries_.find(*gives_way);
    assert(it != entries_.end());  // the shares hold the entries' keys
    erase_locked(it);
  }
  return entries_.count(key) != 0;
}

void CandidateGate::answered(std::string_view node_id) {
  platform::MutexLock lock(mutex_);
  // The key opens with the node id and a blank.
  const std::string prefix = std::string(node_id) + " ";
  for (auto it = entries_.lower_bound(prefix);
       it != entries_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    auto next = std::next(it);
    erase_locked(it);
    it = next;
  }
}

std::size_t CandidateGate::size() {
  platform::MutexLock lock(mutex_);
  return entries_.size();
}

std::size_t CandidateGate::held_by(std::string_view source) {
  platform::MutexLock lock(mutex_);
  return shares_.held_by(source);
}

void SilentCandidates::add(const Peer& endpoint) {
  platform::MutexLock lock(mutex_);
  if (is_silent_locked(endpoint.node_id, endpoint.host, endpoint.port)) return;
  auto it = entries_.find(endpoint.node_id);
  if (it == entries_.end()) {
    while (entries_.size() >= kMaxSilentCandidates && !order_.empty()) {
      entries_.erase(order_.begin()->second);
      order_.erase(order_.begin());
    }
    it = entries_.emplace(endpoint.node_id, Silent{next_order_++, {}}).first;
    order_.emplace(it->second.order, endpoint.node_id);
  }
  if (it->second.endpoints.size() < kCandidatesPerSource)
    it->second.endpoints.emplace_back(endpoint.host, endpoint.port);
}

void SilentCandidates::heard_from(std::string_view node_id) {
  platform::MutexLock lock(mutex_);
  auto it = entries_.find(node_id);
  if (it == entries_.end()) return;
  order_.erase(it->second.order);
  entries_.erase(it);
}

bool SilentCandidates::is_silent_locked(std::string_view node_id, std::string_view host, int port) {
  auto it = entries_.find(node_id);
  if (it == entries_.end()) return false;
  const auto& endpoints = it->second.endpoints;
  return std::any_of(endpoints.begin(), endpoints.end(),
                     [&](const auto& e) { return e.first == host && e.second == port; });
}

bool SilentCandidates::is_silent(std::string_view node_id, std::string_view host, int port) {
  platform::MutexLock lock(mutex_);
  return is_silent_locked(node_id, host, port);
}

bool SilentCandidates::only_silent(std::string_view node_id,
                                   const std::vector<PeerEntry>& endpoints) {
  platform::MutexLock lock(mutex_);
  return !endpoints.empty() && std::all_of(endpoints.begin(), endpoints.end(), [&](const auto& e) {
    return is_silent_locked(node_id, e.host, e.port);
  });
}

std::vector<PeerEntry> SilentCandidates::audible(std::string_view node_id,
                                                 std::vector<PeerEntry> endpoints) {
  platform::MutexLock lock(mutex_);
  std::erase_if(endpoints,
                [&](const PeerEntry& e) { return is_silent_locked(node_id, e.host, e.port); });
  return endpoints;
}

std::size_t SilentCandidates::size() {
  platform::MutexLock lock(mutex_);
  return entries_.size();
}

}  // namespace node
