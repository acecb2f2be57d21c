#pragma once
// What the packets of ids not in use at the address they come from
// (strangers, and ids that only answered this node there) may make the
// node do: a route-file change, an answer to a request, a greeting, a relay
// request. They share kStrangerWorkTotalPerMinute units of work a minute
// fairly: a source address that asks gets an equal share of the minute's
// total (at most its own limit, kStrangerWorkPerSource), so the more
// sources ask, the less each gets, and what they do together does not grow
// with the number of addresses. Peers in use are not counted here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/sync/mutex.h"

namespace node {

// A source's upper limit in a window, whatever the crowd.
inline constexpr std::size_t kStrangerWorkPerSource = 120;
// All strangers together, units a minute (the window): 700 sources asking
// at once get 17 units each, enough for a newcomer's request, greeting and
// crypto offer; up to 100 sources each keep their whole limit.
inline constexpr std::size_t kStrangerWorkTotalPerMinute = 12000;
// A change to the crypto state (one lock for every envelope, one file
// written whole) costs this many units.
inline constexpr std::size_t kCryptoControlUnits = 8;
inline constexpr std::chrono::seconds kStrangerWorkWindow{60};
// Sources remembered at once; past this the one whose window began first
// is forgotten (and starts afresh when it comes back), while the work its
// window admitted still counts toward the total until the window ends.
inline constexpr std::size_t kMaxStrangerSources = 4096;

// Any thread; its mutex is a leaf.
//
// Each source has a window that opens at its first request and lasts
// `window`; the sources with an open window are the active ones. A request
// of `units` is admitted when the source's work in its window stays within
// its share, min(per_source, total / active sources), and the work of all
// open windows stays within twice the total. The shares of the active
// sources add up to the total; sources that came while fewer asked may
// hold more than today's share, and a newcomer still finds its own unless
// arrivals timed one by one took twice the total, which no order passes.
// Every call is O(log n), windows ending amortised O(1).
class StrangerBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StrangerBudget(std::size_t per_source = kStrangerWorkPerSource,
                          std::chrono::seconds window = kStrangerWorkWindow,
                          std::size_t max_sources = kMaxStrangerSources,
                          std::size_t total_per_window = kStrangerWorkTotalPerMinute);
  StrangerBudget(const StrangerBudget&) = delete;
  StrangerBudget& operator=(const StrangerBudget&) = delete;

  // True, and `units` counted, when `source` may do that much more at `now`.
  [[nodiscard]] bool admit(std::string_view source, Clock::time_point now, std::size_t units = 1);
  // The sources with an open window.
  std::size_t source_count() const;

 private:
  struct Window {
    Clock::time_point start{};
    std::size_t used = 0;
  };
  void expire_locked(Clock::time_point now) REQUIRES(mutex_);
  // Whether `amount` fits in one share among `sources` active ones.
  bool fits_share(std::size_t amount, std::size_t sources) const;

  const std::size_t per_source_;
  const std::chrono::seconds window_;
  const std::size_t max_sources_;
  const std::size_t total_;  // units a window
  mutable platform::Mutex mutex_;
  std::map<std::string, Window, std::less<>> sources_ GUARDED_BY(mutex_);
  // (window start, source), oldest first; a source that began a new window
  // is here again, and its older place is passed over.
  std::deque<std::pair<Clock::time_point, std::string>> order_ GUARDED_BY(mutex_);
  // The work of forgotten sources' windows, until those windows end.
  std::deque<std::pair<Clock::time_point, std::size_t>> forgotten_ GUARDED_BY(mutex_);
  // The work of every open window, forgotten ones included.
  std::size_t used_ GUARDED_BY(mutex_) = 0;
};

}  // namespace node
