// Receipts, rejections and the settlement of an order's stock.
//
// settle_order_stock makes a seller order "paid" in one immediate
// transaction with everything the payment settles: the stock leaves both
// counters, the limit reservation is spent and an Exchange order owes its
// currency ("pending" settlement). The RECEIPT and the payout go out after
// the commit; a crash there leaves the order "paid", and the payout
// "pending" for the start-up pass. handle_payment_rejected changes an
// order and gives its reservations back in one transaction too.

#include "vedevez/ledger/order_settlement.h"

#include <cstdint>
#include <stdexcept>

#include "vedevez/core/amount.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/confirmations.h"
#include "vedevez/ledger/ledger_internal.h"
#include "vedevez/ledger/order_status.h"
#include "vedevez/ledger/payments.h"

namespace vedevez {
namespace {

struct SettledOrder {
  std::string buyer;
  std::string item_id;
  std::int64_t quantity = 0;
  std::string shop_id;
};

// Takes the paid quantity from both stock counters.
void take_stock(VedevezEngine& engine, const SettledOrder& order, std::int64_t now) {
  Statement take(engine.db(),
                 "UPDATE shop_items SET quantity_on_hand = quantity_on_hand - ?1, "
                 "quantity_reserved = quantity_reserved - ?1, updated_at = ?2 "
                 "WHERE item_id = ?3 AND quantity_reserved >= ?1 AND quantity_on_hand >= ?1;");
  take.bind_int64(1, order.quantity);
  take.bind_int64(2, now);
  take.bind_text(3, order.item_id);
  take.step_done();
  if (changes(engine.db()) != 1) throw std::runtime_error("reserved stock invariant failed");
}

void owe_exchange_currency(VedevezEngine& engine, std::string_view order_id,
                           const SettledOrder& order, std::int64_t now) {
  std::string currency;
  {
    Statement select(engine.db(),
                     "SELECT fulfillment_details FROM shop_items WHERE item_id = ?1 "
                     "AND shop_id = 'Exchange';");
    select.bind_text(1, order.item_id);
    if (select.step_row()) currency = select.column_text(0);
  }
  if (!is_identifier(currency, kMaxIdLength) || order.quantity > kMaxExchangeQuantity) {
    throw std::runtime_error("invalid Exchange lot");
  }
  Statement insert(engine.db(),
                   "INSERT OR IGNORE INTO exchange_settlements(order_id, currency_issuer_node_id, "
                   "amount_minor, buyer_node_id, created_at, updated_at) "
                   "VALUES(?1, ?2, ?3, ?4, ?5, ?5);");
  insert.bind_text(1, order_id);
  insert.bind_text(2, currency);
  insert.bind_int64(3, checked_mul(order.quantity, kMinorPerUnit, "exchange amount overflow"));
  insert.bind_text(4, order.buyer);
  insert.bind_int64(5, now);
  insert.step_done();
}

// A sent Exchange payout refused by its currency issuer: gives true when
// `transfer_id` was one.
bool fail_exchange_payout(VedevezEngine& engine, std::string_view transfer_id,
                          std::string_view issuer, std::string_view reason) {
  std::string order_id;
  {
    Statement select(engine.db(),
                     "SELECT order_id FROM exchange_settlements WHERE transfer_id = ?1 "
                     "AND currency_issuer_node_id = ?2 AND status = 'sent';");
    select.bind_text(1, transfer_id);
    select.bind_text(2, issuer);
    if (!select.step_row()) return false;
    order_id = select.column_text(0);
  }
  Statement update(engine.db(),
                   "UPDATE exchange_settlements SET status = 'failed', updated_at = ?1 "
                   "WHERE order_id = ?2;");
  update.bind_int64(1, now_seconds());
  update.bind_text(2, order_id);
  update.step_done();
  change_order_status(engine, order_id, kOrderExchangeFailed, "");
  record_vedevez_event(engine, "EXCHANGE_SETTLEMENT_FAILED", order_id, reason);
  return true;
}

// Gives the order's stock reservation back to its item.
void release_stock(VedevezEngine& engine, std::string_view order_id, std::int64_t now) {
  std::string item_id;
  std::int64_t quantity = 0;
  {
    Statement select(engine.db(),
                     "SELECT item_id, quantity FROM order_items WHERE order_id = ?1 "
                     "AND line_number = 1;");
    select.bind_text(1, order_id);
    if (!select.step_row()) throw std::runtime_error("rejected order item missing");
    item_id = select.column_text(0);
    quantity = select.column_int64(1);
  }
  Statement release(engine.db(),
                    "UPDATE shop_items SET quantity_reserved = quantity_reserved - ?1, "
                    "updated_at = ?2 WHERE item_id = ?3 AND quantity_reserved >= ?1;");
  release.bind_int64(1, quantity);
  release.bind_int64(2, now);
  release.bind_text(3, item_id);
  release.step_done();
  if (changes(engine.db()) != 1) throw std::runtime_error("stock reservation release failed");
}

// The order branch of a payment refusal; gives false when no order of
// this id is paid in `issuer`'s units here.
bool reject_order_payment(VedevezEngine& engine, std::string_view order_id, std::string_view issuer,
                          std::string_view reason) {
  sqlite3* db = engine.db();
  ImmediateTransaction transaction(db);
  std::string seller;
  std::string status;
  {
    Statement select(db,
                     "SELECT seller_node_id, status FROM orders WHERE order_id = ?1 "
                     "AND payment_issuer_node_id = ?2;");
    select.bind_text(1, order_id);
    select.bind_text(2, issuer);
    if (!select.step_row()) return false;
    seller = select.column_text(0);
    status = select.column_text(1);
  }
  // A late refusal of a payment that went through (a repeated request,
  // say) must not undo the order.
  if (status == kOrderPaid || status == kOrderPaymentConfirmed || status == kOrderComplete) {
    return true;
  }
  const bool is_lack_of_funds = reason.find("insufficient") != std::string_view::npos;
  const std::int64_t now = now_seconds();
  if (seller == engine.node_id() && status == kOrderAwaitingPayment && !is_lack_of_funds) {
    release_stock(engine, order_id, now);
    release_order_limit(engine, order_id);
  }
  Statement update(db,
                   "UPDATE orders SET status = ?1, status_reason = ?2, updated_at = ?3 "
                   "WHERE order_id = ?4;");
  update.bind_text(1, is_lack_of_funds ? kOrderAwaitingPayment : kOrderRejected);
  update.bind_text(2, reason);
  update.bind_int64(3, now);
  update.bind_text(4, order_id);
  update.step_done();
  transaction.commit();
  record_vedevez_event(engine, "PAYMENT_REJECTION_ACCEPTED", order_id, reason);
  return true;
}

}  // namespace

void settle_order_stock(VedevezEngine& engine, std::string_view order_id,
                        std::string_view transaction_id) {
  sqlite3* db = engine.db();
  SettledOrder order;
  {
    Statement select(db,
                     "SELECT o.buyer_node_id, l.item_id, l.quantity, o.shop_id FROM orders o "
                     "JOIN order_items l ON l.order_id = o.order_id AND l.line_number = 1 "
                     "WHERE o.order_id = ?1 AND o.seller_node_id = ?2 "
                     "AND o.status = 'awaiting_payment';");
    select.bind_text(1, order_id);
    select.bind_text(2, engine.node_id());
    if (!select.step_row()) return;
    order = {select.column_text(0), select.column_text(1), select.column_int64(2),
             select.column_text(3)};
  }
  const std::int64_t now = now_seconds();
  {
    ImmediateTransaction transaction(db);
    // The order's own status guards the whole settlement: a second process
    // settling the same payment finds it "paid" and stops.
    Statement paid(db,
                   "UPDATE orders SET status = 'paid', paid_transaction_id = ?1, updated_at = ?2 "
                   "WHERE order_id = ?3 AND seller_node_id = ?4 AND status = 'awaiting_payment';");
    paid.bind_text(1, transaction_id);
    paid.bind_int64(2, now);
    paid.bind_text(3, order_id);
    paid.bind_text(4, engine.node_id());
    paid.step_done();
    if (changes(db) != 1) return;
    take_stock(engine, order, now);
    if (order.shop_id == kExchangeShop) owe_exchange_currency(engine, order_id, order, now);
    // The allowance of a limited rate was taken when the order was
    // accepted, so the payment settles whatever the rate says now.
    consume_order_limit(engine, order_id);
    transaction.commit();
  }
  Container receipt = new_outbound_container(engine, "RECEIPT", order.buyer);
  receipt.fields["order_id"] = order_id;
  receipt.fields["transaction_id"] = transaction_id;
  receipt.fields["status"] = kOrderPaid;
  submit_outbound_container(engine, receipt, "");
  {
    Statement store(db, "UPDATE orders SET receipt_container_id = ?1 WHERE order_id = ?2;");
    store.bind_text(1, receipt.container_id);
    store.bind_text(2, order_id);
    store.step_done();
  }
  if (order.shop_id == kExchangeShop) send_exchange_settlement(engine, order_id);
}

void handle_receipt(VedevezEngine& engine, const Container& container, const std::string& sender) {
  const std::string& order_id = required_field(container, "order_id");
  const std::string& transaction_id = required_field(container, "transaction_id");
  {
    Statement update(engine.db(),
                     "UPDATE orders SET status = CASE WHEN shop_id <> 'Exchange' THEN 'complete' "
                     "WHEN status = 'complete' THEN status ELSE 'paid' END, "
                     "paid_transaction_id = ?1, receipt_container_id = ?2, updated_at = ?3 "
                     "WHERE order_id = ?4 AND seller_node_id = ?5;");
    update.bind_text(1, transaction_id);
    update.bind_text(2, container.container_id);
    update.bind_int64(3, now_seconds());
    update.bind_text(4, order_id);
    update.bind_text(5, sender);
    update.step_done();
    if (changes(engine.db()) != 1) throw std::runtime_error("receipt does not match an order");
  }
  std::string issuer;
  {
    Statement select(engine.db(), "SELECT payment_issuer_node_id FROM orders WHERE order_id = ?1;");
    select.bind_text(1, order_id);
    if (select.step_row()) issuer = select.column_text(0);
  }
  send_payment_confirmation_request(engine, order_id, issuer, transaction_id);
  record_vedevez_event(engine, "RECEIPT_ACCEPTED", order_id, transaction_id);
}

void handle_reject(VedevezEngine& engine, const Container& container, const std::string& sender) {
  const std::string& order_id = required_field(container, "order_id");
  const std::string& reason = required_field(container, "reason");
  Statement update(engine.db(),
                   "UPDATE orders SET status = 'rejected', status_reason = ?1, updated_at = ?2 "
                   "WHERE order_id = ?3 AND seller_node_id = ?4;");
  update.bind_text(1, reason);
  update.bind_int64(2, now_seconds());
  update.bind_text(3, order_id);
  update.bind_text(4, sender);
  update.step_done();
  record_vedevez_event(engine, "REJECT_RECEIVED", order_id, reason);
}

void handle_payment_rejected(VedevezEngine& engine, const Container& container,
                             const std::string& sender, const ConfirmedRowSteps& steps) {
  const std::string& order_id = required_field(container, "order_id");
  const std::string& issuer = required_field(container, "issuer");
  const std::string& reason = required_field(container, "reason");
  if (sender != issuer) throw std::runtime_error("payment rejection did not come from issuer");
  if (fail_exchange_payout(engine, order_id, issuer, reason)) return;
  if (reject_order_payment(engine, order_id, issuer, reason)) return;
  // A direct transfer: the automation payout it belongs to, if any, fails.
  if (steps.fail_automation_event) steps.fail_automation_event(engine, order_id, issuer, reason);
  if (steps.fail_external_automation_payout) {
    steps.fail_external_automation_payout(engine, order_id, issuer, reason);
  }
  record_vedevez_event(engine, "DIRECT_TRANSFER_REJECTION_ACCEPTED", order_id, reason);
}

void send_exchange_settlement(VedevezEngine& engine, std::string_view order_id) {
  std::string buyer;
  std::string currency;
  std::int64_t amount = 0;
  {
    Statement select(engine.db(),
                     "SELECT buyer_node_id, currency_issuer_node_id, amount_minor, status "
                     "FROM exchange_settlements WHERE order_id = ?1;");
    select.bind_text(1, order_id);
    if (!select.step_row() || select.column_text(3) != "pending") return;
    buyer = select.column_text(0);
    currency = select.column_text(1);
    amount = select.column_int64(2);
  }
  const std::string transfer_id =
      send_direct_transfer(engine, buyer, currency, amount,
                           std::string(kExchangeOrderMemo) + std::string(order_id),
                           "exchange-" + std::string(order_id));
  Statement update(engine.db(),
                   "UPDATE exchange_settlements SET transfer_id = ?1, status = 'sent', "
                   "updated_at = ?2 WHERE order_id = ?3 AND status = 'pending';");
  update.bind_text(1, transfer_id);
  update.bind_int64(2, now_seconds());
  update.bind_text(3, order_id);
  update.step_done();
}

}  // namespace vedevez
