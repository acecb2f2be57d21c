#pragma once
// The delivery lanes: worker threads that each claim the most urgent due
// transaction of their class from the transaction store, hand it to
// send_mail under a short send deadline and reschedule it, and the
// connected-backlog worker that serves peers with an open link in turn.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "node/core/persistent_transaction.h"

namespace node {

class Node;
class DeliveryWorkers;
class MailSender;

inline constexpr char kConnectedBacklogLane[] = "connected-backlog";
inline constexpr std::chrono::milliseconds kLaneIdleWait{100};
inline constexpr std::int64_t kRefreshSendDeadlineMillis = 2000;
inline constexpr std::int64_t kSendDeadlineMillis = 10000;
// Chess moves retry after these fixed delays, whatever their attempts.
inline constexpr std::int64_t kGameplayDelayAfterSend = 3;
inline constexpr std::int64_t kGameplayDelayAfterMiss = 1;
// An attempt that found its peer's link busy with another write goes again
// after this many seconds.
inline constexpr std::int64_t kBusyLinkRetryDelay = 1;

// One delivery attempt of a claimed transaction on `lane`: notes the packet
// as awaiting acknowledgement, runs send_mail while the node runs, then
// reschedules it (after kBusyLinkRetryDelay when it wrote nothing because
// another lane held the peer's link) and logs DELIVERY_ATTEMPT_FINISHED (or
// _TIMEOUT). A send that throws is logged as DELIVERY_ATTEMPT_ERROR. True
// when it was sent.
// Any thread (a lane worker).
bool attempt_delivery(Node& node, MailSender& sender, const PersistentTransaction& transaction,
                      std::string_view lane);

// One pass of a lane at Unix second `now`: claims at most one due
// transaction and delivers it through the workers' deliver callback. True
// when one was claimed.
bool delivery_lane_tick(DeliveryWorkers& workers, std::string_view lane, int priority_filter,
                        LaneClass lane_class, std::int64_t now);

// One pass of the connected-backlog worker: the connected peers in turn,
// starting after `last_served`; the first that yields a due ordinary
// transaction is served and returned.
std::optional<std::string> connected_backlog_tick(DeliveryWorkers& workers,
                                                  std::string_view last_served, std::int64_t now);

// Thread bodies; both return once the workers stop. Between passes that
// found nothing they wait 100 ms (a wake-up does not shorten the wait).
// Errors of a pass are logged to `node` as DELIVERY_LANE_ERROR.
void run_delivery_lane(Node& node, DeliveryWorkers& workers, std::string_view lane,
                       int priority_filter, LaneClass lane_class);
void run_connected_backlog(Node& node, DeliveryWorkers& workers);

}  // namespace node
