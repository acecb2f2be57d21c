#pragma once
// The pending-packet table (packets sent that wait for their ACK) and the
// resend loop that sends control packets again with a growing wait
// (10 * n * n seconds, at most an hour) and gives them up after 20 resends.
// Bulk categories (DATA, MAIL, PACKAGE, RELAY) are only kept here for the
// ACK bookkeeping; their own transactions retry them.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/activity_log.h"
#include "node/core/packet.h"
#include "node/core/source_shares.h"
#include "platform/sync/mutex.h"

namespace node {

inline constexpr std::int32_t kMaxResends = 20;
inline constexpr std::int64_t kMaxResendWaitSeconds = 3600;
inline constexpr std::int64_t kResendScopeMillis = 10000;
// HELLOs outstanding toward ids not in use at the address greeted,
// answered or not: at most this many. A full share makes room from the
// source holding the most, its oldest HELLO first.
inline constexpr std::size_t kMaxStrangerHellos = 1024;

struct PendingPacket {
  Packet packet;
  std::int32_t attempts = 0;   // resends made so far
  std::int64_t last_sent = 0;  // Unix seconds; 0 = never
  // Its key in the table's due index; kNotDue when not there.
  std::int64_t due_key = std::numeric_limits<std::int64_t>::max();
};

// The node's pending-packet table and its map of outstanding HELLOs
// (HELLO packet id -> greeted peer id), both under the delivery lock.
// Control packets entered with add() wait in an index by the second they
// may be due, so a resend pass looks only at those; a packet entered or
// erased in `pending` directly is looked at when its key comes (or never,
// when it has none).
struct PendingPacketTable {
  static constexpr std::int64_t kNotDue = std::numeric_limits<std::int64_t>::max();
  // The key of an entry just sent: due at the next pass, which tells.
  static constexpr std::int64_t kNextPass = std::numeric_limits<std::int64_t>::min();

  mutable platform::Mutex mutex;  // the delivery lock
  std::map<std::string, PendingPacket, std::less<>> pending GUARDED_BY(mutex);
  std::map<std::string, std::string, std::less<>> outstanding_hellos GUARDED_BY(mutex);
  // (key, packet id): a pass takes the keys up to its second.
  std::set<std::pair<std::int64_t, std::string>> due GUARDED_BY(mutex);
  // The outstanding HELLOs toward ids not in use, by source.
  SourceShares stranger_hellos GUARDED_BY(mutex);
  // The second of the last pass; a pass at an earlier second looks at all.
  std::int64_t last_pass GUARDED_BY(mutex) = kNextPass;

  // Enters a packet with 0 attempts sent at `now`.
  void add(const Packet& packet, std::int64_t now);
  // Enters a HELLO to `peer_id` as add() does, with its outstanding entry;
  // `counted_source` (the address greeted, for an id not in use there)
  // charges it to that source's share of kMaxStrangerHellos. Gives the HELLO ids that
  // gave way.
  std::vector<std::string> add_hello(const Packet& hello, std::string_view peer_id,
                                     std::int64_t now,
                                     const std::optional<std::string>& counted_source);
  // Takes a packet out of every table; false when it was not pending.
  bool erase_locked(std::string_view id) REQUIRES(mutex);
  // Moves an entry's index key (kNotDue: out of the index).
  void reschedule_locked(std::map<std::string, PendingPacket, std::less<>>::iterator entry,
                         std::int64_t key) REQUIRES(mutex);
  // Every table emptied (node stop).
  void clear();
  bool contains(std::string_view id) const;
  std::size_t size() const;
  std::size_t outstanding_hello_count() const;
};

// DATA, MAIL, PACKAGE or RELAY.
bool is_data_category(std::string_view category);

// Seconds to wait before resend n (n >= 1): min(10 * n * n, 3600).
std::int64_t resend_wait_seconds(std::int32_t n);

// What the loop needs of the node. Empty members are skipped.
struct ResendContext {
  PendingPacketTable& table;
  EventSink log_event{};
  std::function<bool()> is_running{};
  std::function<void(const Packet& packet)> route_data_packet{};
  std::function<bool(std::string_view peer_id, const Packet& packet, bool weak)> try_send_to_peer{};
  std::function<bool(std::string_view peer_id)> has_link_to_peer{};
  std::function<bool(std::string_view peer_id)> has_relay_edge_to{};
  // Empty when the node has no contact runtime.
  std::function<void(std::string_view peer_id, bool urgent)> schedule_contact_probe{};
};

// One pass at Unix second `now`: marks due entries, gives up those past the
// last resend ("DROP"), then sends the copies with the lock released, each
// under its own 10 s deadline ("RETRY" before each). Returns the ids sent.
std::vector<std::string> resend_tick(const ResendContext& context, std::int64_t now);

// Thread body: waits ten 100 ms steps through `wait_step` (which returns
// false once the node stops), then runs a pass at `clock()`; returns when
// the node stops. A pass that throws is logged as RESEND_ERROR.
void run_resend_loop(const ResendContext& context, const UnixClock& clock,
                     const std::function<bool()>& wait_step);

}  // namespace node
