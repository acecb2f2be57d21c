// Order status words and the changes a person makes.
//
// Automatic moves (made elsewhere, never checked here):
//   buyer   (new) -> sent                          place_order
//   seller  (new) -> awaiting_payment              handle_order
//   buyer   sent|awaiting_payment -> the seller's  handle_order_accepted
//   buyer   sent|awaiting_payment -> awaiting_payment  retry_order_payment
//   seller  awaiting_payment -> paid               settle_order_stock
//   buyer   * except paid|complete -> payment_confirmed  handle_payment_confirmed
//   buyer   * -> complete (Exchange: paid)         handle_receipt
//   buyer   * -> rejected                          handle_reject
//   either  * except paid|payment_confirmed|complete -> rejected or
//           awaiting_payment                       handle_payment_rejected
//   seller  paid -> exchange_failed                handle_payment_rejected
//   buyer   paid -> complete (Exchange currency)   handle_payment_confirmed
// Manual moves (change_order_status, handle_order_status) follow
// check_order_status_change: "paid" and "complete" never go back to an
// unpaid word. Every change is one statement; nothing spans a crash.

#include "vedevez/ledger/order_status.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <string>

#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/ledger_internal.h"

namespace vedevez {
namespace {

constexpr std::array<std::string_view, 10> kOrderStatuses = {
    kOrderSent,          kOrderAwaitingPayment, kOrderPaymentConfirmed,
    kOrderPaid,          kOrderComplete,        "processing",
    "shipped",           "cancelled",           kOrderRejected,
    kOrderExchangeFailed};

constexpr std::array<std::string_view, 8> kManualStatuses = {
    "",          kOrderAwaitingPayment, "processing",        "shipped", kOrderComplete,
    "cancelled", kOrderRejected,        kOrderExchangeFailed};

constexpr std::size_t kMaxCommentCodePoints = 20;
constexpr std::size_t kAuthorPrefixLength = 8;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& words, std::string_view word) {
  for (const std::string_view candidate : words) {
    if (candidate == word) return true;
  }
  return false;
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char byte : text) {
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
  }
  return count;
}

struct OrderParties {
  std::string buyer;
  std::string seller;
  std::string status;
  std::string shop_id;
};

std::optional<OrderParties> read_parties(VedevezEngine& engine, std::string_view order_id) {
  Statement select(engine.db(),
                   "SELECT buyer_node_id, seller_node_id, status, shop_id FROM orders "
                   "WHERE order_id = ?1;");
  select.bind_text(1, order_id);
  if (!select.step_row()) return std::nullopt;
  return OrderParties{select.column_text(0), select.column_text(1), select.column_text(2),
                      select.column_text(3)};
}

bool has_exchange_currency_receipt(VedevezEngine& engine, std::string_view order_id) {
  Statement select(engine.db(),
                   "SELECT 1 FROM transaction_rows WHERE to_node_id = ?1 AND memo = ?2 LIMIT 1;");
  select.bind_text(1, engine.node_id());
  select.bind_text(2, std::string(kExchangeOrderMemo) + std::string(order_id));
  return select.step_row();
}

}  // namespace

bool is_order_status(std::string_view status) { return contains(kOrderStatuses, status); }

void check_order_status_change(std::string_view current, std::string_view next,
                               std::string_view comment) {
  if (!contains(kManualStatuses, next)) throw std::runtime_error("status cannot be set manually");
  if (next.empty() && comment.empty()) throw std::runtime_error("status or comment is required");
  if (code_points(comment) > kMaxCommentCodePoints) {
    throw std::runtime_error("comment must contain at most 20 characters");
  }
  const bool is_paid = current == kOrderPaid || current == kOrderComplete;
  const bool is_unpaid =
      next == kOrderAwaitingPayment || next == "cancelled" || next == kOrderRejected;
  if (is_paid && is_unpaid) {
    throw std::runtime_error("a paid order cannot return to an unpaid status");
  }
}

void change_order_status(VedevezEngine& engine, std::string_view order_id,
                         std::string_view next_status, std::string_view comment) {
  const std::optional<OrderParties> order = read_parties(engine, order_id);
  if (!order) throw std::runtime_error("order not found");
  const std::string& self = engine.node_id();
  if (self != order->buyer && self != order->seller) {
    throw std::runtime_error("not an order party");
  }
  if (order->shop_id == kExchangeShop && next_status == kOrderComplete) {
    if (self != order->buyer) {
      throw std::runtime_error("only the Exchange recipient can complete the order");
    }
    if (!has_exchange_currency_receipt(engine, order_id)) {
      throw std::runtime_error("Exchange currency receipt is not confirmed");
    }
  }
  check_order_status_change(order->status, next_status, comment);
  update_order_status(engine, order_id, next_status, comment, self);
  Container status = new_outbound_container(engine, "ORDER_STATUS",
                                            self == order->buyer ? order->seller : order->buyer);
  status.fields["order_id"] = order_id;
  status.fields["status"] = next_status;
  status.fields["comment"] = comment;
  submit_outbound_container(engine, status, "");
}

void handle_order_status(VedevezEngine& engine, const Container& container,
                         const std::string& sender) {
  const std::string& order_id = required_field(container, "order_id");
  const std::string status = optional_field(container, "status");
  const std::string comment = optional_field(container, "comment");
  const std::optional<OrderParties> order = read_parties(engine, order_id);
  if (!order || (sender != order->buyer && sender != order->seller) || sender == engine.node_id()) {
    throw std::runtime_error("invalid order status sender");
  }
  if (order->shop_id == kExchangeShop && status == kOrderComplete && sender != order->buyer) {
    throw std::runtime_error("only Exchange recipient can complete the order");
  }
  check_order_status_change(order->status, status, comment);
  update_order_status(engine, order_id, status, comment, sender);
}

void update_order_status(VedevezEngine& engine, std::string_view order_id,
                         std::string_view next_status, std::string_view comment,
                         std::string_view author) {
  std::string line;
  if (!comment.empty()) {
    line = "[" + std::string(author.substr(0, kAuthorPrefixLength)) + "] " + std::string(comment);
  }
  Statement update(engine.db(),
                   "UPDATE orders SET status = CASE WHEN ?1 = '' THEN status ELSE ?1 END, "
                   "status_reason = CASE WHEN ?2 = '' THEN status_reason "
                   "WHEN status_reason = '' THEN ?2 ELSE status_reason || char(10) || ?2 END, "
                   "updated_at = ?3 WHERE order_id = ?4;");
  update.bind_text(1, next_status);
  update.bind_text(2, line);
  update.bind_int64(3, now_seconds());
  update.bind_text(4, order_id);
  update.step_done();
}

}  // namespace vedevez
