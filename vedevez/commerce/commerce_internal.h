#pragma once
// Helpers shared by the commerce operations of this folder only.

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vedevez/core/amount.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/operation_journal.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/transaction_row.h"

namespace vedevez::commerce_internal {

// Runs `sql` (bound: now, the row's order id, issuer, receiver, amount)
// on a confirmed payout row; when it changed exactly one row, journals
// `kind` with the row's text.
inline void confirm_payout_row(VedevezEngine& engine, const char* sql, std::string_view kind,
                               const TransactionRow& row) {
  {
    Statement update(engine.db(), sql);
    update.bind_int64(1, now_seconds());
    update.bind_text(2, row.order_id);
    update.bind_text(3, row.issuer_node_id);
    update.bind_text(4, row.to_node_id);
    update.bind_int64(5, row.amount_minor);
    update.step_done();
  }
  if (changes(engine.db()) == 1) {
    record_vedevez_event(engine, kind, row.order_id, format_transaction_row(row));
  }
}

// An operation row of a local edit: no receiver, source "local", this node
// as sender. Throws as append_operation.
inline void append_local_operation(VedevezEngine& engine, std::string_view kind,
                                   std::string_view currency_id, std::int64_t amount,
                                   std::string_view order_id, std::string_view connected_id,
                                   std::string_view status, std::string_view payload) {
  append_operation(engine, kind, "", currency_id, amount, order_id, connected_id, status, payload,
                   "local", engine.node_id());
}

// The field's value; "" when it is absent.
inline std::string optional_field(const Container& container, const std::string& name) {
  const auto found = container.fields.find(name);
  return found == container.fields.end() ? std::string() : found->second;
}

// `numerator` / `denominator` as a numerator over 100000000, rounded down;
// nullopt when a part is not above 0 or the result is below 1 or beyond
// the signed 64-bit range.
inline std::optional<std::int64_t> numerator_per_unit(std::int64_t numerator,
                                                      std::int64_t denominator) {
  if (numerator < 1 || denominator < 1) return std::nullopt;
  const __int128 scaled = static_cast<__int128>(numerator) * kMinorPerUnit / denominator;
  if (scaled < 1 || scaled > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return static_cast<std::int64_t>(scaled);
}

// A number inside a record: leading white space and a sign allowed, text
// after the digits ignored. Throws std::invalid_argument "invalid stoll
// argument" without a leading number and std::out_of_range "stoll argument
// out of range" beyond the signed 64-bit range.
inline std::int64_t lenient_int64(std::string_view text) {
  if (const std::optional<LeadingInteger> number = read_leading_int64(text)) return number->value;
  std::size_t i = text.find_first_not_of(" \t\n\v\f\r");
  if (i != std::string_view::npos && (text[i] == '+' || text[i] == '-')) ++i;
  if (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    throw std::out_of_range("stoll argument out of range");
  }
  throw std::invalid_argument("invalid stoll argument");
}

// The record's fields, each percent-encoded, joined by `separator`.
inline std::string join_record(const std::vector<std::string>& fields, char separator = '\t') {
  std::string record;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) record += separator;
    record += percent_encode(fields[i]);
  }
  return record;
}

// The pieces of `record` between `separator`s, percent-decoded; a record
// ending with the separator has an empty last piece unless
// `drops_last_empty`. nullopt when a piece does not decode.
inline std::optional<std::vector<std::string>> split_record(std::string_view record,
                                                            char separator,
                                                            bool drops_last_empty) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = record.find(separator, start);
    const std::string_view piece = record.substr(start, end == std::string_view::npos
                                                            ? std::string_view::npos
                                                            : end - start);
    if (end == std::string_view::npos && piece.empty() && drops_last_empty && start > 0) break;
    std::optional<std::string> decoded = percent_decode(piece);
    if (!decoded) return std::nullopt;
    pieces.push_back(std::move(*decoded));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

}  // namespace vedevez::commerce_internal
