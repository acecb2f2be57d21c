// Bounds on beacon candidates and on probes to greeted endpoints that never
// answered.

#include "node/routes/candidate_gate.h"

#include <algorithm>

namespace node {

void CandidateGate::expire_locked(Clock::time_point now) {
  while (!admitted_.empty() && now - admitted_.front().first >= kCandidateWindow) {
    auto it = per_source_.find(admitted_.front().second);
    if (it != per_source_.end() && --it->second == 0) per_source_.erase(it);
    admitted_.pop_front();
  }
}

bool CandidateGate::admit(std::string_view source, Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  expire_locked(now);
  if (admitted_.size() >= kCandidatesPerWindow) return false;
  auto it = per_source_.find(source);
  if (it != per_source_.end() && it->second >= kCandidatesPerSource) return false;
  if (it == per_source_.end()) it = per_source_.emplace(std::string(source), 0).first;
  ++it->second;
  admitted_.emplace_back(now, std::string(source));
  return true;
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
