// The seller's handling of ORDER and PAYMENT_RETRY.
//
// A seller row is born "awaiting_payment" by handle_order, in the one
// immediate transaction that also writes its line and reserves the item's
// stock and, for a foreign payment whose rate has a limit, the payment
// total from that limit (order_limit_reservations). The reservations are
// guarded updates under the write lock, so two processes handling orders
// of the last item at once sell it once. A crash before the commit leaves
// nothing; after it the order stands and the buyer can ask for its details
// again. A retry moves the limit reservation to the new issuer in one
// transaction with the order's new issuer and total.

#include "vedevez/ledger/order_handling.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

#include "vedevez/core/amount.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/balances.h"
#include "vedevez/ledger/ledger_internal.h"
#include "vedevez/ledger/order_status.h"
#include "vedevez/ledger/payments.h"

namespace vedevez {
namespace {

constexpr std::int64_t kMaxAmount = std::numeric_limits<std::int64_t>::max();
constexpr Rate kNativeRate{kMinorPerUnit, kMinorPerUnit};

// A refusal of the goods or the payment: handle_order answers it with
// REJECT, the retry throws it.
class OrderRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ItemTerms {
  std::string sku;
  std::string name;
  std::int64_t price_minor = 0;
  std::int64_t quantity_on_hand = 0;
  std::int64_t quantity_reserved = 0;
  std::string payment_mode;
  std::string fulfillment_details;
};

struct Pricing {
  Rate rate = kNativeRate;
  std::int64_t limit = 0;  // 0: no limit
};

bool takes_native_payment(std::string_view mode) {
  return mode == "native_only" || mode == "native_and_foreign";
}

std::optional<ItemTerms> read_own_item(VedevezEngine& engine, std::string_view shop_id,
                                       std::string_view item_id) {
  Statement select(engine.db(),
                   "SELECT i.sku, i.name, i.price_minor, i.quantity_on_hand, i.quantity_reserved, "
                   "i.payment_mode, i.fulfillment_details FROM shop_items i "
                   "JOIN shops s ON s.shop_id = i.shop_id WHERE i.item_id = ?1 "
                   "AND i.shop_id = ?2 AND s.owner_node_id = ?3 AND s.active = 1 "
                   "AND i.active = 1;");
  select.bind_text(1, item_id);
  select.bind_text(2, shop_id);
  select.bind_text(3, engine.node_id());
  if (!select.step_row()) return std::nullopt;
  return ItemTerms{select.column_text(0),  select.column_text(1),  select.column_int64(2),
                   select.column_int64(3), select.column_int64(4), select.column_text(5),
                   select.column_text(6)};
}

std::int64_t sum_of(VedevezEngine& engine, const char* sql, std::string_view currency) {
  Statement select(engine.db(), sql);
  select.bind_text(1, currency);
  return select.step_row() ? select.column_int64(0) : 0;
}

// The Exchange's balance in `currency` covers the lot after what is
// already reserved and what settlements still owe.
void check_exchange_lot(VedevezEngine& engine, std::string_view currency,
                        std::string_view payment_issuer, std::int64_t quantity) {
  if (!is_identifier(currency, kMaxIdLength) || currency == engine.node_id() ||
      currency == payment_issuer || quantity > kMaxExchangeQuantity) {
    throw OrderRefusal("invalid Exchange currency or payment");
  }
  const std::int64_t balance = asset_balance_of(engine, currency);
  const std::int64_t reserved = sum_of(engine,
                                       "SELECT COALESCE(SUM(quantity_reserved), 0) FROM shop_items "
                                       "WHERE shop_id = 'Exchange' AND fulfillment_details = ?1;",
                                       currency);
  const std::int64_t owed =
      sum_of(engine,
             "SELECT COALESCE(SUM(amount_minor), 0) FROM exchange_settlements "
             "WHERE currency_issuer_node_id = ?1 "
             "AND status IN ('pending', 'sent');",
             currency);
  const bool is_covered = balance >= owed && balance / kMinorPerUnit >= reserved &&
                          (balance - owed) / kMinorPerUnit - reserved >= quantity;
  if (!is_covered) throw OrderRefusal("Exchange currency balance is insufficient");
}

Pricing price_order(VedevezEngine& engine, std::string_view payment_issuer,
                    std::string_view shop_id, std::string_view mode) {
  if (payment_issuer == engine.node_id()) {
    if (!takes_native_payment(mode)) throw OrderRefusal("native payment is not allowed");
    return {};
  }
  if (mode == "native_only") throw OrderRefusal("foreign payment is not allowed");
  Statement select(engine.db(),
                   "SELECT rate_numerator, rate_denominator, payment_limit_minor "
                   "FROM exchange_rates WHERE payment_issuer_node_id = ?1 AND enabled = 1 "
                   "AND (shop_id = '' OR shop_id = ?2);");
  select.bind_text(1, payment_issuer);
  select.bind_text(2, shop_id);
  if (!select.step_row()) throw OrderRefusal("payment currency/rate unavailable");
  return {{select.column_int64(0), select.column_int64(1)}, select.column_int64(2)};
}

std::int64_t seller_total_of(std::int64_t quantity, std::int64_t price) {
  if (price > 0 && quantity > kMaxAmount / price) {
    throw std::runtime_error("order total overflow");
  }
  return quantity * price;
}

// The payment total in the issuer's units; a total of 0 (an item priced 0)
// could never be paid, so it is refused here.
std::int64_t payment_total_of(std::int64_t seller_total, const Rate& rate) {
  if (seller_total > 0 && rate.numerator > kMaxAmount / seller_total) {
    throw std::runtime_error("rate total overflow");
  }
  const std::int64_t total = apply_rate_ceiling(seller_total, rate, "rate total overflow");
  if (total < 1) throw OrderRefusal("payment total is below one minor unit");
  return total;
}

// An order row with this id already exists: a repeat of the same order
// records the duplicate and gives true; anything else throws.
bool is_known_order(VedevezEngine& engine, const Container& container, const std::string& sender,
                    std::string_view order_id, std::string_view shop_id,
                    std::string_view payment_issuer) {
  {
    Statement select(engine.db(),
                     "SELECT buyer_node_id, shop_id, payment_issuer_node_id FROM orders "
                     "WHERE order_id = ?1;");
    select.bind_text(1, order_id);
    if (!select.step_row()) return false;
    if (select.column_text(0) != sender || select.column_text(1) != shop_id ||
        select.column_text(2) != payment_issuer) {
      throw std::runtime_error("order id conflict");
    }
  }
  record_vedevez_event(engine, "ORDER_DUPLICATE_IGNORED", order_id, container.container_id);
  return true;
}

// Bills the order at its payment issuer: at once when that is this node.
void request_payment(VedevezEngine& engine, std::string_view order_id, std::string_view buyer,
                     std::string_view issuer, std::int64_t total, std::string_view shop_id,
                     std::string_view item_id) {
  Container request = new_outbound_container(engine, "PAYMENT_REQUEST", issuer);
  request.fields["order_id"] = order_id;
  request.fields["payer"] = buyer;
  request.fields["payee"] = engine.node_id();
  request.fields["issuer"] = issuer;
  request.fields["amount_minor"] = std::to_string(total);
  request.fields["memo"] = "shop=" + std::string(shop_id) + ";item=" + std::string(item_id);
  if (issuer == engine.node_id()) {
    handle_payment_request(engine, request, engine.node_id());
  } else {
    submit_outbound_container(engine, request, "");
  }
}

std::string option_line(std::string_view issuer, const Rate& rate, std::int64_t limit,
                        std::string_view note) {
  return percent_encode(issuer) + "|" + percent_encode(std::to_string(rate.numerator)) + "|" +
         percent_encode(std::to_string(rate.denominator)) + "|" +
         percent_encode(std::to_string(limit)) + "|" + percent_encode(note);
}

struct AcceptedOrder {
  std::string order_id;
  std::string shop_id;
  std::string item_id;
  std::string payment_issuer;
  std::string delivery_information;
  std::int64_t quantity = 0;
  std::int64_t seller_total = 0;
  std::int64_t payment_total = 0;
  std::int64_t limit = 0;
};

// Writes the seller row, its line and the reservations in one immediate
// transaction. Gives false when the same order was recorded meanwhile
// (rolled back); throws OrderRefusal when the stock, the Exchange lot or
// the limit no longer allows the order (rolled back).
bool record_accepted_order(VedevezEngine& engine, const Container& container,
                           const std::string& sender, const AcceptedOrder& order,
                           const ItemTerms& item) {
  sqlite3* db = engine.db();
  const std::int64_t now = now_seconds();
  ImmediateTransaction transaction(db);
  {
    Statement insert(db,
                     "INSERT INTO orders(order_id, shop_id, buyer_node_id, seller_node_id, "
                     "payment_issuer_node_id, seller_total_minor, payment_total_minor, status, "
                     "delivery_information, created_at, updated_at) "
                     "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, 'awaiting_payment', ?8, ?9, ?10) "
                     "ON CONFLICT(order_id) DO NOTHING;");
    insert.bind_text(1, order.order_id);
    insert.bind_text(2, order.shop_id);
    insert.bind_text(3, sender);
    insert.bind_text(4, engine.node_id());
    insert.bind_text(5, order.payment_issuer);
    insert.bind_int64(6, order.seller_total);
    insert.bind_int64(7, order.payment_total);
    insert.bind_text(8, order.delivery_information);
    insert.bind_int64(9, container.created_at);
    insert.bind_int64(10, now);
    insert.step_done();
    if (changes(db) == 0) return false;
  }
  {
    Statement line(db,
                   "INSERT INTO order_items(order_id, line_number, item_id, sku, name, quantity, "
                   "unit_price_minor, line_total_minor) VALUES(?1, 1, ?2, ?3, ?4, ?5, ?6, ?7) "
                   "ON CONFLICT(order_id, line_number) DO NOTHING;");
    line.bind_text(1, order.order_id);
    line.bind_text(2, order.item_id);
    line.bind_text(3, item.sku);
    line.bind_text(4, item.name);
    line.bind_int64(5, order.quantity);
    line.bind_int64(6, item.price_minor);
    line.bind_int64(7, order.seller_total);
    line.step_done();
  }
  if (order.shop_id == kExchangeShop) {
    check_exchange_lot(engine, item.fulfillment_details, order.payment_issuer, order.quantity);
  }
  {
    Statement reserve(db,
                      "UPDATE shop_items SET quantity_reserved = quantity_reserved + ?1, "
                      "updated_at = ?2 WHERE item_id = ?3 AND shop_id = ?4 "
                      "AND quantity_on_hand - quantity_reserved >= ?1;");
    reserve.bind_int64(1, order.quantity);
    reserve.bind_int64(2, now);
    reserve.bind_text(3, order.item_id);
    reserve.bind_text(4, order.shop_id);
    reserve.step_done();
    if (changes(db) != 1) throw OrderRefusal("insufficient stock");
  }
  if (!reserve_order_limit(engine, order.order_id, order.payment_issuer, order.shop_id,
                           order.payment_total)) {
    throw OrderRefusal("payment limit exceeded");
  }
  transaction.commit();
  return true;
}

}  // namespace

bool reserve_order_limit(VedevezEngine& engine, std::string_view order_id,
                         std::string_view payment_issuer, std::string_view shop_id,
                         std::int64_t payment_total) {
  if (payment_issuer == engine.node_id()) return true;
  sqlite3* db = engine.db();
  std::int64_t limit = 0;
  {
    Statement select(db,
                     "SELECT payment_limit_minor FROM exchange_rates "
                     "WHERE payment_issuer_node_id = ?1 AND enabled = 1 "
                     "AND (shop_id = '' OR shop_id = ?2);");
    select.bind_text(1, payment_issuer);
    select.bind_text(2, shop_id);
    if (!select.step_row()) return false;
    limit = select.column_int64(0);
  }
  if (limit <= 0) return true;
  const std::int64_t now = now_seconds();
  // An allowance used up disables the rate: a limit of 0 would read as
  // "no limit" to the next order.
  Statement take(db,
                 "UPDATE exchange_rates SET payment_limit_minor = payment_limit_minor - ?1, "
                 "enabled = CASE WHEN payment_limit_minor = ?1 THEN 0 ELSE enabled END, "
                 "updated_at = ?2 WHERE payment_issuer_node_id = ?3 AND enabled = 1 "
                 "AND payment_limit_minor >= ?1;");
  take.bind_int64(1, payment_total);
  take.bind_int64(2, now);
  take.bind_text(3, payment_issuer);
  take.step_done();
  if (changes(db) != 1) return false;
  Statement record(db,
                   "INSERT INTO order_limit_reservations(order_id, payment_issuer_node_id, "
                   "amount_minor, has_disabled_rate, created_at) VALUES(?1, ?2, ?3, ?4, ?5);");
  record.bind_text(1, order_id);
  record.bind_text(2, payment_issuer);
  record.bind_int64(3, payment_total);
  record.bind_int64(4, limit == payment_total ? 1 : 0);
  record.bind_int64(5, now);
  record.step_done();
  return true;
}

void release_order_limit(VedevezEngine& engine, std::string_view order_id) {
  sqlite3* db = engine.db();
  std::string issuer;
  std::int64_t amount = 0;
  bool has_disabled_rate = false;
  {
    Statement select(db,
                     "SELECT payment_issuer_node_id, amount_minor, has_disabled_rate "
                     "FROM order_limit_reservations WHERE order_id = ?1;");
    select.bind_text(1, order_id);
    if (!select.step_row()) return;
    issuer = select.column_text(0);
    amount = select.column_int64(1);
    has_disabled_rate = select.column_int64(2) == 1;
  }
  // A rate this order disabled comes back only while it is still the one
  // the order left; one a person changed since keeps its state.
  Statement give_back(
      db,
      "UPDATE exchange_rates SET enabled = CASE WHEN ?1 = 1 AND enabled = 0 "
      "AND payment_limit_minor = 0 THEN 1 ELSE enabled END, "
      "payment_limit_minor = payment_limit_minor + ?2, updated_at = ?3 "
      "WHERE payment_issuer_node_id = ?4 AND (enabled = 0 OR payment_limit_minor > 0) "
      "AND payment_limit_minor <= 9223372036854775807 - ?2;");
  give_back.bind_int64(1, has_disabled_rate ? 1 : 0);
  give_back.bind_int64(2, amount);
  give_back.bind_int64(3, now_seconds());
  give_back.bind_text(4, issuer);
  give_back.step_done();
  consume_order_limit(engine, order_id);
}

void consume_order_limit(VedevezEngine& engine, std::string_view order_id) {
  Statement remove(engine.db(), "DELETE FROM order_limit_reservations WHERE order_id = ?1;");
  remove.bind_text(1, order_id);
  remove.step_done();
}

std::string own_item_payment_options(VedevezEngine& engine, std::string_view owner,
                                     std::string_view shop_id, std::string_view payment_mode,
                                     bool is_own_shop) {
  if (!is_own_shop) throw std::runtime_error("catalogue payment options are not built");
  std::string text;
  const auto add = [&text](const std::string& line) {
    if (!text.empty()) text += "\n";
    text += line;
  };
  if (takes_native_payment(payment_mode)) add(option_line(owner, kNativeRate, 0, "native"));
  if (payment_mode == "native_only") return text;
  Statement select(engine.db(),
                   "SELECT payment_issuer_node_id, rate_numerator, rate_denominator, "
                   "payment_limit_minor FROM exchange_rates WHERE enabled = 1 "
                   "AND (shop_id = '' OR shop_id = ?1) AND payment_issuer_node_id <> ?2 "
                   "ORDER BY payment_issuer_node_id;");
  select.bind_text(1, shop_id);
  select.bind_text(2, owner);
  while (select.step_row()) {
    add(option_line(select.column_text(0), {select.column_int64(1), select.column_int64(2)},
                    select.column_int64(3), ""));
  }
  return text;
}

void handle_order(VedevezEngine& engine, const Container& container, const std::string& sender,
                  const ItemPaymentOptions& options) {
  AcceptedOrder order;
  order.order_id = required_field(container, "order_id");
  order.shop_id = required_field(container, "shop_id");
  order.item_id = required_field(container, "item_id");
  order.payment_issuer = required_field(container, "payment_issuer");
  order.quantity = integer_field(container, "quantity");
  order.delivery_information = optional_field(container, "delivery_information");
  if (!is_identifier(order.order_id, kMaxIdLength)) throw std::runtime_error("invalid order_id");
  if (order.quantity < 1) throw std::runtime_error("invalid quantity");
  if (sender == engine.node_id()) {
    throw std::runtime_error("self order is not supported in slice 1");
  }
  if (is_known_order(engine, container, sender, order.order_id, order.shop_id,
                     order.payment_issuer)) {
    return;
  }
  try {
    const std::optional<ItemTerms> item = read_own_item(engine, order.shop_id, order.item_id);
    if (!item) throw OrderRefusal("item/shop unavailable");
    if (order.shop_id == kExchangeShop) {
      check_exchange_lot(engine, item->fulfillment_details, order.payment_issuer, order.quantity);
    }
    const Pricing pricing =
        price_order(engine, order.payment_issuer, order.shop_id, item->payment_mode);
    if (item->quantity_on_hand - item->quantity_reserved < order.quantity) {
      throw OrderRefusal("insufficient stock");
    }
    order.seller_total = seller_total_of(order.quantity, item->price_minor);
    order.payment_total = payment_total_of(order.seller_total, pricing.rate);
    if (pricing.limit > 0 && pricing.limit < order.payment_total) {
      throw OrderRefusal("payment limit exceeded");
    }
    if (!record_accepted_order(engine, container, sender, order, *item)) {
      // Another process recorded this order id first.
      if (is_known_order(engine, container, sender, order.order_id, order.shop_id,
                         order.payment_issuer)) {
        return;
      }
      throw std::runtime_error("order id conflict");
    }
  } catch (const OrderRefusal& refusal) {
    send_order_rejected(engine, sender, order.order_id, refusal.what());
    return;
  }
  send_order_accepted(engine, order.order_id, sender, options);
  request_payment(engine, order.order_id, sender, order.payment_issuer, order.payment_total,
                  order.shop_id, order.item_id);
  record_vedevez_event(engine, "ORDER_ACCEPTED", order.order_id,
                       "payment=" + std::to_string(order.payment_total));
}

void handle_payment_retry(VedevezEngine& engine, const Container& container,
                          const std::string& sender, const ItemPaymentOptions& options) {
  const std::string& order_id = required_field(container, "order_id");
  const std::string& issuer = required_field(container, "payment_issuer");
  const std::int64_t maximum = integer_field(container, "maximum_amount_minor");
  std::string shop_id;
  std::string item_id;
  std::int64_t quantity = 0;
  std::int64_t unit_price = 0;
  std::string mode;
  {
    Statement select(engine.db(),
                     "SELECT o.shop_id, l.item_id, l.quantity, l.unit_price_minor, i.payment_mode "
                     "FROM orders o JOIN order_items l ON l.order_id = o.order_id "
                     "AND l.line_number = 1 JOIN shop_items i ON i.item_id = l.item_id "
                     "WHERE o.order_id = ?1 AND o.buyer_node_id = ?2 AND o.seller_node_id = ?3 "
                     "AND o.status = 'awaiting_payment';");
    select.bind_text(1, order_id);
    select.bind_text(2, sender);
    select.bind_text(3, engine.node_id());
    if (!select.step_row()) throw std::runtime_error("order is not awaiting buyer payment");
    shop_id = select.column_text(0);
    item_id = select.column_text(1);
    quantity = select.column_int64(2);
    unit_price = select.column_int64(3);
    mode = select.column_text(4);
  }
  const Pricing pricing = price_order(engine, issuer, shop_id, mode);
  const std::int64_t total = payment_total_of(seller_total_of(quantity, unit_price), pricing.rate);
  if (total > maximum || (pricing.limit > 0 && pricing.limit < total)) {
    throw std::runtime_error("payment maximum or limit exceeded");
  }
  {
    ImmediateTransaction transaction(engine.db());
    release_order_limit(engine, order_id);
    if (!reserve_order_limit(engine, order_id, issuer, shop_id, total)) {
      throw std::runtime_error("payment maximum or limit exceeded");
    }
    Statement update(engine.db(),
                     "UPDATE orders SET payment_issuer_node_id = ?1, payment_total_minor = ?2, "
                     "status_reason = '', updated_at = ?3 WHERE order_id = ?4 "
                     "AND status = 'awaiting_payment';");
    update.bind_text(1, issuer);
    update.bind_int64(2, total);
    update.bind_int64(3, now_seconds());
    update.bind_text(4, order_id);
    update.step_done();
    if (changes(engine.db()) != 1) throw std::runtime_error("order is not awaiting buyer payment");
    transaction.commit();
  }
  request_payment(engine, order_id, sender, issuer, total, shop_id, item_id);
  send_order_accepted(engine, order_id, sender, options);
}

void send_order_accepted(VedevezEngine& engine, std::string_view order_id,
                         std::string_view recipient, const ItemPaymentOptions& options) {
  Container accepted = new_outbound_container(engine, "ORDER_ACCEPTED", recipient);
  std::string mode;
  {
    Statement select(engine.db(),
                     "SELECT o.shop_id, o.buyer_node_id, o.seller_node_id, "
                     "o.payment_issuer_node_id, o.seller_total_minor, o.payment_total_minor, "
                     "o.status, l.item_id, l.sku, l.name, l.quantity, l.unit_price_minor, "
                     "o.paid_transaction_id, i.payment_mode FROM orders o "
                     "JOIN order_items l ON l.order_id = o.order_id AND l.line_number = 1 "
                     "JOIN shop_items i ON i.item_id = l.item_id "
                     "WHERE o.order_id = ?1 AND o.seller_node_id = ?2;");
    select.bind_text(1, order_id);
    select.bind_text(2, engine.node_id());
    if (!select.step_row()) throw std::runtime_error("seller order details not found");
    static constexpr const char* kNames[] = {"shop_id",
                                             "buyer",
                                             "seller",
                                             "payment_issuer",
                                             "seller_total_minor",
                                             "payment_total_minor",
                                             "status",
                                             "item_id",
                                             "sku",
                                             "name",
                                             "quantity",
                                             "unit_price_minor",
                                             "paid_transaction_id"};
    for (int column = 0; column < 13; ++column) {
      accepted.fields[kNames[column]] = select.column_text(column);
    }
    mode = select.column_text(13);
  }
  accepted.fields["order_id"] = order_id;
  accepted.fields["payment_options"] =
      options ? options(engine, engine.node_id(), accepted.fields["shop_id"], mode, true)
              : own_item_payment_options(engine, engine.node_id(), accepted.fields["shop_id"], mode,
                                         true);
  submit_outbound_container(engine, accepted, "");
}

void send_order_rejected(VedevezEngine& engine, std::string_view buyer, std::string_view order_id,
                         std::string_view reason) {
  Container reject = new_outbound_container(engine, "REJECT", buyer);
  reject.fields["order_id"] = order_id;
  reject.fields["reason"] = reason;
  submit_outbound_container(engine, reject, "");
  record_vedevez_event(engine, "ORDER_REJECTED", order_id, reason);
}

}  // namespace vedevez
