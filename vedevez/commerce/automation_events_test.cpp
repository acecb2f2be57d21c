#include "vedevez/commerce/automation_events.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "vedevez/commerce/exchange_test_internal.h"
#include "vedevez/core/container.h"
#include "vedevez/ledger/transaction_row.h"

namespace vedevez::commerce_test {
namespace {

constexpr char kClient[] = "2222222222222222222222222222222b";

std::string key_of(char c, std::size_t length = 32) { return std::string(length, c); }

class AutomationTest : public ExchangeTest {
 protected:
  void ready(const std::string& key, const std::string& issuer, const std::string& client,
             std::int64_t amount, std::int64_t expires_at = kStart + 172800) {
    sql("INSERT INTO automation_events(event_key,application,created_at,expires_at,status,"
        "issuer_node_id,client_node_id,amount_minor,updated_at) VALUES('" + key + "','app'," +
        std::to_string(kStart + ++created_) + "," + std::to_string(expires_at) + ",'ready','" +
        issuer + "','" + client + "'," + std::to_string(amount) + ",1);");
  }
  std::string state(const std::string& key) {
    return rows("SELECT status,operation_id,notification_sent,error FROM automation_events "
                "WHERE event_key='" + key + "';");
  }
  std::int64_t register_balance() {
    return number("SELECT balance_minor FROM issuer_balances WHERE holder_node_id='" +
                  std::string(kClient) + "';");
  }
  int created_ = 0;
};

TEST_F(AutomationTest, IssuerCaseWritesTheRowAndRefusesBadDirectives) {
  now_ = kStart + 100;
  const std::string credit = key_of('a'), debit = key_of('b'), over = key_of('c'),
                    zero = key_of('d'), foreign_debit = key_of('e'), self = key_of('f'),
                    expired = key_of('0'), short_key = key_of('1', 31), too_much = key_of('2');
  ready(credit, kNode, kClient, 10000000000);
  ready(debit, kNode, kClient, -10000000000);
  ready(too_much, kNode, kClient, -1);
  ready(over, kNode, kClient, 10000000001);
  ready(zero, kNode, kClient, 0);
  ready(foreign_debit, kIssuer, kClient, -1);
  ready(self, kNode, kNode, 1);
  ready(expired, kNode, kClient, 1, now_);
  ready(short_key, kNode, kClient, 1);
  mark();
  pump_automation_events(engine());
  EXPECT_EQ(state(credit), "confirmed|auto-" + credit + "|1||\n");
  EXPECT_EQ(state(debit), "confirmed|auto-" + debit + "|1||\n");
  EXPECT_EQ(state(too_much), "failed|auto-" + too_much + "|0|client balance is insufficient|\n");
  for (const std::string& key : {over, zero, foreign_debit, self, short_key}) {
    EXPECT_EQ(state(key), "failed|auto-" + key + "|0|invalid automation directive|\n") << key;
  }
  EXPECT_EQ(state(expired), "expired||0||\n");
  EXPECT_EQ(register_balance(), 0);
  EXPECT_EQ(rows("SELECT transaction_id,transaction_kind,from_node_id,to_node_id,amount_minor,"
                 "occurred_at,memo FROM transaction_rows ORDER BY rowid;"),
            "tx-auto-" + credit + "|ISSUE|" + kNode + "|" + kClient + "|10000000000|" +
                std::to_string(now_) + "|automation " + credit + "|\n" + "tx-auto-" + debit +
                "|REDEEM|" + kClient + "|" + kNode + "|10000000000|" + std::to_string(now_) +
                "|automation " + debit + "|\n");
  EXPECT_EQ(containers(), "PAYMENT_CONFIRMED|auto-confirm-" + credit + "|" + kClient + "|\n" +
                              "PAYMENT_CONFIRMED|auto-confirm-" + debit + "|" + kClient + "|\n");
  EXPECT_EQ(number("SELECT COUNT(*) FROM vedevez_events WHERE event_type='AUTOMATION_REJECTED' "
                   "AND details='invalid automation directive';"),
            5);
  EXPECT_EQ(number("SELECT COUNT(*) FROM vedevez_events WHERE event_type='AUTOMATION_FAILED' "
                   "AND related_id='" + too_much + "' AND details='client balance is insufficient';"),
            1);
  mark();
  pump_automation_events(engine());
  EXPECT_EQ(containers(), "");
  EXPECT_EQ(events(), "");
}

TEST_F(AutomationTest, TheClientIsToldAgainUntilTheNoticeGoesOut) {
  const std::string key = key_of('a');
  ready(key, kNode, kClient, 100000000);
  is_mail_down_ = true;
  mark();
  pump_automation_events(engine());
  pump_automation_events(engine());
  EXPECT_EQ(state(key), "confirmed|auto-" + key + "|0|cannot submit envelope to Kiv Mail|\n");
  EXPECT_EQ(number("SELECT COUNT(*) FROM vedevez_events WHERE event_type='AUTOMATION_RETRY';"), 1);
  is_mail_down_ = false;
  pump_automation_events(engine());
  EXPECT_EQ(state(key), "confirmed|auto-" + key + "|1||\n");
  EXPECT_EQ(register_balance(), 100000000);
  EXPECT_EQ(number("SELECT COUNT(*) FROM transaction_rows;"), 1);
}

TEST_F(AutomationTest, ForeignIssuerIsPaidThroughAndAnswersTheEvent) {
  const std::string paid = key_of('a'), refused = key_of('b');
  ready(paid, kIssuer, kClient, 500000000);
  ready(refused, kIssuer, kClient, 100000000);
  set_holding(kIssuer, 1000000000);
  mark();
  pump_automation_events(engine());
  pump_automation_events(engine());
  EXPECT_EQ(state(paid), "sent|auto-" + paid + "|0||\n");
  EXPECT_EQ(containers(),
            "PAYMENT_AUTHORIZATION|auto-auth-" + paid + "|" + kIssuer + "|\n" +
                "DIRECT_TRANSFER|auto-transfer-" + paid + "|" + kIssuer + "|\n" +
                "PAYMENT_AUTHORIZATION|auto-auth-" + refused + "|" + kIssuer + "|\n" +
                "DIRECT_TRANSFER|auto-transfer-" + refused + "|" + kIssuer + "|\n");
  EXPECT_EQ(number("SELECT COUNT(*) FROM vedevez_events WHERE event_type='AUTOMATION_SENT' AND "
                   "details='issuer=" + std::string(kIssuer) + ";client=" + kClient +
                   ";amount=5.00000000';"),
            1);
  const std::string transfer = rows("SELECT plaintext FROM containers WHERE container_id="
                                    "'auto-transfer-" + paid + "';");
  const Container sent = parse_container(transfer.substr(0, transfer.size() - 2)).value();
  EXPECT_EQ(sent.fields.at("memo"), "automation " + paid);
  EXPECT_EQ(sent.fields.at("order_id"), "auto-" + paid);
  EXPECT_EQ(sent.fields.at("amount_minor"), "500000000");

  // A row whose id is not "tx-" + the order id confirms nothing.
  TransactionRow row{"tx-auto-" + paid, TransactionKind::transfer, kIssuer, kNode, kClient,
                     500000000, "auto-" + paid, kStart, "automation " + paid};
  TransactionRow odd = row;
  odd.transaction_id = "tx-other";
  confirm_automation_event(engine(), odd);
  EXPECT_EQ(state(paid), "sent|auto-" + paid + "|0||\n");
  const Container confirmed{"ctr-confirmed", "PAYMENT_CONFIRMED", kIssuer, kNode, kStart,
                            {{"order_id", row.order_id},
                             {"transaction_row", format_transaction_row(row)}}};
  engine().container_handlers().payment_confirmed(engine(), confirmed, kIssuer);
  EXPECT_EQ(state(paid), "confirmed|auto-" + paid + "|1||\n");
  EXPECT_EQ(number("SELECT COUNT(*) FROM vedevez_events WHERE event_type='AUTOMATION_CONFIRMED' "
                   "AND related_id='auto-" + paid + "';"),
            1);

  const Container rejected{"ctr-rejected", "PAYMENT_REJECTED", kIssuer, kNode, kStart,
                           {{"order_id", "auto-" + refused},
                            {"issuer", kIssuer},
                            {"reason", "insufficient funds"}}};
  engine().container_handlers().payment_rejected(engine(), rejected, kIssuer);
  EXPECT_EQ(state(refused), "failed|auto-" + refused + "|0|insufficient funds|\n");
  EXPECT_EQ(number("SELECT COUNT(*) FROM vedevez_events WHERE event_type='AUTOMATION_FAILED' "
                   "AND related_id='auto-" + refused + "' AND details='insufficient funds';"),
            1);
}

}  // namespace
}  // namespace vedevez::commerce_test
