// The MAIL packet handlers and the receipts they send.
//
// A mail's receipts, in the order of its life:
//   receiver: MAIL_SEND stored in the inbox -> "received" to the sender
//             (send_mail_receipt); a duplicate is receipted again;
//   sender:   "received" settles the awaited MAIL_SEND and moves the mail
//             from outbox to sent (handle_mail_receipt, settle);
//   receiver: once processed, "processed" under a fixed transaction id,
//             resent by the maintenance until acknowledged
//             (send_processed_receipt);
//   sender:   "processed" records the completion, drops every MAIL_SEND
//             and MAIL_CUSTODY of the mail and answers "processed_ack";
//   receiver: "processed_ack" records the completion here too and drops
//             the "processed-" transaction.
// After a crash the stored transactions carry the dialogue on; every step
// can repeat without changing what is stored.

#include "node/mail/mail_receive.h"

#include <exception>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "node/core/node.h"
#include "node/mail/mail_completion.h"
#include "node/mail/mail_sender.h"
#include "node/mail/mail_store.h"
#include "node/mail/mail_transactions.h"

namespace node {
namespace {

constexpr std::int32_t kReceiptPacketTtl = 5;
constexpr std::int32_t kProcessedPacketTtl = 20;

bool completion_fits(const MailReceipt& record, const MailMessage& mail,
                     const std::filesystem::path& node_dir) {
  return record.from == mail.to && record.to == mail.from &&
         record.content_hash == mail_content_hash(mail, node_dir);
}

std::string sender_node_id(const Peer& from, const Packet& packet) {
  return from.node_id.empty() ? packet.from : from.node_id;
}

Packet make_receipt_packet(Node& node, std::int64_t now, std::string id, std::string_view to,
                           std::int32_t ttl, const MailReceipt& receipt) {
  Packet packet = init_packet();
  packet.version = kPacketVersion;
  packet.id = std::move(id);
  packet.from = node.node_id();
  packet.to = to;
  packet.category = PacketCategory::kMail;
  packet.type = "MAIL_RECEIPT";
  packet.timestamp = now;
  packet.ttl = ttl;
  packet.hops = 0;
  packet.listen_port = node.tcp_port();
  packet.payload = receipt_json_text(receipt);
  packet.payload_size = static_cast<std::int32_t>(packet.payload.size());
  return packet;
}

void wake_lanes(Node& node) {
  if (DeliveryWorkers* workers = node.delivery_workers()) workers->wake_all();
}

void receive(Node& node, MailSender& sender, const Packet& packet, const Peer& from,
             const std::function<void()>& acknowledge) {
  MailStore& store = sender.store();
  MailMessage mail = parse_mail_json(packet.payload);
  if (mail.id.empty() || mail.from.empty() || mail.to.empty() || mail.to != packet.to) {
    node.log_event("MAIL_REJECT", "invalid_json from " + packet.from);
    return;
  }
  if (!is_storable_record_id(mail.id)) {
    node.log_event("MAIL_REJECT", "id_too_long from " + packet.from);
    return;
  }
  neutralise_local_paths(mail);
  if (packet.to != node.node_id()) {
    if (!node.is_bootstrap_mode()) {
      node.log_event("MAIL_RELAY_REJECT", mail.id + " to=" + packet.to + " reason=not_custodian");
      return;
    }
    if (std::optional<MailReceipt> completed = store.find_completed_mail(mail.id)) {
      if (completion_fits(*completed, mail, store.node_dir())) acknowledge();
      return;
    }
    mail.last_attempt = 0;  // this node has not offered it yet: the first relay pass does
    if (!store.save_relay_mail(mail)) {
      node.log_event("MAIL_RELAY_REJECT",
                     mail.id + " to=" + packet.to + " via=" + sender_node_id(from, packet));
      return;
    }
    node.log_event("MAIL_RELAY_HOLD",
                   mail.id + " to=" + packet.to + " via=" + sender_node_id(from, packet));
    acknowledge();
    return;
  }
  if (std::optional<MailReceipt> completed = store.find_completed_mail(mail.id)) {
    if (completion_fits(*completed, mail, store.node_dir())) {
      acknowledge();
      (void)send_processed_receipt(node, sender, *completed, mail.from);
    } else {
      node.log_event("MAIL_REJECT", "completed_id_collision " + mail.id);
    }
    return;
  }
  node.log_event("MAIL_RX", "mail_id=" + mail.id + " packet_id=" + packet.id +
                                " from=" + mail.from + " to=" + node.node_id() +
                                " attempts=" + std::to_string(mail.attempts));
  if (std::optional<MailMessage> stored = store.find_mail(mail.id)) {
    const bool same =
        stored->from == mail.from && stored->to == mail.to && stored->subject == mail.subject &&
        stored->body == mail.body &&
        mail_content_hash(*stored, store.node_dir()) == mail_content_hash(mail, store.node_dir());
    if (!same) {
      node.log_event("MAIL_REJECT", "id_collision " + mail.id + " from " + mail.from);
      return;
    }
    node.log_event("MAIL_INBOX_DUPLICATE", mail.id + " from " + mail.from);
    // The receipt is queued before the acknowledgement goes: a node that
    // dies in between gets the mail again and receipts it then.
    send_mail_receipt(node, sender, mail, kReceiptStatusReceived);
    acknowledge();
    return;
  }
  if (!save_mail_attachments(mail, store.node_dir())) {
    node.log_event("MAIL_FILES_SAVE_PARTIAL", mail.id);
  }
  if (!store.save_inbox_mail(mail)) {
    node.log_event("MAIL_INBOX_FAIL", mail.id + " from " + mail.from);
    send_mail_receipt(node, sender, mail, kReceiptStatusInboxSaveFailed);
    return;
  }
  node.log_event("MAIL_INBOX", mail.id + " from " + mail.from);
  send_mail_receipt(node, sender, mail, kReceiptStatusReceived);
  acknowledge();
}

void hold_for_relay(Node& node, MailSender& sender, const Packet& packet, const Peer& from,
                    const std::function<void()>& acknowledge) {
  MailStore& store = sender.store();
  MailMessage mail = parse_mail_json(packet.payload);
  const std::string& own = node.node_id();
  const bool held = node.is_bootstrap_mode() && packet.to == own && !mail.id.empty() &&
                    mail.from == packet.from && !mail.to.empty() && mail.to != own &&
                    is_storable_record_id(mail.id);
  if (!held) {
    node.log_event("MAIL_CUSTODY_REJECT",
                   "packet_id=" + packet.id + " bootstrap=" + (node.is_bootstrap_mode() ? "1" : "0") +
                       " packet_from=" + packet.from + " mail_from=" + mail.from +
                       " packet_to=" + packet.to + " local=" + own + " final=" + mail.to);
    return;
  }
  neutralise_local_paths(mail);
  if (std::optional<MailReceipt> completed = store.find_completed_mail(mail.id)) {
    if (completion_fits(*completed, mail, store.node_dir())) acknowledge();
    return;
  }
  mail.last_attempt = 0;  // this node has not offered it yet: the first relay pass does
  if (!store.save_relay_mail(mail)) {
    node.log_event("MAIL_CUSTODY_REJECT",
                   "mail_id=" + mail.id + " from=" + packet.from + " final=" + mail.to);
    return;
  }
  node.log_event("MAIL_RELAY_HOLD",
                 mail.id + " to=" + mail.to + " via=" + sender_node_id(from, packet));
  acknowledge();
}

// A processed_ack at the mail's receiver: the completion is recorded here
// and the processed receipt stops.
bool take_processed_ack(Node& node, MailSender& sender, const Packet& packet,
                        const MailReceipt& r) {
  MailStore& store = sender.store();
  const std::optional<MailReceipt> mark = find_processed_mark(store, r.mail_id);
  if (!mark || mark->from != node.node_id() || mark->to != packet.from || r.from != mark->from ||
      r.to != mark->to || r.content_hash != mark->content_hash) {
    return false;
  }
  if (!mark_mail_completed(store, *mark, static_cast<std::uint64_t>(sender.now()))) return false;
  MailReceipt resent = *mark;
  resent.status = kReceiptStatusProcessed;
  const std::string id = processed_receipt_packet_id(resent, mark->to);
  (void)node.transactions().remove_transaction(id);
  sender.forget_pending_packet(id);
  node.log_event("MAIL_FINAL_CONFIRMED", r.mail_id + " from=" + packet.from);
  return true;
}

bool take_receipt(Node& node, MailSender& sender, const Packet& packet) {
  MailStore& store = sender.store();
  const MailReceipt r = parse_receipt_json(packet.payload);
  if (packet.to != node.node_id() || r.id.empty() || r.mail_id.empty()) return false;
  if (r.status == kReceiptStatusProcessedAck) return take_processed_ack(node, sender, packet, r);
  if (packet.from != r.from) return false;
  if (r.status != kReceiptStatusReceived && r.status != kReceiptStatusDelivered &&
      r.status != kReceiptStatusProcessed) {
    return false;
  }

  const std::optional<MailMessage> mail = store.find_mail(r.mail_id);
  const std::optional<MailReceipt> completed = store.find_completed_mail(r.mail_id);
  std::string receiver;
  std::string mail_sender;
  if (mail) {
    receiver = mail->to;
    mail_sender = mail->from;
  } else if (completed) {
    receiver = completed->from;
    mail_sender = completed->to;
  }
  if (receiver.empty() || r.from != receiver || r.to != mail_sender) return false;
  const bool own_mail = mail_sender == node.node_id();

  if (r.status == kReceiptStatusProcessed) {
    std::string expected;
    if (mail) {
      if (!receipt_matches_mail(r, *mail, packet.from, store.node_dir())) return false;
      expected = mail_content_hash(*mail, store.node_dir());
    } else {
      expected = completed->content_hash;
    }
    if (r.content_hash.empty() || r.content_hash != expected) return false;
    if (!mark_mail_completed(store, r, static_cast<std::uint64_t>(sender.now()))) return false;
    (void)remove_mail_transactions(node.transactions(), r.mail_id);
    if (own_mail) {
      MailReceipt ack = r;
      ack.status = kReceiptStatusProcessedAck;
      ack.id = "final_ack_" + base::sha256_hex(r.mail_id);
      (void)send_processed_receipt(node, sender, ack, r.from);
    }
    node.log_event("MAIL_FINAL_CONFIRMED", r.mail_id + " from=" + packet.from);
  } else if (!own_mail) {
    return false;
  }

  if (!completed && !store.save_receipt(r)) return false;
  sender.settle_pending_mail(node, r.mail_id);
  if (own_mail) (void)store.move_outbox_mail_to_sent(r.mail_id);
  return true;
}

template <class Body>
bool guarded(Node& node, const Packet& packet, Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    node.log_event("MAIL_RECEIVE_ERROR", "packet_id=" + packet.id + " error=" + e.what());
    return false;
  }
}

}  // namespace

void neutralise_local_paths(MailMessage& mail) {
  for (MailAttachment& a : mail.attachments) {
    if (a.encoding != kEncodingLocalPath) continue;
    a.encoding.clear();
    a.value.clear();
  }
}

void handle_mail_receive(Node& node, MailSender& sender, const Packet& packet, const Peer& from,
                         const std::function<void()>& acknowledge) {
  (void)guarded(node, packet, [&] {
    receive(node, sender, packet, from, acknowledge);
    return true;
  });
}

void handle_mail_relay_hold(Node& node, MailSender& sender, const Packet& packet,
                            const Peer& from, const std::function<void()>& acknowledge) {
  (void)guarded(node, packet, [&] {
    hold_for_relay(node, sender, packet, from, acknowledge);
    return true;
  });
}

bool handle_mail_receipt(Node& node, MailSender& sender, const Packet& packet) {
  return guarded(node, packet, [&] { return take_receipt(node, sender, packet); });
}

bool handle_mail_status_query(Node& node, MailSender& sender, const Packet& packet) {
  return guarded(node, packet, [&] {
    const MailReceipt q = parse_receipt_json(packet.payload);
    if (packet.to != node.node_id() || q.mail_id.empty()) return false;
    const std::optional<MailReceipt> mark = find_processed_mark(sender.store(), q.mail_id);
    if (!mark || mark->from != node.node_id() || mark->from != q.to || mark->to != q.from) {
      return false;
    }
    return send_processed_receipt(node, sender, *mark, packet.from);
  });
}

void send_mail_receipt(Node& node, MailSender& sender, const MailMessage& mail,
                       std::string_view status) {
  const MailReceipt receipt = sender.store().store_mail_receipt(mail, node.node_id(), status);
  const Packet packet = make_receipt_packet(node, sender.now(), new_packet_id(node.node_id()),
                                            mail.from, kReceiptPacketTtl, receipt);
  node.log_event("MAIL_RECEIPT_TX", "mail_id=" + mail.id + " receipt_id=" + receipt.id +
                                        " from=" + node.node_id() + " to=" + mail.from +
                                        " status=" + std::string(status));
  if (sender.queue_outbound(node, packet)) {
    node.log_event("MAIL_RECEIPT_QUEUED", mail.id + " to=" + mail.from);
  }
}

std::string processed_receipt_packet_id(const MailReceipt& receipt, std::string_view peer) {
  const std::string prefix =
      receipt.status == kReceiptStatusProcessedAck ? "processed-ack-" : "processed-";
  return prefix + base::sha256_hex(receipt.mail_id + "|" + std::string(peer));
}

bool send_processed_receipt(Node& node, MailSender& sender, const MailReceipt& receipt,
                            std::string_view peer) {
  const Packet packet =
      make_receipt_packet(node, sender.now(), processed_receipt_packet_id(receipt, peer), peer,
                          kProcessedPacketTtl, receipt);
  const bool stored = persist_mail_packet(node.transactions(), packet, sender.now());
  if (stored) wake_lanes(node);
  return stored;
}

}  // namespace node
