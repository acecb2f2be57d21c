// Direct swaps of the shop "Exchange" and the start-up resend of its
// payouts.
//
// A swap row is written, with the rate's limit lowered, in one immediate
// transaction; its return is owed while outgoing_transfer_id is empty and
// done once the transfer's id is stored. A refusal row is written once per
// incoming transaction and its refund is owed while refund_transfer_id is
// empty. A crash between the commit and the stored id leaves the payout
// owed; sending it again uses the same fixed transfer id. An incoming
// transaction has at most one of the two rows: the first decision stands.

#include "vedevez/commerce/exchange_payouts.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vedevez/commerce/exchanger_config.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/order_settlement.h"
#include "vedevez/ledger/payments.h"
#include "vedevez/ledger/transaction_row.h"

namespace vedevez {
namespace {

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// A payout still owed to `payee`: a swap return in this node's units or a
// refund in `issuer`'s units.
struct OwedPayout {
  std::string incoming_transaction_id;
  std::string payee;
  std::string issuer;
  std::int64_t amount = 0;
};

void send_swap_return(VedevezEngine& engine, const OwedPayout& payout) {
  const std::string id = send_direct_transfer(
      engine, payout.payee, engine.node_id(), payout.amount,
      std::string(kSwapReturnMemo) + payout.incoming_transaction_id,
      std::string(kSwapReturnPrefix) + payout.incoming_transaction_id);
  Statement update(engine.db(),
                   "UPDATE exchange_direct_swaps SET outgoing_transfer_id=? "
                   "WHERE incoming_transaction_id=? AND outgoing_transfer_id='';");
  update.bind_text(1, id);
  update.bind_text(2, payout.incoming_transaction_id);
  update.step_done();
}

void send_swap_refund(VedevezEngine& engine, const OwedPayout& payout) {
  const std::string id = send_direct_transfer(
      engine, payout.payee, payout.issuer, payout.amount,
      std::string(kSwapRefundMemo) + payout.incoming_transaction_id,
      std::string(kSwapRefundPrefix) + payout.incoming_transaction_id);
  Statement update(engine.db(),
                   "UPDATE exchange_swap_refunds SET refund_transfer_id=? "
                   "WHERE incoming_transaction_id=? AND refund_transfer_id='';");
  update.bind_text(1, id);
  update.bind_text(2, payout.incoming_transaction_id);
  update.step_done();
}

// The swap's or refusal's row: nullopt without one, else whether its
// payout is still owed and what it is.
struct Recorded {
  bool is_owed = false;
  OwedPayout payout;
};

std::optional<Recorded> recorded_swap(VedevezEngine& engine, const TransactionRow& row) {
  Statement select(engine.db(),
                   "SELECT payer_node_id,outgoing_amount_minor,outgoing_transfer_id "
                   "FROM exchange_direct_swaps WHERE incoming_transaction_id=?;");
  select.bind_text(1, row.transaction_id);
  if (!select.step_row()) return std::nullopt;
  return Recorded{select.column_text(2).empty(),
                  {row.transaction_id, select.column_text(0), engine.node_id(),
                   select.column_int64(1)}};
}

std::optional<Recorded> recorded_refusal(VedevezEngine& engine, const TransactionRow& row) {
  Statement select(engine.db(),
                   "SELECT payer_node_id,incoming_issuer_node_id,amount_minor,refund_transfer_id "
                   "FROM exchange_swap_refunds WHERE incoming_transaction_id=?;");
  select.bind_text(1, row.transaction_id);
  if (!select.step_row()) return std::nullopt;
  return Recorded{select.column_text(3).empty(),
                  {row.transaction_id, select.column_text(0), select.column_text(1),
                   select.column_int64(2)}};
}

// Own minor units that `incoming` foreign ones buy at numerator/denominator.
std::int64_t swap_return_of(std::int64_t incoming, std::int64_t numerator,
                            std::int64_t denominator, std::int64_t limit) {
  if (limit < 1 || limit < incoming || numerator < 1 || denominator < 1 ||
      incoming > kMaxInt64 / denominator) {
    throw std::runtime_error("Exchange limit or rate exceeded");
  }
  const std::int64_t outgoing =
      checked_mul(denominator, incoming, "Exchange limit or rate exceeded") / numerator;
  if (outgoing < 1) throw std::runtime_error("Exchange amount rounds to zero");
  return outgoing;
}

// Prices the swap and records it with the limit lowered; throws a refusal
// (std::runtime_error other than `SqliteError`) with nothing written.
OwedPayout record_swap(VedevezEngine& engine, const TransactionRow& row) {
  if (has_exchanger_config(engine.node_directory())) {
    throw std::runtime_error("chess exchanger requires an automation scenario");
  }
  std::int64_t numerator = 0;
  std::int64_t denominator = 0;
  std::int64_t limit = 0;
  {
    Statement select(engine.db(),
                     "SELECT rate_numerator,rate_denominator,payment_limit_minor "
                     "FROM exchange_rates WHERE payment_issuer_node_id=? "
                     "AND shop_id='Exchange' AND enabled=1;");
    select.bind_text(1, row.issuer_node_id);
    if (!select.step_row()) throw std::runtime_error("Exchange rate is unavailable");
    numerator = select.column_int64(0);
    denominator = select.column_int64(1);
    limit = select.column_int64(2);
  }
  const std::int64_t outgoing = swap_return_of(row.amount_minor, numerator, denominator, limit);
  const std::int64_t now = now_seconds();
  ImmediateTransaction transaction(engine.db());
  Statement lower(engine.db(),
                  "UPDATE exchange_rates SET payment_limit_minor=payment_limit_minor-?,"
                  "updated_at=? WHERE payment_issuer_node_id=? AND shop_id='Exchange' "
                  "AND enabled=1 AND payment_limit_minor>=?;");
  lower.bind_int64(1, row.amount_minor);
  lower.bind_int64(2, now);
  lower.bind_text(3, row.issuer_node_id);
  lower.bind_int64(4, row.amount_minor);
  lower.step_done();
  if (changes(engine.db()) != 1) throw std::runtime_error("Exchange limit changed");
  Statement insert(engine.db(),
                   "INSERT INTO exchange_direct_swaps(incoming_transaction_id,payer_node_id,"
                   "incoming_issuer_node_id,incoming_amount_minor,outgoing_amount_minor,"
                   "created_at) VALUES(?,?,?,?,?,?);");
  insert.bind_text(1, row.transaction_id);
  insert.bind_text(2, row.from_node_id);
  insert.bind_text(3, row.issuer_node_id);
  insert.bind_int64(4, row.amount_minor);
  insert.bind_int64(5, outgoing);
  insert.bind_int64(6, now);
  insert.step_done();
  transaction.commit();
  return {row.transaction_id, row.from_node_id, engine.node_id(), outgoing};
}

// Records the refusal once and gives the refund that is owed.
OwedPayout record_refusal(VedevezEngine& engine, const TransactionRow& row,
                          std::string_view reason) {
  Statement insert(engine.db(),
                   "INSERT OR IGNORE INTO exchange_swap_refunds(incoming_transaction_id,"
                   "payer_node_id,incoming_issuer_node_id,amount_minor,reason,created_at) "
                   "VALUES(?,?,?,?,?,?);");
  insert.bind_text(1, row.transaction_id);
  insert.bind_text(2, row.from_node_id);
  insert.bind_text(3, row.issuer_node_id);
  insert.bind_int64(4, row.amount_minor);
  insert.bind_text(5, reason);
  insert.bind_int64(6, now_seconds());
  insert.step_done();
  if (changes(engine.db()) == 1) {
    record_vedevez_event(engine, "EXCHANGE_SWAP_REFUSED", row.transaction_id, reason);
  }
  return {row.transaction_id, row.from_node_id, row.issuer_node_id, row.amount_minor};
}

std::vector<OwedPayout> owed_payouts(VedevezEngine& engine, const char* sql) {
  Statement select(engine.db(), sql);
  std::vector<OwedPayout> payouts;
  while (select.step_row()) {
    payouts.push_back({select.column_text(0), select.column_text(1), select.column_text(2),
                       select.column_int64(3)});
  }
  return payouts;
}

}  // namespace

void process_exchange_direct_swap(VedevezEngine& engine, const TransactionRow& row) {
  const std::string& self = engine.node_id();
  if (row.memo != kSwapMemo || row.to_node_id != self || row.issuer_node_id == self ||
      row.from_node_id == self) {
    return;
  }
  // A swap or refusal begun earlier is finished as it was decided.
  if (const std::optional<Recorded> swap = recorded_swap(engine, row)) {
    if (swap->is_owed) send_swap_return(engine, swap->payout);
    return;
  }
  if (const std::optional<Recorded> refusal = recorded_refusal(engine, row)) {
    if (refusal->is_owed) send_swap_refund(engine, refusal->payout);
    return;
  }
  std::optional<OwedPayout> swap_return;
  std::string refusal;
  try {
    swap_return = record_swap(engine, row);
  } catch (const SqliteError&) {
    throw;
  } catch (const std::runtime_error& e) {
    refusal = e.what();
  }
  if (swap_return) {
    send_swap_return(engine, *swap_return);
    return;
  }
  send_swap_refund(engine, record_refusal(engine, row, refusal));
}

void retry_exchange_payouts(VedevezEngine& engine) {
  std::vector<std::string> pending;
  {
    Statement select(engine.db(),
                     "SELECT order_id FROM exchange_settlements WHERE status='pending';");
    while (select.step_row()) pending.push_back(select.column_text(0));
  }
  for (const std::string& order_id : pending) {
    try {
      send_exchange_settlement(engine, order_id);
    } catch (const std::exception& e) {
      record_vedevez_event(engine, "EXCHANGE_SETTLEMENT_RETRY", order_id, e.what());
    }
  }
  const std::vector<OwedPayout> returns = owed_payouts(
      engine,
      "SELECT incoming_transaction_id,payer_node_id,'',outgoing_amount_minor "
      "FROM exchange_direct_swaps WHERE outgoing_transfer_id='';");
  const std::vector<OwedPayout> refunds = owed_payouts(
      engine,
      "SELECT incoming_transaction_id,payer_node_id,incoming_issuer_node_id,amount_minor "
      "FROM exchange_swap_refunds WHERE refund_transfer_id='';");
  for (const OwedPayout& payout : returns) {
    try {
      send_swap_return(engine, payout);
    } catch (const std::exception& e) {
      record_vedevez_event(engine, "EXCHANGE_DIRECT_RETRY", payout.incoming_transaction_id,
                           e.what());
    }
  }
  for (const OwedPayout& payout : refunds) {
    try {
      send_swap_refund(engine, payout);
    } catch (const std::exception& e) {
      record_vedevez_event(engine, "EXCHANGE_DIRECT_RETRY", payout.incoming_transaction_id,
                           e.what());
    }
  }
}

}  // namespace vedevez
