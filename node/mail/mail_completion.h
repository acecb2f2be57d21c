#pragma once
// What the node keeps once a mail is finished: processed marks
// (mail/processed), completion records (mail/completed), the compact index
// mail/completed.sqlite into which old records are folded, the intake of the
// finance programs' processed reports, and delivered markers.
//
// Every answer looks at the record file first and at the index second. Index
// failures throw std::runtime_error with a fixed text ("Cannot open compact
// Mail completion index", ...); folder failures throw
// std::filesystem::filesystem_error. Every call runs under the store's lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/mail/mail_record.h"
#include "node/mail/mail_store.h"

namespace node {

inline constexpr std::string_view kCompletionKindCompleted = "completed";
inline constexpr std::string_view kCompletionKindProcessed = "processed";
inline constexpr std::string_view kReceiptStatusProcessed = "processed";

// A row of the index as a receipt ("processed_<mail id>", from = receiver,
// to = sender, created = confirmed_at) and its local_processed flag.
struct MailCompletion {
  MailReceipt record;
  bool local_processed = false;
};

// Nothing when completed.sqlite or its table is missing (never creates the
// file); throws "Invalid Mail completion index record" for a broken row.
std::optional<MailCompletion> find_mail_completion(MailStore& store, std::string_view mail_id);
// Inserts (or ignores) the row; true when the index then holds a row of the
// mail with the record's from, to and content_hash.
[[nodiscard]] bool record_mail_completion(MailStore& store, const MailReceipt& record,
                                          bool local_processed);

// `kind` "completed" or "processed": the valid record file, or when there is
// no file the index row ("processed" only when it has local_processed).
std::optional<MailReceipt> find_completion_record(MailStore& store, std::string_view kind,
                                                  std::string_view mail_id);
std::optional<MailReceipt> find_processed_mark(MailStore& store, std::string_view mail_id);

// Writes the completion record of a processed receipt, confirmed at
// `confirmed_at`; true also when the same record was already held.
[[nodiscard]] bool mark_mail_completed(MailStore& store, const MailReceipt& receipt,
                                       std::uint64_t confirmed_at);
// Writes the processed mark; true also when the same mark was already held.
[[nodiscard]] bool record_processed_mark(MailStore& store, const MailReceipt& receipt);

// Turns valid processed reports into marks (deleting those reports), then
// lists the marks of mails not yet completed, in folder listing order.
std::vector<MailReceipt> collect_processed_receipts(MailStore& store);

// True when `receipt` is the "processed" receipt of `mail`, sent by the
// mail's receiver `sender_node_id`, with the mail's exact content hash.
bool receipt_matches_mail(const MailReceipt& receipt, const MailMessage& mail,
                          std::string_view sender_node_id, const std::filesystem::path& node_dir);

// Writes "received\n" to mail/delivered/<record file name>.json.
[[nodiscard]] bool mark_mail_delivered(MailStore& store, std::string_view mail_id);

}  // namespace node
