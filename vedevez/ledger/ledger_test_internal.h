#pragma once
// Tests of vedevez/ledger only: three finance engines I (an issuer), A and
// B in their own node directories, with mail carried between them, on a
// clock the test moves.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vedevez/commerce/commerce_startup.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/ledger_startup.h"
#include "vedevez/ledger/transaction_row.h"
#include "vedevez/test_support/mail_carrier.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/test_support/test_queries.h"

namespace vedevez::ledger_test {

using test_support::process_inbox;
using test_support::query_number;
using test_support::query_text;

// Ids in ascending order: I < A < B.
inline constexpr char kI[] = "11111111111111111111111111111111";
inline constexpr char kA[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline constexpr char kB[] = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
inline constexpr std::int64_t kStart = 1700000000;
inline constexpr std::int64_t kUnit = 100000000;

// The ledger's start-up with the commerce tables that orders read.
inline EngineStartup ledger_startup() {
  EngineStartup startup;
  startup.commerce_main_schema = commerce_main_schema_text();
  add_ledger_startup(startup);
  return startup;
}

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

// A payment row of `issuer`'s units whose order id is the id after "tx-".
inline TransactionRow test_row(std::string_view id, std::string_view issuer, std::string_view from,
                               std::string_view to, std::int64_t amount, std::int64_t time = kStart,
                               std::string_view memo = "m") {
  TransactionRow row;
  row.transaction_id = id;
  row.transaction_kind = transaction_kind_for(issuer, from, to);
  row.issuer_node_id = issuer;
  row.from_node_id = from;
  row.to_node_id = to;
  row.amount_minor = amount;
  row.order_id = std::string(id).substr(3);
  row.occurred_at = time;
  row.memo = memo;
  return row;
}

// A protected payment record `id` of `amount`, with its payer's (local) or
// its issuer's debit taken as the flags say.
inline void add_protected_payment(VedevezEngine& engine, std::string_view id,
                                  std::string_view payer, std::string_view payee,
                                  std::string_view issuer, std::int64_t amount, bool is_local_debit,
                                  bool is_issuer_debit) {
  Statement insert(engine.db(),
                   "INSERT INTO protected_payments(id, payer, payee, issuer, amount, memo, "
                   "created, expires, state, local_debit, issuer_debit) "
                   "VALUES(?1, ?2, ?3, ?4, ?5, '', 1, 2, 'pending', ?6, ?7);");
  insert.bind_text(1, id);
  insert.bind_text(2, payer);
  insert.bind_text(3, payee);
  insert.bind_text(4, issuer);
  insert.bind_int64(5, amount);
  insert.bind_int64(6, is_local_debit ? 1 : 0);
  insert.bind_int64(7, is_issuer_debit ? 1 : 0);
  insert.step_done();
}

// An active shop of `engine` with one active item, as commerce would keep
// them.
inline void add_shop_item(VedevezEngine& engine, std::string_view shop_id, std::string_view item_id,
                          std::int64_t price_minor, std::int64_t on_hand,
                          std::string_view payment_mode = "native_only",
                          std::string_view fulfillment_details = "") {
  Statement shop(engine.db(),
                 "INSERT OR IGNORE INTO shops(shop_id, owner_node_id, name, created_at, "
                 "updated_at) VALUES(?1, ?2, ?1, 1, 1);");
  shop.bind_text(1, shop_id);
  shop.bind_text(2, engine.node_id());
  shop.step_done();
  Statement item(engine.db(),
                 "INSERT INTO shop_items(item_id, shop_id, sku, name, price_minor, "
                 "price_issuer_node_id, quantity_on_hand, payment_mode, fulfillment_details, "
                 "created_at, updated_at) VALUES(?1, ?2, 'sku-' || ?1, 'name ' || ?1, ?3, ?4, ?5, "
                 "?6, ?7, 1, 1);");
  item.bind_text(1, item_id);
  item.bind_text(2, shop_id);
  item.bind_int64(3, price_minor);
  item.bind_text(4, engine.node_id());
  item.bind_int64(5, on_hand);
  item.bind_text(6, payment_mode);
  item.bind_text(7, fulfillment_details);
  item.step_done();
}

// An enabled exchange rate of `engine` for payments in `issuer`'s units.
inline void add_rate(VedevezEngine& engine, std::string_view issuer, std::int64_t numerator,
                     std::int64_t denominator, std::int64_t limit, std::string_view shop_id = "") {
  Statement rate(
      engine.db(),
      "INSERT INTO exchange_rates(shop_id, payment_issuer_node_id, rate_numerator, "
      "rate_denominator, payment_limit_minor, updated_at) VALUES(?1, ?2, ?3, ?4, ?5, 1);");
  rate.bind_text(1, shop_id);
  rate.bind_text(2, issuer);
  rate.bind_int64(3, numerator);
  rate.bind_int64(4, denominator);
  rate.bind_int64(5, limit);
  rate.step_done();
}

// A container from `from` to `to` as a peer would send it.
inline Container peer_container(const std::string& type, const std::string& from,
                                const std::string& to, std::map<std::string, std::string> fields) {
  Container container;
  container.container_id = random_hex_id("ctr");
  container.type = type;
  container.from_node = from;
  container.to_node = to;
  container.created_at = kStart;
  container.fields = std::move(fields);
  return container;
}

// The containers of `type` this engine sent, oldest first.
inline std::vector<Container> sent(VedevezEngine& engine, std::string_view type) {
  Statement select(engine.db(),
                   "SELECT plaintext FROM containers WHERE direction = 'outbound' "
                   "AND container_type = ?1 ORDER BY rowid;");
  select.bind_text(1, type);
  std::vector<Container> containers;
  while (select.step_row()) {
    std::optional<Container> container = parse_container(select.column_text(0));
    if (container) containers.push_back(std::move(*container));
  }
  return containers;
}

// "<related id>|<details>|" lines of the events of `type`, oldest first.
inline std::string events(VedevezEngine& engine, std::string_view type) {
  Statement select(engine.db(),
                   "SELECT related_id, details FROM vedevez_events WHERE event_type = ?1 "
                   "ORDER BY event_id;");
  select.bind_text(1, type);
  std::string text;
  while (select.step_row()) text += select.column_text(0) + "|" + select.column_text(1) + "|\n";
  return text;
}

class ThreeNodes : public ::testing::Test {
 protected:
  ThreeNodes() : i_node_(kI), a_node_(kA), b_node_(kB) {
    for (const test_support::TestNode* node : {&i_node_, &a_node_, &b_node_}) {
      carrier_.add_node(node->path());
    }
    start_all();
  }

  void start_all() {
    i_ = i_node_.start(ledger_startup());
    a_ = a_node_.start(ledger_startup());
    b_ = b_node_.start(ledger_startup());
  }
  void stop_all() {
    i_.reset();
    a_.reset();
    b_.reset();
  }

  // Carries mail and lets every engine process its inbox until nothing
  // more moves; gives the outcome words of every processed mail, in order.
  std::vector<std::string> exchange(int max_rounds = 8) {
    std::vector<std::string> outcomes;
    for (int round = 0; round < max_rounds; ++round) {
      const bool has_carried = !carrier_.carry().empty();
      bool has_moved = has_carried;
      for (VedevezEngine* engine : {i_.get(), a_.get(), b_.get()}) {
        for (const std::string& outcome : process_inbox(*engine)) {
          outcomes.push_back(outcome);
          if (outcome == "processed" || outcome == "failed") has_moved = true;
        }
      }
      if (!has_moved) break;
    }
    return outcomes;
  }

  // Rows of `sql` on each engine's database, as query_text gives them.
  static std::string rows(VedevezEngine& engine, const std::string& sql) {
    return query_text(engine.db(), sql);
  }

  std::int64_t now_ = kStart;
  ScopedClockSource clock_{[this] { return now_; }};
  test_support::TestNode i_node_;
  test_support::TestNode a_node_;
  test_support::TestNode b_node_;
  test_support::MailCarrier carrier_{[this] { return now_; }};
  std::unique_ptr<VedevezEngine> i_;
  std::unique_ptr<VedevezEngine> a_;
  std::unique_ptr<VedevezEngine> b_;
};

}  // namespace vedevez::ledger_test
