// Every command word that names a node, fed words that cannot be one (or
// the own id): each is refused with its own text, and nothing is stored,
// sent, written to Export or moved.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vedevez/backup/backup_transfers.h"
#include "vedevez/commerce/exchange_rates.h"
#include "vedevez/commerce/rate_dialogue.h"
#include "vedevez/console/console_internal.h"
#include "vedevez/console/console_operations.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/container_dispatch.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/information/infocenter.h"
#include "vedevez/information/information_records.h"
#include "vedevez/information/information_send.h"
#include "vedevez/ledger/orders.h"
#include "vedevez/ledger/payments.h"
#include "vedevez/ledger/reconciliation.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/test_support/test_queries.h"

namespace vedevez {
namespace {

constexpr char kIssuer[] = "1111111111111111111111111111111a";
constexpr char kPeer[] = "2222222222222222222222222222222b";
constexpr char kOwnPartner[] =
    "The partner is this node itself; choose another node / Партнёр — эта же нода; выберите "
    "другую";

class NodeIdArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = node_.start(console_internal::finance_startup());
    // A holding the commands could spend.
    exec_sql(engine_->db(),
             "INSERT INTO asset_balances(holder_node_id, issuer_node_id, balance_minor, "
             "updated_at, last_transaction_id) VALUES('" +
                 node_.node_id() + "', '" + kIssuer + "', 500000000, 1, 'tx-seed');");
  }
  // Every table a refused command could have written to.
  std::string state() {
    std::string text;
    for (const char* sql :
         {"SELECT holder_node_id, issuer_node_id, balance_minor FROM asset_balances;",
          "SELECT COUNT(*) FROM issuer_balances;", "SELECT COUNT(*) FROM containers;",
          "SELECT COUNT(*) FROM orders;", "SELECT COUNT(*) FROM payment_authorizations;",
          "SELECT COUNT(*) FROM exchange_rates;", "SELECT COUNT(*) FROM backup_requests;",
          "SELECT COUNT(*) FROM node_keys;", "SELECT COUNT(*) FROM ic_messages;",
          "SELECT COUNT(*) FROM operations;", "SELECT COUNT(*) FROM information_outgoing;",
          "SELECT source_reference FROM information_records;", "SELECT COUNT(*) FROM ic_outbox;",
          "SELECT COUNT(*) FROM ic_logs;", "SELECT COUNT(*) FROM rate_requests;",
          "SELECT COUNT(*) FROM vedevez_events;"}) {
      text += test_support::query_text(engine_->db(), sql);
    }
    for (const auto& file : std::filesystem::directory_iterator(node_.path() / "Export")) {
      text += file.path().filename().string() + "\n";
    }
    return text;
  }
  // A decrypted record with the own keys to send it with.
  void prepare_information() {
    set_local_node_keys(*engine_, "external-1", "internal-1");
    record_ = create_information_record(*engine_, "note", "hello");
  }
  std::string record_;

  test_support::TestNode node_;
  std::unique_ptr<VedevezEngine> engine_;
};

TEST_F(NodeIdArguments, EveryNodeArgumentRefusesWhatCannotBeAPeer) {
  prepare_information();
  VedevezEngine& e = *engine_;
  const std::string own = node_.node_id();
  std::string upper = kPeer;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* command;
    std::function<void(const std::string&)> run;
    std::string refusal;      // for a word that is no node id
    std::string own_refusal;  // for the own id
  } commands[] = {
      // Information, Infocenter requests, rate requests and quotes.
      {"info-send",
       [&](const std::string& id) { send_information_record(e, id, record_, "external"); },
       "Неверный node_id получателя / Invalid recipient node_id",
       "Получатель — эта же нода; выберите другую / The recipient is this node itself; choose "
       "another node"},
      {"info send first",
       [&](const std::string& id) { send_information_record(e, id, record_, "first"); },
       "Неверный node_id получателя / Invalid recipient node_id",
       "Получатель — эта же нода; выберите другую / The recipient is this node itself; choose "
       "another node"},
      {"ic profile-request",
       [&](const std::string& id) {
         static_cast<void>(execute_infocenter_command(e, {"ic", "profile-request", id}));
       },
       "Choose a partner / Выберите партнёра", "Choose a partner / Выберите партнёра"},
      {"ic logs-request",
       [&](const std::string& id) {
         static_cast<void>(execute_infocenter_command(e, {"ic", "logs-request", id}));
       },
       "Choose a partner / Выберите партнёра", "Choose a partner / Выберите партнёра"},
      {"rate request",
       [&](const std::string& id) {
         static_cast<void>(send_rate_request(e, id, "", kMinorPerUnit, kMinorPerUnit, 0, ""));
       },
       "invalid provider_node_id", "provider_node_id is this node's own id"},
      {"exchange-quote",
       [&](const std::string& id) { static_cast<void>(show_exchange_quote(e, id)); },
       "invalid arbiter", "choose another arbiter"},
      // Payments, orders, rates, backups, keys and pings.
      {"transfer",
       [&](const std::string& id) { send_direct_transfer(e, id, kIssuer, kMinorPerUnit, ""); },
       "invalid target_node_id", "payer and payee are the same holder"},
      {"buy",
       [&](const std::string& id) {
         static_cast<void>(place_order(e, id, "shop", "item", 1, kIssuer, kMinorPerUnit, ""));
       },
       "invalid seller_node_id", "seller_node_id is this node's own id"},
      {"rate-set",
       [&](const std::string& id) {
         set_rate_and_limit(e, "", id, kMinorPerUnit, kMinorPerUnit, 0);
       },
       "invalid issuer_node_id", "Choose a partner / Выберите партнёра"},
      {"exchange-quote-request", [&](const std::string& id) { request_exchange_quote(e, id); },
       "invalid arbiter", "choose another arbiter"},
      {"backup-download",
       [&](const std::string& id) { static_cast<void>(request_backup(e, id, kPeer, true)); },
       "invalid backup identity", "backup holder is this node's own id"},
      {"key set", [&](const std::string& id) { set_peer_node_key(e, id, "external", "key"); },
       "invalid key node_id", "key node_id is this node's own id"},
      {"ping", [&](const std::string& id) { static_cast<void>(send_ping(e, id)); },
       "invalid target_node_id", "target_node_id is this node's own id"},
      // The key commands.
      {"key send", [&](const std::string& id) { static_cast<void>(send_external_key(e, id)); },
       "invalid target_node_id", "key recipient is this node's own id"},
      {"key rotate",
       [&](const std::string& id) { static_cast<void>(change_external_key(e, id, "next-key")); },
       "invalid target_node_id", "key rotation target is this node's own id"},
      {"ic chat",
       [&](const std::string& id) {
         static_cast<void>(execute_infocenter_command(e, {"ic", "chat", id, "hello"}));
       },
       "Choose a partner / Выберите партнёра", kOwnPartner},
      {"ic mail",
       [&](const std::string& id) {
         static_cast<void>(execute_infocenter_command(e, {"ic", "mail", id, "subject", "hello"}));
       },
       "Choose a partner / Выберите партнёра", kOwnPartner},
      // Reconciliation, rate notes and trades.
      {"reconcile",
       [&](const std::string& id) {
         static_cast<void>(start_balance_reconciliation(e, "asset", id));
       },
       "Invalid partner node_id / Неверный node_id партнёра", kOwnPartner},
      {"rate note", [&](const std::string& id) { send_rate_note(e, id, own, "hello"); },
       "invalid partner", kOwnPartner},
      {"exchange-trade",
       [&](const std::string& id) {
         static_cast<void>(exchange_trade(e, id, "buy", kMinorPerUnit, [] {}));
       },
       "invalid arbiter", "choose another arbiter"},
  };
  const std::vector<std::string> not_nodes = {upper, std::string(31, '2'), std::string(33, '2'),
                                              "not-a-node", "../../etc/passwd"};
  const std::string before = state();
  for (const auto& command : commands) {
    for (const std::string& id : not_nodes) {
      try {
        command.run(id);
        ADD_FAILURE() << command.command << " " << id;
      } catch (const std::exception& error) {
        EXPECT_EQ(error.what(), command.refusal) << command.command << " " << id;
      }
    }
    try {
      command.run(own);
      ADD_FAILURE() << command.command << " own id";
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), command.own_refusal) << command.command << " own id";
    }
  }
  EXPECT_EQ(state(), before);
  // The same words with a peer's id go through.
  send_direct_transfer(e, kPeer, kIssuer, kMinorPerUnit, "");
  set_peer_node_key(e, kPeer, "external", "key");
  EXPECT_NE(state(), before);
  const std::string after_payments = state();
  send_information_record(e, kPeer, record_, "external");
  static_cast<void>(execute_infocenter_command(e, {"ic", "profile-request", kPeer}));
  static_cast<void>(execute_infocenter_command(e, {"ic", "logs-request", kPeer}));
  static_cast<void>(send_rate_request(e, kPeer, "", kMinorPerUnit, kMinorPerUnit, 0, ""));
  EXPECT_EQ(show_exchange_quote(e, kPeer).substr(0, 15), "status=pending\n");
  EXPECT_NE(state(), after_payments);
}

}  // namespace
}  // namespace vedevez
