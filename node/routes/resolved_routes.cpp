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
  strangers_.remove(node_id);
}

void ResolvedRouteTable::note(std::string_view node_id, const Peer& endpoint, int level,
                              SteadyTime now, bool replace_equal, bool stranger) {
  platform::MutexLock lock(mutex_);
  auto it = routes_.find(node_id);
  const bool is_new = it == routes_.end();
  if (is_new) {
    it = routes_.emplace(std::string(node_id), ResolvedRoute{endpoint, level, now}).first;
  } else if (level < it->second.level || (level == it->second.level && replace_equal)) {
    it->second = ResolvedRoute{endpoint, level, now};
  } else {
    it->second.noted_at = now;
  }
  if (!stranger) {
    strangers_.remove(node_id);
    return;
  }
  // A route held before without the mark keeps it; a stranger's own route
  // moves to the newest place of its host.
  if (is_new || strangers_.contains(node_id)) strangers_.add(it->second.endpoint.host, node_id);
  while (strangers_.size() > kMaxStrangerResolvedRoutes) {
    const std::optional<std::string> gives_way = strangers_.next_to_give_way();
    if (!gives_way) break;
    auto route = routes_.find(*gives_way);
    if (route == routes_.end()) {
      strangers_.remove(*gives_way);
    } else {
      (void)erase_locked(route);
    }
  }
}

ResolvedRouteTable::Routes::iterator ResolvedRouteTable::erase_locked(Routes::iterator it) {
  strangers_.remove(it->first);
  return routes_.erase(it);
}

void ResolvedRouteTable::erase(std::string_view node_id) {
  platform::MutexLock lock(mutex_);
  auto it = routes_.find(node_id);
  if (it != routes_.end()) (void)erase_locked(it);
}

bool ResolvedRouteTable::erase_via(std::string_view node_id, std::string_view next_hop) {
  platform::MutexLock lock(mutex_);
  auto it = routes_.find(node_id);
  if (it == routes_.end() || it->second.endpoint.node_id != next_hop) return false;
  (void)erase_locked(it);
  return true;
}

void ResolvedRouteTable::sweep(SteadyTime now) {
  platform::MutexLock lock(mutex_);
  for (auto it = routes_.begin(); it != routes_.end();) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.noted_at);
    if (age.count() > kResolvedRouteMaxAgeSeconds) {
      it = erase_locked(it);
    } else {
      ++it;
    }
  }
}

void ResolvedRouteTable::clear() {
  platform::MutexLock lock(mutex_);
  routes_.clear();
  strangers_.clear();
}

std::size_t ResolvedRouteTable::size() const {
  platform::MutexLock lock(mutex_);
  return routes_.size();
}

}  // namespace node
