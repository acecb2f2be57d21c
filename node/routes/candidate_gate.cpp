// Bounds on beacon candidates and on probes to greeted endpoints that never
// answered.

#include "node/routes/candidate_gate.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace node {

namespace {

std::string pending_key(const Peer& endpoint) {
  return endpoint.node_id + " " + endpoint.host + ":" + std::to_string(endpoint.port);
}

}  // namespace

void CandidateGate::erase_locked(Entries::iterator it) {
  if (auto held = per_source_.find(it->second.source);
      held != per_source_.end() && --held->second == 0) {
    per_source_.erase(held);
  }
  entries_.erase(it);
}

void CandidateGate::expire_locked(Clock::time_point now) {
  while (!order_.empty()) {
    const auto& [key, sequence] = order_.front().second;
    auto it = entries_.find(key);
    const bool stale = it == entries_.end() || it->second.sequence != sequence;
    if (!stale && now - it->second.admitted_at < kCandidateLifetime) break;
    if (!stale) erase_locked(it);
    order_.pop_front();
  }
  // Endpoints that answered or gave way leave their place in the order
  // behind; it is made anew before it grows past twice the entries.
  if (order_.size() > 2 * kMaxPendingCandidates) {
    std::vector<const Entries::value_type*> live;
    for (const auto& entry : entries_) live.push_back(&entry);
    std::sort(live.begin(), live.end(),
              [](const auto* a, const auto* b) { return a->second.sequence < b->second.sequence; });
    order_.clear();
    for (const auto* entry : live) {
      order_.emplace_back(entry->second.admitted_at,
                          std::make_pair(entry->first, entry->second.sequence));
    }
  }
}

void CandidateGate::make_room_locked(std::string_view source) {
  // The newcomer counts for its own source, which may itself hold the most.
  const auto held = [&](std::string_view of) {
    auto it = per_source_.find(of);
    return (it == per_source_.end() ? 0 : it->second) + (of == source ? 1 : 0);
  };
  std::size_t most = held(source);
  for (const auto& [held_by, count] : per_source_) most = std::max(most, held(held_by));
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if ((oldest == entries_.end() || it->second.sequence < oldest->second.sequence) &&
        held(it->second.source) == most) {
      oldest = it;
    }
  }
  if (oldest != entries_.end()) erase_locked(oldest);
}

bool CandidateGate::admit(std::string_view source, const Peer& endpoint, Clock::time_point now) {
  const std::string key = pending_key(endpoint);
  platform::MutexLock lock(mutex_);
  expire_locked(now);
  if (entries_.count(key) != 0) return true;
  if (auto it = per_source_.find(source);
      it != per_source_.end() && it->second >= kCandidatesPerSource) {
    return false;
  }
  if (entries_.size() >= kMaxPendingCandidates) make_room_locked(source);
  if (entries_.size() >= kMaxPendingCandidates) return false;
  const std::uint64_t sequence = ++sequence_;
  entries_.emplace(key, Pending{std::string(source), endpoint.node_id, now, sequence});
  ++per_source_[std::string(source)];
  order_.emplace_back(now, std::make_pair(key, sequence));
  return true;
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
  auto it = per_source_.find(source);
  return it == per_source_.end() ? 0 : it->second;
}

void SilentCandidates::add(const Peer& endpoint) {
  platform::MutexLock lock(mutex_);
  if (is_silent_locked(endpoint.node_id, endpoint.host, endpoint.port)) return;
  auto it = entries_.find(endpoint.node_id);
  if (it == entries_.end()) {
    while (entries_.size() >= kMaxSilentCandidates && !order_.empty()) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    it = entries_.emplace(endpoint.node_id, std::vector<std::pair<std::string, int>>()).first;
    order_.push_back(endpoint.node_id);
  }
  if (it->second.size() < kCandidatesPerSource)
    it->second.emplace_back(endpoint.host, endpoint.port);
}

void SilentCandidates::heard_from(std::string_view node_id) {
  platform::MutexLock lock(mutex_);
  auto it = entries_.find(node_id);
  if (it == entries_.end()) return;
  entries_.erase(it);
  order_.erase(std::find(order_.begin(), order_.end(), node_id));
}

bool SilentCandidates::is_silent_locked(std::string_view node_id, std::string_view host, int port) {
  auto it = entries_.find(node_id);
  if (it == entries_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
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
