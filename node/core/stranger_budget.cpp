// Per-source windows of strangers' work.

#include "node/core/stranger_budget.h"

namespace node {

StrangerBudget::StrangerBudget(std::size_t per_source, std::chrono::seconds window,
                               std::size_t max_sources)
    : per_source_(per_source), window_(window), max_sources_(max_sources) {}

void StrangerBudget::expire_locked(Clock::time_point now) {
  while (!order_.empty() &&
         (now - order_.front().first >= window_ || sources_.size() > max_sources_)) {
    auto it = sources_.find(order_.front().second);
    if (it != sources_.end() && it->second.start == order_.front().first) sources_.erase(it);
    order_.pop_front();
  }
}

bool StrangerBudget::admit(std::string_view source, Clock::time_point now, std::size_t units) {
  platform::MutexLock lock(mutex_);
  expire_locked(now);
  auto it = sources_.find(source);
  if (it == sources_.end() || now - it->second.start >= window_) {
    if (it == sources_.end()) it = sources_.emplace(std::string(source), Window{}).first;
    it->second = Window{now, 0};
    order_.emplace_back(now, it->first);
    expire_locked(now);
    it = sources_.find(source);
    if (it == sources_.end()) return false;
  }
  if (units > per_source_ - it->second.used) return false;
  it->second.used += units;
  return true;
}

std::size_t StrangerBudget::source_count() const {
  platform::MutexLock lock(mutex_);
  return sources_.size();
}

}  // namespace node
