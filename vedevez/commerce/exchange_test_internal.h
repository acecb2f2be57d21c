#pragma once
// Tests of vedevez/commerce only: one finance engine with the ledger's and
// commerce's start-up as the front ends join them, a mail sender the test
// can take down, and a clock the test moves.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "vedevez/commerce/commerce_startup.h"
#include "vedevez/commerce/commerce_test_internal.h"
#include "vedevez/commerce/payment_options.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/ledger_startup.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/test_support/test_queries.h"

namespace vedevez::commerce_test {

inline constexpr char kIssuer[] = "1111111111111111111111111111111a";
inline constexpr char kPayer[] = "2222222222222222222222222222222b";

class ExchangeTest : public ::testing::Test {
 protected:
  ExchangeTest() : clock_([this] { return now_; }) {
    add_ledger_startup(startup_, commerce_confirmed_row_steps(), collect_item_payment_options);
    add_commerce_startup(startup_);
    start();
  }
  // (Re)starts the engine of the node directory, running the start-up.
  void start() {
    engine_.reset();
    engine_ = std::make_unique<VedevezEngine>(
        node_.path(),
        [this](const std::string&, const std::string&) { return !is_mail_down_; }, startup_);
  }
  VedevezEngine& engine() { return *engine_; }
  sqlite3* db() { return engine_->db(); }
  std::string rows(const std::string& sql) { return test_support::query_text(db(), sql); }
  std::int64_t number(const std::string& sql) { return test_support::query_number(db(), sql); }
  void sql(const std::string& text) { exec_sql(db(), text); }
  // Events and operations written from now on.
  void mark() {
    first_event_ = number("SELECT COALESCE(MAX(event_id),0) FROM vedevez_events;");
    first_operation_ = number("SELECT COALESCE(MAX(rowid),0) FROM operations;");
    first_container_ = number("SELECT COALESCE(MAX(rowid),0) FROM containers;");
  }
  std::string events() {
    return rows("SELECT event_type,related_id,details FROM vedevez_events WHERE event_id>" +
                std::to_string(first_event_) + " ORDER BY event_id;");
  }
  std::string operations() {
    return rows("SELECT kind,order_id,connected_operation_id,currency_id,amount_atoms,status,"
                "payload FROM operations WHERE rowid>" + std::to_string(first_operation_) +
                " ORDER BY rowid;");
  }
  // type|container id|recipient of every outbound container since mark().
  std::string containers() {
    return rows("SELECT container_type,container_id,to_node_id FROM containers "
                "WHERE direction='outbound' AND rowid>" + std::to_string(first_container_) +
                " ORDER BY rowid;");
  }
  void set_holding(const std::string& issuer, std::int64_t minor) {
    sql("INSERT INTO asset_balances(holder_node_id,issuer_node_id,balance_minor,updated_at,"
        "last_transaction_id) VALUES('" + std::string(kNode) + "','" + issuer + "'," +
        std::to_string(minor) + ",1,'t') ON CONFLICT(holder_node_id,issuer_node_id) DO UPDATE SET balance_minor=excluded.balance_minor;");
  }

  std::int64_t now_ = kStart;
  ScopedClockSource clock_;
  test_support::TestNode node_{kNode};
  EngineStartup startup_;
  bool is_mail_down_ = false;
  std::unique_ptr<VedevezEngine> engine_;
  std::int64_t first_event_ = 0;
  std::int64_t first_operation_ = 0;
  std::int64_t first_container_ = 0;
};

}  // namespace vedevez::commerce_test
