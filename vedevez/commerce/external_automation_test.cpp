#include "vedevez/commerce/external_automation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "vedevez/commerce/exchange_test_internal.h"
#include "vedevez/core/container.h"
#include "vedevez/ledger/balances.h"
#include "vedevez/ledger/transaction_row.h"

namespace vedevez::commerce_test {
namespace {

// The partner pays in its own units; the exchanger pays out its own
// (kNode) or a third issuer's (kIssuer) units to the partner.
constexpr char kPartner[] = "2222222222222222222222222222222b";
constexpr char kOther[] = "3333333333333333333333333333333c";
const std::string kKey(32, 'e');

class ExternalAutomationTest : public ExchangeTest {
 protected:
  void policy(const std::string& payout_issuer = kNode, std::int64_t budget = 1000000000) {
    add_external_automation_policy(engine(), kPartner, kPartner, payout_issuer, kPartner, 2, 3,
                                   3, 300000000, budget);
  }
  Container start_container(const std::map<std::string, std::string>& changes = {},
                            const std::string& payout_issuer = kNode) {
    Container c;
    c.container_id = "ctr-start";
    c.type = "AUTOMATION_START";
    c.from_node = kPartner;
    c.to_node = kNode;
    c.created_at = now_;
    c.fields = {{"key", kKey},
                {"initiator_node_id", kPartner},
                {"incoming_issuer", kPartner},
                {"payout_issuer", payout_issuer},
                {"recipient", kPartner},
                {"formula", "incoming_times_rate"},
                {"expires_at", std::to_string(now_ + 600)},
                {"rate_numerator", "2"},
                {"rate_denominator", "3"},
                {"minimum_incoming_minor", "3"},
                {"maximum_incoming_minor", "300000000"}};
    for (const auto& [name, value] : changes) {
      if (value == "-") {
        c.fields.erase(name);
      } else {
        c.fields[name] = value;
      }
    }
    return c;
  }
  std::string start(const std::map<std::string, std::string>& changes = {},
                    const std::string& payout_issuer = kNode,
                    const std::string& sender = kPartner) {
    return failure_of(
        [&] { handle_automation_start(engine(), start_container(changes, payout_issuer), sender); });
  }
  std::string finish(const std::string& transaction_id, const std::string& key = kKey) {
    Container c;
    c.container_id = "ctr-finish";
    c.type = "AUTOMATION_FINISH";
    c.from_node = kPartner;
    c.to_node = kNode;
    c.created_at = now_;
    c.fields = {{"key", key}, {"incoming_transaction_id", transaction_id}};
    return failure_of([&] { handle_automation_finish(engine(), c, kPartner); });
  }
  // The partner's payment as its issuer's confirmation stores it here.
  void incoming(const std::string& transaction_id, std::int64_t amount, std::int64_t occurred_at,
                const std::string& memo = "Automation key=" + kKey) {
    TransactionRow row;
    row.transaction_id = transaction_id;
    row.issuer_node_id = kPartner;
    row.from_node_id = kPartner;
    row.to_node_id = kNode;
    row.amount_minor = amount;
    row.order_id = transaction_id.substr(3);
    row.occurred_at = occurred_at;
    row.memo = memo;
    apply_transaction_row(engine(), row, kPartner);
  }
  std::string scenario(const std::string& key = kKey) {
    return rows("SELECT status,incoming_transaction_id,payout_amount_minor,payout_operation_id,"
                "error FROM external_automation_events WHERE event_key='" + key + "';");
  }
  std::int64_t budget() {
    return number("SELECT remaining_payout_minor FROM external_automation_policies;");
  }
  // The payout row as the payout issuer kIssuer confirms it.
  static TransactionRow payout_row(std::int64_t amount) {
    TransactionRow row;
    row.transaction_id = "tx-extauto-" + kKey;
    row.issuer_node_id = kIssuer;
    row.from_node_id = kNode;
    row.to_node_id = kPartner;
    row.amount_minor = amount;
    row.order_id = "extauto-" + kKey;
    row.occurred_at = kStart;
    row.memo = "Automation payout key=" + kKey;
    return row;
  }
};

TEST(ExternalAutomationFormula, PaysOnReducedFactorsWithinTheSafetyLimit) {
  struct Case {
    std::int64_t incoming, numerator, denominator;
    std::int64_t payout;  // 0: refused with `error`
    std::string error;
  };
  const std::string kLimit = "automation payout outside 200-unit safety limit";
  const Case cases[] = {
      {10, 1, 3, 3, ""},
      {300000000, 2, 3, 200000000, ""},
      {1, 1, 2, 0, kLimit},
      {20000000000, 1, 1, 20000000000, ""},
      {20000000001, 1, 1, 0, kLimit},
      {4611686018427387903, 3, 1, 0, "automation amount overflow"},
      {4611686018427387903, 2, 2, 0, kLimit},
      {0, 1, 1, 0, "invalid automation formula"},
      {1, 0, 1, 0, "invalid automation formula"},
      {1, 1, -1, 0, "invalid automation formula"},
  };
  for (const Case& c : cases) {
    const std::string line = std::to_string(c.incoming) + "*" + std::to_string(c.numerator) +
                             "/" + std::to_string(c.denominator);
    std::int64_t payout = 0;
    EXPECT_EQ(failure_of([&] {
                payout = check_automation_formula(c.incoming, c.numerator, c.denominator);
              }),
              c.error)
        << line;
    EXPECT_EQ(payout, c.payout) << line;
  }
}

TEST_F(ExternalAutomationTest, PoliciesAreCheckedAndReplacedWhole) {
  struct Case {
    std::string partner, recipient;
    std::int64_t numerator, denominator, minimum, maximum, budget;
    std::string error;
  };
  const std::string kInvalid = "invalid external automation policy";
  const Case cases[] = {
      {kPartner, kPartner, 1, 1, 1, 4611686018427387903, 0, ""},
      {kPartner, kPartner, 1, 1, 1, 4611686018427387903 + 1LL, 0, kInvalid},
      {kNode, kPartner, 1, 1, 1, 1, 1, kInvalid},
      {kPartner, kNode, 1, 1, 1, 1, 1, kInvalid},
      {kPartner, kPartner, 0, 1, 1, 1, 1, kInvalid},
      {kPartner, kPartner, 1, 0, 1, 1, 1, kInvalid},
      {kPartner, kPartner, 1, 1, 0, 1, 1, kInvalid},
      {kPartner, kPartner, 1, 1, 2, 1, 1, kInvalid},
      {kPartner, kPartner, 1, 1, 1, 1, -1, kInvalid},
      {"bad id", kPartner, 1, 1, 1, 1, 1, "invalid partner"},
      {kPartner, "", 1, 1, 1, 1, 1, "invalid recipient"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] {
                add_external_automation_policy(engine(), c.partner, kPartner, kNode, c.recipient,
                                               c.numerator, c.denominator, c.minimum, c.maximum,
                                               c.budget);
              }),
              c.error)
        << c.partner << " " << c.maximum << " " << c.budget;
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM external_automation_policies;"), 1);
  sql("UPDATE external_automation_policies SET enabled=0;");
  now_ += 5;
  mark();
  add_external_automation_policy(engine(), kPartner, kPartner, kNode, kPartner, 2, 3, 3, 9, 7);
  EXPECT_EQ(rows("SELECT rate_numerator,rate_denominator,minimum_incoming_minor,"
                 "maximum_incoming_minor,remaining_payout_minor,enabled,updated_at "
                 "FROM external_automation_policies;"),
            "2|3|3|9|7|1|" + std::to_string(now_) + "|\n");
  EXPECT_EQ(events(), "EXTERNAL_AUTOMATION_POLICY|" + std::string(kPartner) + "|incoming=" +
                          kPartner + ";payout=" + kNode + ";recipient=" + kPartner + "|\n");
}

TEST_F(ExternalAutomationTest, StartsAreRefusedUnlessWellFormedAndAuthorized) {
  policy();
  const std::string kInvalid = "invalid external automation start";
  const std::string kUnauthorized = "external automation scenario is not locally authorized";
  const std::string expiry_max = std::to_string(now_ + 2592000);
  struct Case {
    std::map<std::string, std::string> changes;
    std::string error;
  };
  const Case cases[] = {
      {{{"key", std::string(31, 'e')}}, kInvalid},
      {{{"key", std::string(31, 'e') + "g"}}, kInvalid},
      {{{"initiator_node_id", kOther}}, kInvalid},
      {{{"recipient", kNode}}, kInvalid},
      {{{"payout_issuer", std::string(129, 'p')}}, kInvalid},
      {{{"formula", "incoming_plus_rate"}}, kInvalid},
      {{{"expires_at", std::to_string(now_)}}, kInvalid},
      {{{"expires_at", std::to_string(now_ + 2592001)}}, kInvalid},
      {{{"maximum_incoming_minor", "2"}}, kInvalid},
      {{{"rate_numerator", "0"}}, kInvalid},
      {{{"formula", "-"}}, "missing field: formula"},
      {{{"expires_at", "soon"}}, "invalid number: expires_at"},
      {{{"maximum_incoming_minor", "300000001"}}, kUnauthorized},
      {{{"minimum_incoming_minor", "2"}}, kUnauthorized},
      {{{"rate_numerator", "4"}, {"rate_denominator", "6"}}, kUnauthorized},
      {{{"recipient", kOther}}, kUnauthorized},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(start(c.changes), c.error) << c.changes.begin()->first << "="
                                         << c.changes.begin()->second;
  }
  EXPECT_EQ(start({}, kNode, kOther), kInvalid);  // the initiator is not the sender
  EXPECT_EQ(number("SELECT COUNT(*) FROM external_automation_events;"), 0);

  mark();
  EXPECT_EQ(start({{"expires_at", expiry_max}}), "");
  EXPECT_EQ(events(), "EXTERNAL_AUTOMATION_REGISTERED|" + kKey + "|partner=" + kPartner +
                          ";expires=" + expiry_max + "|\n");
  EXPECT_EQ(containers(), "");  // no exchanger.conf: no acknowledgement
  EXPECT_EQ(start(), "external automation key already exists");
  // The same key from another partner is another scenario.
  add_external_automation_policy(engine(), kOther, kPartner, kNode, kPartner, 2, 3, 3, 3, 2);
  EXPECT_EQ(start({{"initiator_node_id", kOther}, {"maximum_incoming_minor", "3"}}, kNode, kOther),
            "");
  // A policy whose budget is used up authorizes nothing.
  sql("UPDATE external_automation_policies SET remaining_payout_minor=0;");
  EXPECT_EQ(start({{"key", std::string(32, 'f')}}), kUnauthorized);
}

TEST_F(ExternalAutomationTest, FinishBeforeThePaymentWaitsAndThePumpPaysOnceItArrives) {
  policy();
  ASSERT_EQ(start(), "");
  now_ += 10;
  EXPECT_EQ(finish("tx-in-1"), "");
  EXPECT_EQ(scenario(), "awaiting_incoming|tx-in-1|0|||\n");
  EXPECT_EQ(finish("tx-in-2"), "external automation finish conflict");
  pump_external_automation(engine());
  EXPECT_EQ(scenario(), "awaiting_incoming|tx-in-1|0|||\n");

  incoming("tx-in-1", 300000000, now_);
  now_ += 10;
  mark();
  pump_external_automation(engine());
  // This node issues the payout: paid and confirmed in the same pass.
  EXPECT_EQ(scenario(), "confirmed|tx-in-1|200000000|extauto-" + kKey + "||\n");
  EXPECT_EQ(budget(), 800000000);
  EXPECT_EQ(rows("SELECT transaction_kind,issuer_node_id,to_node_id,amount_minor,occurred_at,memo "
                 "FROM transaction_rows WHERE transaction_id='tx-extauto-" + kKey + "';"),
            "ISSUE|" + std::string(kNode) + "|" + kPartner + "|200000000|" +
                std::to_string(kStart) + "|Automation payout key=" + kKey + "|\n");
  EXPECT_EQ(number("SELECT COUNT(*) FROM vedevez_events WHERE event_type IN("
                   "'EXTERNAL_AUTOMATION_READY','EXTERNAL_AUTOMATION_PAYOUT');"),
            2);
  EXPECT_EQ(number("SELECT COUNT(*) FROM vedevez_events WHERE event_type="
                   "'EXTERNAL_AUTOMATION_PAYOUT' AND details='to=" + std::string(kPartner) +
                   ";amount=2.00000000';"),
            1);
  EXPECT_EQ(finish("tx-in-1"), "external automation key already used");
  pump_external_automation(engine());
  EXPECT_EQ(budget(), 800000000);
  EXPECT_EQ(number("SELECT COUNT(*) FROM transaction_rows;"), 2);
  // A stop after the payout but before its status: the next pass pays again
  // as a replay of the same row.
  sql("UPDATE external_automation_events SET status='processing';");
  pump_external_automation(engine());
  EXPECT_EQ(scenario(), "confirmed|tx-in-1|200000000|extauto-" + kKey + "||\n");
  EXPECT_EQ(number("SELECT COUNT(*) FROM transaction_rows;"), 2);
  EXPECT_EQ(number("SELECT balance_minor FROM issuer_balances WHERE holder_node_id='" +
                   std::string(kPartner) + "';"),
            200000000);
}

TEST_F(ExternalAutomationTest, FinishesCheckThePaymentAndTheBudget) {
  policy(kNode, 100000000);
  ASSERT_EQ(start(), "");
  EXPECT_EQ(finish("tx-x", std::string(32, 'd')), "external automation key not registered");
  EXPECT_EQ(finish("bad id"), "invalid external automation finish");
  // 300 seconds before the scenario's start still matches; 301 do not.
  incoming("tx-early", 3, kStart - 301);
  EXPECT_EQ(finish("tx-early"), "confirmed payment does not match automation scenario");
  incoming("tx-memo", 3, kStart, "Automation key=" + std::string(32, 'd'));
  EXPECT_EQ(finish("tx-memo"), "confirmed payment does not match automation scenario");
  incoming("tx-big", 300000000, kStart);
  EXPECT_EQ(finish("tx-big"), "external automation payout limit exceeded");
  incoming("tx-small", 3, kStart);
  sql("UPDATE external_automation_policies SET minimum_incoming_minor=4;");
  EXPECT_EQ(finish("tx-small"), "external automation policy changed");
  sql("UPDATE external_automation_policies SET minimum_incoming_minor=3;");
  EXPECT_EQ(scenario(), "registered||0|||\n");
  EXPECT_EQ(budget(), 100000000);
  incoming("tx-ok", 3, kStart - 300);
  EXPECT_EQ(finish("tx-ok"), "");
  EXPECT_EQ(scenario(), "processing|tx-ok|2|extauto-" + kKey + "||\n");
  EXPECT_EQ(budget(), 99999998);

  // A scenario that waits for its payment fails when the pump's finish does.
  const std::string waiting(32, 'c');
  ASSERT_EQ(start({{"key", waiting}}), "");
  EXPECT_EQ(finish("tx-ok", waiting), "confirmed payment does not match automation scenario");
  EXPECT_EQ(scenario(waiting), "registered||0|||\n");
  EXPECT_EQ(finish("tx-late", waiting), "");
  incoming("tx-late", 3, kStart, "Automation key=" + kKey);
  pump_external_automation(engine());
  EXPECT_EQ(scenario(waiting),
            "failed|tx-late|0||confirmed payment does not match automation scenario|\n");
  // The scenario's end: a registered one expires, a reserved one never.
  const std::string expiring(32, 'b');
  ASSERT_EQ(start({{"key", expiring}}), "");
  now_ += 600;
  pump_external_automation(engine());
  EXPECT_EQ(scenario(expiring), "expired||0|||\n");
  EXPECT_EQ(scenario(), "confirmed|tx-ok|2|extauto-" + kKey + "||\n");
}

TEST_F(ExternalAutomationTest, ABusyDatabaseLeavesAWaitingScenarioForTheNextPass) {
  policy();
  ASSERT_EQ(start(), "");
  ASSERT_EQ(finish("tx-in"), "");
  incoming("tx-in", 3, kStart);
  // Another program takes the write lock once the pass has listed the
  // waiting scenarios, so the finish run again finds the database busy.
  Database other;
  open_database(other, (node_.path() / "vedevez_v2.sqlite").string());
  {
    StatementTrace trace(db(), [&](std::string_view text) {
      if (text.find("status='awaiting_incoming' ORDER BY") != std::string_view::npos) {
        begin_immediate(other.get());
      }
      // It lets go before anything could mark the scenario failed.
      if (text.find("SET status='failed'") != std::string_view::npos) {
        rollback_quietly(other.get());
      }
    });
    pump_external_automation(engine());
  }
  rollback_quietly(other.get());
  EXPECT_EQ(scenario(), "awaiting_incoming|tx-in|0|||\n");
  pump_external_automation(engine());
  EXPECT_EQ(scenario(), "confirmed|tx-in|2|extauto-" + kKey + "||\n");
}

TEST_F(ExternalAutomationTest, AForeignPayoutIsSentAndItsRejectionGivesTheBudgetBack) {
  policy(kIssuer);
  set_holding(kIssuer, 1000000000);
  ASSERT_EQ(start({}, kIssuer), "");
  incoming("tx-in", 299999999, kStart);
  ASSERT_EQ(finish("tx-in"), "");
  EXPECT_EQ(budget(), 1000000000 - 199999999);
  mark();
  pump_external_automation(engine());
  const std::string operation = "extauto-" + kKey;
  EXPECT_EQ(scenario(), "sent|tx-in|199999999|" + operation + "||\n");
  EXPECT_EQ(rows("SELECT container_type,to_node_id FROM containers WHERE direction='outbound' "
                 "ORDER BY rowid;"),
            "PAYMENT_AUTHORIZATION|" + std::string(kIssuer) + "|\nDIRECT_TRANSFER|" + kIssuer +
                "|\n");
  pump_external_automation(engine());  // sent waits for the issuer
  EXPECT_EQ(number("SELECT COUNT(*) FROM containers WHERE direction='outbound';"), 2);

  TransactionRow row = payout_row(199999998);
  confirm_external_automation_payout(engine(), row);  // another amount
  EXPECT_EQ(scenario(), "sent|tx-in|199999999|" + operation + "||\n");
  fail_external_automation_payout(engine(), operation, kOther, "not the issuer");
  EXPECT_EQ(scenario(), "sent|tx-in|199999999|" + operation + "||\n");

  mark();
  fail_external_automation_payout(engine(), operation, kIssuer, "insufficient balance");
  EXPECT_EQ(scenario(), "failed|tx-in|199999999|" + operation + "|insufficient balance|\n");
  EXPECT_EQ(budget(), 1000000000);
  EXPECT_EQ(events(), "EXTERNAL_AUTOMATION_FAILED|" + kKey + "|insufficient balance|\n");
  fail_external_automation_payout(engine(), operation, kIssuer, "insufficient balance");
  row.amount_minor = 199999999;
  confirm_external_automation_payout(engine(), row);
  EXPECT_EQ(budget(), 1000000000);
  EXPECT_EQ(scenario(), "failed|tx-in|199999999|" + operation + "|insufficient balance|\n");
  EXPECT_EQ(events(), "EXTERNAL_AUTOMATION_FAILED|" + kKey + "|insufficient balance|\n");
}

TEST_F(ExternalAutomationTest, TheIssuersConfirmationEndsASentPayout) {
  policy(kIssuer);
  ASSERT_EQ(start({}, kIssuer), "");
  incoming("tx-in", 3, kStart);
  ASSERT_EQ(finish("tx-in"), "");
  pump_external_automation(engine());
  const std::string operation = "extauto-" + kKey;
  const TransactionRow row = payout_row(2);
  mark();
  confirm_external_automation_payout(engine(), row);
  EXPECT_EQ(scenario(), "confirmed|tx-in|2|" + operation + "||\n");
  EXPECT_EQ(events(), "EXTERNAL_AUTOMATION_CONFIRMED|" + operation + "|" +
                          format_transaction_row(row) + "|\n");
  fail_external_automation_payout(engine(), operation, kIssuer, "late");
  EXPECT_EQ(scenario(), "confirmed|tx-in|2|" + operation + "||\n");
  EXPECT_EQ(budget(), 1000000000 - 2);
}

}  // namespace
}  // namespace vedevez::commerce_test
