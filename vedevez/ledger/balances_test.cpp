#include "vedevez/ledger/balances.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/ledger_test_internal.h"

namespace vedevez {
namespace {

using ledger_test::failure_of;
using ledger_test::kA;
using ledger_test::kB;
using ledger_test::kI;
using ledger_test::kUnit;
using ledger_test::query_number;
using ledger_test::query_text;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TransactionRow row_of(std::string_view id, std::string_view issuer, std::string_view from,
                      std::string_view to, std::int64_t amount, std::int64_t time = 1000) {
  return ledger_test::test_row(id, issuer, from, to, amount, time, "");
}

class BalancesTest : public ::testing::Test {
 protected:
  BalancesTest() : node_(kI), engine_(node_.start_without_mail(ledger_test::ledger_startup())) {}

  // The issuer's register move and row, in one transaction as the execution
  // runs them.
  void execute(const TransactionRow& row) {
    ImmediateTransaction transaction(engine_->db());
    move_issuer_register(*engine_, row);
    apply_transaction_row(*engine_, row, kI);
    transaction.commit();
  }
  std::string register_rows() {
    return query_text(engine_->db(),
                      "SELECT holder_node_id, balance_minor, updated_at, last_transaction_id "
                      "FROM issuer_balances ORDER BY holder_node_id;");
  }
  void hold_back(std::string_view payer, std::string_view issuer, std::int64_t amount,
                 bool is_issuer_debit) {
    ledger_test::add_protected_payment(*engine_, "protected-" + std::to_string(++protected_count_),
                                       payer, kB, issuer, amount, !is_issuer_debit,
                                       is_issuer_debit);
  }

  test_support::TestNode node_;
  std::unique_ptr<VedevezEngine> engine_;
  int protected_count_ = 0;
};

TEST_F(BalancesTest, IssueRedeemAndTheirLimits) {
  execute(row_of("tx-1", kI, kI, kA, 5 * kUnit, 2000));
  EXPECT_EQ(register_rows(), std::string(kA) + "|500000000|2000|tx-1|\n");

  // A refused debit changes nothing; the exact balance leaves a row of 0,
  // stamped with the row's time even though that lies earlier.
  EXPECT_EQ(failure_of([&] { execute(row_of("tx-2", kI, kA, kI, 5 * kUnit + 1)); }),
            "insufficient issuer-register balance");
  EXPECT_EQ(register_rows(), std::string(kA) + "|500000000|2000|tx-1|\n");
  execute(row_of("tx-3", kI, kA, kI, 5 * kUnit, 1500));
  EXPECT_EQ(register_rows(), std::string(kA) + "|0|1500|tx-3|\n");
  EXPECT_EQ(query_text(engine_->db(),
                       "SELECT transaction_id, transaction_kind, local_balance_after, "
                       "authority_node_id FROM transaction_rows ORDER BY transaction_id;"),
            "tx-1|ISSUE|5.00000000|" + std::string(kI) + "|\ntx-3|REDEEM|0.00000000|" + kI + "|\n");
}

TEST_F(BalancesTest, CreditLeavesRoomForTheRefundReserve) {
  constexpr std::int64_t kReserve = 1000;
  hold_back(kA, kI, kReserve, true);
  hold_back(kA, kI, 50, false);  // another side's reserve: not counted here
  execute(row_of("tx-1", kI, kI, kA, kMax - kReserve - 10));
  EXPECT_EQ(failure_of([&] { execute(row_of("tx-2", kI, kI, kA, 11)); }),
            "issuer balance overflow or protected refund capacity exceeded");
  execute(row_of("tx-3", kI, kI, kA, 10));
  EXPECT_EQ(query_text(engine_->db(), "SELECT balance_minor FROM issuer_balances;"),
            std::to_string(kMax - kReserve) + "|\n");
  EXPECT_EQ(protected_refund_reserve(*engine_, false, kA, ""), kReserve);
  EXPECT_EQ(protected_refund_reserve(*engine_, false, kA, "protected-1"), 0);
}

TEST_F(BalancesTest, IssuerBalanceAfterIsTheRegisterTotal) {
  execute(row_of("tx-1", kI, kI, kA, 7 * kUnit));
  execute(row_of("tx-2", kI, kA, kB, 3 * kUnit));
  EXPECT_EQ(query_text(engine_->db(),
                       "SELECT local_balance_after FROM transaction_rows WHERE "
                       "transaction_id = 'tx-2';"),
            "7.00000000|\n");
  EXPECT_EQ(read_issuer_balance(*engine_, kB), 3 * kUnit);
  EXPECT_EQ(read_issuer_balance(*engine_, "nobody"), 0);
}

TEST_F(BalancesTest, ReplayRule) {
  const TransactionRow row = row_of("tx-1", kI, kI, kA, 5);
  EXPECT_FALSE(is_applied_transaction(*engine_, row));
  execute(row);
  EXPECT_TRUE(is_applied_transaction(*engine_, row));
  TransactionRow other = row;
  other.amount_minor = 6;
  EXPECT_THROW(static_cast<void>(is_applied_transaction(*engine_, other)), std::runtime_error);
  other = row;
  other.occurred_at += 1;  // another second is another transaction
  EXPECT_THROW(static_cast<void>(is_applied_transaction(*engine_, other)), std::runtime_error);
  // The table refuses the same id or text a second time.
  EXPECT_THROW(execute(row), SqliteError);
}

class HolderBalanceTest : public ::testing::Test {
 protected:
  HolderBalanceTest()
      : node_(kA), engine_(node_.start_without_mail(ledger_test::ledger_startup())) {}

  void confirm(const TransactionRow& row) {
    const std::int64_t delta = holder_delta(*engine_, row);
    ImmediateTransaction transaction(engine_->db());
    move_holder_balance(*engine_, row, delta);
    apply_transaction_row(*engine_, row, row.issuer_node_id);
    transaction.commit();
  }

  test_support::TestNode node_;
  std::unique_ptr<VedevezEngine> engine_;
};

TEST_F(HolderBalanceTest, DebitWaitsForTheCreditBeforeIt) {
  const TransactionRow credit = row_of("tx-1", kI, kI, kA, 5 * kUnit, 100);
  const TransactionRow debit = row_of("tx-2", kI, kA, kB, 2 * kUnit, 101);
  EXPECT_EQ(failure_of([&] { confirm(debit); }), "retry: waiting for preceding issuer credit");
  EXPECT_EQ(query_number(engine_->db(), "SELECT COUNT(*) FROM transaction_rows;"), 0);
  confirm(credit);
  confirm(debit);
  EXPECT_EQ(asset_balance_of(*engine_, kI), 3 * kUnit);
  EXPECT_EQ(query_text(engine_->db(),
                       "SELECT transaction_id, local_balance_after FROM transaction_rows "
                       "ORDER BY transaction_id;"),
            "tx-1|5.00000000|\ntx-2|3.00000000|\n");
}

TEST_F(HolderBalanceTest, CreditWaitsForRefundCapacity) {
  ledger_test::add_protected_payment(*engine_, "protected-1", kA, kB, kI, 100, true, false);
  confirm(row_of("tx-1", kI, kI, kA, kMax - 100));
  EXPECT_EQ(failure_of([&] { confirm(row_of("tx-2", kI, kI, kA, 1)); }),
            "retry: waiting for protected refund capacity or preceding issuer debit");
}

TEST_F(HolderBalanceTest, RowsThatDoNotConcernThisHolder) {
  struct Case {
    TransactionRow row;
    const char* message;
  };
  const Case cases[] = {
      {row_of("tx-1", kA, kA, kB, 5), "confirmation does not concern this holder"},
      {row_of("tx-2", kI, kB, kI, 5), "confirmation does not concern this holder"},
      {row_of("tx-3", kI, kA, kA, 5), "payer and payee are the same holder"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { static_cast<void>(holder_delta(*engine_, c.row)); }), c.message)
        << c.row.transaction_id;
  }
}

}  // namespace
}  // namespace vedevez
