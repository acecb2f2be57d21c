#pragma once
// Bounds on what strangers on the LAN can make the node do with a beacon.
//
// CandidateGate counts, per source address, the beacon endpoints that
// became candidates (a soft peer and a greeting each) and have not
// answered: a source holds at most four at a time, and a fifth is dropped
// before it costs anything. The gate holds at most 1024; when full, the
// source holding the most gives way, its oldest endpoint first. An
// endpoint leaves once its node answered or after ten minutes. A genuine
// node holds one endpoint until it answers, so no crowd of genuine nodes
// and no flood from other addresses ever waits on a shared count.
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
#include "node/core/source_shares.h"
#include "platform/sync/mutex.h"

namespace node {

inline constexpr std::size_t kCandidatesPerSource = 4;
inline constexpr std::size_t kMaxPendingCandidates = 1024;
inline constexpr std::chrono::seconds kCandidateLifetime{600};
inline constexpr std::size_t kMaxSilentCandidates = 1024;

class CandidateGate {
 public:
  using Clock = std::chrono::steady_clock;
  // True when `endpoint`, heard from `source`, may become a candidate: it
  // is pending already, or its source holds fewer than four; counts it.
  bool admit(std::string_view source, const Peer& endpoint, Clock::time_point now);
  // The node answered: its endpoints no longer count against their source.
  void answered(std::string_view node_id);
  std::size_t size();
  std::size_t held_by(std::string_view source);

 private:
  struct Pending {
    Clock::time_point admitted_at;
    std::uint64_t sequence = 0;
  };
  using Entries = std::map<std::string, Pending, std::less<>>;

  void expire_locked(Clock::time_point now) REQUIRES(mutex_);
  void erase_locked(Entries::iterator it) REQUIRES(mutex_);

  platform::Mutex mutex_;
  std::uint64_t sequence_ GUARDED_BY(mutex_) = 0;
  // "<node id> <host>:<port>" -> its entry; the shares say whose it is.
  Entries entries_ GUARDED_BY(mutex_);
  SourceShares shares_ GUARDED_BY(mutex_);
  // Admission order for the expiry: (key, sequence); a key whose sequence
  // no longer matches was removed before.
  std::deque<std::pair<std::string, std::uint64_t>> order_ GUARDED_BY(mutex_);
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
