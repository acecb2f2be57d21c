// The "KF-TX/1" codec. The parser reads numbers as strtoll would (leading
// blanks and a sign, trailing bytes ignored), so only the formatter's text
// is canonical: "+5", "05" and "5x" parse to 5 and format back as "5".

#include "vedevez/ledger/transaction_row.h"

#include <vector>

#include "base/encoding.h"
#include "vedevez/core/identifiers.h"

namespace vedevez {
namespace {

constexpr std::size_t kFieldCount = 10;

std::vector<std::string_view> split_tabs(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = text.find('\t', start);
    if (tab == std::string_view::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, tab - start));
    start = tab + 1;
    // Bound the work on hostile input: more than 11 fields is refused anyway.
    if (fields.size() > kFieldCount + 1) return fields;
  }
}

}  // namespace

std::string_view transaction_kind_word(TransactionKind kind) {
  switch (kind) {
    case TransactionKind::issue:
      return "ISSUE";
    case TransactionKind::transfer:
      return "TRANSFER";
    case TransactionKind::redeem:
      return "REDEEM";
  }
  return "TRANSFER";
}

std::optional<TransactionKind> parse_transaction_kind(std::string_view word) {
  if (word == "ISSUE") return TransactionKind::issue;
  if (word == "TRANSFER") return TransactionKind::transfer;
  if (word == "REDEEM") return TransactionKind::redeem;
  return std::nullopt;
}

TransactionKind transaction_kind_for(std::string_view issuer_node_id, std::string_view from_node_id,
                                     std::string_view to_node_id) {
  if (from_node_id == issuer_node_id) return TransactionKind::issue;
  if (to_node_id == issuer_node_id) return TransactionKind::redeem;
  return TransactionKind::transfer;
}

std::string format_transaction_row(const TransactionRow& row) {
  std::string out(kTransactionRowTag);
  for (const std::string_view field :
       {std::string_view(row.transaction_id), transaction_kind_word(row.transaction_kind),
        std::string_view(row.issuer_node_id), std::string_view(row.from_node_id),
        std::string_view(row.to_node_id)}) {
    out += '\t';
    out += field;
  }
  out += '\t';
  out += std::to_string(row.amount_minor);
  out += '\t';
  out += row.order_id;
  out += '\t';
  out += std::to_string(row.occurred_at);
  out += '\t';
  out += base::percent_encode(row.memo);
  return out;
}

std::optional<TransactionRow> parse_transaction_row(std::string_view text) {
  const std::vector<std::string_view> fields = split_tabs(text);
  const bool is_long_form = fields.size() == kFieldCount + 1 &&
                            fields[kFieldCount].size() >= kLocalBalanceAfterPrefix.size() &&
                            fields[kFieldCount].starts_with(kLocalBalanceAfterPrefix);
  if (fields.size() != kFieldCount && !is_long_form) return std::nullopt;
  if (fields[0] != kTransactionRowTag) return std::nullopt;
  const auto amount = read_leading_int64(fields[6]);
  const auto occurred_at = read_leading_int64(fields[8]);
  if (!amount || !occurred_at) return std::nullopt;
  auto memo = base::percent_decode(fields[9]);
  if (!memo || amount->value <= 0) return std::nullopt;
  for (const std::size_t id_field : {1, 3, 4, 5, 7}) {
    if (!is_identifier(fields[id_field], kMaxIdLength)) return std::nullopt;
  }
  const auto kind = parse_transaction_kind(fields[2]);
  if (!kind) return std::nullopt;
  TransactionRow row;
  row.transaction_id = fields[1];
  row.transaction_kind = *kind;
  row.issuer_node_id = fields[3];
  row.from_node_id = fields[4];
  row.to_node_id = fields[5];
  row.amount_minor = amount->value;
  row.order_id = fields[7];
  row.occurred_at = occurred_at->value;
  row.memo = std::move(*memo);
  return row;
}

}  // namespace vedevez
