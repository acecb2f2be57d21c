// Outbox retries, the relay schedule of held mail and mail refreshes.

#include "node/mail/mail_schedule.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "node/core/node.h"
#include "node/core/text_util.h"
#include "node/mail/mail_internal.h"
#include "node/mail/mail_sender.h"
#include "node/mail/mail_store.h"
#include "node/mail/mail_transactions.h"

namespace node {
namespace {

constexpr std::uint32_t kRetrySpacingSeconds = 30;
constexpr auto kRefreshThrottle = std::chrono::seconds(60);
constexpr auto kRefreshMemory = std::chrono::seconds(300);
constexpr std::string_view kVedevezBodyPrefix = "KIV_VEDEVEZ_B64_1:";

bool is_due(const MailMessage& mail, std::uint32_t spacing, std::int64_t now) {
  if (mail.last_attempt == 0) return true;
  const auto last = static_cast<std::int64_t>(mail.last_attempt);
  return last > now || now - last >= static_cast<std::int64_t>(spacing);
}

void sort_by_last_attempt(std::vector<MailMessage>& mails) {
  std::sort(mails.begin(), mails.end(), [](const MailMessage& a, const MailMessage& b) {
    if (a.last_attempt != b.last_attempt) return a.last_attempt < b.last_attempt;
    return a.id < b.id;
  });
}

void wake_lanes(Node& node) {
  if (DeliveryWorkers* workers = node.delivery_workers()) workers->wake_all();
}

// The relay folder's mail that this schedule offers: finance custody's
// listing when it is built in; without it, finance mail with a custody
// folder beside it is left where it is.
std::vector<MailMessage> list_plain_relay_mails(MailSender& sender) {
  if (sender.custody().list_plain_relay_mails) return sender.custody().list_plain_relay_mails();
  MailStore& store = sender.store();
  std::vector<MailMessage> mails = store.list_mail_folder(kMailFolderRelay);
  if (mail_internal::exists_or_throw(store.mail_subfolder("vedevez_custody"))) {
    std::erase_if(mails, [](const MailMessage& m) { return m.body.starts_with(kVedevezBodyPrefix); });
  }
  return mails;
}

Packet make_status_query_packet(Node& node, MailSender& sender, const MailMessage& mail) {
  Packet packet = sender.make_mail_send_packet(node, mail);
  packet.type = "MAIL_STATUS_QUERY";
  MailReceipt query;
  query.mail_id = mail.id;
  query.from = mail.from;
  query.to = mail.to;
  query.status = "received";
  packet.payload = receipt_json_text(query);
  packet.payload_size = static_cast<std::int32_t>(packet.payload.size());
  return packet;
}

}  // namespace

bool schedule_mail_retry(Node& node, MailSender& sender, const MailMessage& mail) {
  MailStore& store = sender.store();
  if (mail.id.empty() || mail.to.empty() || store.find_completed_mail(mail.id)) return false;
  const std::int64_t now = sender.now();
  if (!is_due(mail, kRetrySpacingSeconds, now)) return false;
  Packet packet = sender.make_mail_send_packet(node, mail);
  packet.id = kMailRetryPacketPrefix + mail.id;
  if (!persist_mail_packet(node.transactions(), packet, now)) return false;
  MailMessage counted = mail;
  counted.attempts += 1;
  counted.last_attempt = static_cast<std::uint64_t>(now);
  (void)store.save_outbox_mail(counted);
  sender.note_mail_scheduled(mail.id);
  node.log_event("MAIL_RETRY_SCHEDULED", "mail_id=" + mail.id + " target=" + mail.to);
  wake_lanes(node);
  return true;
}

std::uint32_t schedule_outbox_retries(Node& node, MailSender& sender, std::string_view target,
                                      std::uint32_t limit) {
  std::vector<MailMessage> mails = sender.store().list_outbox_mails();
  sort_by_last_attempt(mails);
  std::uint32_t queued = 0;
  for (const MailMessage& mail : mails) {
    if (!node.is_running() || queued >= limit) break;
    if (!target.empty() && mail.to != target) continue;
    if (schedule_mail_retry(node, sender, mail)) ++queued;
  }
  return queued;
}

void schedule_relay_mail(Node& node, MailSender& sender, std::string_view target, bool forced) {
  MailStore& store = sender.store();
  std::vector<MailMessage> mails = list_plain_relay_mails(sender);
  sort_by_last_attempt(mails);
  int scheduled = 0;
  for (const MailMessage& mail : mails) {
    if (!node.is_running() || scheduled >= kRelayMailsPerPass) break;
    if (mail.id.empty() || mail.to.empty()) continue;
    if (!target.empty() && mail.to != target) continue;
    if (!forced && sender.is_mail_scheduled(mail.id)) continue;
    const std::uint32_t spacing =
        forced ? kRetrySpacingSeconds
               : mail_retry_delay(mail.attempts == INT32_MAX ? mail.attempts : mail.attempts + 1);
    const std::int64_t now = sender.now();
    if (!is_due(mail, spacing, now)) continue;
    if (store.find_completed_mail(mail.id)) continue;
    Packet packet = store.is_mail_delivered(mail.id) ? make_status_query_packet(node, sender, mail)
                                                     : sender.make_mail_send_packet(node, mail);
    packet.id = "mail-relay-" + mail.id;
    if (!persist_mail_packet(node.transactions(), packet, now)) continue;
    MailMessage counted = mail;
    if (counted.attempts < INT32_MAX) counted.attempts += 1;
    counted.last_attempt = static_cast<std::uint64_t>(now);
    (void)store.save_relay_mail(counted);
    sender.note_mail_scheduled(mail.id);
    node.log_event("MAIL_RELAY_SCHEDULED", "mail_id=" + mail.id + " to=" + mail.to);
    ++scheduled;
  }
  if (scheduled > 0) wake_lanes(node);
}

bool MailRefreshQueue::push(std::string_view target, TimePoint now) {
  {
    platform::MutexLock lock(mutex_);
    if (queue_.size() >= kMaxQueuedRefreshes) return false;
    if (auto it = times_.find(target); it != times_.end() && now - it->second < kRefreshThrottle) {
      return false;
    }
    if (std::find(queue_.begin(), queue_.end(), target) != queue_.end()) return false;
    std::erase_if(times_, [now](const auto& entry) { return now - entry.second > kRefreshMemory; });
    times_[std::string(target)] = now;
    queue_.emplace_back(target);
  }
  condition_.notify_all();
  return true;
}

std::optional<std::string> MailRefreshQueue::pop() {
  platform::MutexLock lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  std::string front = std::move(queue_.front());
  queue_.pop_front();
  return front;
}

bool MailRefreshQueue::wait_for_target(std::chrono::milliseconds timeout,
                                       const std::function<bool()>& stop_waiting) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      platform::MutexLock lock(mutex_);
      if (!queue_.empty()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      // The node's stop and the console's request come by the node's own
      // condition, so the wait looks at them in short steps.
      const auto step = std::min<std::chrono::steady_clock::duration>(
          end - now, std::chrono::milliseconds(100));
      condition_.wait_for(lock.native(), step, [this]() REQUIRES(mutex_) { return !queue_.empty(); });
      if (!queue_.empty()) return true;
    }
    if (stop_waiting && stop_waiting()) {
      platform::MutexLock lock(mutex_);
      return !queue_.empty();
    }
  }
}

void MailRefreshQueue::clear() {
  platform::MutexLock lock(mutex_);
  queue_.clear();
  times_.clear();
}

void schedule_mail_refresh(Node& node, MailRefreshQueue& queue, std::string_view target) {
  if (!node.is_running()) return;
  if (!queue.push(target, std::chrono::steady_clock::now())) return;
  node.log_event("MAIL_REFRESH_SCHEDULED",
                 "target=" + (target.empty() ? std::string("all") : std::string(target)));
}

MailRefreshResult force_mail_refresh(Node& node, MailSender& sender, std::string_view target) {
  MailRefreshResult result;
  result.outbox_started = static_cast<std::int32_t>(schedule_outbox_retries(
      node, sender, target, target.empty() ? kRefreshRetriesForAll : kRefreshRetriesForPeer));
  const MailRouteHooks& routes = sender.routes();
  std::vector<Peer> candidates;
  std::set<std::string> listed;
  auto add = [&](const Peer& peer) {
    if (!is_valid_peer_endpoint(peer) || peer.node_id == node.node_id()) return;
    if (listed.insert(peer.node_id).second) candidates.push_back(peer);
  };
  if (routes.load_bootstrap_entries) {
    for (const Peer& peer : routes.load_bootstrap_entries(node)) add(peer);
  }
  if (routes.collect_recent_peers) {
    for (const Peer& peer : routes.collect_recent_peers(node)) add(peer);
  }
  for (const Peer& peer : candidates) {
    if (!node.is_running()) break;
    if (routes.send_bootstrap_request) routes.send_bootstrap_request(node, peer, kRelayRefreshNote);
  }
  result.custodians_contacted = static_cast<std::int32_t>(candidates.size());
  node.log_event("MAIL_FORCE_REFRESH", "outbox_started=" + std::to_string(result.outbox_started) +
                                           " custodians_contacted=" +
                                           std::to_string(result.custodians_contacted));
  return result;
}

}  // namespace node
