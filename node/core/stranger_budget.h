#pragma once
// What the packets of strangers (ids this node never heard answer at the
// address they come from) may make the node do: a route-file change, an
// answer to a request, a greeting, a relay request. All strangers together
// have at most kStrangerWorkTotalPerSecond units of work a second, counted
// over a minute, and they share them fairly: a source address that asks
// gets an equal share of the minute's total (at most its own limit,
// kStrangerWorkPerSource), so the more sources ask, the less each gets,
// and the total does not grow with the number of addresses. Ids that
// answered at an address (AnsweredPeers) are not counted here, up to a few
// per address.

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
// All strangers together, units a second (12,000 in a window): 700
// sources asking at once get 17 units each a minute, enough for a
// newcomer's request, greeting and crypto offer; up to 100 sources each
// keep their whole limit.
inline constexpr std::size_t kStrangerWorkTotalPerSecond = 200;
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
// open windows stays within the total plus that share: a newcomer always
// finds its share while the crowd keeps to theirs, and no order of
// arrivals takes more than the total and one share. Every call is
// O(log n), windows ending amortised O(1).
class StrangerBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StrangerBudget(std::size_t per_source = kStrangerWorkPerSource,
                          std::chrono::seconds window = kStrangerWorkWindow,
                          std::size_t max_sources = kMaxStrangerSources,
                          std::size_t total_per_second = kStrangerWorkTotalPerSecond);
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

// Ids heard answer (an acknowledgement, a matched bootstrap answer, a
// confirmed service poll), by the address the answer came from: such an id
// works free of the budget at that address only. The first few ids that
// answered at one address pass; more ids answering there (made up behind
// one address) share its budget like strangers.
inline constexpr std::size_t kFreeAnsweredPerSource = 16;
// (address, id) pairs kept; past this the one whose last answer is the
// oldest is forgotten.
inline constexpr std::size_t kMaxAnsweredPairs = 16384;

// Any thread; its mutex is a leaf.
class AnsweredPeers {
 public:
  explicit AnsweredPeers(std::size_t per_source = kFreeAnsweredPerSource,
                         std::size_t max_entries = kMaxAnsweredPairs);
  AnsweredPeers(const AnsweredPeers&) = delete;
  AnsweredPeers& operator=(const AnsweredPeers&) = delete;

  // `node_id` answered from `source`.
  void note(std::string_view source, std::string_view node_id);
  // Whether `node_id` works free of the budget at `source`.
  bool passes(std::string_view source, std::string_view node_id) const;
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t order = 0;
    std::string source;
  };
  static std::string key_of(std::string_view source, std::string_view node_id);
  void forget_locked(std::map<std::uint64_t, std::string>::iterator oldest) REQUIRES(mutex_);

  const std::size_t per_source_;
  const std::size_t max_entries_;
  mutable platform::Mutex mutex_;
  std::uint64_t next_order_ GUARDED_BY(mutex_) = 0;
  // "<source>\n<id>" -> its place in the order of last answers.
  std::map<std::string, Entry, std::less<>> entries_ GUARDED_BY(mutex_);
  std::map<std::uint64_t, std::string> by_order_ GUARDED_BY(mutex_);
  std::map<std::string, std::size_t, std::less<>> per_source_count_ GUARDED_BY(mutex_);
};

}  // namespace node
