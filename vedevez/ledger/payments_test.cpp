#include "vedevez/ledger/payments.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "vedevez/core/container_dispatch.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/ledger/balances.h"
#include "vedevez/ledger/ledger_test_internal.h"
#include "vedevez/ledger/transaction_row.h"

namespace vedevez::ledger_test {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Words a hostile or mistaken payer may name as a node.
const std::vector<std::string> kNotNodeIds = {"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB",
                                              std::string(31, 'b'), std::string(33, 'b'),
                                              "not-a-node", "../../etc/passwd"};

// The fields of a payment container.
std::map<std::string, std::string> terms(const std::string& order_id, const std::string& payer,
                                         const std::string& payee, const std::string& issuer) {
  return {{"order_id", order_id}, {"payer", payer}, {"payee", payee}, {"issuer", issuer}};
}

Container authorization(const std::string& order_id, const std::string& payer,
                        const std::string& payee, std::int64_t maximum,
                        const std::string& issuer = kI) {
  auto fields = terms(order_id, payer, payee, issuer);
  fields["maximum_amount_minor"] = std::to_string(maximum);
  return peer_container("PAYMENT_AUTHORIZATION", payer, issuer, fields);
}

Container request(const std::string& order_id, const std::string& payer, const std::string& payee,
                  std::int64_t amount, const std::string& sender) {
  auto fields = terms(order_id, payer, payee, kI);
  fields["amount_minor"] = std::to_string(amount);
  fields["memo"] = "shop=s1";
  return peer_container("PAYMENT_REQUEST", sender, kI, fields);
}

Container transfer(const std::string& order_id, const std::string& payer, const std::string& payee,
                   std::int64_t amount) {
  auto fields = terms(order_id, payer, payee, kI);
  fields["amount_minor"] = std::to_string(amount);
  fields["memo"] = "m";
  return peer_container("DIRECT_TRANSFER", payer, kI, fields);
}

std::string tabs(std::initializer_list<std::string> fields) {
  std::string text;
  for (const std::string& field : fields) text += (text.empty() ? "" : "\t") + field;
  return text;
}

constexpr char kRowsSql[] =
    "SELECT canonical_row, received_from_node_id, local_balance_after FROM transaction_rows "
    "ORDER BY occurred_at, transaction_id;";
constexpr char kRegisterSql[] =
    "SELECT holder_node_id, balance_minor, updated_at, last_transaction_id FROM issuer_balances "
    "ORDER BY holder_node_id;";
constexpr char kAssetSql[] =
    "SELECT issuer_node_id, balance_minor, updated_at, last_transaction_id FROM asset_balances;";

using Payments = ThreeNodes;

TEST_F(Payments, IssueThenTransferAgreeAtIssuerAndHolders) {
  EXPECT_EQ(send_direct_transfer(*i_, kA, kI, 10 * kUnit, "", "issue-1"), "issue-1");
  exchange();
  now_ += 10;
  send_direct_transfer(*a_, kB, kI, 4 * kUnit, "rent \xE2\x82\xAC", "move-1", kStart + 5);
  exchange();

  const std::string issue = tabs({"KF-TX/1", "tx-issue-1", "ISSUE", kI, kI, kA, "1000000000",
                                  "issue-1", "1700000000", "direct%20transfer"});
  const std::string move = tabs({"KF-TX/1", "tx-move-1", "TRANSFER", kI, kA, kB, "400000000",
                                 "move-1", "1700000005", "rent%20%E2%82%AC"});
  // Byte-identical rows everywhere; each node's own balance after each.
  EXPECT_EQ(rows(*i_, kRowsSql),
            issue + "|" + kI + "|10.00000000|\n" + move + "|" + kA + "|10.00000000|\n");
  EXPECT_EQ(rows(*a_, kRowsSql),
            issue + "|" + kI + "|10.00000000|\n" + move + "|" + kI + "|6.00000000|\n");
  EXPECT_EQ(rows(*b_, kRowsSql), move + "|" + kI + "|4.00000000|\n");
  EXPECT_EQ(rows(*i_, kRegisterSql), std::string(kA) + "|600000000|1700000005|tx-move-1|\n" + kB +
                                         "|400000000|1700000005|tx-move-1|\n");
  EXPECT_EQ(rows(*a_, kAssetSql), std::string(kI) + "|600000000|1700000005|tx-move-1|\n");
  EXPECT_EQ(rows(*b_, kAssetSql), std::string(kI) + "|400000000|1700000005|tx-move-1|\n");
  EXPECT_EQ(rows(*i_,
                 "SELECT order_id, status, consumed_at, transaction_id, received_from_node_id "
                 "FROM payment_authorizations ORDER BY order_id;"),
            "issue-1|consumed|1700000000|tx-issue-1|" + std::string(kI) +
                "|\nmove-1|consumed|1700000005|tx-move-1|" + kA + "|\n");
  // The payer is the issuer in an issue: only the payee was told.
  EXPECT_EQ(sent(*i_, "PAYMENT_CONFIRMED").size(), 3u);
  EXPECT_EQ(events(*a_, "DIRECT_TRANSFER_SENT"),
            "move-1|to=" + std::string(kB) + " amount=400000000|\n");

  // The same transfer again (same id and time) is a replay everywhere.
  const std::string before = rows(*i_, kRegisterSql) + rows(*a_, kAssetSql) + rows(*b_, kAssetSql);
  send_direct_transfer(*a_, kB, kI, 4 * kUnit, "rent \xE2\x82\xAC", "move-1", kStart + 5);
  exchange();
  EXPECT_EQ(rows(*i_, kRegisterSql) + rows(*a_, kAssetSql) + rows(*b_, kAssetSql), before);
  EXPECT_EQ(query_number(i_->db(), "SELECT COUNT(*) FROM transaction_rows;"), 2);
  EXPECT_EQ(sent(*i_, "PAYMENT_CONFIRMED").size(), 5u);
  EXPECT_EQ(events(*i_, "DIRECT_TRANSFER_AUTHORIZED"),
            "tx-issue-1|" + issue + "|\ntx-move-1|" + move + "|\ntx-move-1|" + move + "|\n");
  EXPECT_EQ(events(*a_, "PAYMENT_CONFIRMED"),
            "tx-issue-1|" + issue + "|\ntx-move-1|" + move + "|\n");
  EXPECT_EQ(query_number(b_->db(), "SELECT COUNT(*) FROM operations WHERE kind = 'confirm';"), 1);

  // Another time under the same id is refused and answered.
  send_direct_transfer(*a_, kB, kI, 4 * kUnit, "rent", "move-1", kStart + 6);
  exchange();
  EXPECT_EQ(events(*i_, "DIRECT_TRANSFER_REJECTED"), "move-1|transaction id conflict|\n");
  EXPECT_EQ(rows(*i_, kRegisterSql) + rows(*a_, kAssetSql) + rows(*b_, kAssetSql), before);
}

TEST_F(Payments, RequestWaitsForItsAuthorizationAndItsMaximum) {
  send_direct_transfer(*i_, kA, kI, 10 * kUnit, "", "seed");
  exchange();
  submit_outbound_container(*b_, request("o-1", kA, kB, 101, kB), "");
  std::vector<std::string> outcomes = exchange();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"waiting", "waiting"}));
  EXPECT_EQ(rows(*i_, "SELECT status, status_reason FROM mail_inbox_state;"),
            "waiting|waiting for payer authorization|\n");

  // A request naming other parties than the authorization keeps waiting.
  submit_outbound_container(*b_, request("o-1", std::string(32, 'c'), kB, 50, kB), "");
  submit_outbound_container(*a_, authorization("o-1", kA, kB, 100), "");
  exchange();
  EXPECT_EQ(events(*i_, "PAYMENT_REJECTED"), "o-1|maximum payment exceeded|\n");
  for (const Container& rejected : sent(*i_, "PAYMENT_REJECTED")) {
    EXPECT_EQ(rejected.fields.at("reason"), "maximum payment exceeded");
  }
  EXPECT_EQ(sent(*i_, "PAYMENT_REJECTED").size(), 2u);  // to A and to B
  EXPECT_EQ(query_number(i_->db(),
                         "SELECT COUNT(*) FROM mail_inbox_state WHERE status = "
                         "'waiting';"),
            1);

  submit_outbound_container(*b_, request("o-1", kA, kB, 100, kB), "");
  exchange();
  EXPECT_EQ(read_issuer_balance(*i_, kB), 100);
  EXPECT_EQ(asset_balance_of(*b_, kI), 100);
  EXPECT_EQ(asset_balance_of(*a_, kI), 10 * kUnit - 100);
  EXPECT_EQ(events(*i_, "PAYMENT_AUTHORIZED_BY_PAYER"),
            "seed|maximum=1000000000|\no-1|maximum=100|\n");
  EXPECT_EQ(rows(*i_,
                 "SELECT kind, node_sender, node_receiver, currency_id, amount_atoms, order_id, "
                 "status, payload, source FROM operations WHERE order_id = 'o-1';"),
            "claim|" + std::string(kA) + "|" + kB + "|" + kI + "|100|o-1|accepted|payer=" + kA +
                "|mail|\n");
}

TEST_F(Payments, RegisterBalanceBoundary) {
  send_direct_transfer(*i_, kA, kI, 10 * kUnit, "", "seed");
  handle_payment_authorization(*i_, authorization("o-2", kA, kB, 20 * kUnit), kA);
  handle_direct_transfer(*i_, transfer("o-2", kA, kB, 10 * kUnit + 1), kA);
  EXPECT_EQ(events(*i_, "DIRECT_TRANSFER_REJECTED"), "o-2|insufficient issuer-register balance|\n");
  const std::vector<Container> rejected = sent(*i_, "PAYMENT_REJECTED");
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0].to_node, kA);
  EXPECT_EQ(rejected[1].to_node, kB);
  EXPECT_EQ(rejected[1].fields, (std::map<std::string, std::string>{
                                    {"issuer", kI},
                                    {"order_id", "o-2"},
                                    {"reason", "insufficient issuer-register balance"}}));
  EXPECT_EQ(rows(*i_, "SELECT status FROM payment_authorizations WHERE order_id = 'o-2';"),
            "open|\n");

  handle_direct_transfer(*i_, transfer("o-2", kA, kB, 10 * kUnit), kA);
  EXPECT_EQ(read_issuer_balance(*i_, kA), 0);
  EXPECT_EQ(read_issuer_balance(*i_, kB), 10 * kUnit);
}

TEST_F(Payments, RefusedContainers) {
  send_direct_transfer(*i_, kA, kI, 10 * kUnit, "", "seed");
  handle_payment_authorization(*i_, authorization("o-3", kA, kB, 100), kA);
  const std::string long_id(126, 'x');
  const std::string seed_row = *stored_canonical_row(*i_, "tx-seed");
  struct Case {
    VedevezEngine* engine;
    Container container;
    std::string sender;
    std::string message;
  };
  const std::vector<Case> cases = {
      {i_.get(), authorization("o-4", kA, kB, 100), kB, "invalid payment authorization"},
      {i_.get(), authorization("o-4", kA, kB, 100, kB), kA, "invalid payment authorization"},
      {i_.get(), authorization("o-4", kA, kB, 0), kA, "invalid payment authorization"},
      {i_.get(), authorization(long_id, kA, kB, 100), kA, "invalid payment authorization"},
      {i_.get(), authorization("o-4", kA, "b\tb", 100), kA, "invalid payment authorization"},
      {i_.get(), authorization("o-3", kA, kB, 101), kA, "authorization id conflict"},
      {i_.get(), request("o-3", kA, kB, 100, kA), kA, "unauthorized payment request"},
      {i_.get(), request("o-3", kA, kB, 0, kB), kB, "unauthorized payment request"},
      {i_.get(), request(std::string(125, 'y') + "z", kA, kB, 5, kB), kB,
       "unauthorized payment request"},
      {i_.get(), transfer("o-3", kA, kB, 100), kB, "unauthorized direct transfer"},
      {i_.get(), transfer("o-3", kA, kB, 0), kA, "unauthorized direct transfer"},
      {a_.get(),
       peer_container("PAYMENT_CONFIRMED", kB, kA,
                      {{"order_id", "seed"}, {"transaction_row", seed_row}}),
       kB, "invalid issuer confirmation"},
      {a_.get(),
       peer_container("PAYMENT_CONFIRMED", kI, kA,
                      {{"order_id", "seed"}, {"transaction_row", seed_row + "\tx"}}),
       kI, "invalid issuer confirmation"},
      {i_.get(),
       peer_container("PAYMENT_CONFIRMATION_REQUEST", kB, kI,
                      {{"order_id", "seed"}, {"transaction_id", "tx-seed"}}),
       kB, "payment confirmation request is not authorized"},
      {i_.get(), peer_container("PAYMENT_REQUEST", kB, kI, {{"order_id", "o-3"}}), kB,
       "missing field: payer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { dispatch_container(*c.engine, c.container, c.sender, ""); }),
              c.message)
        << c.container.type << " " << c.message;
  }
  EXPECT_EQ(query_number(i_->db(), "SELECT COUNT(*) FROM payment_authorizations;"), 2);
  EXPECT_EQ(rows(*i_,
                 "SELECT maximum_amount_minor, status FROM payment_authorizations "
                 "WHERE order_id = 'o-3';"),
            "100|open|\n");
}

TEST_F(Payments, RepeatedRequestAfterThePaymentGetsItsConfirmationAgain) {
  send_direct_transfer(*i_, kA, kI, 10 * kUnit, "", "seed");
  handle_payment_authorization(*i_, authorization("o-5", kA, kB, 500), kA);
  handle_payment_request(*i_, request("o-5", kA, kB, 500, kB), kB);
  const std::string row = *stored_canonical_row(*i_, "tx-o-5");
  now_ += 5;  // a row of this second would differ from the stored one
  handle_payment_request(*i_, request("o-5", kA, kB, 500, kB), kB);
  handle_payment_authorization(*i_, authorization("o-5", kA, kB, 500), kA);

  const std::vector<Container> confirmed = sent(*i_, "PAYMENT_CONFIRMED");
  ASSERT_EQ(confirmed.size(), 5u);  // seed to A; A and B twice
  for (std::size_t i = 1; i < confirmed.size(); ++i) {
    EXPECT_EQ(confirmed[i].fields.at("transaction_row"), row);
  }
  EXPECT_TRUE(sent(*i_, "PAYMENT_REJECTED").empty());
  EXPECT_EQ(events(*i_, "PAYMENT_AUTHORIZED"), "tx-o-5|" + row + "|\ntx-o-5|" + row + "|\n");
  EXPECT_EQ(events(*i_, "PAYMENT_AUTHORIZED_BY_PAYER"),
            "seed|maximum=1000000000|\no-5|maximum=500|\no-5|maximum=500|\n");
  EXPECT_EQ(rows(*i_, "SELECT status FROM payment_authorizations WHERE order_id = 'o-5';"),
            "consumed|\n");
  EXPECT_EQ(read_issuer_balance(*i_, kB), 500);
}

TEST_F(Payments, SecondProcessExecutingTheSamePaymentReplaysIt) {
  send_direct_transfer(*i_, kA, kI, 10 * kUnit, "", "seed");
  handle_payment_authorization(*i_, authorization("o-9", kA, kB, 500), kA);
  const Container same = transfer("o-9", kA, kB, 500);
  auto other = i_node_.start(ledger_startup());
  bool has_raced = false;
  {
    // The other engine executes the payment just before this one takes the
    // write lock.
    StatementTrace trace(i_->db(), [&](std::string_view sql) {
      if (has_raced || !sql.starts_with("BEGIN IMMEDIATE")) return;
      has_raced = true;
      handle_direct_transfer(*other, same, kA);
    });
    handle_direct_transfer(*i_, same, kA);
  }
  ASSERT_TRUE(has_raced);
  EXPECT_EQ(events(*i_, "DIRECT_TRANSFER_REJECTED"), "");
  EXPECT_TRUE(sent(*i_, "PAYMENT_REJECTED").empty());
  EXPECT_EQ(query_number(i_->db(),
                         "SELECT COUNT(*) FROM vedevez_events WHERE "
                         "event_type = 'DIRECT_TRANSFER_AUTHORIZED' AND related_id = "
                         "'tx-o-9';"),
            2);
  EXPECT_EQ(read_issuer_balance(*i_, kB), 500);
  EXPECT_EQ(read_issuer_balance(*i_, kA), 10 * kUnit - 500);
}

TEST_F(Payments, OwnTransferThatFailsIsNotRecordedAsSent) {
  send_direct_transfer(*i_, kA, kI, kMax, "", "all");
  EXPECT_EQ(failure_of([&] { send_direct_transfer(*i_, kA, kI, 1, "", "one-more"); }),
            "issuer balance overflow or protected refund capacity exceeded");
  EXPECT_EQ(events(*i_, "DIRECT_TRANSFER_SENT"),
            "all|to=" + std::string(kA) + " amount=" + std::to_string(kMax) + "|\n");
  EXPECT_EQ(query_number(i_->db(), "SELECT COUNT(*) FROM operations WHERE kind = 'transfer';"), 1);
  EXPECT_EQ(events(*i_, "DIRECT_TRANSFER_REJECTED"),
            "one-more|issuer balance overflow or protected refund capacity exceeded|\n");
  EXPECT_EQ(read_issuer_balance(*i_, kA), kMax);
}

TEST_F(Payments, SenderSideRefusalsSendNothing) {
  const struct {
    std::string target, issuer, id;
    std::int64_t amount;
    std::string message;
  } cases[] = {
      {kB, kI, std::string(126, 'd'), 5, "invalid transfer id"},
      {kB, kI, "a b", 5, "invalid transfer id"},
      {kB, kI, "", 0, "amount must be positive"},
      {"", kI, "", 5, "invalid target_node_id"},
      {kB, "i\ti", "", 5, "invalid issuer_node_id"},
      {kA, kI, "", 5, "payer and payee are the same holder"},
      {kA, kA, "", 5, "an issuer cannot issue units to itself"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        failure_of([&] { send_direct_transfer(*a_, c.target, c.issuer, c.amount, "", c.id); }),
        c.message);
  }
  // Ids that cannot be nodes, as recipient and as issuer.
  for (const std::string& bad : kNotNodeIds) {
    EXPECT_EQ(failure_of([&] { send_direct_transfer(*a_, bad, kI, 5, ""); }),
              "invalid target_node_id")
        << bad;
    EXPECT_EQ(failure_of([&] { send_direct_transfer(*a_, kB, bad, 5, ""); }),
              "invalid issuer_node_id")
        << bad;
  }
  EXPECT_EQ(query_number(a_->db(), "SELECT COUNT(*) FROM containers;"), 0);
  EXPECT_EQ(query_number(a_->db(), "SELECT COUNT(*) FROM vedevez_events;"), 0);

  // The longest id whose transaction id every holder still reads.
  const std::string longest(125, 'd');
  send_direct_transfer(*i_, kA, kI, 5, "", longest);
  exchange();
  EXPECT_EQ(asset_balance_of(*a_, kI), 5);
  EXPECT_TRUE(stored_canonical_row(*a_, "tx-" + longest).has_value());
}

TEST_F(Payments, IssuerRefusesATransferToThePayerItself) {
  send_direct_transfer(*i_, kA, kI, 10, "", "seed");
  handle_payment_authorization(*i_, authorization("self-1", kA, kA, 5), kA);
  handle_direct_transfer(*i_, transfer("self-1", kA, kA, 5), kA);
  EXPECT_EQ(events(*i_, "DIRECT_TRANSFER_REJECTED"),
            "self-1|payer and payee are the same holder|\n");
  EXPECT_EQ(sent(*i_, "PAYMENT_REJECTED").size(), 1u);
  EXPECT_EQ(query_number(i_->db(), "SELECT COUNT(*) FROM transaction_rows;"), 1);
}

// The payer's node checks its own words, but a payer's container may name
// anything: the issuer moves nothing to a payee that cannot be a node and
// tells the payer, who books the transfer as refused.
TEST_F(Payments, IssuerRefusesAPayeeThatIsNoNodeAndThePayerBooksItBack) {
  send_direct_transfer(*i_, kA, kI, 10, "", "seed");
  exchange();
  for (std::size_t k = 0; k < kNotNodeIds.size(); ++k) {
    const std::string id = "hostile-" + std::to_string(k);
    submit_outbound_container(*a_, authorization(id, kA, kNotNodeIds[k], 5), "");
    submit_outbound_container(*a_, transfer(id, kA, kNotNodeIds[k], 5), "");
  }
  exchange();
  std::string refusals;
  for (std::size_t k = 0; k < kNotNodeIds.size(); ++k) {
    refusals += "hostile-" + std::to_string(k) + "|payee is not a node id|\n";
  }
  // Mail arrives in any order.
  const auto sorted_events = [](VedevezEngine& engine, const std::string& type) {
    return rows(engine, "SELECT related_id, details FROM vedevez_events WHERE event_type = '" +
                            type + "' ORDER BY related_id;");
  };
  EXPECT_EQ(sorted_events(*i_, "DIRECT_TRANSFER_REJECTED"), refusals);
  EXPECT_EQ(sorted_events(*a_, "DIRECT_TRANSFER_REJECTION_ACCEPTED"), refusals);
  const std::vector<Container> rejected = sent(*i_, "PAYMENT_REJECTED");
  ASSERT_EQ(rejected.size(), kNotNodeIds.size());
  for (const Container& c : rejected) EXPECT_EQ(c.to_node, kA);
  // Nothing moved: the register holds the seed alone, and so does A.
  EXPECT_EQ(rows(*i_, "SELECT holder_node_id, balance_minor FROM issuer_balances;"),
            std::string(kA) + "|10|\n");
  EXPECT_EQ(query_number(i_->db(), "SELECT COUNT(*) FROM transaction_rows;"), 1);
  EXPECT_EQ(query_number(i_->db(), "SELECT COUNT(*) FROM payment_authorizations;"), 1);
  EXPECT_EQ(asset_balance_of(*a_, kI), 10);
}

// The seller's own orders billed in its own units: the authorization is
// stored before the order is, and the next start bills it.
TEST_F(Payments, AuthorizedRequestIsSentAgainAfterARestart) {
  send_direct_transfer(*i_, kA, kI, 10 * kUnit, "", "seed");
  exchange();
  submit_outbound_container(*a_, authorization("ord-0", kA, kB, kUnit), "");
  submit_outbound_container(*a_, authorization("ord-1", kA, kI, 3 * kUnit), "");
  exchange();
  ASSERT_EQ(query_number(i_->db(),
                         "SELECT COUNT(*) FROM payment_authorizations "
                         "WHERE status = 'open';"),
            2);
  for (const auto& [order_id, created_at] :
       {std::pair{"ord-1", kStart + 1}, std::pair{"ord-0", kStart}}) {
    Statement insert(i_->db(),
                     "INSERT INTO orders(order_id, shop_id, buyer_node_id, seller_node_id, "
                     "payment_issuer_node_id, seller_total_minor, payment_total_minor, status, "
                     "created_at, updated_at) "
                     "VALUES(?1, 's1', ?2, ?3, ?3, ?4, ?4, 'awaiting_payment', ?5, ?5);");
    insert.bind_text(1, order_id);
    insert.bind_text(2, kA);
    insert.bind_text(3, kI);
    insert.bind_int64(4, 3 * kUnit);
    insert.bind_int64(5, created_at);
    insert.step_done();
  }
  EXPECT_EQ(read_issuer_balance(*i_, kA), 10 * kUnit);

  stop_all();
  now_ += 30;
  start_all();
  // ord-0 was authorized for another payee and waits; ord-1 is paid.
  EXPECT_EQ(events(*i_, "PAYMENT_RETRY_FAILED"), "ord-0|waiting for payer authorization|\n");
  EXPECT_EQ(read_issuer_balance(*i_, kA), 7 * kUnit);
  EXPECT_EQ(rows(*i_,
                 "SELECT order_id, status FROM payment_authorizations "
                 "WHERE order_id LIKE 'ord-%' ORDER BY order_id;"),
            "ord-0|open|\nord-1|consumed|\n");
  const std::string row = tabs({"KF-TX/1", "tx-ord-1", "REDEEM", kI, kA, kI, "300000000", "ord-1",
                                "1700000030", "shop%3Ds1"});
  EXPECT_EQ(*stored_canonical_row(*i_, "tx-ord-1"), row);
  exchange();
  EXPECT_EQ(asset_balance_of(*a_, kI), 7 * kUnit);
  EXPECT_EQ(*stored_canonical_row(*a_, "tx-ord-1"), row);

  stop_all();
  start_all();
  EXPECT_EQ(read_issuer_balance(*i_, kA), 7 * kUnit);
  EXPECT_EQ(sent(*i_, "PAYMENT_CONFIRMED").size(), 2u);
}

}  // namespace
}  // namespace vedevez::ledger_test
