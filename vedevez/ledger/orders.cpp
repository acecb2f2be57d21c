// The buyer's order records.
//
// A buyer row goes "sent" (place_order) -> the seller's status word while
// it is "sent" or "awaiting_payment" (handle_order_accepted), or
// "awaiting_payment" again on a retry; later words come from the payment,
// receipt, rejection and status handlers. The buyer never creates a row
// from an answer. An ORDER_ACCEPTED is checked whole before it writes, and
// its writes share one immediate transaction, so a crash or a bad field
// leaves the earlier details in place.

#include "vedevez/ledger/orders.h"

#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/operation_journal.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/confirmations.h"
#include "vedevez/ledger/ledger_internal.h"
#include "vedevez/ledger/order_status.h"
#include "vedevez/ledger/payments.h"

namespace vedevez {
namespace {

struct PaymentOption {
  std::string payment_issuer;
  std::int64_t rate_numerator = 0;
  std::int64_t rate_denominator = 0;
  std::int64_t payment_limit = 0;
  std::string note;
};

// Authorizes `maximum` for the seller at `issuer`: handled here when this
// node is the issuer, else sent.
void authorize_payment(VedevezEngine& engine, std::string_view order_id, std::string_view seller,
                       std::string_view issuer, std::int64_t maximum, std::int64_t time) {
  Container authorization = new_outbound_container(engine, "PAYMENT_AUTHORIZATION", issuer);
  authorization.created_at = time;
  authorization.fields["order_id"] = order_id;
  authorization.fields["payer"] = engine.node_id();
  authorization.fields["payee"] = seller;
  authorization.fields["issuer"] = issuer;
  authorization.fields["maximum_amount_minor"] = std::to_string(maximum);
  if (issuer == engine.node_id()) {
    handle_payment_authorization(engine, authorization, engine.node_id());
  } else {
    submit_outbound_container(engine, authorization, "");
  }
}

// The maximum this node authorized earlier for the order at `issuer`, if
// any. An issuer keeps one authorization per order id for ever, so another
// maximum there can only be refused as a conflict.
std::optional<std::int64_t> earlier_authorization(VedevezEngine& engine, std::string_view order_id,
                                                  std::string_view issuer) {
  if (issuer == engine.node_id()) {
    Statement select(engine.db(),
                     "SELECT maximum_amount_minor FROM payment_authorizations "
                     "WHERE order_id = ?1 AND issuer_node_id = ?2;");
    select.bind_text(1, order_id);
    select.bind_text(2, issuer);
    if (!select.step_row()) return std::nullopt;
    return select.column_int64(0);
  }
  Statement select(engine.db(),
                   "SELECT plaintext FROM containers WHERE direction = 'outbound' "
                   "AND container_type = 'PAYMENT_AUTHORIZATION' AND to_node_id = ?1 "
                   "AND instr(plaintext, ?2) > 0 ORDER BY rowid;");
  select.bind_text(1, issuer);
  select.bind_text(2, "\norder_id=" + percent_encode(order_id) + "\n");
  while (select.step_row()) {
    const std::optional<Container> sent = parse_container(select.column_text(0));
    if (!sent || optional_field(*sent, "order_id") != order_id ||
        optional_field(*sent, "payer") != engine.node_id()) {
      continue;
    }
    return integer_field(*sent, "maximum_amount_minor");
  }
  return std::nullopt;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The options text of ORDER_ACCEPTED, every line checked before any is
// stored. Numbers read as strtoll does; a value without digits or out of
// range throws the standard library's error.
std::vector<PaymentOption> parse_payment_options(std::string_view text) {
  std::vector<PaymentOption> options;
  std::set<std::string> issuers;
  for (const std::string& line : split(text, '\n')) {
    if (line.empty()) continue;
    std::vector<std::string> values;
    for (const std::string& raw : split(line, '|')) {
      std::optional<std::string> value = percent_decode(raw);
      if (!value) throw std::runtime_error("invalid order payment option");
      values.push_back(std::move(*value));
    }
    if (values.size() != 5) throw std::runtime_error("invalid order payment fields");
    PaymentOption option{values[0], std::stoll(values[1]), std::stoll(values[2]),
                         std::stoll(values[3]), values[4]};
    if (option.rate_numerator < 1 || option.rate_denominator < 1 || option.payment_limit < 0 ||
        !issuers.insert(option.payment_issuer).second) {
      throw std::runtime_error("invalid order payment option");
    }
    options.push_back(std::move(option));
  }
  return options;
}

}  // namespace

std::string place_order(VedevezEngine& engine, std::string_view seller, std::string_view shop_id,
                        std::string_view item_id, std::int64_t quantity,
                        std::string_view payment_issuer, std::int64_t maximum_minor,
                        std::string_view delivery_information) {
  require_peer_node_id(seller, engine.node_id(), "seller_node_id");
  require_identifier(shop_id, "shop_id");
  require_identifier(item_id, "item_id");
  require_node_id(payment_issuer, "payment_issuer_node_id");
  if (quantity < 1 || maximum_minor < 1) {
    throw std::runtime_error("quantity and maximum payment must be positive");
  }
  const std::string order_id = random_hex_id("ord");
  const std::int64_t now = now_seconds();
  {
    Statement insert(engine.db(),
                     "INSERT INTO orders(order_id, shop_id, buyer_node_id, seller_node_id, "
                     "payment_issuer_node_id, delivery_information, status, created_at, "
                     "updated_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, 'sent', ?7, ?7);");
    insert.bind_text(1, order_id);
    insert.bind_text(2, shop_id);
    insert.bind_text(3, engine.node_id());
    insert.bind_text(4, seller);
    insert.bind_text(5, payment_issuer);
    insert.bind_text(6, delivery_information);
    insert.bind_int64(7, now);
    insert.step_done();
  }
  authorize_payment(engine, order_id, seller, payment_issuer, maximum_minor, now);
  Container order = new_outbound_container(engine, "ORDER", seller);
  order.created_at = now;
  order.fields["order_id"] = order_id;
  order.fields["shop_id"] = shop_id;
  order.fields["item_id"] = item_id;
  order.fields["quantity"] = std::to_string(quantity);
  order.fields["payment_issuer"] = payment_issuer;
  order.fields["delivery_information"] = delivery_information;
  submit_outbound_container(engine, order, "");
  record_vedevez_event(engine, "ORDER_SENT", order_id, "to=" + std::string(seller));
  append_operation(engine, "claim", seller, payment_issuer, maximum_minor, order_id, "", "sent",
                   "shop=" + std::string(shop_id) + ";item=" + std::string(item_id) +
                       ";quantity=" + std::to_string(quantity),
                   "local", "");
  return order_id;
}

void retry_order_payment(VedevezEngine& engine, std::string_view order_id,
                         std::string_view payment_issuer, std::int64_t maximum_minor) {
  require_node_id(payment_issuer, "payment_issuer_node_id");
  if (maximum_minor < 1) throw std::runtime_error("maximum payment must be positive");
  std::string seller;
  {
    Statement select(engine.db(),
                     "SELECT buyer_node_id, seller_node_id, status FROM orders "
                     "WHERE order_id = ?1;");
    select.bind_text(1, order_id);
    if (!select.step_row() || select.column_text(0) != engine.node_id()) {
      throw std::runtime_error("buyer order not found");
    }
    seller = select.column_text(1);
    const std::string status = select.column_text(2);
    if (status != kOrderSent && status != kOrderAwaitingPayment) {
      throw std::runtime_error("order is not awaiting payment");
    }
  }
  const std::optional<std::int64_t> earlier =
      earlier_authorization(engine, order_id, payment_issuer);
  if (earlier && *earlier != maximum_minor) {
    throw std::runtime_error(
        "the payment authorization at this issuer cannot be changed: choose another issuer or "
        "the same maximum");
  }
  const std::int64_t now = now_seconds();
  authorize_payment(engine, order_id, seller, payment_issuer, maximum_minor, now);
  Container retry = new_outbound_container(engine, "PAYMENT_RETRY", seller);
  retry.created_at = now;
  retry.fields["order_id"] = order_id;
  retry.fields["payment_issuer"] = payment_issuer;
  retry.fields["maximum_amount_minor"] = std::to_string(maximum_minor);
  submit_outbound_container(engine, retry, "");
  Statement update(engine.db(),
                   "UPDATE orders SET payment_issuer_node_id = ?1, payment_total_minor = ?2, "
                   "status = 'awaiting_payment', status_reason = '', updated_at = ?3 "
                   "WHERE order_id = ?4;");
  update.bind_text(1, payment_issuer);
  update.bind_int64(2, maximum_minor);
  update.bind_int64(3, now_seconds());
  update.bind_text(4, order_id);
  update.step_done();
}

void handle_order_accepted(VedevezEngine& engine, const Container& container,
                           const std::string& sender) {
  const std::string& order_id = required_field(container, "order_id");
  const std::string& seller = required_field(container, "seller");
  const std::string& buyer = required_field(container, "buyer");
  if (sender != seller || buyer != engine.node_id()) {
    throw std::runtime_error("invalid order details sender");
  }
  {
    Statement select(engine.db(),
                     "SELECT 1 FROM orders WHERE order_id = ?1 AND seller_node_id = ?2 "
                     "AND buyer_node_id = ?3;");
    select.bind_text(1, order_id);
    select.bind_text(2, seller);
    select.bind_text(3, buyer);
    if (!select.step_row()) throw std::runtime_error("order details do not match local order");
  }
  const std::int64_t seller_total = integer_field(container, "seller_total_minor");
  const std::int64_t payment_total = integer_field(container, "payment_total_minor");
  const std::int64_t quantity = integer_field(container, "quantity");
  const std::int64_t unit_price = integer_field(container, "unit_price_minor");
  if (seller_total < 1 || payment_total < 1 || quantity < 1 || unit_price < 1) {
    throw std::runtime_error("invalid order totals");
  }
  const std::string paid_transaction_id = optional_field(container, "paid_transaction_id");
  const std::string& payment_issuer = required_field(container, "payment_issuer");
  const std::string& status = required_field(container, "status");
  const std::string& item_id = required_field(container, "item_id");
  const std::string& sku = required_field(container, "sku");
  const std::string& name = required_field(container, "name");
  const std::string& options_text = required_field(container, "payment_options");
  if (!is_order_status(status)) throw std::runtime_error("invalid order status");
  if (!is_identifier(payment_issuer, kMaxIdLength)) {
    throw std::runtime_error("invalid payment_issuer");
  }
  const std::vector<PaymentOption> options = parse_payment_options(options_text);

  sqlite3* db = engine.db();
  ImmediateTransaction transaction(db);
  {
    Statement update(db,
                     "UPDATE orders SET payment_issuer_node_id = ?1, seller_total_minor = ?2, "
                     "payment_total_minor = ?3, status = CASE WHEN status IN ('sent', "
                     "'awaiting_payment') THEN ?4 ELSE status END, paid_transaction_id = "
                     "CASE WHEN paid_transaction_id = '' THEN ?5 ELSE paid_transaction_id END, "
                     "updated_at = ?6 WHERE order_id = ?7;");
    update.bind_text(1, payment_issuer);
    update.bind_int64(2, seller_total);
    update.bind_int64(3, payment_total);
    update.bind_text(4, status);
    update.bind_text(5, paid_transaction_id);
    update.bind_int64(6, now_seconds());
    update.bind_text(7, order_id);
    update.step_done();
  }
  {
    Statement line(db,
                   "INSERT INTO order_items(order_id, line_number, item_id, sku, name, quantity, "
                   "unit_price_minor, line_total_minor) VALUES(?1, 1, ?2, ?3, ?4, ?5, ?6, ?7) "
                   "ON CONFLICT(order_id, line_number) DO UPDATE SET item_id = excluded.item_id, "
                   "sku = excluded.sku, name = excluded.name, quantity = excluded.quantity, "
                   "unit_price_minor = excluded.unit_price_minor, "
                   "line_total_minor = excluded.line_total_minor;");
    line.bind_text(1, order_id);
    line.bind_text(2, item_id);
    line.bind_text(3, sku);
    line.bind_text(4, name);
    line.bind_int64(5, quantity);
    line.bind_int64(6, unit_price);
    line.bind_int64(7, seller_total);
    line.step_done();
  }
  {
    Statement remove(db, "DELETE FROM order_payment_options WHERE order_id = ?1;");
    remove.bind_text(1, order_id);
    remove.step_done();
  }
  Statement insert(db,
                   "INSERT INTO order_payment_options(order_id, payment_issuer_node_id, "
                   "rate_numerator, rate_denominator, payment_limit_minor, note) "
                   "VALUES(?1, ?2, ?3, ?4, ?5, ?6);");
  for (const PaymentOption& option : options) {
    insert.reset();
    insert.bind_text(1, order_id);
    insert.bind_text(2, option.payment_issuer);
    insert.bind_int64(3, option.rate_numerator);
    insert.bind_int64(4, option.rate_denominator);
    insert.bind_int64(5, option.payment_limit);
    insert.bind_text(6, option.note);
    insert.step_done();
  }
  transaction.commit();
  send_payment_confirmation_request(engine, order_id, payment_issuer, paid_transaction_id);
}

void handle_order_details_request(VedevezEngine& engine, const Container& container,
                                  const std::string& sender, const ItemPaymentOptions& options) {
  const std::string& order_id = required_field(container, "order_id");
  {
    Statement select(engine.db(),
                     "SELECT 1 FROM orders WHERE order_id = ?1 AND seller_node_id = ?2 "
                     "AND buyer_node_id = ?3;");
    select.bind_text(1, order_id);
    select.bind_text(2, engine.node_id());
    select.bind_text(3, sender);
    if (!select.step_row()) throw std::runtime_error("invalid order details request");
  }
  send_order_accepted(engine, order_id, sender, options);
}

void send_order_details_request(VedevezEngine& engine, std::string_view order_id) {
  std::string recipient;
  {
    Statement select(engine.db(),
                     "SELECT buyer_node_id, seller_node_id FROM orders WHERE order_id = ?1;");
    select.bind_text(1, order_id);
    if (!select.step_row()) throw std::runtime_error("order not found");
    const std::string buyer = select.column_text(0);
    const std::string seller = select.column_text(1);
    if (engine.node_id() != buyer && engine.node_id() != seller) {
      throw std::runtime_error("not an order party");
    }
    recipient = engine.node_id() == buyer ? seller : buyer;
  }
  Container request = new_outbound_container(engine, "ORDER_DETAILS_REQUEST", recipient);
  request.fields["order_id"] = order_id;
  submit_outbound_container(engine, request, "");
}

}  // namespace vedevez
