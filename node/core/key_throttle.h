#pragma once
// A throttle over keys that strangers can make up: a key passes at most once
// per hold time, and the table forgets a key once its hold is over, keeping
// at most a fixed number (the oldest stamp forgotten first), so no flood of
// new keys grows it without bound.

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace node {

// `Time` is a time point or a count of seconds; `Hold` the difference of
// two. One thread at a time: the owner's lock guards it.
template <class Time, class Hold>
class KeyThrottle {
 public:
  KeyThrottle(Hold hold, std::size_t max_keys) : hold_(hold), max_keys_(max_keys) {}

  // True, and `key` stamped with `now`, when the key has no stamp or its
  // stamp is at least the hold time old (a stamp later than `now` holds).
  bool pass(std::string_view key, Time now) {
    forget_before(now);
    auto it = stamps_.find(key);
    if (it != stamps_.end() && !(it->second <= now && now - it->second >= hold_)) return false;
    if (it == stamps_.end()) it = stamps_.emplace(std::string(key), now).first;
    it->second = now;
    order_.emplace_back(now, it->first);
    while (stamps_.size() > max_keys_ && !order_.empty()) drop_front();
    return true;
  }
  std::size_t size() const { return stamps_.size(); }
  void clear() {
    stamps_.clear();
    order_.clear();
  }

 private:
  void forget_before(Time now) {
    while (!order_.empty() && order_.front().first <= now && now - order_.front().first >= hold_) {
      drop_front();
    }
  }
  // The front stamp is forgotten unless its key was stamped again since.
  void drop_front() {
    auto it = stamps_.find(order_.front().second);
    if (it != stamps_.end() && it->second == order_.front().first) stamps_.erase(it);
    order_.pop_front();
  }

  const Hold hold_;
  const std::size_t max_keys_;
  std::map<std::string, Time, std::less<>> stamps_;
  std::deque<std::pair<Time, std::string>> order_;
};

}  // namespace node
