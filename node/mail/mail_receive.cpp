// The least receiving path of MAIL_SEND: the checks, the inbox write and
// the acknowledgement; the sender keeps its transaction until acknowledged.

#include "node/mail/mail_receive.h"

#include <exception>
#include <string>

#include "node/core/node.h"
#include "node/mail/mail_record.h"
#include "node/mail/mail_store.h"

namespace node {
namespace {

bool completion_fits(const MailReceipt& record, const MailMessage& mail,
                     const std::filesystem::path& node_dir) {
  return record.from == mail.to && record.to == mail.from &&
         record.content_hash == mail_content_hash(mail, node_dir);
}

void note_receipt_not_built(Node& node, const MailMessage& mail, std::string_view status) {
  node.log_event("MAIL_RECEIPT_NOT_BUILT",
                 "mail_id=" + mail.id + " to=" + mail.from + " status=" + std::string(status));
}

void receive(Node& node, MailStore& store, const Packet& packet,
             const std::function<void()>& acknowledge) {
  MailMessage mail = parse_mail_json(packet.payload);
  if (mail.id.empty() || mail.from.empty() || mail.to.empty() || mail.to != packet.to) {
    node.log_event("MAIL_REJECT", "invalid_json from " + packet.from);
    return;
  }
  if (!is_storable_record_id(mail.id)) {
    node.log_event("MAIL_REJECT", "id_too_long from " + packet.from);
    return;
  }
  if (packet.to != node.node_id()) {
    if (!node.is_bootstrap_mode()) {
      node.log_event("MAIL_RELAY_REJECT", mail.id + " to=" + packet.to + " reason=not_custodian");
    } else {
      node.log_event("MAIL_RELAY_HOLD_NOT_BUILT", mail.id + " to=" + packet.to);
    }
    return;
  }
  if (std::optional<MailReceipt> completed = store.find_completed_mail(mail.id)) {
    if (completion_fits(*completed, mail, store.node_dir())) {
      acknowledge();
      note_receipt_not_built(node, mail, "processed");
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
    acknowledge();
    note_receipt_not_built(node, mail, "received");
    return;
  }
  if (!save_mail_attachments(mail, store.node_dir())) {
    node.log_event("MAIL_FILES_SAVE_PARTIAL", mail.id);
  }
  if (!store.save_inbox_mail(mail)) {
    node.log_event("MAIL_INBOX_FAIL", mail.id + " from " + mail.from);
    note_receipt_not_built(node, mail, "inbox_save_failed");
    return;
  }
  node.log_event("MAIL_INBOX", mail.id + " from " + mail.from);
  acknowledge();
  note_receipt_not_built(node, mail, "received");
}

}  // namespace

void handle_mail_receive(Node& node, MailStore& store, const Packet& packet,
                         const std::function<void()>& acknowledge) {
  try {
    receive(node, store, packet, acknowledge);
  } catch (const std::exception& e) {
    node.log_event("MAIL_RECEIVE_ERROR", "packet_id=" + packet.id + " error=" + e.what());
  }
}

}  // namespace node
