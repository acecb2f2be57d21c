// Fair shares of strangers' work.

#include "node/core/stranger_budget.h"

namespace node {

StrangerBudget::StrangerBudget(std::size_t per_source, std::chrono::seconds window,
                               std::size_t max_sources, std::size_t total_per_window)
    : per_source_(per_source),
      window_(window),
      max_sources_(max_sources),
      total_(total_per_window) {}

bool StrangerBudget::fits_share(std::size_t amount, std::size_t sources) const {
  // amount <= min(per_source, total / sources), without a division.
  return amount <= per_source_ && amount * sources <= total_;
}

void StrangerBudget::expire_locked(Clock::time_point now) {
  while (!forgotten_.empty() && now - forgotten_.front().first >= window_) {
    used_ -= forgotten_.front().second;
    forgotten_.pop_front();
  }
  while (!order_.empty() &&
         (now - order_.front().first >= window_ || sources_.size() > max_sources_)) {
    const bool ended = now - order_.front().first >= window_;
    auto it = sources_.find(order_.front().second);
    if (it != sources_.end() && it->second.start == order_.front().first) {
      // A window forgotten before its end still counts until then, so a
      // crowd of sources that pushes each other out gains nothing.
      if (ended) {
        used_ -= it->second.used;
      } else if (it->second.used > 0) {
        forgotten_.emplace_back(it->second.start, it->second.used);
      }
      sources_.erase(it);
    }
    order_.pop_front();
  }
}

bool StrangerBudget::admit(std::string_view source, Clock::time_point now, std::size_t units) {
  platform::MutexLock lock(mutex_);
  expire_locked(now);
  auto it = sources_.find(source);
  if (it == sources_.end()) {
    it = sources_.emplace(std::string(source), Window{now, 0}).first;
    order_.emplace_back(now, it->first);
    expire_locked(now);
    it = sources_.find(source);
    if (it == sources_.end()) return false;
  }
  const std::size_t active = sources_.size();
  const std::size_t own = it->second.used + units;
  if (!fits_share(own, active)) return false;
  // The shares add up to the total; what sources took while fewer asked
  // passes it, but never twice over. A source within its share is not
  // refused for what others took earlier: that would lock out newcomers.
  const std::size_t all = used_ + units;
  if (all > 2 * total_) return false;
  it->second.used = own;
  used_ = all;
  return true;
}

std::size_t StrangerBudget::source_count() const {
  platform::MutexLock lock(mutex_);
  return sources_.size();
}

}  // namespace node
