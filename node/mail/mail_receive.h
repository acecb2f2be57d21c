#pragma once
// The receiving end of MAIL_SEND as far as it is built: a mail for this
// node is checked, stored once in mail/inbox and acknowledged. Receipts,
// held mail for other nodes and the processed round are not built yet;
// where one would go out, MAIL_RECEIPT_NOT_BUILT (or
// MAIL_RELAY_HOLD_NOT_BUILT) is logged instead.

#include <functional>

#include "node/core/packet.h"

namespace node {

class Node;
class MailStore;

// Handles one MAIL_SEND (duplicates included) on the link reader's thread;
// `acknowledge` sends the packet's ACK. Never throws: a failing store is
// logged as MAIL_RECEIVE_ERROR and the packet is not acknowledged.
void handle_mail_receive(Node& node, MailStore& store, const Packet& packet,
                         const std::function<void()>& acknowledge);

}  // namespace node
