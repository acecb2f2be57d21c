#pragma once
// Mail packets kept under their own ids in the transaction store: receipts
// and scheduled resends made due again instead of stored twice, and the
// removal of every MAIL_SEND and MAIL_CUSTODY of a finished mail.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/packet.h"
#include "node/core/persistent_transaction.h"

namespace node {

// The packet id of an outbox mail queued once more: this and the mail id.
inline constexpr char kMailRetryPacketPrefix[] = "mail-retry-";

// Seconds between tries of held or retried mail: min(10 * n * n, 3600),
// n below 1 counted as 1.
std::uint32_t mail_retry_delay(std::int32_t n);

// Keeps a MAIL_SEND, MAIL_RECEIPT or MAIL_STATUS_QUERY durable under its
// own id. A new id is stored due at `now`; a stored one (same to, from,
// category and type) is made due at `now` with its payload and attempts
// kept; one a lane is sending is left alone. True when the file exists
// afterwards; false for other packets, bad ids and a stored transaction of
// another kind. Throws std::filesystem::filesystem_error
// ("create_directories") when the folder cannot be made.
[[nodiscard]] bool persist_mail_packet(TransactionStore& store, const Packet& packet,
                                       std::int64_t now);

// The ids of the stored transactions of `type` ("MAIL_SEND" or
// "MAIL_CUSTODY") that carry the mail `mail_id`: from the index when it
// reads mail payloads, else by reading every stored transaction.
std::vector<std::string> mail_send_transaction_ids(TransactionStore& store,
                                                   std::string_view mail_id,
                                                   std::string_view type = "MAIL_SEND");

// Deletes every stored MAIL_SEND and MAIL_CUSTODY transaction of the mail.
// Returns how many went.
int remove_mail_transactions(TransactionStore& store, std::string_view mail_id);

}  // namespace node
