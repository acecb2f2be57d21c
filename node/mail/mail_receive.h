#pragma once
// The receiving side of node mail: MAIL_SEND into the inbox (or the relay
// folder of a custodian), MAIL_CUSTODY copies held for other nodes, the
// receipts that tell a sender how far its mail came ("received", then
// "processed" and its "processed_ack"), and status queries of custodians.
//
// Every handler runs on a link reader's thread, several at a time, and is
// idempotent: a repeated packet leaves the stored state as it was and is
// acknowledged and receipted again where the first one was.

#include <functional>
#include <string>
#include <string_view>

#include "node/core/packet.h"
#include "node/core/peer.h"
#include "node/mail/mail_record.h"

namespace node {

class Node;
class MailSender;

inline constexpr std::string_view kReceiptStatusReceived = "received";
inline constexpr std::string_view kReceiptStatusDelivered = "delivered";
inline constexpr std::string_view kReceiptStatusInboxSaveFailed = "inbox_save_failed";
inline constexpr std::string_view kReceiptStatusProcessedAck = "processed_ack";

// `acknowledge` sends the packet's ACK. Neither handler throws: a failing
// store is logged as MAIL_RECEIVE_ERROR and the packet is not acknowledged.
void handle_mail_receive(Node& node, MailSender& sender, const Packet& packet, const Peer& from,
                         const std::function<void()>& acknowledge);
void handle_mail_relay_hold(Node& node, MailSender& sender, const Packet& packet,
                            const Peer& from, const std::function<void()>& acknowledge);

// True when the receipt was taken (the caller acknowledges it); false when
// refused, also when a store failed (MAIL_RECEIVE_ERROR).
[[nodiscard]] bool handle_mail_receipt(Node& node, MailSender& sender, const Packet& packet);
// True when the mail was processed here and its mark went out again.
[[nodiscard]] bool handle_mail_status_query(Node& node, MailSender& sender, const Packet& packet);

// Writes "receipt_<mail id>" to the receipts folder and queues it to the
// mail's sender (MAIL_RECEIPT_TX, MAIL_RECEIPT_QUEUED).
void send_mail_receipt(Node& node, MailSender& sender, const MailMessage& mail,
                       std::string_view status);

// The transaction id of a processed receipt (or its acknowledgement) about
// `mail_id` to `peer`: the same mail and peer always give the same id.
std::string processed_receipt_packet_id(const MailReceipt& receipt, std::string_view peer);
// Keeps a "processed" or "processed_ack" receipt to `peer` as a durable
// transaction under processed_receipt_packet_id; true when it is stored.
// Throws std::filesystem::filesystem_error when the transactions folder
// cannot be made.
bool send_processed_receipt(Node& node, MailSender& sender, const MailReceipt& receipt,
                            std::string_view peer);

// Drops what a peer claims as a local file ("local_path" entries keep
// neither path nor encoding): a peer never names a file of this node.
void neutralise_local_paths(MailMessage& mail);

}  // namespace node
