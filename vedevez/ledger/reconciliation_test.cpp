#include "vedevez/ledger/reconciliation.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "vedevez/core/crypto.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/ledger/ledger_test_internal.h"
#include "vedevez/ledger/payments.h"

namespace vedevez::ledger_test {
namespace {

std::string local_time(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&time, &local);
  char text[32];
  std::strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S", &local);
  return text;
}

constexpr char kChecksSql[] =
    "SELECT side, peer, probe <> '', local_minor, local_transaction, remote_minor, status, "
    "checked FROM balance_reconciliations ORDER BY side, peer;";

class Reconciliation : public ThreeNodes {
 protected:
  Reconciliation() {
    send_direct_transfer(*i_, kA, kI, 10 * kUnit, "", "seed");
    exchange();
  }
  void pump_all() {
    for (VedevezEngine* engine : {i_.get(), a_.get(), b_.get()}) pump_reconciliation(*engine);
  }
};

TEST_F(Reconciliation, PartnersAgreeAndTheListSaysSo) {
  const std::string request_id = start_balance_reconciliation(*a_, kSideAsset, kI);
  EXPECT_EQ(request_id.rfind("reconcile-", 0), 0u);
  start_balance_reconciliation(*i_, kSideLiability, kA);
  EXPECT_EQ(reconciliation_list(*a_, false), "asset " + std::string(kI) + " | Checking\n");
  EXPECT_EQ(reconciliation_list(*a_, true), "asset " + std::string(kI) + " | Идёт сверка\n");

  pump_all();
  exchange();
  // The answers are owed five seconds after arrival, not before.
  now_ += 4;
  pump_all();
  EXPECT_TRUE(sent(*i_, "BALANCE_CHECK_REPLY").empty());
  now_ += 1;
  pump_all();
  exchange();
  EXPECT_EQ(sent(*i_, "BALANCE_CHECK_REPLY").size(), 1u);
  EXPECT_EQ(sent(*a_, "BALANCE_CHECK_REPLY").size(), 1u);

  EXPECT_EQ(query_text(a_->db(), kChecksSql), "asset|" + std::string(kI) +
                                                  "|1|1000000000|tx-seed|1000000000|match|" +
                                                  std::to_string(now_) + "|\n");
  EXPECT_EQ(query_text(i_->db(), kChecksSql), "liability|" + std::string(kA) +
                                                  "|1|1000000000|tx-seed|1000000000|match|" +
                                                  std::to_string(now_) + "|\n");
  EXPECT_EQ(reconciliation_list(*a_, false),
            "asset " + std::string(kI) + " | " + local_time(now_) + " | Match | 0.00000000\n");
  EXPECT_EQ(reconciliation_list(*i_, true), "liability " + std::string(kA) + " | " +
                                                local_time(now_) + " | Совпадает | 0.00000000\n");
  EXPECT_EQ(query_number(i_->db(), "SELECT COUNT(*) FROM balance_reconciliation_replies;"), 0);

  // A move after the check shows in the list.
  send_direct_transfer(*i_, kA, kI, 1, "", "later");
  EXPECT_EQ(reconciliation_list(*i_, false),
            "liability " + std::string(kA) + " | " + local_time(now_) +
                " | Match | 0.00000000 | Balance changed — check again\n");
}

TEST_F(Reconciliation, BalanceThatMovesMeanwhileIsAskedAgain) {
  start_balance_reconciliation(*a_, kSideAsset, kI);
  pump_all();
  const Container first = sent(*a_, "BALANCE_CHECK_REQUEST").at(0);
  exchange();
  // A's balance moves (and A learns of it) before the answer comes back.
  send_direct_transfer(*i_, kA, kI, kUnit, "", "more");
  exchange();
  now_ += 5;
  pump_all();
  exchange();
  EXPECT_EQ(query_text(a_->db(),
                       "SELECT status, remote_minor, sent, checked, local_minor "
                       "FROM balance_reconciliations;"),
            "pending|1100000000|0|0|1000000000|\n");
  // Sent again at once with a new snapshot and probe, then settled.
  pump_all();
  const std::vector<Container> requests = sent(*a_, "BALANCE_CHECK_REQUEST");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].fields.at("probe"), first.fields.at("probe"));
  EXPECT_EQ(requests[1].fields.at("request_id"), first.fields.at("request_id"));
  EXPECT_EQ(requests[1].fields.at("balance_minor"), "1100000000");
  exchange();
  now_ += 5;
  pump_all();
  exchange();
  EXPECT_EQ(query_text(a_->db(), "SELECT status, remote_minor FROM balance_reconciliations;"),
            "match|1100000000|\n");

  // A pending check without an answer goes out again every 60 seconds with
  // the same probe while the balance stays.
  start_balance_reconciliation(*b_, kSideAsset, kI);
  pump_all();
  now_ += 59;
  pump_all();
  now_ += 1;
  pump_all();
  const std::vector<Container> b_requests = sent(*b_, "BALANCE_CHECK_REQUEST");
  ASSERT_EQ(b_requests.size(), 2u);
  EXPECT_EQ(b_requests[0].fields.at("probe"), b_requests[1].fields.at("probe"));
  EXPECT_EQ(b_requests[0].fields.at("balance_minor"), "0");
}

TEST_F(Reconciliation, RepliesAreBatchedAHundredAPass) {
  for (int i = 0; i < 150; ++i) {
    const std::string partner = random_hex_id("x").substr(2);
    Container check = peer_container("BALANCE_CHECK_REQUEST", partner, kI,
                                     {{"version", "1"},
                                      {"request_id", "reconcile-" + std::to_string(i)},
                                      {"probe", "probe-1"},
                                      {"side", "asset"},
                                      {"balance_minor", "0"}});
    handle_balance_check(*i_, check, partner);
    if (i == 0) handle_balance_check(*i_, check, partner);  // the same one twice: one answer
  }
  now_ += 5;
  pump_reconciliation(*i_);
  EXPECT_EQ(sent(*i_, "BALANCE_CHECK_REPLY").size(), 100u);
  pump_reconciliation(*i_);
  const std::vector<Container> replies = sent(*i_, "BALANCE_CHECK_REPLY");
  EXPECT_EQ(replies.size(), 150u);
  EXPECT_EQ(replies[0].fields.at("remote_minor"), "0");
  EXPECT_EQ(replies[0].fields.at("side"), "asset");
  pump_reconciliation(*i_);
  EXPECT_EQ(sent(*i_, "BALANCE_CHECK_REPLY").size(), 150u);
}

TEST_F(Reconciliation, RefusalsAndStaleReplies) {
  EXPECT_EQ(failure_of([&] { start_balance_reconciliation(*a_, kSideAsset, kA); }),
            "The partner is this node itself; choose another node / Партнёр — эта же нода; выберите "
            "другую");
  for (const std::string& partner :
       {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g"}) {
    EXPECT_EQ(failure_of([&] { start_balance_reconciliation(*a_, kSideAsset, partner); }),
              "Invalid partner node_id / Неверный node_id партнёра");
  }
  EXPECT_EQ(failure_of([&] { start_balance_reconciliation(*a_, "assets", kI); }),
            "Use asset or liability / Укажите asset или liability");
  EXPECT_EQ(query_number(a_->db(), "SELECT COUNT(*) FROM balance_reconciliations;"), 0);

  start_balance_reconciliation(*a_, kSideAsset, kI);
  pump_all();
  const Container request = sent(*a_, "BALANCE_CHECK_REQUEST").at(0);
  auto reply_fields = request.fields;
  reply_fields["remote_minor"] = "1000000000";
  const auto reply = [&](std::map<std::string, std::string> fields,
                         const std::string& type = "BALANCE_CHECK_REPLY") {
    return peer_container(type, kI, kA, std::move(fields));
  };
  const struct {
    std::string field, value, message;
  } cases[] = {
      {"version", "2", "invalid balance reconciliation"},
      {"version", "", "missing field: version"},
      {"side", "both", "invalid balance reconciliation"},
      {"probe", "p q", "invalid balance reconciliation"},
      {"balance_minor", "-1", "invalid balance reconciliation"},
      {"balance_minor", "1x", "invalid number: balance_minor"},
      {"remote_minor", "-1", "invalid remote balance"},
      {"balance_minor", "999999999", "balance reconciliation snapshot mismatch"},
  };
  for (const auto& c : cases) {
    auto fields = reply_fields;
    fields[c.field] = c.value;
    EXPECT_EQ(failure_of([&] { handle_balance_check(*a_, reply(fields), kI); }), c.message)
        << c.field << "=" << c.value;
  }
  EXPECT_EQ(failure_of([&] { handle_balance_check(*a_, reply(reply_fields), kB); }),
            "invalid balance reconciliation");
  Container misaddressed = reply(reply_fields);
  misaddressed.to_node = kB;
  EXPECT_EQ(failure_of([&] { handle_balance_check(*a_, misaddressed, kI); }),
            "invalid balance reconciliation");
  EXPECT_EQ(
      failure_of([&] { handle_balance_check(*a_, reply(reply_fields, "BALANCE_CHECK"), kI); }),
      "unknown balance reconciliation type");
  EXPECT_EQ(query_text(a_->db(), "SELECT status, remote_minor FROM balance_reconciliations;"),
            "pending|NULL|\n");

  // A restart of the check makes the old request's answer stale.
  start_balance_reconciliation(*a_, kSideAsset, kI);
  handle_balance_check(*a_, reply(reply_fields), kI);
  EXPECT_EQ(
      query_text(a_->db(), "SELECT status, probe, remote_minor FROM balance_reconciliations;"),
      "pending||NULL|\n");
}

TEST_F(Reconciliation, MismatchShowsTheDifference) {
  start_balance_reconciliation(*a_, kSideAsset, kI);
  pump_all();
  exchange();
  // I's register says A holds 3 more units than A's copy.
  exec_sql(i_->db(), "UPDATE issuer_balances SET balance_minor = balance_minor + 300000000;");
  now_ += 5;
  pump_all();
  exchange();
  EXPECT_EQ(reconciliation_list(*a_, false),
            "asset " + std::string(kI) + " | " + local_time(now_) + " | Mismatch | -3.00000000\n");
  EXPECT_EQ(reconciliation_list(*a_, true), "asset " + std::string(kI) + " | " + local_time(now_) +
                                                " | Расхождение | -3.00000000\n");
}

TEST_F(Reconciliation, LoggedPumpNeverThrows) {
  start_balance_reconciliation(*a_, kSideAsset, kI);
  exec_sql(a_->db(), "DROP TABLE balance_reconciliation_replies;");
  testing::internal::CaptureStderr();
  pump_reconciliation_logged(*a_);
  const std::string warning = testing::internal::GetCapturedStderr();
  EXPECT_EQ(warning.rfind("Balance reconciliation deferred / Сверка отложена: ", 0), 0u) << warning;
  // Phase 1 ran before the failure and stays done.
  EXPECT_EQ(sent(*a_, "BALANCE_CHECK_REQUEST").size(), 1u);
}

}  // namespace
}  // namespace vedevez::ledger_test
