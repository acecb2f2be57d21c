// The console's exchange trade against a stored quote: every refusal at its
// boundary, the wait for the arbiter's acceptance, and the payment after
// it; and the list of protected payments.

#include "vedevez/console/console_operations.h"

#include <gtest/gtest.h>

#include "vedevez/console/console_internal.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/test_support/test_queries.h"

namespace vedevez {
namespace {

using namespace std::chrono_literals;
using test_support::query_number;
using test_support::query_text;
using test_support::TestNode;

constexpr std::int64_t kNow = 1800000000;
constexpr std::int64_t kUnit = 100000000;
const TradeWait kQuickWait{0ms, 2, 0ms};

class TradeTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_ = node_.start(console_internal::finance_startup()); }
  // A quote of the arbiter: by default 2 own units per unit bought, 1.5 per
  // unit sold.
  void quote(std::int64_t age, int enabled = 1, std::int64_t buy_rate = 2 * kUnit) {
    Statement insert(engine_->db(),
                     "INSERT OR REPLACE INTO chess_exchange_quotes VALUES(?1, ?2, ?3, ?4, 0, 4.5, "
                     "?5, 'fine', ?6);");
    insert.bind_text(1, arbiter_);
    insert.bind_int64(2, buy_rate);
    insert.bind_int64(3, 150000000);
    insert.bind_int64(4, 10 * kUnit);
    insert.bind_int64(5, enabled);
    insert.bind_int64(6, kNow - age);
    insert.step_done();
  }
  std::string trade(std::string_view arbiter, std::string_view side, std::int64_t quantity,
                    const std::function<void()>& callback = {}) {
    try {
      return exchange_trade(*engine_, arbiter, side, quantity, callback, kQuickWait);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  std::int64_t sent(const std::string& type) {
    return query_number(engine_->db(), "SELECT COUNT(*) FROM containers WHERE container_type = '" +
                                           type + "' AND to_node_id = '" + arbiter_ + "';");
  }
  // The key of the newest AUTOMATION_START.
  std::string started_key() {
    Statement select(engine_->db(),
                     "SELECT plaintext FROM containers WHERE container_type = 'AUTOMATION_START' "
                     "ORDER BY rowid DESC LIMIT 1;");
    if (!select.step_row()) return {};
    return parse_container(select.column_text(0))->fields.at("key");
  }

  ScopedClockSource clock_{[] { return kNow; }};
  TestNode node_;
  std::unique_ptr<VedevezEngine> engine_;
  std::string arbiter_ = "0123456789abcdef0123456789abcdef";
};

TEST_F(TradeTest, RefusalsAtTheirBoundariesSendNothing) {
  EXPECT_EQ(trade("bad arbiter", "buy", 1), "invalid arbiter");
  EXPECT_EQ(trade(node_.node_id(), "buy", kUnit), "choose another arbiter");
  EXPECT_EQ(trade(arbiter_, "hold", kUnit), "invalid exchange trade");
  EXPECT_EQ(trade(arbiter_, "buy", 0), "invalid exchange trade");
  const std::string stale = "exchange quote unavailable or older than two minutes; refresh it";
  EXPECT_EQ(trade(arbiter_, "buy", kUnit), stale);
  quote(121);
  EXPECT_EQ(trade(arbiter_, "buy", kUnit), stale);
  quote(0, 0);
  EXPECT_EQ(trade(arbiter_, "buy", kUnit), stale);
  quote(120);
  EXPECT_EQ(trade(arbiter_, "buy", 10 * kUnit + 1), "exchange quantity exceeds the limit");
  EXPECT_EQ(trade(arbiter_, "sell", 100 * kUnit + 1), "exchange quantity exceeds the limit");
  EXPECT_EQ(trade(arbiter_, "sell", 11 * kUnit), "insufficient arbiter currency");
  quote(0, 1, 1);  // 0.00000001 own units a unit
  EXPECT_EQ(trade(arbiter_, "buy", kUnit - 1), "exchange amount rounds to zero");
  EXPECT_EQ(sent("AUTOMATION_START") + sent("KEY"), 0);
}

TEST_F(TradeTest, NoPaymentLeavesWithoutTheArbitersAcceptance) {
  quote(120);
  int looks = 0;
  const std::string refused = trade(arbiter_, "buy", 10 * kUnit, [&] { ++looks; });
  const std::string key = started_key();
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(refused,
            "arbiter did not confirm the exchange terms; no payment sent (key=" + key + ")");
  EXPECT_EQ(looks, 2);
  EXPECT_EQ(sent("KEY"), 1);
  EXPECT_EQ(sent("DIRECT_TRANSFER") + sent("PAYMENT_AUTHORIZATION"), 0);
}

TEST_F(TradeTest, AnAcceptedBuyIsPaidAndNamed) {
  quote(0);
  const auto accept = [&] {
    Statement insert(engine_->db(), "INSERT OR IGNORE INTO chess_exchange_acks VALUES(?1, ?2, 0);");
    insert.bind_text(1, arbiter_);
    insert.bind_text(2, started_key());
    insert.step_done();
  };
  // 3 units bought at 2: 6 own units paid.
  const std::string result = trade(arbiter_, "buy", 3 * kUnit, accept);
  const std::string key = started_key();
  EXPECT_EQ(result, "key=" + key + "\ntransaction=tx-chess-exchange-" + key + "\nstatus=submitted\n");
  EXPECT_EQ(sent("AUTOMATION_FINISH"), 1);
  EXPECT_EQ(query_text(engine_->db(),
                       "SELECT amount_minor, memo FROM transaction_rows;"),
            "600000000|Automation key=" + key + "|\n");
}

TEST_F(TradeTest, ProtectedPaymentsListNewestFirst) {
  EXPECT_EQ(list_protected_payments(*engine_), "");
  exec_sql(engine_->db(),
           "INSERT INTO protected_payments(id, payer, payee, issuer, amount, memo, created, "
           "expires, state, attempts, reason) VALUES "
           "('p-b', 'x', 'y', 'z', 150000000, '', 10, 99, 'held', 1, ''), "
           "('p-a', 'x', 'y', 'z', 1, '', 10, 98, 'released', 0, 'code ok'), "
           "('p-old', 'x', 'y', 'z', 1, '', 5, 97, 'refunded', 3, 'expired');");
  EXPECT_EQ(list_protected_payments(*engine_),
            "p-a\npayer=x\npayee=y\nissuer=z\namount=0.00000001\nstate=released\n"
            "attempts=0/3\nexpires=98\nreason=code ok\n\n"
            "p-b\npayer=x\npayee=y\nissuer=z\namount=1.50000000\nstate=held\n"
            "attempts=1/3\nexpires=99\nreason=\n\n"
            "p-old\npayer=x\npayee=y\nissuer=z\namount=0.00000001\nstate=refunded\n"
            "attempts=3/3\nexpires=97\nreason=expired\n\n");
}

}  // namespace
}  // namespace vedevez
