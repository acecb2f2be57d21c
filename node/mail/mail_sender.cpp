// Sending mail: the outbox, the MAIL_SEND transaction, one delivery attempt
// with its ways in order, custody copies, chat texts.

#include "node/mail/mail_sender.h"

#include <set>
#include <utility>

#include "node/core/node.h"
#include "node/core/packet_sender.h"
#include "node/core/resend_loop.h"
#include "node/core/text_util.h"
#include "node/mail/mail_transactions.h"

namespace node {
namespace {

// The body prefix of finance mail (the custody layer owns the rest).
constexpr std::string_view kVedevezBodyPrefix = "KIV_VEDEVEZ_B64_1:";

bool is_mail_type(const Packet& packet, std::string_view type) {
  return packet.category == PacketCategory::kMail && packet.type == type;
}

// Candidates in the order added; a node id is listed once.
class CustodianList {
 public:
  CustodianList(std::string own_id, std::string receiver)
      : own_id_(std::move(own_id)), receiver_(std::move(receiver)) {}

  void add_custodian_candidate(const Peer& peer) {
    if (!is_valid_peer_endpoint(peer) || peer.node_id == own_id_ || peer.node_id == receiver_) {
      return;
    }
    if (!listed_.insert(peer.node_id).second) return;
    candidates_.push_back(peer);
  }
  const std::vector<Peer>& candidates() const { return candidates_; }

 private:
  const std::string own_id_;
  const std::string receiver_;
  std::set<std::string> listed_;
  std::vector<Peer> candidates_;
};

}  // namespace

std::optional<std::array<std::string, 3>> mail_payload_fields(std::string_view payload) {
  const MailMessage mail = parse_mail_json(payload);
  if (mail.id.empty()) return std::nullopt;
  return std::array<std::string, 3>{mail.id, mail.from, mail.to};
}

MailSender::MailSender(MailStore& store, PendingPacketTable* pending, MailRouteHooks routes,
                       MailCustodyHooks custody, UnixClock clock)
    : store_(store),
      pending_(pending),
      routes_(std::move(routes)),
      custody_(std::move(custody)),
      clock_(clock ? std::move(clock) : UnixClock(system_unix_seconds)) {}

bool MailSender::is_vedevez_mail(const Packet& packet) const {
  return custody_.is_vedevez_mail_packet && custody_.is_vedevez_mail_packet(packet);
}

bool MailSender::is_mail_scheduled(std::string_view mail_id) const {
  platform::MutexLock lock(mutex_);
  return scheduled_mail_ids_.count(mail_id) != 0;
}

void MailSender::note_mail_scheduled(std::string_view mail_id) {
  platform::MutexLock lock(mutex_);
  scheduled_mail_ids_.emplace(mail_id);
}

void MailSender::forget_mail_retry(std::string_view mail_id) {
  platform::MutexLock lock(mutex_);
  auto it = scheduled_mail_ids_.find(mail_id);
  if (it != scheduled_mail_ids_.end()) scheduled_mail_ids_.erase(it);
}

void MailSender::note_pending_packet(const Packet& packet, std::int32_t attempts,
                                     std::int64_t sent_at) {
  if (pending_ == nullptr) return;
  platform::MutexLock lock(pending_->mutex);
  pending_->pending[packet.id] = PendingPacket{packet, attempts, sent_at};
}

void MailSender::forget_pending_packet(std::string_view packet_id) {
  if (pending_ == nullptr) return;
  platform::MutexLock lock(pending_->mutex);
  auto it = pending_->pending.find(packet_id);
  if (it != pending_->pending.end()) pending_->pending.erase(it);
}

bool MailSender::queue_outbound(Node& node, const Packet& packet) {
  if (routes_.queue_outbound_packet) return routes_.queue_outbound_packet(node, packet, false);
  // What the routes layer does with a bulk packet: a priority transaction.
  return node.transactions().enqueue_transaction(packet, /*force_weak=*/false, /*priority=*/true,
                                                 now());
}

void MailSender::settle_pending_mail(Node& node, std::string_view mail_id) {
  if (pending_ == nullptr) return;
  platform::MutexLock lock(pending_->mutex);
  for (auto it = pending_->pending.begin(); it != pending_->pending.end();) {
    const Packet& p = it->second.packet;
    std::string id;
    if (is_mail_type(p, "MAIL_SEND")) {
      id = parse_mail_json(p.payload).id;
    } else if (is_mail_type(p, "MAIL_STATUS_QUERY")) {
      id = parse_receipt_json(p.payload).mail_id;
    }
    if (id.empty() || id != mail_id) {
      ++it;
      continue;
    }
    (void)node.transactions().remove_transaction(p.id);
    forget_mail_retry(id);
    it = pending_->pending.erase(it);
  }
}

Packet MailSender::make_mail_send_packet(Node& node, const MailMessage& mail) const {
  Packet packet = init_packet();
  packet.version = kPacketVersion;
  packet.id = new_packet_id(node.node_id());
  packet.from = node.node_id();
  packet.to = mail.to;
  packet.category = PacketCategory::kMail;
  packet.type = "MAIL_SEND";
  packet.timestamp = now();
  packet.ttl = mail.ttl;
  packet.hops = 0;
  packet.listen_port = node.tcp_port();
  packet.payload = mail_json_text(mail);
  packet.payload_size = static_cast<std::int32_t>(packet.payload.size());
  return packet;
}

bool MailSender::send_outbox_mail(Node& node, std::string_view receiver, std::string_view body,
                                  const std::vector<MailAttachment>& attachments,
                                  std::string_view subject) {
  // A mail to something that is not a node would be retried for ever.
  if (!is_node_id(receiver)) {
    node.log_event("MAIL_RECEIVER_REJECT", "receiver=" + std::string(receiver));
    return false;
  }
  const std::vector<MailAttachment> inline_files =
      inline_attachment_files(attachments, store_.node_dir());
  return queue_new_mail(
      node, new_mail_message(node.node_id(), receiver, subject, repair_text_encoding(body),
                             inline_files, kNewMailTtl, now()));
}

MailRequestResult MailSender::send_requested_mail(Node& node, std::string_view request_id,
                                                  std::int64_t requested_at,
                                                  std::string_view receiver,
                                                  std::string_view body) {
  if (!is_node_id(receiver)) {
    node.log_event("MAIL_RECEIVER_REJECT",
                   "request=" + std::string(request_id) + " receiver=" + std::string(receiver));
    return MailRequestResult::not_a_node;
  }
  const std::string id = request_mail_id(node.node_id(), receiver, requested_at, request_id);
  if (store_.find_completed_mail(id)) return MailRequestResult::queued;
  if (std::optional<MailMessage> stored = store_.find_mail(id)) {
    // An earlier serve of this request made it; only an outbox mail that no
    // transaction carries still needs one.
    std::error_code ec;
    if (!std::filesystem::exists(mail_record_path(store_.outbox_folder_path(), id), ec) ||
        !mail_send_transaction_ids(node.transactions(), id).empty()) {
      return MailRequestResult::queued;
    }
    return queue_outbox_mail_again(node, *stored) ? MailRequestResult::queued
                                                  : MailRequestResult::failed;
  }
  MailMessage mail = new_mail_message(node.node_id(), receiver, "", repair_text_encoding(body), {},
                                      kNewMailTtl, now());
  mail.id = id;
  return queue_new_mail(node, std::move(mail)) ? MailRequestResult::queued
                                               : MailRequestResult::failed;
}

int MailSender::resume_outbox_mail(Node& node, std::int64_t started_at) {
  int count = 0;
  for (const MailMessage& mail : store_.list_outbox_mails()) {
    if (mail.from != node.node_id() || mail.created >= static_cast<std::uint64_t>(started_at)) {
      continue;
    }
    if (store_.find_completed_mail(mail.id)) continue;
    if (!mail_send_transaction_ids(node.transactions(), mail.id).empty()) continue;
    if (queue_outbox_mail_again(node, mail)) ++count;
  }
  return count;
}

bool MailSender::queue_new_mail(Node& node, MailMessage mail) {
  const std::string about = mail.id + " -> " + mail.to;
  // One write, already with the first attempt counted: the bytes a second
  // write of the counted attempt would leave.
  mail.attempts = 1;
  mail.last_attempt = static_cast<std::uint64_t>(now());
  if (!store_.save_outbox_mail(mail)) {
    node.log_event("MAIL_OUTBOX_FAIL", about);
    return false;
  }
  if (!queue_mail_packet(node, mail, make_mail_send_packet(node, mail))) return false;
  node.log_event("MAIL_QUEUED", about);
  return true;
}

bool MailSender::queue_outbox_mail_again(Node& node, const MailMessage& mail) {
  Packet packet = make_mail_send_packet(node, mail);
  packet.id = kMailRetryPacketPrefix + mail.id;
  if (!is_transaction_id(packet.id)) {
    node.log_event("MAIL_QUEUE_FAIL", mail.id + " -> " + mail.to);
    return false;
  }
  if (!queue_mail_packet(node, mail, packet)) return false;
  node.log_event("MAIL_OUTBOX_RESUMED", "mail_id=" + mail.id + " packet_id=" + packet.id);
  return true;
}

bool MailSender::queue_mail_packet(Node& node, const MailMessage& mail, const Packet& packet) {
  node.log_event("MAIL_TX", "mail_id=" + mail.id + " packet_id=" + packet.id +
                                " from=" + node.node_id() + " to=" + mail.to +
                                " attempts=" + std::to_string(mail.attempts));
  if (!node.transactions().enqueue_transaction(packet, /*force_weak=*/false, /*priority=*/true,
                                               now())) {
    node.log_event("MAIL_QUEUE_FAIL", mail.id + " -> " + mail.to);
    return false;
  }
  if (custody_.enqueue_vedevez_custody) {
    custody_.enqueue_vedevez_custody(node, packet, 0);
  } else if (mail.body.rfind(kVedevezBodyPrefix, 0) == 0) {
    node.log_event("VEDEVEZ_CUSTODY_NOT_BUILT", "mail_id=" + mail.id);
  }
  platform::MutexLock lock(mutex_);
  scheduled_mail_ids_.insert(mail.id);
  return true;
}

bool MailSender::send_mail(Node& node, const PersistentTransaction& transaction) {
  const Packet& p = transaction.packet;
  const std::int32_t a = transaction.attempts;
  const bool w = transaction.force_weak;
  if (routes_.ensure_peer_capabilities) routes_.ensure_peer_capabilities(node, p.to);

  const bool finance = is_vedevez_mail(p);
  if (finance && custody_.check_vedevez_delivery) {
    switch (custody_.check_vedevez_delivery(node, transaction)) {
      case VedevezDelivery::refused:
        return false;
      case VedevezDelivery::settled:
        (void)node.transactions().remove_transaction(p.id);
        forget_pending_packet(p.id);
        return true;
      case VedevezDelivery::go_on:
        break;
    }
  }

  // A mail that is completed needs no further delivery.
  const bool is_send = is_mail_type(p, "MAIL_SEND");
  MailMessage mail;
  if (is_send || is_mail_type(p, "MAIL_CUSTODY")) {
    mail = parse_mail_json(p.payload);
    if (!mail.id.empty() && store_.find_completed_mail(mail.id)) {
      (void)node.transactions().remove_transaction(p.id);
      forget_pending_packet(p.id);
      forget_mail_retry(mail.id);
      return true;
    }
  }

  if (is_send) {
    if (!has_deadline_passed() && node.try_send_to_peer(p.to, p, w)) {
      node.log_event("MAIL_CHANNEL_TX", "packet_id=" + p.id + " to=" + p.to);
      // An acknowledgement removes the transaction: earlier sends that are
      // still unanswered may have gone into a route that delivers nothing.
      if (!finance && a >= kUnansweredSendsBeforeCustody && !has_deadline_passed() &&
          mail.from == node.node_id()) {
        hand_to_custody(node, p, a);
      }
      return true;
    }
    // Reachable: the next attempt tries the same way again.
    if (node.links().has_link_to_peer(p.to) || node.has_relay_edge_to(p.to)) return false;
    if (a == 0 && !node.is_force_relay()) {
      bool sent = node.links().send_packet_on_peer_link(p.to, p, w);
      if (!sent && !has_deadline_passed() && routes_.send_via_punch) {
        sent = routes_.send_via_punch(node, p.to, p, w);
      }
      if (sent) {
        node.log_event("MAIL_DIRECT_CONNECTED_TX", "packet_id=" + p.id + " to=" + p.to);
        return true;
      }
    }
    if (!finance && !has_deadline_passed()) hand_to_custody(node, p, a);
  }

  if (has_deadline_passed()) return false;
  if (node.send_to_peer_or_probe(p.to, p, w, /*quiet=*/a > 0)) return true;
  if (node.is_running() && !has_deadline_passed() && routes_.start_route_recovery) {
    routes_.start_route_recovery(node, p.to);
  }
  return false;
}

void MailSender::hand_to_custody(Node& node, const Packet& p, std::int32_t attempts) {
  bool started = false;
  {
    ScopedDeadline custody_deadline(kCustodyDeadlineMillis);
    started = try_mail_custody(node, p, attempts);
  }
  node.log_event(attempts > 0 ? "MAIL_CUSTODY_AFTER_NO_FINAL_ACK" : "MAIL_CUSTODY_INITIAL",
                 "packet_id=" + p.id + " final=" + p.to + " started=" + (started ? "1" : "0"));
}

bool MailSender::try_mail_custody(Node& node, const Packet& packet, std::int32_t attempts) {
  if (is_vedevez_mail(packet)) {
    if (custody_.enqueue_vedevez_custody) {
      custody_.enqueue_vedevez_custody(node, packet, 0);
    } else {
      node.log_event("VEDEVEZ_CUSTODY_NOT_BUILT", "packet_id=" + packet.id);
    }
    return true;
  }
  if (!is_mail_type(packet, "MAIL_SEND")) return false;
  const MailMessage mail = parse_mail_json(packet.payload);
  // Mail this node only passes on is not given to custodians.
  if (mail.id.empty() || mail.from != node.node_id() || mail.to != packet.to) return false;

  CustodianList list(node.node_id(), mail.to);
  if (routes_.load_bootstrap_entries) {
    for (const Peer& peer : routes_.load_bootstrap_entries(node))
      list.add_custodian_candidate(peer);
  }
  if (routes_.collect_recent_peers) {
    for (const Peer& peer : routes_.collect_recent_peers(node)) list.add_custodian_candidate(peer);
  }
  const std::vector<Peer>& candidates = list.candidates();
  const std::size_t n = candidates.size();
  const std::size_t start =
      attempts > 0 ? static_cast<std::size_t>(attempts) % (n == 0 ? 1 : n) : 0;
  bool any_sent = false;
  for (std::size_t i = 0; i < n && node.is_running() && !has_deadline_passed(); ++i) {
    const Peer& custodian = candidates[(start + i) % n];
    Packet copy = packet;
    copy.to = custodian.node_id;
    copy.type = "MAIL_CUSTODY";
    const std::string about =
        "mail_id=" + mail.id + " final=" + mail.to + " custodian=" + custodian.node_id;
    node.log_event("MAIL_CUSTODY_TRY", about);
    const bool sent =
        node.links().send_packet_to_peer(custodian.node_id, copy, /*weak=*/true) ||
        node.links().send_packet_to_endpoint(custodian.host, custodian.port, node.node_id(), copy,
                                             /*weak=*/true);
    node.log_event(sent ? "MAIL_CUSTODY_TX" : "MAIL_CUSTODY_FAIL", about);
    any_sent = any_sent || sent;
  }
  return any_sent;
}

void MailSender::send_chat_packet(Node& node, std::string_view node_id, std::string_view text) {
  Packet packet = init_packet();
  packet.version = kPacketVersion;
  packet.id = new_packet_id(node.node_id());
  packet.from = node.node_id();
  packet.to = node_id;
  packet.category = PacketCategory::kData;
  packet.type = "CHAT";
  packet.timestamp = now();
  packet.ttl = kChatPacketTtl;
  packet.hops = 0;
  packet.listen_port = node.tcp_port();
  packet.payload = repair_text_encoding(text);
  packet.payload_size = static_cast<std::int32_t>(packet.payload.size());
  node.log_event("SEND", packet.id + " -> " + packet.to);
  node.log_event("MESSAGE_SENT", "to " + packet.to + " " + packet.payload);
  (void)queue_outbound(node, packet);
}

}  // namespace node
