#pragma once
// What the packets of strangers (ids this node never heard answer) may make
// the node do: each source address has two units of work a second, counted
// over a minute (a route-file change, an answer to a bootstrap request, a
// greeting), and one source's flood never uses another's. Nodes behind one
// address (a NAT) share its units only until each has answered once; peers
// that answered are not counted here.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/sync/mutex.h"

namespace node {

inline constexpr std::size_t kStrangerWorkPerSource = 120;
// A change to the crypto state (one lock for every envelope, one file
// written whole) costs this many units.
inline constexpr std::size_t kCryptoControlUnits = 8;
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

  // True, and `units` counted, when `source` has that many left in its
  // window at `now`.
  bool admit(std::string_view source, Clock::time_point now, std::size_t units = 1);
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
