#pragma once
// Tests of vedevez/commerce only: one finance engine with commerce's
// tables in a node directory of its own, on a clock the test moves.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "vedevez/commerce/commerce_startup.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/ledger_startup.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/test_support/test_queries.h"

namespace vedevez::commerce_test {

using test_support::query_number;
using test_support::query_text;

inline constexpr char kNode[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline constexpr std::int64_t kStart = 1700000000;

// The message of what `work` throws, prefixed "retry: " for `RetryLater`;
// empty when it throws nothing.
template <typename Work>
std::string failure_of(Work&& work) {
  try {
    work();
  } catch (const RetryLater& e) {
    return std::string("retry: ") + e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class CommerceTest : public ::testing::Test {
 protected:
  CommerceTest() : clock_([this] { return now_; }) {
    EngineStartup startup;
    // The ledger holds the tables the Exchange payouts read at start.
    add_ledger_startup(startup);
    add_commerce_startup(startup);
    engine_ = node_.start_without_mail(startup);
    first_event_ = query_number(db(), "SELECT COALESCE(MAX(event_id),0) FROM vedevez_events;");
    first_operation_ = query_number(db(), "SELECT COALESCE(MAX(rowid),0) FROM operations;");
  }
  VedevezEngine& engine() { return *engine_; }
  sqlite3* db() { return engine_->db(); }
  std::string rows(const std::string& sql) { return query_text(db(), sql); }
  // kind|order_id|connected|currency|amount|status|payload of every
  // operation row, oldest first.
  // The last field says the row is a local one of this node.
  std::string operations() {
    return rows("SELECT kind,order_id,connected_operation_id,currency_id,amount_atoms,status,"
                "payload,node_sender='" + std::string(kNode) +
                "' AND node_receiver='' AND source='local' FROM operations WHERE rowid>" +
                std::to_string(first_operation_) + " ORDER BY rowid;");
  }
  // type|related|details of every finance event, oldest first.
  std::string events() {
    return rows("SELECT event_type,related_id,details FROM vedevez_events WHERE event_id>" +
                std::to_string(first_event_) + " ORDER BY event_id;");
  }

  std::int64_t now_ = kStart;
  test_support::TestNode node_{kNode};
  ScopedClockSource clock_;
  std::unique_ptr<VedevezEngine> engine_;
  std::int64_t first_event_ = 0;
  std::int64_t first_operation_ = 0;
};

}  // namespace vedevez::commerce_test
