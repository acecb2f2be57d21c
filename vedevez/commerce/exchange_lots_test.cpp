#include "vedevez/commerce/exchange_lots.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "vedevez/commerce/catalog.h"
#include "vedevez/commerce/exchange_test_internal.h"

namespace vedevez::commerce_test {
namespace {

constexpr std::int64_t kUnit = 100000000;

class ExchangeLotTest : public ExchangeTest {
 protected:
  std::string lot(const std::string& item_id) {
    return rows("SELECT price_minor,quantity_on_hand,quantity_reserved,active,fulfillment_details,"
                "payment_mode,product_type,fulfillment_type,name,sku FROM shop_items "
                "WHERE item_id='" + item_id + "';");
  }
  std::string save(const std::string& item_id, std::int64_t rate, std::int64_t quantity,
                   const std::string& currency = kIssuer) {
    return failure_of([&] { (void)save_exchange_lot(engine(), item_id, currency, rate, quantity); });
  }
};

TEST_F(ExchangeLotTest, LotsStayWithinTheForeignHoldingAtTheBoundary) {
  set_holding(kIssuer, 550000000);  // 5.5 units
  struct Case {
    std::int64_t committed;
    std::int64_t quantity;
    std::string failure;
  };
  const Case cases[] = {
      {0, 6, "Exchange lots exceed available foreign assets"},
      {50000001, 5, "Exchange lots exceed available foreign assets"},  // 4.99999999 left
      {50000000, 5, ""},
      {550000001, 1, "Exchange currency is already committed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quantity);
    sql("DELETE FROM exchange_settlements;");
    sql("DELETE FROM shop_items WHERE shop_id='Exchange';");
    if (c.committed > 0) {
      sql("INSERT INTO exchange_settlements(order_id,currency_issuer_node_id,amount_minor,"
          "buyer_node_id,status,created_at,updated_at) VALUES('o','" + std::string(kIssuer) +
          "'," + std::to_string(c.committed) + ",'" + kPayer + "','sent',1,1);");
    }
    EXPECT_EQ(save("lot-" + std::to_string(++n), kUnit, c.quantity), c.failure);
  }
  // A failed settlement no longer counts as committed.
  sql("UPDATE exchange_settlements SET status='failed';");
  EXPECT_EQ(save("lot-last", kUnit, 5), "");
}

TEST_F(ExchangeLotTest, RefusesBadTermsAndTakenIds) {
  const std::string terms = "Exchange lot needs foreign currency, positive rate and whole-unit quantity";
  EXPECT_EQ(save("x", kUnit, 1, kNode), terms);
  EXPECT_EQ(save("x", 0, 1), terms);
  EXPECT_EQ(save("x", kUnit, 0), terms);
  EXPECT_EQ(save("x", kUnit, kMaxExchangeLotQuantity + 1), terms);
  // The largest quantity passes the terms and meets the holding.
  EXPECT_EQ(save("x", kUnit, kMaxExchangeLotQuantity),
            "Exchange lots exceed available foreign assets");
  EXPECT_EQ(save("x", kUnit, 1, "bad currency"), "invalid currency issuer");
  set_holding(kIssuer, 10 * kUnit);
  const std::int64_t sequence =
      number("SELECT next_value FROM vedevez_sequences WHERE sequence_name='shop_item';");
  const std::string generated = save_exchange_lot(engine(), "", kIssuer, kUnit, 1);
  EXPECT_EQ(generated, std::string(kNode) + "-" + std::to_string(sequence));
  EXPECT_EQ(save(generated, kUnit, 1), "Exchange ITEM_ID already exists");
  EXPECT_EQ(save("", kUnit, 1000), "Exchange lots exceed available foreign assets");
  EXPECT_EQ(number("SELECT next_value FROM vedevez_sequences WHERE sequence_name='shop_item';"),
            sequence + 1);
}

TEST_F(ExchangeLotTest, ASecondLotReplacesTheFirstWhichKeepsItsReservedUnits) {
  set_holding(kIssuer, 10 * kUnit);
  ASSERT_EQ(save("lot-1", 150000000, 5), "");
  EXPECT_EQ(lot("lot-1"), std::string("150000000|5|0|1|") + kIssuer +
                              "|native_and_foreign|currency|exchange|" + kIssuer + "|lot-1|\n");
  sql("UPDATE shop_items SET quantity_reserved=2 WHERE item_id='lot-1';");
  EXPECT_EQ(save("lot-2", 150000000, 9), "Exchange lots exceed available foreign assets");
  mark();
  now_ += 10;
  ASSERT_EQ(save("lot-2", 150000000, 8), "");
  EXPECT_EQ(lot("lot-1"), std::string("150000000|2|2|0|") + kIssuer +
                              "|native_and_foreign|currency|exchange|" + kIssuer + "|lot-1|\n");
  EXPECT_EQ(events(), std::string("EXCHANGE_LOT_WITHDRAWN|lot-1|replaced by=lot-2|\n"
                                  "EXCHANGE_LOT_SAVED|lot-2|currency=") +
                          kIssuer + ";rate=1.50000000|\n");
  EXPECT_EQ(operations(),
            std::string("exchange.lot.withdraw|lot-1|lot-2|") + kIssuer +
                "|300000000|replaced|remaining=3|\n"
                "exchange.lot|lot-2||" + kIssuer + "|800000000|active|rate=1.50000000;quantity=8|\n");
}

TEST_F(ExchangeLotTest, UpdateCountsReservedUnitsOnceAndWithdrawKeepsThem) {
  set_holding(kIssuer, 7 * kUnit);
  ASSERT_EQ(save("lot-1", kUnit, 5), "");
  sql("UPDATE shop_items SET quantity_reserved=3 WHERE item_id='lot-1';");
  EXPECT_EQ(failure_of([&] { update_exchange_lot(engine(), "lot-1", kUnit, 5); }),
            "Exchange lots exceed available foreign assets");
  EXPECT_EQ(failure_of([&] { update_exchange_lot(engine(), "lot-1", 0, 4); }),
            "Exchange rate and available quantity must be positive");
  mark();
  update_exchange_lot(engine(), "lot-1", 250000000, 4);
  EXPECT_EQ(number("SELECT quantity_on_hand FROM shop_items WHERE item_id='lot-1';"), 7);
  withdraw_exchange_lot(engine(), "lot-1");
  EXPECT_EQ(number("SELECT quantity_on_hand FROM shop_items WHERE item_id='lot-1';"), 3);
  EXPECT_EQ(events(), "EXCHANGE_LOT_UPDATED|lot-1|rate=2.50000000;available=4|\n"
                      "EXCHANGE_LOT_WITHDRAWN|lot-1|remaining=4|\n");
  EXPECT_EQ(operations(), std::string("exchange.lot.update|lot-1||") + kIssuer +
                              "|400000000|active|rate=2.50000000;available=4|\n"
                              "exchange.lot.withdraw|lot-1||" + kIssuer +
                              "|400000000|withdrawn|remaining=4|\n");
  for (const char* id : {"lot-1", "no-lot"}) {
    EXPECT_EQ(failure_of([&] { update_exchange_lot(engine(), id, kUnit, 1); }),
              "active Exchange lot not found");
    EXPECT_EQ(failure_of([&] { withdraw_exchange_lot(engine(), id); }),
              "active Exchange lot not found");
  }
}

TEST_F(ExchangeLotTest, ChangesPublishTheShopAgainToItsEarlierReceivers) {
  set_holding(kIssuer, 10 * kUnit);
  mark();
  ASSERT_EQ(save("lot-1", kUnit, 1), "");
  EXPECT_EQ(containers(), "");  // never published: nothing to send again
  (void)publish_shop_catalog(engine(), "Exchange", kPayer);
  mark();
  ASSERT_EQ(save("lot-2", kUnit, 2), "");
  EXPECT_EQ(number("SELECT COUNT(*) FROM containers WHERE direction='outbound' AND "
                   "container_type='SHOP_CATALOG' AND to_node_id='" + std::string(kPayer) +
                   "' AND plaintext LIKE '%lot-2%' AND plaintext NOT LIKE '%lot-1%';"),
            1);
  is_mail_down_ = true;
  mark();
  withdraw_exchange_lot(engine(), "lot-2");
  EXPECT_EQ(events(), std::string("EXCHANGE_LOT_WITHDRAWN|lot-2|remaining=2|\n"
                                  "EXCHANGE_CATALOG_RETRY|") +
                          kPayer + "|cannot submit envelope to Kiv Mail|\n");
}

TEST(ExchangeAmount, MultipliesAtARateAndRefusesBadFactors) {
  EXPECT_EQ(multiply_exchange_amount(150000000, 200000000), 300000000);
  EXPECT_EQ(multiply_exchange_amount(1, 99999999), 0);
  EXPECT_EQ(multiply_exchange_amount(INT64_MAX, 1), INT64_MAX / kUnit);
  for (const auto& [amount, rate] : {std::pair<std::int64_t, std::int64_t>{0, 1},
                                     {1, 0},
                                     {-1, 1},
                                     {1, -5},
                                     {INT64_MAX, 2},
                                     {4611686018427387904, 2}}) {
    EXPECT_EQ(failure_of([&] { (void)multiply_exchange_amount(amount, rate); }),
              "exchange amount overflow");
  }
}

}  // namespace
}  // namespace vedevez::commerce_test
