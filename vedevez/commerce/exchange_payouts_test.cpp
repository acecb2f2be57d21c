#include "vedevez/commerce/exchange_payouts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "vedevez/commerce/exchange_test_internal.h"
#include "vedevez/core/container.h"
#include "vedevez/ledger/transaction_row.h"

namespace vedevez::commerce_test {
namespace {

class ExchangePayoutTest : public ExchangeTest {
 protected:
  void set_rate(const std::string& shop, std::int64_t numerator, std::int64_t limit) {
    sql("INSERT OR REPLACE INTO exchange_rates(shop_id,payment_issuer_node_id,rate_numerator,"
        "rate_denominator,payment_limit_minor,enabled,updated_at) VALUES('" + shop + "','" +
        kIssuer + "'," + std::to_string(numerator) + ",100000000," + std::to_string(limit) +
        ",1,1);");
  }
  static TransactionRow incoming(const std::string& id, std::int64_t amount,
                                 const std::string& memo = "Exchange") {
    return {id, TransactionKind::transfer, kIssuer, kPayer, kNode, amount, "direct-" + id,
            kStart, memo};
  }
  std::int64_t limit() {
    return number("SELECT payment_limit_minor FROM exchange_rates;");
  }
  // The newest outbound container of `type`.
  Container last(const std::string& type) {
    const std::string text = rows("SELECT plaintext FROM containers WHERE direction='outbound' "
                                  "AND container_type='" + type + "' ORDER BY rowid DESC LIMIT 1;");
    return parse_container(text.substr(0, text.size() - 2)).value();
  }
};

TEST_F(ExchangePayoutTest, SwapReturnsOwnUnitsAtTheRateOnce) {
  set_rate("Exchange", 150000000, 1000000000);
  for (const char* memo : {"Exchange ", "exchange", ""}) {
    process_exchange_direct_swap(engine(), incoming("tx-other", 300000000, memo));
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM exchange_direct_swaps;") +
                number("SELECT COUNT(*) FROM exchange_swap_refunds;"),
            0);
  mark();
  process_exchange_direct_swap(engine(), incoming("tx-in-1", 300000000));
  EXPECT_EQ(rows("SELECT * FROM exchange_direct_swaps;"),
            std::string("tx-in-1|") + kPayer + "|" + kIssuer + "|300000000|200000000|swap-tx-in-1|" +
                std::to_string(kStart) + "|\n");
  EXPECT_EQ(limit(), 700000000);
  EXPECT_EQ(rows("SELECT transaction_kind,from_node_id,to_node_id,amount_minor,memo "
                 "FROM transaction_rows WHERE order_id='swap-tx-in-1';"),
            std::string("ISSUE|") + kNode + "|" + kPayer +
                "|200000000|Exchange return for tx-in-1|\n");
  EXPECT_EQ(containers(), std::string("PAYMENT_CONFIRMED|") +
                              last("PAYMENT_CONFIRMED").container_id + "|" + kPayer + "|\n");
  mark();
  process_exchange_direct_swap(engine(), incoming("tx-in-1", 300000000));
  EXPECT_EQ(containers(), "");
  EXPECT_EQ(limit(), 700000000);
}

TEST_F(ExchangePayoutTest, RefusedSwapGivesTheIncomingUnitsBackOnce) {
  struct Case {
    const char* shop;  // nullptr: no rate
    std::int64_t numerator;
    std::int64_t limit;
    std::int64_t amount;
    bool is_exchanger;
    std::string reason;
  };
  const Case cases[] = {
      {nullptr, 0, 0, 300000000, false, "Exchange rate is unavailable"},
      {"", 100000000, 1000000000, 300000000, false, "Exchange rate is unavailable"},
      {"Exchange", 100000000, 0, 300000000, false, "Exchange limit or rate exceeded"},
      {"Exchange", 100000000, 299999999, 300000000, false, "Exchange limit or rate exceeded"},
      {"Exchange", 300000000, 1000000000, 1, false, "Exchange amount rounds to zero"},
      {"Exchange", 100000000, 1000000000, 300000000, true,
       "chess exchanger requires an automation scenario"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    sql("DELETE FROM exchange_rates;");
    if (c.shop != nullptr) set_rate(c.shop, c.numerator, c.limit);
    if (c.is_exchanger) std::ofstream(node_.path() / "exchanger.conf") << "x\n";
    const std::string id = "tx-refused-" + std::to_string(++n);
    mark();
    process_exchange_direct_swap(engine(), incoming(id, c.amount));
    EXPECT_EQ(events(), "EXCHANGE_SWAP_REFUSED|" + id + "|" + c.reason + "|\n" +
                            "DIRECT_TRANSFER_SENT|swap-refund-" + id + "|to=" + kPayer +
                            " amount=" + std::to_string(c.amount) + "|\n");
    const Container transfer = last("DIRECT_TRANSFER");
    EXPECT_EQ(transfer.to_node, kIssuer);
    EXPECT_EQ(transfer.fields.at("order_id"), "swap-refund-" + id);
    EXPECT_EQ(transfer.fields.at("payee"), kPayer);
    EXPECT_EQ(transfer.fields.at("amount_minor"), std::to_string(c.amount));
    EXPECT_EQ(transfer.fields.at("memo"), "Exchange refund for " + id);
    if (c.shop != nullptr) {
      EXPECT_EQ(limit(), c.limit);
    }
    mark();
    process_exchange_direct_swap(engine(), incoming(id, c.amount));
    EXPECT_EQ(containers(), "");
    EXPECT_EQ(events(), "");
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM exchange_direct_swaps;"), 0);
}

TEST_F(ExchangePayoutTest, ConfirmationHandledTwiceRefundsOnce) {
  TransactionRow row = incoming("tx-handled", 300000000);
  const Container confirmed{"ctr-confirm", "PAYMENT_CONFIRMED", kIssuer, kNode, kStart,
                            {{"order_id", row.order_id},
                             {"transaction_row", format_transaction_row(row)}}};
  mark();
  engine().container_handlers().payment_confirmed(engine(), confirmed, kIssuer);
  engine().container_handlers().payment_confirmed(engine(), confirmed, kIssuer);
  EXPECT_EQ(number("SELECT balance_minor FROM asset_balances WHERE issuer_node_id='" +
                   std::string(kIssuer) + "';"),
            300000000);
  EXPECT_EQ(rows("SELECT reason,refund_transfer_id FROM exchange_swap_refunds;"),
            "Exchange rate is unavailable|swap-refund-tx-handled|\n");
  EXPECT_EQ(number("SELECT COUNT(*) FROM containers WHERE direction='outbound' AND "
                   "container_type='DIRECT_TRANSFER';"),
            1);
}

TEST_F(ExchangePayoutTest, StartSendsOwedPayoutsAndRecordsEachFailure) {
  const std::string long_order(120, 'o');  // "exchange-" + it is no transfer id
  for (const std::string& order : {long_order, std::string("ord-2")}) {
    sql("INSERT INTO exchange_settlements(order_id,currency_issuer_node_id,amount_minor,"
        "buyer_node_id,created_at,updated_at) VALUES('" + order + "','" + kIssuer +
        "',100000000,'" + kPayer + "',1,1);");
  }
  sql("INSERT INTO exchange_settlements(order_id,currency_issuer_node_id,amount_minor,"
      "buyer_node_id,status,created_at,updated_at) VALUES('ord-sent','" + std::string(kIssuer) +
      "',100000000,'" + kPayer + "','sent',1,1);");
  sql("INSERT INTO exchange_direct_swaps(incoming_transaction_id,payer_node_id,"
      "incoming_issuer_node_id,incoming_amount_minor,outgoing_amount_minor,created_at) "
      "VALUES('tx-owed','" + std::string(kPayer) + "','" + kIssuer + "',5,7,1);");
  sql("INSERT INTO exchange_swap_refunds(incoming_transaction_id,payer_node_id,"
      "incoming_issuer_node_id,amount_minor,reason,created_at) VALUES('tx-back','" +
      std::string(kPayer) + "','" + kIssuer + "',9,'r',1);");
  mark();
  start();
  EXPECT_EQ(rows("SELECT event_type,related_id,details FROM vedevez_events WHERE event_id>" +
                 std::to_string(first_event_) + " AND event_type LIKE 'EXCHANGE_%';"),
            "EXCHANGE_SETTLEMENT_RETRY|" + long_order + "|invalid transfer id|\n");
  EXPECT_EQ(rows("SELECT order_id,transfer_id,status FROM exchange_settlements ORDER BY order_id;"),
            long_order + "||pending|\nord-2|exchange-ord-2|sent|\nord-sent||sent|\n");
  EXPECT_EQ(rows("SELECT outgoing_transfer_id FROM exchange_direct_swaps;"), "swap-tx-owed|\n");
  EXPECT_EQ(rows("SELECT refund_transfer_id FROM exchange_swap_refunds;"),
            "swap-refund-tx-back|\n");
  EXPECT_EQ(last("DIRECT_TRANSFER").fields.at("amount_minor"), "9");
  // Everything owed was sent: a second start sends nothing new but the
  // settlement that still cannot go.
  mark();
  start();
  EXPECT_EQ(number("SELECT COUNT(*) FROM containers WHERE rowid>" +
                   std::to_string(first_container_) + ";"),
            0);
}

}  // namespace
}  // namespace vedevez::commerce_test
