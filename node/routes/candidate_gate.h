#pragma once
// Bounds on what strangers on the LAN can make the node do with a beacon.
//
// CandidateGate admits new beacon endpoints at most a few per source
// address and a few dozen in all per minute; anything past that is
// dropped before it becomes a soft peer or a greeting.
//
// SilentCandidates remembers the beacon endpoints the node greeted that
// have not been heard from since: contact probes skip them, so a faked
// beacon costs one greeting and nothing after it. The first answer of the
// node id (its greeting acknowledged, a request of ours answered) clears
// its entry; a packet it merely sends does not.
//
// Any thread; each has its own leaf mutex.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/core/peer.h"
#include "node/core/peer_directory.h"
#include "platform/sync/mutex.h"

namespace node {

inline constexpr std::chrono::seconds kCandidateWindow{60};
inline constexpr std::size_t kCandidatesPerSource = 4;
inline constexpr std::size_t kCandidatesPerWindow = 32;
inline constexpr std::size_t kMaxSilentCandidates = 1024;

class CandidateGate {
 public:
  using Clock = std::chrono::steady_clock;
  // True when one more new endpoint from `source` fits this minute; counts it.
  bool admit(std::string_view source, Clock::time_point now);

 private:
  void expire_locked(Clock::time_point now) REQUIRES(mutex_);

  platform::Mutex mutex_;
  std::deque<std::pair<Clock::time_point, std::string>> admitted_ GUARDED_BY(mutex_);
  std::map<std::string, std::size_t, std::less<>> per_source_ GUARDED_BY(mutex_);
};

class SilentCandidates {
 public:
  void add(const Peer& endpoint);
  // The node id was heard from: its endpoints are ordinary again.
  void heard_from(std::string_view node_id);
  bool is_silent(std::string_view node_id, std::string_view host, int port);
  // True when the peer has endpoints and every one of them is silent.
  bool only_silent(std::string_view node_id, const std::vector<PeerEntry>& endpoints);
  // The endpoints that are not silent.
  std::vector<PeerEntry> audible(std::string_view node_id, std::vector<PeerEntry> endpoints);
  std::size_t size();

 private:
  bool is_silent_locked(std::string_view node_id, std::string_view host, int port) REQUIRES(mutex_);

  struct Silent {
    std::uint64_t order = 0;
    std::vector<std::pair<std::string, int>> endpoints;
  };

  platform::Mutex mutex_;
  // node id -> its silent endpoints; order_ holds the ids oldest first.
  std::map<std::string, Silent, std::less<>> entries_ GUARDED_BY(mutex_);
  std::map<std::uint64_t, std::string> order_ GUARDED_BY(mutex_);
  std::uint64_t next_order_ GUARDED_BY(mutex_) = 0;
};

}  // namespace node
