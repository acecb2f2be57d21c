#pragma once
// What the packets of strangers (ids this node never heard answer) may make
// the node do: each source address has a few units of work a minute (a
// route-file change, an answer to a bootstrap request), and one source's
// flood never uses another's. Peers that answered are not counted here.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/sync/mutex.h"

namespace node {

inline constexpr std::size_t kStrangerWorkPerSource = 16;
inline constexpr std::chrono::seconds kStrangerWorkWindow{60};
// Sources remembered at once; past this the one whose window began first is
// forgotten (and starts afresh when it comes back).
inline constexpr std::size_t kMaxStrangerSources = 4096;

// Any thread; its mutex is a leaf.
class StrangerBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StrangerBudget(std::size_t per_source = kStrangerWorkPerSource,
                          std::chrono::seconds window = kStrangerWorkWindow,
                          std::size_t max_sources = kMaxStrangerSources);
  StrangerBudget(const StrangerBudget&) = delete;
  StrangerBudget& operator=(const StrangerBudget&) = delete;

  // True, and one unit counted, when `source` has a unit left in its window
  // at `now`.
  bool admit(std::string_view source, Clock::time_point now);
  std::size_t source_count() const;

 private:
  struct Window {
    Clock::time_point start{};
    std::size_t used = 0;
  };
  void expire_locked(Clock::time_point now) REQUIRES(mutex_);

  const std::size_t per_source_;
  const std::chrono::seconds window_;
  const std::size_t max_sources_;
  mutable platform::Mutex mutex_;
  std::map<std::string, Window, std::less<>> sources_ GUARDED_BY(mutex_);
  // (window start, source), oldest first; a source that began a new window
  // is here again, and its older place is passed over.
  std::deque<std::pair<Clock::time_point, std::string>> order_ GUARDED_BY(mutex_);
};

}  // namespace node
