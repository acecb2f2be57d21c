#pragma once
// The activity log: the node's sealed record of every container it sent or
// processed (backup and protected-payment traffic aside) and every
// confirmed transaction that touched it. Each entry is a row of
// activity_log_entries and one line of <node id>.vedevez.kiv.log: an
// envelope sealing the entry text under the own external key that was
// current when it was written. Nothing is logged while the node has no
// external key; the sync at start and at every new own key fills the gaps.
// Logging never fails the operation that triggers it.

#include <cstdint>
#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;
struct Container;

struct ActivityLogEntry {
  std::string entry_id;
  std::string entry_kind;  // "transaction" or "container"
  std::string related_id;
  std::string direction;  // "local", "inbound" or "outbound"
  std::string envelope_text;
  std::int64_t logged_at = 0;
};

// Logs one entry once: a row, then its line (created owner-only). An entry
// id logged before changes nothing. Throws `SqliteError`, or
// std::runtime_error "cannot append node activity .kiv.log" (the row is then
// removed again). Appends of every engine of the process are serialised.
void append_activity_log(VedevezEngine& engine, std::string_view entry_id,
                         std::string_view entry_kind, std::string_view related_id,
                         std::string_view direction, std::string_view entry_text);

// The container's entry ("container:<direction>:<id>"), unless it is a
// BACKUP_ or PROTECTED_ container. Throws as append_activity_log.
void format_container_activity(VedevezEngine& engine, const Container& container,
                               std::string_view direction);
// As format_container_activity, but a failure is only a "Container log
// warning: " line on standard error.
void log_container_activity(VedevezEngine& engine, const Container& container,
                            std::string_view direction) noexcept;

// The entry of transaction_rows' row `transaction_id` ("tx:<id>", its
// canonical row, a TAB and its local_balance_after); nothing when there is
// no such row. Throws as append_activity_log.
void format_transaction_activity(VedevezEngine& engine, std::string_view transaction_id);
// As format_transaction_activity, warning "Transaction log warning: ".
void log_transaction_activity(VedevezEngine& engine, std::string_view transaction_id) noexcept;

// Logs every transaction row and every processed or submitted container
// that has no entry yet. Never throws ("Transaction log sync warning: ").
void sync_activity_log(VedevezEngine& engine) noexcept;

}  // namespace vedevez
