#pragma once
// The resolved-route table: per node id the endpoint that a resolve or a
// received packet taught as the way toward it, with its level (lower is
// better) and when it was last noted. Data routing reads and sweeps it.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "node/core/peer.h"
#include "node/core/source_shares.h"
#include "platform/sync/mutex.h"

namespace node {

using SteadyTime = std::chrono::steady_clock::time_point;

// Resolved routes older than this many whole seconds are swept.
inline constexpr std::int64_t kResolvedRouteMaxAgeSeconds = 150;
// Routes that packets of ids not in use taught: at most this many;
// past it the endpoint host holding the most of them gives way, its oldest
// first, so a flood of made-up ids keeps only its share.
inline constexpr std::size_t kMaxStrangerResolvedRoutes = 4096;

struct ResolvedRoute {
  Peer endpoint;  // endpoint.node_id is the next hop the route names
  int level = 0;
  SteadyTime noted_at{};
};

// Any thread; one mutex, a leaf lock, held only to copy or change entries.
class ResolvedRouteTable {
 public:
  std::optional<ResolvedRoute> find(std::string_view node_id) const;
  void put(std::string_view node_id, const ResolvedRoute& route);
  void erase(std::string_view node_id);
  // Removes the route of `node_id` only when it leads through `next_hop`;
  // true when it did.
  bool erase_via(std::string_view node_id, std::string_view next_hop);
  // Notes a route taught at `level`: stored when none is held or the level
  // is better; at an equal level stored only when `replace_equal`, else
  // (and at a worse level) only noted_at is refreshed. A route of a
  // `stranger` may give way to the bound above; noted without it, a route
  // never does.
  void note(std::string_view node_id, const Peer& endpoint, int level, SteadyTime now,
            bool replace_equal, bool stranger = false);
  // Removes every route whose age in whole seconds exceeds 150.
  void sweep(SteadyTime now);
  void clear();
  std::size_t size() const;

 private:
  using Routes = std::map<std::string, ResolvedRoute, std::less<>>;
  // Out of the table and the strangers' places; the next route.
  Routes::iterator erase_locked(Routes::iterator it) REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  Routes routes_ GUARDED_BY(mutex_);
  // The strangers' routes, charged to their endpoint hosts.
  SourceShares strangers_ GUARDED_BY(mutex_);
};

}  // namespace node
