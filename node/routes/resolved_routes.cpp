// The resolved-route table.

#include "node/routes/resolved_routes.h"

namespace node {

std::optional<ResolvedRoute> ResolvedRouteTable::find(std::string_view node_id) const {
  platform::MutexLock lock(mutex_);
  auto it = routes_.find(node_id);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

void ResolvedRouteTable::put(std::string_view node_id, const ResolvedRoute& route) {
  platform::MutexLock lock(mutex_);
  routes_.insert_or_assign(std::string(node_id), route);
}

void ResolvedRouteTable::note(std::string_view node_id, const Peer& endpoint, int level,
                              SteadyTime now, bool replace_equal) {
  platform::MutexLock lock(mutex_);
  auto it = routes_.find(node_id);
  if (it == routes_.end()) {
    routes_.emplace(std::string(node_id), ResolvedRoute{endpoint, level, now});
  } else if (level < it->second.level || (level == it->second.level && replace_equal)) {
    it->second = ResolvedRoute{endpoint, level, now};
  } else {
    it->second.noted_at = now;
  }
}

void ResolvedRouteTable::erase(std::string_view node_id) {
  platform::MutexLock lock(mutex_);
  auto it = routes_.find(node_id);
  if (it != routes_.end()) routes_.erase(it);
}

bool ResolvedRouteTable::erase_via(std::string_view node_id, std::string_view next_hop) {
  platform::MutexLock lock(mutex_);
  auto it = routes_.find(node_id);
  if (it == routes_.end() || it->second.endpoint.node_id != next_hop) return false;
  routes_.erase(it);
  return true;
}

void ResolvedRouteTable::sweep(SteadyTime now) {
  platform::MutexLock lock(mutex_);
  for (auto it = routes_.begin(); it != routes_.end();) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.noted_at);
    if (age.count() > kResolvedRouteMaxAgeSeconds) {
      it = routes_.erase(it);
    } else {
      ++it;
    }
  }
}

void ResolvedRouteTable::clear() {
  platform::MutexLock lock(mutex_);
  routes_.clear();
}

std::size_t ResolvedRouteTable::size() const {
  platform::MutexLock lock(mutex_);
  return routes_.size();
}

}  // namespace node
