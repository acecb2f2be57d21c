#include "vedevez/commerce/chess_stakes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "vedevez/commerce/exchange_test_internal.h"
#include "vedevez/core/container.h"
#include "vedevez/ledger/transaction_row.h"

namespace vedevez::commerce_test {
namespace {

class ChessStakeTest : public ExchangeTest {
 protected:
  // A stake row of `issuer` taken from kPayer, with its outbox row for
  // `recipient`.
  void queue(const std::string& id, std::int64_t created_at, const std::string& recipient = kPayer,
             const std::string& issuer = kNode) {
    const TransactionRow row{id, TransactionKind::redeem, issuer, kPayer, issuer, 100000000,
                             "stake-" + id, created_at, "stake"};
    sql("INSERT INTO transaction_rows(transaction_id,transaction_kind,issuer_node_id,"
        "from_node_id,to_node_id,amount_minor,order_id,occurred_at,memo,canonical_row,"
        "authority_node_id,received_from_node_id) VALUES('" + id + "','REDEEM','" + issuer +
        "','" + kPayer + "','" + issuer + "',100000000,'stake-" + id + "'," +
        std::to_string(created_at) + ",'stake','" + format_transaction_row(row) + "','" + issuer +
        "','" + issuer + "');");
    queue_only(id, created_at, recipient);
  }
  void queue_only(const std::string& id, std::int64_t created_at, const std::string& recipient) {
    sql("INSERT INTO chess_stake_outbox(transaction_id,recipient,created_at) VALUES('" + id +
        "','" + recipient + "'," + std::to_string(created_at) + ");");
  }
  std::int64_t submitted() {
    return number("SELECT COUNT(*) FROM chess_stake_outbox WHERE submitted=1;");
  }
};

TEST_F(ChessStakeTest, OwedNoticesGoOutAHundredAPassOldestFirst) {
  // Pairs share a created_at; later insertions are older.
  for (int i = 0; i < 150; ++i) queue("tx-" + std::to_string(i), kStart + (150 - i) / 2);
  queue("tx-third", kStart + 1000, "3333333333333333333333333333333c");
  queue("tx-foreign", kStart - 10, kPayer, kIssuer);
  queue_only("tx-missing", kStart - 10, kPayer);
  mark();
  pump_chess_stake_outbox(engine());
  EXPECT_EQ(submitted(), 100);
  EXPECT_EQ(number("SELECT COUNT(*) FROM (SELECT submitted FROM chess_stake_outbox WHERE "
                   "transaction_id LIKE 'tx-%' AND transaction_id GLOB 'tx-[0-9]*' "
                   "ORDER BY created_at,rowid LIMIT 100) WHERE submitted=1;"),
            100);
  EXPECT_EQ(events(), "");
  const Container notice = parse_container([&] {
    const std::string text = rows("SELECT plaintext FROM containers WHERE container_id="
                                  "'stake-notice-tx-149';");
    return text.substr(0, text.size() - 2);
  }()).value();
  EXPECT_EQ(notice.type, "PAYMENT_CONFIRMED");
  EXPECT_EQ(notice.to_node, kPayer);
  EXPECT_EQ(notice.created_at, kStart);
  EXPECT_EQ(notice.fields.at("order_id"), "stake-tx-149");
  EXPECT_EQ(rows("SELECT canonical_row FROM transaction_rows WHERE transaction_id='tx-149';"),
            notice.fields.at("transaction_row") + "|\n");
  pump_chess_stake_outbox(engine());
  EXPECT_EQ(submitted(), 150);
  pump_chess_stake_outbox(engine());
  EXPECT_EQ(submitted(), 150);
  const std::string retry = "CHESS_STAKE_NOTIFY_RETRY|tx-third|invalid chess stake outbox|\n";
  EXPECT_EQ(events(), retry + retry);
  EXPECT_EQ(rows("SELECT transaction_id FROM chess_stake_outbox WHERE submitted=0 "
                 "ORDER BY transaction_id;"),
            "tx-foreign|\ntx-missing|\ntx-third|\n");
}

}  // namespace
}  // namespace vedevez::commerce_test
