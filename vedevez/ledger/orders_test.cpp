// Orders between a buyer B, a seller A and a payment issuer (A itself or
// I): placing, the seller's acceptance and refusals, the buyer's records,
// status changes, receipts, rejections and the settlement of stock.

#include "vedevez/ledger/orders.h"

#include <gtest/gtest.h>

#include <string>

#include "vedevez/core/event_journal.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/ledger/ledger_test_internal.h"
#include "vedevez/ledger/order_handling.h"
#include "vedevez/ledger/order_settlement.h"
#include "vedevez/ledger/order_status.h"
#include "vedevez/ledger/payments.h"

namespace vedevez::ledger_test {
namespace {

std::string order_row(VedevezEngine& engine, const std::string& id,
                      const std::string& columns = "status") {
  return query_text(engine.db(),
                    "SELECT " + columns + " FROM orders WHERE order_id = '" + id + "';");
}

std::string stock(VedevezEngine& engine, const std::string& item = "i-1") {
  return query_text(
      engine.db(),
      "SELECT quantity_on_hand, quantity_reserved FROM shop_items WHERE item_id = '" + item + "';");
}

std::string rate(VedevezEngine& engine, const std::string& issuer) {
  return query_text(engine.db(),
                    "SELECT payment_limit_minor, enabled FROM exchange_rates "
                    "WHERE payment_issuer_node_id = '" +
                        issuer + "';");
}

// The reasons of the REJECT containers the engine sent, one a line.
std::string rejects(VedevezEngine& engine) {
  std::string text;
  for (const Container& reject : sent(engine, "REJECT")) text += reject.fields.at("reason") + "\n";
  return text;
}

std::string last_reject(VedevezEngine& engine) {
  const std::vector<Container> all = sent(engine, "REJECT");
  return all.empty() ? "" : all.back().fields.at("reason");
}

Container order_from(const std::string& buyer, const std::string& order_id, std::int64_t quantity,
                     const std::string& issuer, const std::string& item = "i-1",
                     const std::string& shop = "s-1") {
  return peer_container("ORDER", buyer, kA,
                        {{"order_id", order_id},
                         {"shop_id", shop},
                         {"item_id", item},
                         {"quantity", std::to_string(quantity)},
                         {"payment_issuer", issuer},
                         {"delivery_information", ""}});
}

class Orders : public ThreeNodes {
 protected:
  // Carries mail once and lets each engine process its inbox once.
  void round() {
    carrier_.carry();
    for (VedevezEngine* engine : {i_.get(), a_.get(), b_.get()}) process_inbox(*engine);
  }
  // `issuer` gives B `amount` of its units.
  void fund_b(VedevezEngine& issuer, std::int64_t amount) {
    send_direct_transfer(issuer, kB, issuer.node_id(), amount, "", "seed-" + issuer.node_id());
    exchange();
  }
};

TEST_F(Orders, NativeOrderRunsToCompleteWithStockBalancesAndReceipt) {
  add_shop_item(*a_, "s-1", "i-1", 3 * kUnit, 5);
  fund_b(*a_, 10 * kUnit);
  const std::string id = place_order(*b_, kA, "s-1", "i-1", 2, kA, 7 * kUnit, "door 4");
  EXPECT_EQ(order_row(*b_, id), "sent|\n");
  exchange();

  const std::string tx = "tx-" + id;
  EXPECT_EQ(order_row(*a_, id,
                      "status, seller_total_minor, payment_total_minor, paid_transaction_id, "
                      "delivery_information, buyer_node_id"),
            "paid|600000000|600000000|" + tx + "|door 4|" + kB + "|\n");
  EXPECT_EQ(stock(*a_), "3|0|\n");
  EXPECT_EQ(order_row(*b_, id, "status, paid_transaction_id, payment_total_minor"),
            "complete|" + tx + "|600000000|\n");
  EXPECT_EQ(order_row(*b_, id, "receipt_container_id"), order_row(*a_, id, "receipt_container_id"));
  EXPECT_EQ(sent(*a_, "RECEIPT").size(), 1u);
  EXPECT_EQ(rows(*b_,
                 "SELECT item_id, sku, name, quantity, unit_price_minor, line_total_minor "
                 "FROM order_items;"),
            "i-1|sku-i-1|name i-1|2|300000000|600000000|\n");
  EXPECT_EQ(rows(*b_,
                 "SELECT payment_issuer_node_id, rate_numerator, rate_denominator, "
                 "payment_limit_minor, note FROM order_payment_options;"),
            std::string(kA) + "|100000000|100000000|0|native|\n");
  EXPECT_EQ(rows(*a_, "SELECT balance_minor FROM issuer_balances WHERE holder_node_id = '" +
                          std::string(kB) + "';"),
            "400000000|\n");
  EXPECT_EQ(rows(*b_, "SELECT balance_minor FROM asset_balances;"), "400000000|\n");
  EXPECT_EQ(events(*b_, "RECEIPT_ACCEPTED"), id + "|" + tx + "|\n");
  EXPECT_EQ(rows(*b_, "SELECT payload FROM operations WHERE kind = 'claim';"),
            "shop=s-1;item=i-1;quantity=2|\n");

  // After the receipt the seller ships it and says so.
  change_order_status(*a_, id, "shipped", "by post");
  exchange();
  EXPECT_EQ(order_row(*a_, id, "status, status_reason"), "shipped|[aaaaaaaa] by post|\n");
  EXPECT_EQ(order_row(*b_, id, "status, status_reason"), "shipped|[aaaaaaaa] by post|\n");
}

TEST_F(Orders, ForeignOrderMovesThroughEachStatus) {
  add_shop_item(*a_, "s-1", "i-1", 7, 5, "native_and_foreign");
  add_rate(*a_, kI, 2, 3, 0);
  fund_b(*i_, 100);
  const std::string id = place_order(*b_, kA, "s-1", "i-1", 1, kI, 50, "");
  round();  // A accepts and bills I; I stores the authorization
  EXPECT_EQ(order_row(*a_, id, "status, payment_total_minor"), "awaiting_payment|5|\n");
  EXPECT_EQ(stock(*a_), "5|1|\n");
  EXPECT_EQ(events(*a_, "ORDER_ACCEPTED"), id + "|payment=5|\n");
  round();  // B reads ORDER_ACCEPTED; I executes the request
  EXPECT_EQ(order_row(*b_, id, "status, payment_total_minor"), "awaiting_payment|5|\n");
  EXPECT_EQ(rows(*b_,
                 "SELECT payment_issuer_node_id, note FROM order_payment_options "
                 "ORDER BY payment_issuer_node_id;"),
            std::string(kI) + "||\n" + kA + "|native|\n");
  round();  // A and B hold the confirmation: A settles, B is confirmed
  EXPECT_EQ(order_row(*a_, id), "paid|\n");
  EXPECT_EQ(stock(*a_), "4|0|\n");
  EXPECT_EQ(order_row(*b_, id), "payment_confirmed|\n");
  round();  // B reads the receipt
  EXPECT_EQ(order_row(*b_, id), "complete|\n");
  EXPECT_EQ(rows(*a_, "SELECT balance_minor FROM asset_balances;"), "5|\n");
}

TEST_F(Orders, SellerRefusesWithRejectAndKeepsNothing) {
  add_shop_item(*a_, "s-1", "i-1", 10, 3, "native_only");
  add_shop_item(*a_, "s-1", "i-2", 10, 3, "foreign_only");
  add_shop_item(*a_, "s-1", "i-3", 0, 3, "native_only");
  add_shop_item(*a_, "s-1", "i-4", 10, 3, "native_and_foreign");
  add_shop_item(*a_, "s-2", "i-5", 10, 3, "native_only");
  exec_sql(a_->db(), "UPDATE shops SET active = 0 WHERE shop_id = 's-2';");
  add_rate(*a_, kI, 1, 1, 25);
  struct Case {
    const char* item;
    const char* shop;
    std::int64_t quantity;
    const char* issuer;
    const char* reason;
  } cases[] = {
      {"i-9", "s-1", 1, kA, "item/shop unavailable"},
      {"i-5", "s-2", 1, kA, "item/shop unavailable"},
      {"i-2", "s-1", 1, kA, "native payment is not allowed"},
      {"i-1", "s-1", 1, kI, "foreign payment is not allowed"},
      {"i-4", "s-1", 1, kB, "payment currency/rate unavailable"},
      {"i-1", "s-1", 4, kA, "insufficient stock"},
      {"i-3", "s-1", 1, kA, "payment total is below one minor unit"},
      {"i-4", "s-1", 3, kI, "payment limit exceeded"},
  };
  int number = 0;
  for (const Case& c : cases) {
    const std::string id = "o-" + std::to_string(++number);
    handle_order(*a_, order_from(kB, id, c.quantity, c.issuer, c.item, c.shop), kB);
    EXPECT_EQ(last_reject(*a_), c.reason) << c.item;
  }
  EXPECT_EQ(rows(*a_, "SELECT COUNT(*) FROM orders;"), "0|\n");
  EXPECT_EQ(rows(*a_, "SELECT SUM(quantity_reserved) FROM shop_items;"), "0|\n");
  EXPECT_EQ(rate(*a_, kI), "25|1|\n");

  // The free stock exactly, and a limit equal to the total, are accepted.
  // Billed in A's own units, it waits for B's authorization.
  EXPECT_EQ(failure_of([&] { handle_order(*a_, order_from(kB, "o-ok", 3, kA), kB); }),
            "retry: waiting for payer authorization");
  handle_order(*a_, order_from(kB, "o-lim", 2, kI, "i-4"), kB);
  EXPECT_EQ(stock(*a_), "3|3|\n");
  EXPECT_EQ(order_row(*a_, "o-lim"), "awaiting_payment|\n");
}

TEST_F(Orders, SellerThrowsOnBadOrDuplicateOrders) {
  add_shop_item(*a_, "s-1", "i-1", 10, 3, "native_and_foreign");
  add_rate(*a_, kI, 1, 1, 0);
  EXPECT_EQ(failure_of([&] { handle_order(*a_, order_from(kB, "o-1", 0, kI), kB); }),
            "invalid quantity");
  EXPECT_EQ(failure_of([&] { handle_order(*a_, order_from(kB, "bad id", 1, kI), kB); }),
            "invalid order_id");
  EXPECT_EQ(failure_of([&] { handle_order(*a_, order_from(kA, "o-1", 1, kI), kA); }),
            "self order is not supported in slice 1");
  handle_order(*a_, order_from(kB, "o-1", 1, kI), kB);
  const Container repeat = order_from(kB, "o-1", 1, kI);
  handle_order(*a_, repeat, kB);
  EXPECT_EQ(events(*a_, "ORDER_DUPLICATE_IGNORED"), "o-1|" + repeat.container_id + "|\n");
  EXPECT_EQ(failure_of([&] { handle_order(*a_, order_from(kI, "o-1", 1, kI), kI); }),
            "order id conflict");
  EXPECT_EQ(failure_of([&] { handle_order(*a_, order_from(kB, "o-1", 1, kA), kB); }),
            "order id conflict");
  EXPECT_EQ(stock(*a_), "3|1|\n");
}

TEST_F(Orders, PaymentTotalIsTheCeilingOfTheRate) {
  add_shop_item(*a_, "s-1", "i-1", 9, 1, "foreign_only");
  add_shop_item(*a_, "s-1", "i-2", 7, 1, "foreign_only");
  add_rate(*a_, kI, 1, 3, 0);
  add_rate(*a_, kB, 2, 3, 0);
  handle_order(*a_, order_from(kB, "o-1", 1, kI, "i-1"), kB);
  handle_order(*a_, order_from(kB, "o-2", 1, kB, "i-2"), kB);
  EXPECT_EQ(order_row(*a_, "o-1", "payment_total_minor"), "3|\n");
  EXPECT_EQ(order_row(*a_, "o-2", "payment_total_minor"), "5|\n");
}

// A limit used up at acceptance disables the rate, and the order still
// settles once paid although its rate is gone by then.
TEST_F(Orders, LimitIsReservedAtAcceptanceAndPaidOrderAlwaysSettles) {
  add_shop_item(*a_, "s-1", "i-1", 10, 5, "foreign_only");
  add_rate(*a_, kI, 1, 1, 20);
  fund_b(*i_, 100);
  const std::string id = place_order(*b_, kA, "s-1", "i-1", 2, kI, 20, "");
  round();
  EXPECT_EQ(rate(*a_, kI), "0|0|\n");
  // With the limit spent no further order is taken as "no limit".
  handle_order(*a_, order_from(kB, "o-more", 1, kI), kB);
  EXPECT_EQ(rejects(*a_), "payment currency/rate unavailable\n");
  exec_sql(a_->db(), "DELETE FROM exchange_rates;");
  exchange();
  EXPECT_EQ(order_row(*a_, id), "paid|\n");
  EXPECT_EQ(stock(*a_), "3|0|\n");
  EXPECT_EQ(order_row(*b_, id), "complete|\n");
}

TEST_F(Orders, PaymentRejectionReleasesOrKeepsTheReservation) {
  add_shop_item(*a_, "s-1", "i-1", 10, 5, "foreign_only");
  add_rate(*a_, kI, 1, 1, 100);
  const auto rejection = [](const std::string& id, const std::string& reason) {
    return peer_container("PAYMENT_REJECTED", kI, kA,
                          {{"order_id", id}, {"issuer", kI}, {"reason", reason}});
  };
  handle_order(*a_, order_from(kB, "o-1", 2, kI), kB);
  handle_order(*a_, order_from(kB, "o-2", 1, kI), kB);
  EXPECT_EQ(rate(*a_, kI), "70|1|\n");
  handle_payment_rejected(*a_, rejection("o-1", "insufficient issuer-register balance"), kI);
  EXPECT_EQ(order_row(*a_, "o-1", "status, status_reason"),
            "awaiting_payment|insufficient issuer-register balance|\n");
  EXPECT_EQ(stock(*a_), "5|3|\n");
  handle_payment_rejected(*a_, rejection("o-1", "maximum payment exceeded"), kI);
  EXPECT_EQ(order_row(*a_, "o-1"), "rejected|\n");
  EXPECT_EQ(stock(*a_), "5|1|\n");
  EXPECT_EQ(rate(*a_, kI), "90|1|\n");
  EXPECT_EQ(events(*a_, "PAYMENT_REJECTION_ACCEPTED"),
            "o-1|insufficient issuer-register balance|\no-1|maximum payment exceeded|\n");

  // A refusal that comes after the payment went through changes nothing.
  settle_order_stock(*a_, "o-2", "tx-o-2");
  handle_payment_rejected(*a_, rejection("o-2", "maximum payment exceeded"), kI);
  EXPECT_EQ(order_row(*a_, "o-2"), "paid|\n");
  EXPECT_EQ(stock(*a_), "4|0|\n");

  EXPECT_EQ(failure_of([&] { handle_payment_rejected(*a_, rejection("o-2", "x"), kB); }),
            "payment rejection did not come from issuer");
  handle_payment_rejected(*a_, rejection("direct-1", "no"), kI);
  EXPECT_EQ(events(*a_, "DIRECT_TRANSFER_REJECTION_ACCEPTED"), "direct-1|no|\n");
}

TEST_F(Orders, PaymentRefusedByTheOwnIssuerRejectsTheOrderAtOnce) {
  add_shop_item(*a_, "s-1", "i-1", 10, 5, "native_only");
  const std::string id = place_order(*b_, kA, "s-1", "i-1", 2, kA, 5, "");
  exchange();
  EXPECT_EQ(order_row(*a_, id, "status, status_reason"), "rejected|maximum payment exceeded|\n");
  EXPECT_EQ(stock(*a_), "5|0|\n");
  EXPECT_EQ(order_row(*b_, id, "status, status_reason"), "rejected|maximum payment exceeded|\n");
}

TEST_F(Orders, RetryBillsAgainAndRefusesAnotherMaximumAtTheSameIssuer) {
  add_shop_item(*a_, "s-1", "i-1", 10, 5, "native_and_foreign");
  add_rate(*a_, kI, 1, 1, 0);
  fund_b(*i_, 100);
  const std::string id = place_order(*b_, kA, "s-1", "i-1", 2, kI, 5, "");
  exchange();
  EXPECT_EQ(order_row(*b_, id, "status, status_reason"), "rejected|maximum payment exceeded|\n");
  EXPECT_EQ(failure_of([&] { retry_order_payment(*b_, id, kI, 30); }),
            "order is not awaiting payment");

  const std::string second = place_order(*b_, kA, "s-1", "i-1", 2, kI, 50, "");
  exec_sql(i_->db(), "UPDATE issuer_balances SET balance_minor = 1;");
  exchange();
  EXPECT_EQ(order_row(*b_, second), "awaiting_payment|\n");
  const std::size_t sent_before = sent(*b_, "PAYMENT_RETRY").size();
  EXPECT_EQ(failure_of([&] { retry_order_payment(*b_, second, kI, 60); }),
            "the payment authorization at this issuer cannot be changed: choose another issuer "
            "or the same maximum");
  EXPECT_EQ(sent(*b_, "PAYMENT_RETRY").size(), sent_before);

  // In the seller's units B pays it.
  exchange();
  fund_b(*a_, 100);
  retry_order_payment(*b_, second, kA, 40);
  EXPECT_EQ(order_row(*b_, second, "payment_total_minor"), "40|\n");
  exchange();
  EXPECT_EQ(order_row(*a_, second, "status, payment_issuer_node_id, payment_total_minor"),
            std::string("paid|") + kA + "|20|\n");
  EXPECT_EQ(order_row(*b_, second), "complete|\n");
  EXPECT_EQ(failure_of([&] { retry_order_payment(*a_, second, kA, 40); }), "buyer order not found");
}

TEST_F(Orders, BuyerChecksTheWholeOrderAcceptedBeforeWriting) {
  add_shop_item(*a_, "s-1", "i-1", 10, 5, "native_and_foreign");
  add_rate(*a_, kI, 1, 1, 0);
  const std::string id = place_order(*b_, kA, "s-1", "i-1", 1, kI, 50, "");
  exchange();
  const std::string before = rows(*b_, "SELECT * FROM orders;") +
                             rows(*b_, "SELECT * FROM order_items;") +
                             rows(*b_, "SELECT * FROM order_payment_options;");
  const Container good = sent(*a_, "ORDER_ACCEPTED").back();
  const auto with = [&](const std::string& name, const std::string& value) {
    Container changed = good;
    changed.container_id = random_hex_id("ctr");
    changed.fields["seller_total_minor"] = "99";
    if (value.empty()) {
      changed.fields.erase(name);
    } else {
      changed.fields[name] = value;
    }
    return changed;
  };
  const std::string native = std::string(kA) + "|100000000|100000000|0|native";
  struct Case {
    const char* field;
    std::string value;
    const char* failure;
  } cases[] = {
      {"status", "bogus", "invalid order status"},
      {"payment_options", native + "\n" + kI + "|1|1|0", "invalid order payment fields"},
      {"payment_options", native + "\n" + kI + "|1|1|0|%zz", "invalid order payment option"},
      {"payment_options", native + "\n" + kI + "|0|1|0|", "invalid order payment option"},
      {"payment_options", native + "\n" + native, "invalid order payment option"},
      {"payment_options", "", "missing field: payment_options"},
      {"seller_total_minor", "0", "invalid order totals"},
  };
  for (const Case& c : cases) {
    Container changed = with(c.field, c.value);
    if (std::string(c.field) == "seller_total_minor") changed.fields["seller_total_minor"] = "0";
    EXPECT_EQ(failure_of([&] { handle_order_accepted(*b_, changed, kA); }), c.failure) << c.value;
  }
  EXPECT_EQ(rows(*b_, "SELECT * FROM orders;") + rows(*b_, "SELECT * FROM order_items;") +
                rows(*b_, "SELECT * FROM order_payment_options;"),
            before);

  EXPECT_EQ(failure_of([&] { handle_order_accepted(*b_, good, kI); }),
            "invalid order details sender");
  Container other = good;
  other.fields["order_id"] = "o-unknown";
  EXPECT_EQ(failure_of([&] { handle_order_accepted(*b_, other, kA); }),
            "order details do not match local order");

  // A later answer replaces every option and leaves a status B moved on.
  exec_sql(b_->db(), "UPDATE orders SET status = 'payment_confirmed';");
  Container later = with("payment_options", std::string(kA) + "|100000000|100000000|0|");
  later.fields["status"] = "paid";
  later.fields["paid_transaction_id"] = "tx-" + id;
  handle_order_accepted(*b_, later, kA);
  EXPECT_EQ(order_row(*b_, id, "status, seller_total_minor, paid_transaction_id"),
            "payment_confirmed|99|tx-" + id + "|\n");
  EXPECT_EQ(rows(*b_, "SELECT payment_issuer_node_id, note FROM order_payment_options;"),
            std::string(kA) + "||\n");
}

TEST_F(Orders, DetailsAreAnsweredOnlyForTheBuyer) {
  add_shop_item(*a_, "s-1", "i-1", 10, 5, "native_and_foreign");
  add_rate(*a_, kI, 1, 1, 0);
  const std::string id = place_order(*b_, kA, "s-1", "i-1", 1, kI, 50, "");
  exchange();
  send_order_details_request(*b_, id);
  exchange();
  EXPECT_EQ(sent(*a_, "ORDER_ACCEPTED").size(), 2u);
  send_order_details_request(*a_, id);
  EXPECT_EQ(exchange(), std::vector<std::string>{"failed"});
  EXPECT_EQ(failure_of([&] { send_order_details_request(*i_, id); }), "order not found");
}

TEST_F(Orders, StatusChangeRules) {
  struct Case {
    const char* current;
    const char* next;
    const char* comment;
    const char* failure;
  } cases[] = {
      {"sent", "sent", "", "status cannot be set manually"},
      {"sent", "paid", "", "status cannot be set manually"},
      {"sent", "", "", "status or comment is required"},
      {"sent", "", "123456789012345678901", "comment must contain at most 20 characters"},
      {"sent", "", "12345678901234567890", ""},
      {"sent", "", "абвгдеёжзийклмнопрст", ""},
      {"paid", "cancelled", "", "a paid order cannot return to an unpaid status"},
      {"complete", "awaiting_payment", "", "a paid order cannot return to an unpaid status"},
      {"paid", "shipped", "", ""},
      {"complete", "processing", "", ""},
      {"payment_confirmed", "rejected", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { check_order_status_change(c.current, c.next, c.comment); }),
              c.failure)
        << c.current << " -> " << c.next;
  }
}

TEST_F(Orders, StatusChangesKeepACommentHistoryAtBothParties) {
  // Paid in the units of an issuer the carrier does not reach, the order
  // stays awaiting payment.
  const std::string far_issuer = "cccccccccccccccccccccccccccccccc";
  add_shop_item(*a_, "s-1", "i-1", 10, 5, "native_and_foreign");
  add_rate(*a_, far_issuer, 1, 1, 0);
  const std::string id = place_order(*b_, kA, "s-1", "i-1", 1, far_issuer, 50, "");
  exchange();
  change_order_status(*b_, id, "", "hello");
  exchange();
  change_order_status(*b_, id, "cancelled", "changed mind");
  exchange();
  const std::string history = "[bbbbbbbb] hello\n[bbbbbbbb] changed mind";
  EXPECT_EQ(order_row(*a_, id, "status, status_reason"), "cancelled|" + history + "|\n");
  EXPECT_EQ(order_row(*b_, id, "status, status_reason"), "cancelled|" + history + "|\n");
  EXPECT_EQ(sent(*b_, "ORDER_STATUS").front().fields.at("status"), "");
  const Container foreign =
      peer_container("ORDER_STATUS", kI, kA, {{"order_id", id}, {"status", "shipped"}});
  EXPECT_EQ(failure_of([&] { handle_order_status(*a_, foreign, kI); }),
            "invalid order status sender");
  EXPECT_EQ(failure_of([&] { change_order_status(*i_, id, "shipped", ""); }), "order not found");
}

TEST_F(Orders, ReceiptAndRejectOnlyFromTheSeller) {
  exec_sql(b_->db(),
           "INSERT INTO orders(order_id, shop_id, buyer_node_id, seller_node_id, "
           "payment_issuer_node_id, status, created_at, updated_at) VALUES('o-1', 's-1', '" +
               std::string(kB) + "', '" + kA + "', '" + kA + "', 'awaiting_payment', 1, 1);");
  const Container receipt = peer_container(
      "RECEIPT", kI, kB, {{"order_id", "o-1"}, {"transaction_id", "tx-o-1"}, {"status", "paid"}});
  EXPECT_EQ(failure_of([&] { handle_receipt(*b_, receipt, kI); }),
            "receipt does not match an order");
  const Container reject =
      peer_container("REJECT", kI, kB, {{"order_id", "o-1"}, {"reason", "no"}});
  handle_reject(*b_, reject, kI);
  EXPECT_EQ(order_row(*b_, "o-1"), "awaiting_payment|\n");
  EXPECT_EQ(events(*b_, "REJECT_RECEIVED"), "o-1|no|\n");
  handle_reject(*b_, reject, kA);
  EXPECT_EQ(order_row(*b_, "o-1", "status, status_reason"), "rejected|no|\n");
}

// The Exchange sells 2 whole units of I's currency for A's own units; the
// buyer's order is paid on the receipt and complete once the currency is in.
TEST_F(Orders, ExchangeOrderPaysOutTheCurrencyAndCompletes) {
  send_direct_transfer(*i_, kA, kI, 5 * kUnit, "", "seed-i");
  fund_b(*a_, 100);
  add_shop_item(*a_, "Exchange", "x-1", 10, 10, "native_only", kI);
  exec_sql(b_->db(),
           "INSERT INTO catalog_items(owner_node_id, item_id, shop_id, sku, name, price_minor, "
           "price_issuer_node_id, quantity_on_hand, payment_mode, product_type, "
           "fulfillment_type, fulfillment_details, published_at, received_from_node_id, "
           "updated_at) VALUES('" +
               std::string(kA) + "', 'x-1', 'Exchange', 'x', 'x', 10, '" + kA +
               "', 10, 'native_only', 'currency', 'currency', '" + kI + "', 1, '" + kA + "', 1);");
  handle_order(*a_, order_from(kB, "o-big", 6, kA, "x-1", "Exchange"), kB);
  EXPECT_EQ(last_reject(*a_), "Exchange currency balance is insufficient");
  handle_order(*a_, order_from(kB, "o-inv", 1, kI, "x-1", "Exchange"), kB);
  EXPECT_EQ(last_reject(*a_), "invalid Exchange currency or payment");

  const std::string id = place_order(*b_, kA, "Exchange", "x-1", 2, kA, 20, "");
  exchange();
  EXPECT_EQ(rows(*a_, "SELECT transfer_id, amount_minor, status FROM exchange_settlements;"),
            "exchange-" + id + "|200000000|confirmed|\n");
  EXPECT_EQ(order_row(*a_, id), "complete|\n");
  EXPECT_EQ(order_row(*b_, id), "complete|\n");
  EXPECT_EQ(rows(*b_,
                 "SELECT issuer_node_id, balance_minor FROM asset_balances "
                 "ORDER BY issuer_node_id;"),
            std::string(kI) + "|200000000|\n" + kA + "|80|\n");
  EXPECT_EQ(failure_of([&] { change_order_status(*a_, id, "complete", ""); }),
            "only the Exchange recipient can complete the order");
}

}  // namespace
}  // namespace vedevez::ledger_test
