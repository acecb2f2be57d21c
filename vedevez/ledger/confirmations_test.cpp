#include "vedevez/ledger/confirmations.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vedevez/core/container_dispatch.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/balances.h"
#include "vedevez/ledger/ledger_test_internal.h"
#include "vedevez/ledger/payments.h"
#include "vedevez/ledger/transaction_row.h"

namespace vedevez::ledger_test {
namespace {

TransactionRow issuer_row(std::string_view id, std::string_view from, std::string_view to,
                          std::int64_t amount, std::string_view memo = "m") {
  return test_row(id, kI, from, to, amount, kStart, memo);
}

Container confirmation_of(const TransactionRow& row, const std::string& from = kI) {
  return peer_container(
      "PAYMENT_CONFIRMED", from, kA,
      {{"order_id", row.order_id}, {"transaction_row", format_transaction_row(row)}});
}

// Holder A with the other folders' steps recorded.
class Confirmations : public ::testing::Test {
 protected:
  Confirmations() : node_(kA) {
    EngineStartup startup;
    const auto recorder = [this](const char* name) {
      return [this, name](VedevezEngine&, const TransactionRow& row) {
        steps_.push_back(std::string(name) + " " + row.transaction_id);
      };
    };
    add_ledger_startup(startup, {recorder("swap"), recorder("automation"), recorder("external")});
    engine_ = node_.start(startup);
  }
  void confirm(const TransactionRow& row) {
    dispatch_container(*engine_, confirmation_of(row), kI, "");
  }

  ScopedClockSource clock_{[] { return kStart + 50; }};
  test_support::TestNode node_;
  std::unique_ptr<VedevezEngine> engine_;
  std::vector<std::string> steps_;
};

TEST_F(Confirmations, OutOfOrderDebitWaitsAndEachRowAppliesOnce) {
  const TransactionRow credit = issuer_row("tx-in", kI, kA, 5 * kUnit);
  const TransactionRow debit = issuer_row("tx-out", kA, kB, 2 * kUnit);
  EXPECT_EQ(failure_of([&] { confirm(debit); }), "retry: waiting for preceding issuer credit");
  EXPECT_TRUE(steps_.empty());
  confirm(credit);
  confirm(debit);
  confirm(debit);
  EXPECT_EQ(asset_balance_of(*engine_, kI), 3 * kUnit);
  EXPECT_EQ(steps_, (std::vector<std::string>{"swap tx-in", "automation tx-in", "external tx-in",
                                              "automation tx-out", "external tx-out", "swap tx-out",
                                              "automation tx-out", "external tx-out"}));
  EXPECT_EQ(events(*engine_, "PAYMENT_CONFIRMED"), "tx-in|" + format_transaction_row(credit) +
                                                       "|\ntx-out|" +
                                                       format_transaction_row(debit) + "|\n");
  EXPECT_EQ(query_text(engine_->db(),
                       "SELECT kind, node_sender, node_receiver, currency_id, amount_atoms, "
                       "order_id, connected_operation_id, status, source FROM operations "
                       "ORDER BY operation_time, rowid;"),
            "confirm|" + std::string(kI) + "|" + kA + "|" + kI +
                "|500000000|in|tx-in|confirmed|mail|\n" + "confirm|" + kI + "|" + kB + "|" + kI +
                "|200000000|out|tx-out|confirmed|mail|\n");
  TransactionRow conflict = debit;
  conflict.amount_minor += 1;
  EXPECT_EQ(failure_of([&] { confirm(conflict); }), "transaction id conflict");
}

TEST_F(Confirmations, RefusedConfirmations) {
  add_protected_payment(*engine_, "held", kB, kA, kI, 5, false, false);
  const struct {
    TransactionRow row;
    std::string message;
  } cases[] = {
      {issuer_row("tx-held", kB, kA, 5),
       "Protected payments require their dedicated issuer "
       "state confirmation"},
      {issuer_row("tx-x", kB, kI, 5), "confirmation does not concern this holder"},
      {issuer_row("tx-y", kA, kA, 5), "payer and payee are the same holder"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of([&] { confirm(c.row); }), c.message);
  // A row whose issuer is this node is no confirmation for its holder side.
  TransactionRow own = issuer_row("tx-own", kA, kB, 5);
  own.issuer_node_id = kA;
  EXPECT_EQ(failure_of([&] { dispatch_container(*engine_, confirmation_of(own, kA), kA, ""); }),
            "confirmation does not concern this holder");
  EXPECT_EQ(query_number(engine_->db(), "SELECT COUNT(*) FROM transaction_rows;"), 0);
}

TEST_F(Confirmations, PayerOrderAndExchangeSettlementFollowTheRow) {
  for (const auto& [order_id, status] :
       {std::pair{"o-open", "awaiting_payment"}, std::pair{"o-paid", "paid"}}) {
    Statement insert(engine_->db(),
                     "INSERT INTO orders(order_id, shop_id, buyer_node_id, seller_node_id, "
                     "payment_issuer_node_id, status, created_at, updated_at) "
                     "VALUES(?1, 's', ?2, ?3, ?4, ?5, 1, 1);");
    insert.bind_text(1, order_id);
    insert.bind_text(2, kA);
    insert.bind_text(3, kB);
    insert.bind_text(4, kI);
    insert.bind_text(5, status);
    insert.step_done();
  }
  for (const auto& [order_id, amount] : {std::pair{"x-1", 7}, std::pair{"x-2", 8}}) {
    Statement insert(engine_->db(),
                     "INSERT INTO exchange_settlements(order_id, transfer_id, "
                     "currency_issuer_node_id, amount_minor, buyer_node_id, status, created_at, "
                     "updated_at) VALUES(?1, ?2, ?3, ?4, ?5, 'sent', 1, 1);");
    insert.bind_text(1, order_id);
    insert.bind_text(2, std::string("exchange-") + order_id);
    insert.bind_text(3, kI);
    insert.bind_int64(4, amount);
    insert.bind_text(5, kB);
    insert.step_done();
  }
  confirm(issuer_row("tx-seed", kI, kA, 100));
  confirm(issuer_row("tx-o-open", kA, kB, 10));
  confirm(issuer_row("tx-o-paid", kA, kB, 10));
  confirm(issuer_row("tx-exchange-x-1", kA, kB, 7, "Exchange order=x-1"));
  confirm(issuer_row("tx-exchange-x-2", kA, kB, 9, "Exchange order=x-2"));  // amount differs
  EXPECT_EQ(query_text(engine_->db(),
                       "SELECT order_id, status, paid_transaction_id, updated_at FROM orders "
                       "ORDER BY order_id;"),
            "o-open|payment_confirmed|tx-o-open|1700000050|\no-paid|paid|tx-o-paid|1700000050|\n");
  EXPECT_EQ(query_text(engine_->db(),
                       "SELECT order_id, status FROM exchange_settlements ORDER BY order_id;"),
            "x-1|confirmed|\nx-2|sent|\n");
}

using ConfirmationRequests = ThreeNodes;
using SharedInbox = ThreeNodes;
using ExchangeDelivery = ThreeNodes;

// Two programs on A's directory take the same confirmation mail: the other
// one applies it after this one's replay lookup and just before this one
// takes the write lock. Each row is applied once and no mail fails.
TEST_F(SharedInbox, ConfirmationAppliedMeanwhileByAnotherProgramIsARepeat) {
  for (const char* id : {"seed-1", "seed-2", "seed-3"})
    send_direct_transfer(*i_, kA, kI, 5, "", id);
  ASSERT_EQ(carrier_.carry().size(), 3u);
  std::unique_ptr<VedevezEngine> other = a_node_.start(ledger_startup());
  std::vector<std::string> other_outcomes;
  bool has_looked = false;
  bool has_raced = false;
  std::vector<std::string> outcomes;
  {
    StatementTrace trace(a_->db(), [&](std::string_view sql) {
      if (sql.find("SELECT canonical_row FROM transaction_rows") != std::string_view::npos) {
        has_looked = true;
      }
      if (has_raced || !has_looked || !sql.starts_with("BEGIN IMMEDIATE")) return;
      has_raced = true;
      other_outcomes = process_inbox(*other);
    });
    outcomes = process_inbox(*a_);
  }
  ASSERT_TRUE(has_raced);
  EXPECT_EQ(other_outcomes, (std::vector<std::string>{"processed", "processed", "processed"}));
  EXPECT_EQ(outcomes[0], "processed");
  EXPECT_EQ(asset_balance_of(*a_, kI), 15);
  EXPECT_EQ(query_number(a_->db(), "SELECT COUNT(*) FROM transaction_rows;"), 3);
  EXPECT_EQ(query_number(a_->db(),
                         "SELECT COUNT(*) FROM vedevez_events "
                         "WHERE event_type = 'PAYMENT_CONFIRMED';"),
            3);
  EXPECT_EQ(query_number(a_->db(),
                         "SELECT COUNT(*) FROM mail_inbox_state "
                         "WHERE status <> 'processed';"),
            0);
  EXPECT_EQ(events(*a_, "MAIL_CONTAINER_REJECTED"), "");
}

// A buyer with no catalogue copy and no marketplace result of the lot it
// bought: the order line the seller sent names the lot's currency, and the
// payout in full in that currency completes the order.
TEST_F(ExchangeDelivery, LotPaidInItsCurrencyIsCompleteWithoutACatalogueCopy) {
  send_direct_transfer(*i_, kB, kI, 10 * kUnit, "", "seed");
  exchange();
  const struct {
    const char* order_id;
    const char* currency;  // what the seller's order line names
    std::int64_t quantity;
    const char* status;  // after the payout of 2 units of I
  } cases[] = {
      {"x-1", kI, 2, "complete"},
      {"x-2", kI, 3, "paid"},  // one unit short
      {"x-3", kB, 2, "paid"},  // paid in another currency than the one sold
  };
  for (const auto& c : cases) {
    Statement order(a_->db(),
                    "INSERT INTO orders(order_id, shop_id, buyer_node_id, seller_node_id, "
                    "payment_issuer_node_id, status, created_at, updated_at) "
                    "VALUES(?1, 'Exchange', ?2, ?3, ?2, 'paid', 1, 1);");
    order.bind_text(1, c.order_id);
    order.bind_text(2, kA);
    order.bind_text(3, kB);
    order.step_done();
    Statement line(
        a_->db(),
        "INSERT INTO order_items(order_id, line_number, item_id, sku, name, quantity, "
        "unit_price_minor, line_total_minor) VALUES(?1, 1, 'lot', 'lot', ?2, ?3, 1, ?3);");
    line.bind_text(1, c.order_id);
    line.bind_text(2, c.currency);
    line.bind_int64(3, c.quantity);
    line.step_done();
    send_direct_transfer(*b_, kA, kI, 2 * kUnit, std::string("Exchange order=") + c.order_id,
                         std::string("exchange-") + c.order_id);
  }
  exchange();
  EXPECT_EQ(asset_balance_of(*a_, kI), 6 * kUnit);
  for (const auto& c : cases) {
    EXPECT_EQ(
        rows(*a_, std::string("SELECT status FROM orders WHERE order_id = '") + c.order_id + "';"),
        std::string(c.status) + "|\n")
        << c.order_id;
  }
}

TEST_F(ConfirmationRequests, PartyAsksTheIssuerAgain) {
  send_direct_transfer(*i_, kA, kI, 10 * kUnit, "", "seed");
  const std::string stored = *stored_canonical_row(*i_, "tx-seed");
  send_payment_confirmation_request(*a_, "seed", kI, "tx-seed");
  exchange();
  EXPECT_EQ(events(*i_, "PAYMENT_CONFIRMATION_REPLAYED"), "tx-seed|to=" + std::string(kA) + "|\n");
  const std::vector<Container> confirmed = sent(*i_, "PAYMENT_CONFIRMED");
  ASSERT_EQ(confirmed.size(), 2u);
  EXPECT_EQ(confirmed[1].fields.at("transaction_row"), stored);
  EXPECT_EQ(confirmed[1].fields.at("order_id"), "seed");
  EXPECT_EQ(asset_balance_of(*a_, kI), 10 * kUnit);
  EXPECT_EQ(events(*a_, "PAYMENT_CONFIRMED"), "tx-seed|" + stored + "|\n");

  // Nothing to ask: the row is here, the issuer is this node, or a word is missing.
  send_payment_confirmation_request(*a_, "seed", kI, "tx-seed");
  send_payment_confirmation_request(*i_, "seed", kI, "tx-seed");
  send_payment_confirmation_request(*b_, "seed", "", "tx-seed");
  send_payment_confirmation_request(*b_, "seed", kI, "");
  for (VedevezEngine* engine : {i_.get(), a_.get(), b_.get()}) {
    EXPECT_TRUE(sent(*engine, "PAYMENT_CONFIRMATION_REQUEST").size() == (engine == a_.get()));
  }
}

}  // namespace
}  // namespace vedevez::ledger_test
