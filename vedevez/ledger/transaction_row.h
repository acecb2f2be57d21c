#pragma once
// Transaction rows: one confirmed movement of one issuer's units, and its
// canonical "KF-TX/1" text. Two rows are the same transaction exactly when
// their canonical texts are byte-for-byte equal, so writers store and send
// only format_transaction_row's text, never a received one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vedevez {

inline constexpr std::string_view kTransactionRowTag = "KF-TX/1";
inline constexpr std::string_view kLocalBalanceAfterPrefix = "local_balance_after=";

// Stored and sent as the upper-case words.
enum class TransactionKind { issue, transfer, redeem };

std::string_view transaction_kind_word(TransactionKind kind);                  // "ISSUE", ...
std::optional<TransactionKind> parse_transaction_kind(std::string_view word);  // exact case
// ISSUE when the payer is the issuer (a row from the issuer to itself
// included), else REDEEM when the payee is, else TRANSFER.
TransactionKind transaction_kind_for(std::string_view issuer_node_id, std::string_view from_node_id,
                                     std::string_view to_node_id);

struct TransactionRow {
  std::string transaction_id;
  TransactionKind transaction_kind = TransactionKind::transfer;
  std::string issuer_node_id;
  std::string from_node_id;
  std::string to_node_id;
  std::int64_t amount_minor = 0;  // always above 0
  std::string order_id;           // never empty
  std::int64_t occurred_at = 0;   // Unix seconds as the issuer recorded them
  std::string memo;               // any bytes

  bool operator==(const TransactionRow&) const = default;
};

// Ten TAB-separated fields: the tag, transaction_id, kind, issuer, from, to,
// amount, order_id, occurred_at and the percent-encoded memo; no line end.
// Never fails.
std::string format_transaction_row(const TransactionRow& row);
// Also accepts the activity log's eleventh field "local_balance_after=..."
// and ignores its value. nullopt for every defect; never throws.
std::optional<TransactionRow> parse_transaction_row(std::string_view text);

}  // namespace vedevez
