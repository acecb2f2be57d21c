// The delivery lanes and the connected-backlog worker. The transaction
// states and their transitions are described where the store keeps them
// (node/core/transaction_backlog.cpp); this file runs the workers:
//   claim (store) -> attempt_delivery -> finish (store) -> next claim, or
//   nothing due   -> 100 ms idle wait  -> next claim.
// A pass that throws is logged (DELIVERY_LANE_ERROR) and the worker goes on
// after its idle wait, so no exception ends a lane.

#include "node/mail/delivery_lanes.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "node/core/node.h"
#include "node/core/packet_sender.h"
#include "node/mail/mail_sender.h"

namespace node {
namespace {

void idle_wait(DeliveryWorkers& workers) {
  const auto end = std::chrono::steady_clock::now() + kLaneIdleWait;
  while (workers.is_running()) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    workers.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                     std::chrono::milliseconds(1));
  }
}

void log_lane_error(Node& node, std::string_view lane, std::string_view what) {
  node.log_event("DELIVERY_LANE_ERROR",
                 "lane=" + std::string(lane) + " error=" + std::string(what));
}

}  // namespace

bool attempt_delivery(Node& node, MailSender& sender, const PersistentTransaction& transaction,
                      std::string_view lane) {
  const auto start = std::chrono::steady_clock::now();
  const Packet& packet = transaction.packet;
  ScopedDeadline deadline(transaction.coalescing_key.empty() ? kSendDeadlineMillis
                                                             : kRefreshSendDeadlineMillis);
  sender.note_pending_packet(packet, transaction.attempts, sender.now());
  bool sent = false;
  if (node.is_running()) {
    try {
      sent = sender.send_mail(node, transaction);
    } catch (const std::exception& e) {
      node.log_event("DELIVERY_ATTEMPT_ERROR", e.what());
      sent = false;
    }
  }
  std::optional<std::int64_t> fixed_delay;
  if (transaction.chess_traffic && transaction.coalescing_key.empty()) {
    fixed_delay = sent ? kGameplayDelayAfterSend : kGameplayDelayAfterMiss;
  } else if (!sent && node.is_running() && was_send_skipped() && !has_deadline_passed() &&
             node.links().has_link_to_peer(packet.to)) {
    // Another lane was writing on the peer's link: nothing went out, so the
    // attempt goes again shortly instead of after the back-off.
    fixed_delay = kBusyLinkRetryDelay;
  }
  try {
    node.transactions().finish_attempt(packet.id, sender.now(), fixed_delay, sent);
  } catch (const std::exception& e) {
    node.log_event("DELIVERY_ATTEMPT_ERROR", e.what());
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  node.log_event(has_deadline_passed() ? "DELIVERY_ATTEMPT_TIMEOUT" : "DELIVERY_ATTEMPT_FINISHED",
                 "id=" + packet.id + " lane=" + std::string(lane) + " elapsed_ms=" +
                     std::to_string(elapsed.count()) + " sent=" + (sent ? "1" : "0"));
  return sent;
}

bool delivery_lane_tick(DeliveryWorkers& workers, std::string_view lane, int priority_filter,
                        LaneClass lane_class, std::int64_t now) {
  std::vector<PersistentTransaction> claimed =
      workers.store().claim_due_transactions(now, "", 1, priority_filter, lane_class);
  if (claimed.empty()) return false;
  (void)workers.deliver(claimed.front(), std::string(lane));
  return true;
}

std::optional<std::string> connected_backlog_tick(DeliveryWorkers& workers,
                                                  std::string_view last_served, std::int64_t now) {
  std::vector<std::string> peers = workers.connected_peer_ids();
  std::sort(peers.begin(), peers.end());
  peers.erase(std::unique(peers.begin(), peers.end()), peers.end());
  // Peers in turn: first the one after the last served, wrapping around.
  auto first = std::upper_bound(peers.begin(), peers.end(), last_served,
                                [](std::string_view a, const std::string& b) { return a < b; });
  std::rotate(peers.begin(), first, peers.end());
  for (const std::string& peer : peers) {
    if (!workers.is_running()) break;
    std::vector<PersistentTransaction> claimed =
        workers.store().claim_due_transactions(now, peer, 1, -1, LaneClass::ordinary);
    if (claimed.empty()) continue;
    (void)workers.deliver(claimed.front(), kConnectedBacklogLane);
    return peer;
  }
  return std::nullopt;
}

void run_delivery_lane(Node& node, DeliveryWorkers& workers, std::string_view lane,
                       int priority_filter, LaneClass lane_class) {
  while (workers.is_running()) {
    bool busy = false;
    try {
      busy = delivery_lane_tick(workers, lane, priority_filter, lane_class, system_unix_seconds());
    } catch (const std::exception& e) {
      log_lane_error(node, lane, e.what());
    }
    if (!busy) idle_wait(workers);
  }
}

void run_connected_backlog(Node& node, DeliveryWorkers& workers) {
  std::string last_served;
  while (workers.is_running()) {
    std::optional<std::string> served;
    try {
      served = connected_backlog_tick(workers, last_served, system_unix_seconds());
    } catch (const std::exception& e) {
      log_lane_error(node, kConnectedBacklogLane, e.what());
    }
    if (served) {
      last_served = *served;
    } else {
      idle_wait(workers);
    }
  }
}

}  // namespace node
