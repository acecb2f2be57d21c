// The holder's side of an issuer's confirmation, and the issuer's answer to
// a request for one.
//
// A confirmation is, for a holder: new (applied once: balance moved and row
// stored in one transaction, then the follow-ups), a replay (same text
// under a stored id: only the other folders' steps run again), waiting
// (`RetryLater`, rolled back, tried again on later passes) or refused.
// Failures after the commit leave the row applied; a replay then runs only
// the other folders' steps.

#include "vedevez/ledger/confirmations.h"

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "vedevez/core/activity_log.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/operation_journal.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/balances.h"
#include "vedevez/ledger/ledger_internal.h"
#include "vedevez/ledger/order_settlement.h"
#include "vedevez/ledger/order_status.h"
#include "vedevez/ledger/transaction_row.h"

namespace vedevez {
namespace {

void run_step(const ConfirmedRowStep& step, VedevezEngine& engine, const TransactionRow& row) {
  if (step) step(engine, row);
}

bool is_protected_payment(VedevezEngine& engine, std::string_view payment_id) {
  Statement select(engine.db(), "SELECT 1 FROM protected_payments WHERE id = ?1;");
  select.bind_text(1, payment_id);
  return select.step_row();
}

// False when the row was applied before, also by another program on this
// directory that took the same mail: the look under the write lock decides.
bool apply_new_confirmation(VedevezEngine& engine, const TransactionRow& row,
                            const std::string& sender) {
  const std::int64_t delta = holder_delta(engine, row);
  ImmediateTransaction transaction(engine.db());
  if (is_applied_transaction(engine, row)) return false;
  move_holder_balance(engine, row, delta);
  apply_transaction_row(engine, row, sender);
  transaction.commit();
  return true;
}

// The payer's side: its order is confirmed (a paid or complete one keeps
// its status) and an Exchange settlement paid by this row is confirmed.
void follow_up_as_payer(VedevezEngine& engine, const TransactionRow& row) {
  const std::int64_t now = now_seconds();
  Statement order(engine.db(),
                  "UPDATE orders SET status = CASE WHEN status IN ('paid', 'complete') "
                  "THEN status ELSE 'payment_confirmed' END, paid_transaction_id = ?1, "
                  "updated_at = ?2 WHERE order_id = ?3;");
  order.bind_text(1, row.transaction_id);
  order.bind_int64(2, now);
  order.bind_text(3, row.order_id);
  order.step_done();
  if (!row.memo.starts_with(kExchangeOrderMemo)) return;
  Statement settlement(engine.db(),
                       "UPDATE exchange_settlements SET status = 'confirmed', updated_at = ?1 "
                       "WHERE order_id = ?2 AND transfer_id = ?3 AND currency_issuer_node_id = ?4 "
                       "AND amount_minor = ?5 AND buyer_node_id = ?6;");
  settlement.bind_int64(1, now);
  settlement.bind_text(2, std::string_view(row.memo).substr(kExchangeOrderMemo.size()));
  settlement.bind_text(3, row.order_id);
  settlement.bind_text(4, row.issuer_node_id);
  settlement.bind_int64(5, row.amount_minor);
  settlement.bind_text(6, row.to_node_id);
  settlement.step_done();
}

// The payee's side of an Exchange payout: the buyer's order of the lot is
// complete once the bought currency arrived in full from the seller. The
// currency is the one the seller's catalogue copy or newest marketplace
// result names; without either, the one its order line names (a lot's name
// is its currency, and the seller sent that line with its acceptance).
void complete_exchange_order(VedevezEngine& engine, const TransactionRow& row) {
  if (!row.memo.starts_with(kExchangeOrderMemo)) return;
  const std::string order_id = row.memo.substr(kExchangeOrderMemo.size());
  Statement select(engine.db(),
                   "SELECT o.buyer_node_id, o.seller_node_id, l.quantity, o.status, "
                   "COALESCE((SELECT c.fulfillment_details FROM catalog_items c "
                   "WHERE c.owner_node_id = o.seller_node_id AND c.item_id = l.item_id), "
                   "(SELECT r.fulfillment_details FROM marketplace_results r "
                   "WHERE r.owner_node_id = o.seller_node_id AND r.item_id = l.item_id "
                   "AND r.source_node_id = o.seller_node_id "
                   "ORDER BY r.discovered_at DESC LIMIT 1), l.name) "
                   "FROM orders o JOIN order_items l ON l.order_id = o.order_id "
                   "AND l.line_number = 1 WHERE o.order_id = ?1 AND o.shop_id = 'Exchange';");
  select.bind_text(1, order_id);
  if (!select.step_row()) return;
  const std::int64_t quantity = select.column_int64(2);
  const bool is_match =
      select.column_text(0) == engine.node_id() && select.column_text(1) == row.from_node_id &&
      select.column_text(4) == row.issuer_node_id && quantity >= 1 &&
      quantity <= kMaxExchangeQuantity && quantity * kMinorPerUnit == row.amount_minor &&
      select.column_text(3) != kOrderComplete;
  select.reset();
  if (is_match) change_order_status(engine, order_id, kOrderComplete, "");
}

}  // namespace

void handle_payment_confirmed(VedevezEngine& engine, const Container& container,
                              const std::string& sender, const ConfirmedRowSteps& steps) {
  const std::string& text = required_field(container, "transaction_row");
  const std::optional<TransactionRow> parsed = parse_transaction_row(text);
  if (!parsed || parsed->issuer_node_id != sender) {
    throw std::runtime_error("invalid issuer confirmation");
  }
  const TransactionRow& row = *parsed;
  if (is_protected_payment(engine, row.order_id)) {
    throw std::runtime_error(
        "Protected payments require their dedicated issuer state confirmation");
  }
  if (is_applied_transaction(engine, row) || !apply_new_confirmation(engine, row, sender)) {
    run_step(steps.process_exchange_direct_swap, engine, row);
    run_step(steps.confirm_automation_event, engine, row);
    run_step(steps.confirm_external_automation_payout, engine, row);
    return;
  }
  log_transaction_activity(engine, row.transaction_id);
  if (row.to_node_id == engine.node_id()) {
    settle_order_stock(engine, row.order_id, row.transaction_id);
    run_step(steps.process_exchange_direct_swap, engine, row);
    complete_exchange_order(engine, row);
  } else {
    follow_up_as_payer(engine, row);
  }
  const std::string canonical = format_transaction_row(row);
  record_vedevez_event(engine, "PAYMENT_CONFIRMED", row.transaction_id, canonical);
  append_operation(engine, "confirm", row.to_node_id, row.issuer_node_id, row.amount_minor,
                   row.order_id, row.transaction_id, "confirmed", canonical, "mail", sender);
  run_step(steps.confirm_automation_event, engine, row);
  run_step(steps.confirm_external_automation_payout, engine, row);
}

void handle_payment_confirmation_request(VedevezEngine& engine, const Container& container,
                                         const std::string& sender) {
  const std::string& order_id = required_field(container, "order_id");
  const std::string& transaction_id = required_field(container, "transaction_id");
  std::string canonical;
  {
    Statement select(engine.db(),
                     "SELECT canonical_row FROM transaction_rows WHERE order_id = ?1 "
                     "AND transaction_id = ?2 AND issuer_node_id = ?3 "
                     "AND (from_node_id = ?4 OR to_node_id = ?4);");
    select.bind_text(1, order_id);
    select.bind_text(2, transaction_id);
    select.bind_text(3, engine.node_id());
    select.bind_text(4, sender);
    // The issuer is no holder of its own units: it never asks itself.
    if (sender == engine.node_id() || !select.step_row()) {
      throw std::runtime_error("payment confirmation request is not authorized");
    }
    canonical = select.column_text(0);
  }
  send_payment_confirmed(engine, sender, order_id, canonical);
  record_vedevez_event(engine, "PAYMENT_CONFIRMATION_REPLAYED", transaction_id, "to=" + sender);
}

void send_payment_confirmation_request(VedevezEngine& engine, std::string_view order_id,
                                       std::string_view issuer, std::string_view transaction_id) {
  if (issuer.empty() || issuer == engine.node_id() || transaction_id.empty()) return;
  if (stored_canonical_row(engine, transaction_id)) return;
  Container request = new_outbound_container(engine, "PAYMENT_CONFIRMATION_REQUEST", issuer);
  request.fields["order_id"] = order_id;
  request.fields["transaction_id"] = transaction_id;
  submit_outbound_container(engine, request, "");
}

}  // namespace vedevez
