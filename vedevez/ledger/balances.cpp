// The register and holder moves and the transaction row writer. Every
// function here runs statements only; the caller holds the transaction.

#include "vedevez/ledger/balances.h"

#include <limits>
#include <stdexcept>

#include "vedevez/core/amount.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

constexpr std::int64_t kMaxMinor = std::numeric_limits<std::int64_t>::max();

constexpr char kIssuerBalanceSql[] =
    "SELECT balance_minor FROM issuer_balances WHERE issuer_node_id = ?1 AND holder_node_id = ?2;";
constexpr char kAssetBalanceSql[] =
    "SELECT balance_minor FROM asset_balances WHERE holder_node_id = ?1 AND issuer_node_id = ?2;";

std::optional<std::int64_t> balance_row(VedevezEngine& engine, const char* sql,
                                        std::string_view first, std::string_view second) {
  Statement select(engine.db(), sql);
  select.bind_text(1, first);
  select.bind_text(2, second);
  if (!select.step_row()) return std::nullopt;
  return select.column_int64(0);
}

// This node's balance after the row: the register's total at the issuer,
// the asset balance at a party that has a row, else empty.
std::string local_balance_after(VedevezEngine& engine, const TransactionRow& row) {
  const std::string& self = engine.node_id();
  std::optional<std::int64_t> balance;
  if (row.issuer_node_id == self) {
    Statement sum(engine.db(),
                  "SELECT COALESCE(SUM(balance_minor), 0) FROM issuer_balances "
                  "WHERE issuer_node_id = ?1;");
    sum.bind_text(1, self);
    if (sum.step_row()) balance = sum.column_int64(0);
  } else if (row.from_node_id == self || row.to_node_id == self) {
    balance = balance_row(engine, kAssetBalanceSql, self, row.issuer_node_id);
  }
  return balance ? format_minor_amount(*balance) : std::string();
}

// Runs one of the two balance upserts: this node first, then `other`.
void upsert_balance(VedevezEngine& engine, const char* sql, std::string_view other,
                    std::int64_t balance, std::int64_t time, std::string_view reference) {
  Statement upsert(engine.db(), sql);
  upsert.bind_text(1, engine.node_id());
  upsert.bind_text(2, other);
  upsert.bind_int64(3, balance);
  upsert.bind_int64(4, time);
  upsert.bind_text(5, reference);
  upsert.step_done();
}

}  // namespace

std::optional<std::string> stored_canonical_row(VedevezEngine& engine,
                                                std::string_view transaction_id) {
  Statement select(engine.db(),
                   "SELECT canonical_row FROM transaction_rows WHERE transaction_id = ?1;");
  select.bind_text(1, transaction_id);
  if (!select.step_row()) return std::nullopt;
  return select.column_text(0);
}

bool is_applied_transaction(VedevezEngine& engine, const TransactionRow& row) {
  const std::optional<std::string> stored = stored_canonical_row(engine, row.transaction_id);
  if (!stored) return false;
  if (*stored != format_transaction_row(row)) {
    throw std::runtime_error(std::string(kTransactionIdConflict));
  }
  return true;
}

std::int64_t protected_refund_reserve(VedevezEngine& engine, bool is_payer_side,
                                      std::string_view counterpart,
                                      std::string_view excluded_payment_id) {
  Statement select(engine.db(), is_payer_side
                                    ? "SELECT amount FROM protected_payments WHERE payer = ?1 "
                                      "AND issuer = ?2 AND local_debit = 1 AND id <> ?3;"
                                    : "SELECT amount FROM protected_payments WHERE issuer = ?1 "
                                      "AND payer = ?2 AND issuer_debit = 1 AND id <> ?3;");
  select.bind_text(1, engine.node_id());
  select.bind_text(2, counterpart);
  select.bind_text(3, excluded_payment_id);
  constexpr char kInvalidReserve[] = "Invalid protected refund reserve";
  std::int64_t sum = 0;
  while (select.step_row()) {
    const std::int64_t amount = select.column_int64(0);
    if (amount <= 0) throw std::runtime_error(kInvalidReserve);
    sum = checked_add(sum, amount, kInvalidReserve);
  }
  return sum;
}

std::int64_t issuer_balance_of(VedevezEngine& engine, std::string_view holder) {
  return balance_row(engine, kIssuerBalanceSql, engine.node_id(), holder).value_or(0);
}

void store_issuer_balance(VedevezEngine& engine, const TransactionRow& row, std::string_view holder,
                          std::int64_t balance) {
  upsert_issuer_balance(engine, holder, balance, row.occurred_at, row.transaction_id);
}

void upsert_issuer_balance(VedevezEngine& engine, std::string_view holder, std::int64_t balance,
                           std::int64_t time, std::string_view reference) {
  upsert_balance(engine,
                 "INSERT INTO issuer_balances(issuer_node_id, holder_node_id, balance_minor, "
                 "updated_at, last_transaction_id) VALUES(?1, ?2, ?3, ?4, ?5) "
                 "ON CONFLICT(issuer_node_id, holder_node_id) DO UPDATE SET "
                 "balance_minor = excluded.balance_minor, updated_at = excluded.updated_at, "
                 "last_transaction_id = excluded.last_transaction_id;",
                 holder, balance, time, reference);
}

void upsert_asset_balance(VedevezEngine& engine, std::string_view issuer, std::int64_t balance,
                          std::int64_t time, std::string_view reference) {
  upsert_balance(engine,
                 "INSERT INTO asset_balances(holder_node_id, issuer_node_id, balance_minor, "
                 "updated_at, last_transaction_id) VALUES(?1, ?2, ?3, ?4, ?5) "
                 "ON CONFLICT(holder_node_id, issuer_node_id) DO UPDATE SET "
                 "balance_minor = excluded.balance_minor, updated_at = excluded.updated_at, "
                 "last_transaction_id = excluded.last_transaction_id;",
                 issuer, balance, time, reference);
}

void credit_issuer_balance(VedevezEngine& engine, const TransactionRow& row,
                           std::string_view holder) {
  const std::int64_t balance = issuer_balance_of(engine, holder);
  const std::int64_t reserve = protected_refund_reserve(engine, false, holder, "");
  const std::int64_t credited = checked_add(balance, row.amount_minor, kIssuerBalanceOverflow);
  static_cast<void>(checked_add(credited, reserve, kIssuerBalanceOverflow));
  store_issuer_balance(engine, row, holder, credited);
}

void debit_issuer_balance(VedevezEngine& engine, const TransactionRow& row,
                          std::string_view holder) {
  const std::int64_t balance = issuer_balance_of(engine, holder);
  if (balance < row.amount_minor) {
    throw std::runtime_error(std::string(kInsufficientRegisterBalance));
  }
  store_issuer_balance(engine, row, holder, balance - row.amount_minor);
}

void move_issuer_register(VedevezEngine& engine, const TransactionRow& row) {
  switch (row.transaction_kind) {
    case TransactionKind::issue:
      credit_issuer_balance(engine, row, row.to_node_id);
      return;
    case TransactionKind::redeem:
      debit_issuer_balance(engine, row, row.from_node_id);
      return;
    case TransactionKind::transfer:
      debit_issuer_balance(engine, row, row.from_node_id);
      credit_issuer_balance(engine, row, row.to_node_id);
      return;
  }
}

std::int64_t read_issuer_balance(VedevezEngine& engine, std::string_view holder) {
  return issuer_balance_of(engine, holder);
}

std::int64_t asset_balance_of(VedevezEngine& engine, std::string_view issuer) {
  return balance_row(engine, kAssetBalanceSql, engine.node_id(), issuer).value_or(0);
}

std::int64_t holder_delta(const VedevezEngine& engine, const TransactionRow& row) {
  const std::string& self = engine.node_id();
  const bool is_payee = row.to_node_id == self;
  const bool is_payer = row.from_node_id == self;
  if (row.issuer_node_id == self || (!is_payee && !is_payer)) {
    throw std::runtime_error(std::string(kNotThisHolder));
  }
  // The issuer's register nets such a row to nothing; nothing here writes
  // one, and one that arrives is refused rather than guessed at.
  if (is_payee && is_payer) throw std::runtime_error(std::string(kSameHolderTransfer));
  return is_payee ? row.amount_minor : -row.amount_minor;
}

void move_holder_balance(VedevezEngine& engine, const TransactionRow& row, std::int64_t delta) {
  const std::int64_t balance = asset_balance_of(engine, row.issuer_node_id);
  if (delta < 0 && balance < -delta) throw RetryLater(std::string(kWaitingForCredit));
  if (delta > 0) {
    if (balance > kMaxMinor - delta) throw RetryLater(std::string(kWaitingForCapacity));
    const std::int64_t reserve = protected_refund_reserve(engine, true, row.issuer_node_id, "");
    if (kMaxMinor - reserve < delta + balance) throw RetryLater(std::string(kWaitingForCapacity));
  }
  upsert_asset_balance(engine, row.issuer_node_id, balance + delta, row.occurred_at,
                       row.transaction_id);
}

void apply_transaction_row(VedevezEngine& engine, const TransactionRow& row,
                           std::string_view received_from) {
  std::string balance_after;
  try {
    balance_after = local_balance_after(engine, row);
  } catch (const std::exception&) {
    // The balance is only informative; the row itself must still go in.
    balance_after.clear();
  }
  Statement insert(engine.db(),
                   "INSERT INTO transaction_rows(transaction_id, transaction_kind, issuer_node_id, "
                   "from_node_id, to_node_id, amount_minor, order_id, occurred_at, memo, "
                   "canonical_row, authority_node_id, received_from_node_id, local_balance_after) "
                   "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?3, ?11, ?12);");
  insert.bind_text(1, row.transaction_id);
  insert.bind_text(2, transaction_kind_word(row.transaction_kind));
  insert.bind_text(3, row.issuer_node_id);
  insert.bind_text(4, row.from_node_id);
  insert.bind_text(5, row.to_node_id);
  insert.bind_int64(6, row.amount_minor);
  insert.bind_text(7, row.order_id);
  insert.bind_int64(8, row.occurred_at);
  insert.bind_text(9, row.memo);
  insert.bind_text(10, format_transaction_row(row));
  insert.bind_text(11, received_from);
  insert.bind_text(12, balance_after);
  insert.step_done();
}

}  // namespace vedevez
