// A process killed between any two statements of a payment leaves the
// register, the balances, the rows and the authorization either all before
// or all after the payment, and the payment then completes exactly once.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/confirmations.h"
#include "vedevez/ledger/ledger_test_internal.h"
#include "vedevez/ledger/payments.h"
#include "vedevez/ledger/transaction_row.h"

namespace vedevez::ledger_test {
namespace {

constexpr int kKilled = 9;

std::string ledger_state(VedevezEngine& engine) {
  return query_text(engine.db(),
                    "SELECT holder_node_id, balance_minor, last_transaction_id "
                    "FROM issuer_balances ORDER BY holder_node_id;") +
         query_text(engine.db(),
                    "SELECT issuer_node_id, balance_minor, last_transaction_id "
                    "FROM asset_balances;") +
         query_text(engine.db(),
                    "SELECT canonical_row, local_balance_after FROM transaction_rows "
                    "ORDER BY transaction_id;") +
         query_text(engine.db(),
                    "SELECT order_id, status, transaction_id FROM payment_authorizations "
                    "ORDER BY order_id;");
}

struct Payment {
  const char* node_id;
  std::function<void(VedevezEngine&)> prepare;
  std::function<void(VedevezEngine&)> pay;
};

// Numbers the statements of the payment's transaction from its BEGIN on
// and hands each number with its text to `on_statement`.
class TransactionCounter {
 public:
  explicit TransactionCounter(std::function<void(int, std::string_view)> on_statement)
      : on_statement_(std::move(on_statement)) {}
  void see(std::string_view sql) {
    if (count_ == 0 && !sql.starts_with("BEGIN IMMEDIATE")) return;
    on_statement_(++count_, sql);
  }

 private:
  std::function<void(int, std::string_view)> on_statement_;
  int count_ = 0;
};

void kill_before_every_statement(const Payment& payment) {
  std::string before;
  std::string after;
  int commit_index = 0;
  {
    test_support::TestNode node(payment.node_id);
    auto engine = node.start(ledger_startup());
    payment.prepare(*engine);
    before = ledger_state(*engine);
    TransactionCounter counter([&](int index, std::string_view sql) {
      if (commit_index == 0 && sql.starts_with("COMMIT")) commit_index = index;
    });
    {
      StatementTrace trace(engine->db(), [&](std::string_view sql) { counter.see(sql); });
      payment.pay(*engine);
    }
    after = ledger_state(*engine);
  }
  ASSERT_NE(before, after);
  ASSERT_GT(commit_index, 3);

  // The last round is killed just after COMMIT.
  for (int kill_at = 1; kill_at <= commit_index + 1; ++kill_at) {
    test_support::TestNode node(payment.node_id);
    {
      auto engine = node.start(ledger_startup());
      payment.prepare(*engine);
    }
    EXPECT_EXIT(
        {
          auto engine = node.start(ledger_startup());
          TransactionCounter counter([&](int index, std::string_view) {
            if (index == kill_at) std::_Exit(kKilled);
          });
          StatementTrace trace(engine->db(), [&](std::string_view sql) { counter.see(sql); });
          payment.pay(*engine);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(kKilled), "")
        << "killed before statement " << kill_at;
    auto engine = node.start(ledger_startup());
    EXPECT_EQ(ledger_state(*engine), kill_at <= commit_index ? before : after)
        << "killed before statement " << kill_at;
    payment.pay(*engine);
    EXPECT_EQ(ledger_state(*engine), after) << "killed before statement " << kill_at;
  }
}

class LedgerCrash : public ::testing::Test {
 protected:
  LedgerCrash() { GTEST_FLAG_SET(death_test_style, "fast"); }
  ScopedClockSource clock_{[] { return kStart; }};
};

TEST_F(LedgerCrash, IssuerTransferIsAllOrNothing) {
  const Container transfer = peer_container("DIRECT_TRANSFER", kA, kI,
                                            {{"order_id", "o-1"},
                                             {"payer", kA},
                                             {"payee", kB},
                                             {"issuer", kI},
                                             {"amount_minor", "300000000"},
                                             {"memo", "m"}});
  kill_before_every_statement(
      {kI,
       [](VedevezEngine& engine) {
         send_direct_transfer(engine, kA, kI, 10 * kUnit, "", "seed");
         handle_payment_authorization(engine,
                                      peer_container("PAYMENT_AUTHORIZATION", kA, kI,
                                                     {{"order_id", "o-1"},
                                                      {"payer", kA},
                                                      {"payee", kB},
                                                      {"issuer", kI},
                                                      {"maximum_amount_minor", "500000000"}}),
                                      kA);
       },
       [&](VedevezEngine& engine) { handle_direct_transfer(engine, transfer, kA); }});
}

TEST_F(LedgerCrash, HolderConfirmationIsAllOrNothing) {
  const auto confirmation = [](const std::string& id, const std::string& from,
                               const std::string& to, std::int64_t amount) {
    const TransactionRow row = test_row("tx-" + id, kI, from, to, amount);
    return peer_container("PAYMENT_CONFIRMED", kI, kA,
                          {{"order_id", id}, {"transaction_row", format_transaction_row(row)}});
  };
  const Container credit = confirmation("in", kI, kA, 5 * kUnit);
  const Container debit = confirmation("out", kA, kB, 2 * kUnit);
  kill_before_every_statement(
      {kA, [&](VedevezEngine& engine) { handle_payment_confirmed(engine, credit, kI); },
       [&](VedevezEngine& engine) { handle_payment_confirmed(engine, debit, kI); }});
}

}  // namespace
}  // namespace vedevez::ledger_test
