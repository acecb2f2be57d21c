// The exchange self-test: the currency lots of the shop "Exchange" (saving,
// replacement, new rate and quantity, withdrawal), buying a lot, a direct
// swap at the shop's rate within its payment limit, and marketplace
// searches by scope, in several result containers and fanned out.

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vedevez/commerce/catalog.h"
#include "vedevez/commerce/exchange_lots.h"
#include "vedevez/commerce/exchange_rates.h"
#include "vedevez/commerce/marketplace.h"
#include "vedevez/commerce/shops.h"
#include "vedevez/console/program_bus_pump.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/ledger/balances.h"
#include "vedevez/ledger/orders.h"
#include "vedevez/ledger/payments.h"
#include "vedevez/selftest/self_tests.h"
#include "vedevez/selftest/selftest_frame.h"

namespace vedevez::selftest {
namespace {

namespace fs = std::filesystem;

constexpr int kSettlePasses = 12;
constexpr int kSearchRowLimit = 100;
constexpr int kGoods = 12;

// The first column of the first row of `sql` on `db`, -1 without a row.
std::int64_t first_count(const Database& db, const char* sql, std::string_view argument = {}) {
  Statement statement(db.get(), sql);
  if (!argument.empty()) statement.bind_text(1, argument);
  return statement.step_row() ? statement.column_int64(0) : -1;
}

Database open_finance_file(const fs::path& node_directory) {
  Database db;
  open_database(db, (node_directory / "vedevez_v2.sqlite").string());
  return db;
}

class ExchangeTest : BusTestCase {
 public:
  explicit ExchangeTest(const fs::path& root) : BusTestCase(root, "exchange-selftest") {}

  void run(std::ostream& out) {
    fund();
    replace_lot();
    sell_lot();
    swap_directly();
    withdraw_lot();
    search_by_scope();
    fan_out();
    out << "Exchange self-test passed\n";
  }

 private:
  void settle() { nodes_.settle(kSettlePasses); }
  // One exchange between B and A only.
  void search_pass() {
    relay_program_bus(b_dir_, a_dir_);
    pump_program_bus(a_engine_, kSearchRowLimit);
    relay_program_bus(a_dir_, b_dir_);
    pump_program_bus(b_engine_, kSearchRowLimit);
  }

  void fund() {
    send_direct_transfer(c_engine_, a_, c_, units("3"), "initial currency");
    send_direct_transfer(a_engine_, b_, a_, units("5"), "initial funds");
    settle();
    require(asset_balance_of(a_engine_, c_) == units("3") &&
                asset_balance_of(b_engine_, a_) == units("5"),
            "Exchange test funding failed");
  }

  void replace_lot() {
    save_exchange_lot(a_engine_, "lot-old", c_, units("0.9"), 2);
    save_exchange_lot(a_engine_, "lot-c", c_, units("1"), 2);
    update_exchange_lot(a_engine_, "lot-c", units("1.22"), 2);
    const Database db = open_finance_file(a_dir_);
    Statement old_lot(db.get(),
                      "SELECT active,quantity_on_hand FROM shop_items WHERE item_id='lot-old';");
    require(old_lot.step_row() && old_lot.column_int64(0) == 0 && old_lot.column_int64(1) == 0,
            "Exchange replacement failed");
  }

  void sell_lot() {
    publish_shop_catalog(a_engine_, "Exchange", b_);
    set_rate_and_limit(a_engine_, "Exchange", c_, units("2"), 100000000, units("2"));
    settle();
    const std::string order =
        place_order(b_engine_, a_, "Exchange", "lot-c", 2, a_, units("2.44"), "");
    settle();
    require(probe_order_status(b_engine_, order) == "complete" &&
                probe_order_status(a_engine_, order) == "complete" &&
                probe_order_seller_total(b_engine_, order) == units("2.44") &&
                asset_balance_of(b_engine_, c_) == units("2") &&
                asset_balance_of(a_engine_, c_) == units("1"),
            "Exchange rate or lot settlement failed");
  }

  void swap_directly() {
    send_direct_transfer(b_engine_, a_, c_, units("1"), "Exchange");
    settle();
    require(asset_balance_of(b_engine_, c_) == units("1") &&
                asset_balance_of(a_engine_, c_) == units("2") &&
                asset_balance_of(b_engine_, a_) == units("3.06") &&
                probe_rate_payment_limit(a_engine_, c_) == units("1"),
            "Exchange direct swap failed");
  }

  void withdraw_lot() {
    const std::string lot = save_exchange_lot(a_engine_, "lot-removable", c_, units("0.8"), 1);
    withdraw_exchange_lot(a_engine_, lot);
    settle();
    const Database a_db = open_finance_file(a_dir_);
    const Database b_db = open_finance_file(b_dir_);
    require(first_count(a_db,
                        "SELECT count(*) FROM shop_items WHERE shop_id='Exchange' AND active=1;") ==
                0,
            "Exchange withdrawal left active lots");
    require(first_count(a_db,
                        "SELECT count(*) FROM operations WHERE kind='exchange.lot.withdraw' AND "
                        "order_id='lot-removable';") == 1,
            "Exchange withdrawal was not logged");
    require(first_count(b_db,
                        "SELECT count(*) FROM catalog_items WHERE owner_node_id=? AND "
                        "shop_id='Exchange';",
                        a_) == 0,
            "Withdrawn Exchange lot remained in catalog");
  }

  void search_by_scope() {
    save_exchange_lot(a_engine_, "lot-search", c_, units("1.1"), 1);
    save_shop(a_engine_, "goods-search", "Goods");
    for (int n = 0; n < kGoods; ++n) {
      save_shop_item(a_engine_, "goods-search", "good-search-" + std::to_string(n),
                     "Product " + std::to_string(n), units("1"), 1, "");
    }
    std::vector<std::string> searches;
    for (const char* scope : {"exchange", "goods", "both"}) {
      searches.push_back(start_marketplace_search(b_engine_, "", a_, scope));
      search_pass();
    }
    require(probe_result_count(b_engine_, searches[0]) == 1 &&
                probe_result_count(b_engine_, searches[1]) == kGoods &&
                probe_result_count(b_engine_, searches[2]) == kGoods + 1,
            "Marketplace scope or complete result chunks failed");
  }

  void fan_out() {
    const std::string search = start_marketplace_search(b_engine_, "", "", "both");
    require(send_marketplace_fallback_search(b_engine_, search, {a_, a_, c_, c_}) == 2 &&
                send_marketplace_fallback_search(b_engine_, search, {a_}) == 0,
            "Marketplace single-pass partner fanout failed");
    settle();
    require(probe_result_count(b_engine_, search) == kGoods + 1,
            "Marketplace broadcast results failed");
  }
};

}  // namespace

void run_exchange_selftest(const fs::path& root, std::ostream& out) {
  ExchangeTest(root).run(out);
}

}  // namespace vedevez::selftest
