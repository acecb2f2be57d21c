// Two engines of one seller directory, in one process or in two, handle
// orders of the same last item at once: the item is sold once.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/proc/proc.h"
#include "tests/support/time_scale.h"
#include "vedevez/core/local_mail.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/ledger/ledger_test_internal.h"
#include "vedevez/ledger/order_handling.h"
#include "vedevez/ledger/orders.h"

namespace vedevez::ledger_test {
namespace {

constexpr char kRaceDirectory[] = "KIV_ORDER_RACE_DIRECTORY";
constexpr char kRaceOrders[] = "KIV_ORDER_RACE_ORDERS";
constexpr char kRaceStart[] = "KIV_ORDER_RACE_START";
constexpr int kItems = 20;

std::string item_name(int item) { return "i-" + std::to_string(item); }

Container order_for(const std::string& buyer, int item) {
  return peer_container("ORDER", buyer, kA,
                        {{"order_id", "o-" + buyer.substr(0, 1) + "-" + std::to_string(item)},
                         {"shop_id", "s-1"},
                         {"item_id", item_name(item)},
                         {"quantity", "1"},
                         {"payment_issuer", kI},
                         {"delivery_information", ""}});
}

void add_last_items(VedevezEngine& seller) {
  add_rate(seller, kI, 1, 1, 0);
  for (int item = 0; item < kItems; ++item) {
    add_shop_item(seller, "s-1", item_name(item), 10, 1, "native_and_foreign");
  }
}

// Each item was reserved once, and every order either stands or got a
// REJECT "insufficient stock".
void expect_each_item_sold_once(VedevezEngine& seller, std::size_t orders) {
  EXPECT_EQ(
      query_number(seller.db(), "SELECT COUNT(*) FROM shop_items WHERE quantity_reserved = 1;"),
      kItems);
  EXPECT_EQ(query_number(seller.db(), "SELECT COUNT(*) FROM orders;"), kItems);
  EXPECT_EQ(query_number(seller.db(), "SELECT COUNT(*) FROM order_items;"), kItems);
  const std::vector<Container> rejects = sent(seller, "REJECT");
  EXPECT_EQ(rejects.size() + kItems, orders);
  for (const Container& reject : rejects)
    EXPECT_EQ(reject.fields.at("reason"), "insufficient stock");
}

TEST(OrderRace, OrderCommittedMeanwhileByAnotherEngineTakesTheLastItem) {
  ScopedClockSource clock([] { return kStart; });
  test_support::TestNode seller(kA);
  auto first = seller.start(ledger_startup());
  auto second = seller.start(ledger_startup());
  add_shop_item(*first, "s-1", "i-1", 10, 1, "native_and_foreign");
  add_rate(*first, kI, 1, 1, 0);
  bool has_raced = false;
  {
    // The other engine commits its order after this one has checked the
    // stock and just before it takes the write lock.
    StatementTrace trace(first->db(), [&](std::string_view sql) {
      if (has_raced || !sql.starts_with("BEGIN IMMEDIATE")) return;
      has_raced = true;
      try {
        handle_order(*second, order_for(kI, 1), kI);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
    handle_order(*first, order_for(kB, 1), kB);
  }
  ASSERT_TRUE(has_raced);
  EXPECT_EQ(query_text(first->db(), "SELECT buyer_node_id, status FROM orders;"),
            std::string(kI) + "|awaiting_payment|\n");
  EXPECT_EQ(query_text(first->db(), "SELECT quantity_reserved FROM shop_items;"), "1|\n");
  ASSERT_EQ(sent(*first, "REJECT").size(), 1u);
  EXPECT_EQ(sent(*first, "REJECT")[0].to_node, kB);
}

// Run only as the child of the test below: handles the ORDER containers of
// one buyer on the seller's directory once the start file appears.
TEST(OrderRace, DISABLED_SellerProcess) {
  const char* directory = std::getenv(kRaceDirectory);
  const char* orders = std::getenv(kRaceOrders);
  const char* start = std::getenv(kRaceStart);
  ASSERT_TRUE(directory && orders && start);
  auto engine =
      std::make_unique<VedevezEngine>(directory, local_mail_sender(directory), ledger_startup());
  std::vector<Container> containers;
  {
    std::ifstream in(orders, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    for (std::string block; std::getline(text, block, '\x1e');) {
      std::optional<Container> container = parse_container(block);
      ASSERT_TRUE(container);
      containers.push_back(std::move(*container));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(start)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (const Container& container : containers) {
    handle_order(*engine, container, container.from_node);
  }
}

// Two buyers order the last piece of each of twenty items; two seller
// processes handle their orders at the same time.
TEST(OrderRace, TwoProcessesSellEachLastItemOnce) {
  ScopedClockSource clock([] { return kStart; });
  test_support::TestNode seller(kA);
  {
    auto engine = seller.start(ledger_startup());
    add_last_items(*engine);
  }
  const std::filesystem::path start = seller.path() / "race-start";
  const std::optional<std::string> self = platform::proc::executable_path();
  ASSERT_TRUE(self);
  std::vector<platform::proc::ChildProcess> children;
  for (const char* buyer : {kB, kI}) {
    const std::filesystem::path file = seller.path() / ("orders-" + std::string(buyer));
    {
      std::ofstream out(file, std::ios::binary);
      for (int item = 0; item < kItems; ++item)
        out << write_container(order_for(buyer, item)) << '\x1e';
    }
    platform::proc::SpawnOptions options;
    options.argv = {*self, "--gtest_also_run_disabled_tests",
                    "--gtest_filter=OrderRace.DISABLED_SellerProcess"};
    options.stdout_target.mode = platform::proc::Output::pipe;
    options.stderr_to_stdout = true;
    options.extra_environment = {std::string(kRaceDirectory) + "=" + seller.path().string(),
                                 std::string(kRaceOrders) + "=" + file.string(),
                                 std::string(kRaceStart) + "=" + start.string()};
    std::string error;
    std::optional<platform::proc::ChildProcess> child =
        platform::proc::ChildProcess::spawn(options, &error);
    ASSERT_TRUE(child) << error;
    children.push_back(std::move(*child));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both engines open
  std::ofstream(start).put('1');
  for (platform::proc::ChildProcess& child : children) {
    const std::optional<int> code = child.wait(::tests::scaled(std::chrono::seconds(60)));
    EXPECT_EQ(code, std::optional<int>(0)) << child.take_stdout();
  }
  auto engine = seller.start(ledger_startup());
  expect_each_item_sold_once(*engine, 2 * kItems);
}

}  // namespace
}  // namespace vedevez::ledger_test
