// The owner A publishes its shop to B, which keeps the copy.

#include "vedevez/commerce/catalog.h"

#include <map>
#include <string>

#include "vedevez/commerce/commerce_pair_test_internal.h"
#include "vedevez/commerce/exchange_rates.h"
#include "vedevez/commerce/shops.h"

namespace vedevez::commerce_test {
namespace {

constexpr char kC[] = "cccccccccccccccccccccccccccccccc";
constexpr char kD[] = "dddddddddddddddddddddddddddddddd";
const std::string kTrickyName = "Tab\there 100% Кириллица";

class CatalogTest : public CommercePairTest {
 protected:
  CatalogTest() {
    save_shop(*a_, "books", "Books");
    save_shop_item(*a_, "books", "item-1", kTrickyName, 150000000, 3, "desc\tline");
    save_shop_item(*a_, "books", "item-2", "Second", 5, 1, "");
    delete_shop_item(*a_, "item-2");
    set_exchange_rate(*a_, kC, {{"rate_numerator", "2"}, {"note", "private"}});
    set_exchange_rate(*a_, kD, {{"rate_numerator", "3"}, {"enabled", "0"}});
  }
  // The copy B holds: shop, items, options.
  std::string copy() {
    return rows(*b_, "SELECT name,active,catalog_revision FROM catalog_shops;") +
           rows(*b_, "SELECT item_id,name,description,active FROM catalog_items ORDER BY item_id;") +
           rows(*b_, "SELECT payment_issuer_node_id,rate_numerator,note FROM "
                     "catalog_payment_options;");
  }
  // What B does with `catalog` changed by `changes` and coming from `from`.
  std::string receive(const Container& base, const std::map<std::string, std::string>& changes,
                      const std::string& from = kA) {
    Container catalog = base;
    catalog.container_id += "-" + std::to_string(++received_);
    catalog.from_node = from;
    for (const auto& [name, value] : changes) catalog.fields[name] = value;
    return failure_of([&] { handle_shop_catalog(*b_, catalog, from); });
  }
  int received_ = 0;
};

TEST_F(CatalogTest, CopyArrivesIntactWithEnabledRatesOnly) {
  const std::string id = publish_shop_catalog(*a_, "books", kB);
  const Container sent = recorded(*a_, "outbound", "SHOP_CATALOG");
  EXPECT_EQ(sent.container_id, id);
  EXPECT_EQ(sent.fields.at("catalog_revision"), "1");
  EXPECT_EQ(sent.fields.at("item_count"), "2");
  EXPECT_EQ(sent.fields.at("rate_count"), "1");
  EXPECT_EQ(sent.fields.at("rate_0").substr(0, 35), std::string("\t") + kC + "\t2");
  EXPECT_TRUE(sent.fields.at("item_1").ends_with("\t")) << "no thumbnail";
  EXPECT_EQ(rows(*a_, "SELECT event_type,related_id,details FROM vedevez_events WHERE "
                      "event_type='SHOP_PUBLISHED';"),
            std::string("SHOP_PUBLISHED|books|to=") + kB + "|\n");
  EXPECT_EQ(rows(*a_, "SELECT node_receiver,order_id,connected_operation_id,status,payload FROM "
                      "operations WHERE kind='shop.publish';"),
            std::string(kB) + "|books|" + id + "|sent|items=2;rates=1|\n");

  exchange();
  EXPECT_EQ(copy(), "Books|1|1|\nitem-1|" + kTrickyName + "|desc\tline|1|\nitem-2|Second||0|\n" +
                        kC + "|200000000||\n");
  EXPECT_EQ(rows(*b_, "SELECT details FROM vedevez_events WHERE "
                      "event_type='SHOP_CATALOG_RECEIVED';"),
            std::string("owner=") + kA + ";items=2|\n");

  // Every publication takes the next revision; a shop of another owner is none.
  publish_shop_catalog(*a_, "books", kC);
  publish_shop_catalog(*a_, "books", kB);
  exchange();
  EXPECT_EQ(rows(*b_, "SELECT catalog_revision FROM catalog_shops;"), "3|\n");
  EXPECT_EQ(failure_of([&] { publish_shop_catalog(*a_, "nothing", kB); }),
            "shop not found");
  EXPECT_EQ(failure_of([&] { publish_shop_catalog(*a_, "books", "bad id"); }),
            "invalid target_node_id");
  EXPECT_EQ(rows(*a_, "SELECT next_value FROM vedevez_sequences WHERE "
                      "sequence_name='shop_catalog';"),
            "4|\n");
}

TEST_F(CatalogTest, NewerRevisionsReplaceAndRefusalsKeepTheOldCopy) {
  publish_shop_catalog(*a_, "books", kB);
  const Container base = recorded(*a_, "outbound", "SHOP_CATALOG");
  ASSERT_EQ(receive(base, {{"catalog_revision", "5"}}), "");
  const std::string stored = copy();
  const auto events = [&] {
    return count(*b_, "vedevez_events WHERE event_type='SHOP_CATALOG_RECEIVED'");
  };
  EXPECT_EQ(receive(base, {{"catalog_revision", "4"}, {"name", "Old"}}), "");
  EXPECT_EQ(receive(base, {{"catalog_revision", "5"}, {"name", "Same"}}), "");
  Container unrevised = base;
  unrevised.fields.erase("catalog_revision");
  EXPECT_EQ(receive(unrevised, {{"name", "No revision"}}), "");
  EXPECT_EQ(copy(), stored);
  EXPECT_EQ(events(), 1);

  const std::string line13 = "a\tb\tc\td\t1\te\t1\tf\tg\th\ti\tj\t1";
  const struct {
    std::map<std::string, std::string> changes;
    std::string from;
    std::string failure;
  } refusals[] = {
      {{{"catalog_revision", "9"}}, kC, "invalid shop catalog owner"},
      {{{"catalog_revision", "9"}, {"owner_node_id", kC}}, kA, "invalid shop catalog owner"},
      {{{"catalog_revision", "9"}, {"item_count", "100001"}}, kA, "invalid shop catalog values"},
      {{{"catalog_revision", "9"}, {"item_count", "-1"}}, kA, "invalid shop catalog values"},
      {{{"catalog_revision", "9"}, {"active", "1x"}}, kA, "invalid number: active"},
      {{{"catalog_revision", "-1"}}, kA, "invalid catalog revision"},
      {{{"catalog_revision", "x"}}, kA, "invalid stoll argument"},
      {{{"catalog_revision", "9"}, {"item_1", line13}}, kA, "invalid catalog item field count"},
      {{{"catalog_revision", "9"}, {"item_1", line13 + "\t1\tk\tl"}}, kA,
       "invalid catalog item field count"},
      {{{"catalog_revision", "9"}, {"item_1", "%zz"}}, kA, "invalid catalog item encoding"},
      {{{"catalog_revision", "9"}, {"item_count", "3"}}, kA, "missing field: item_2"},
      {{{"catalog_revision", "9"}, {"rate_count", "10001"}}, kA, "invalid catalog rate count"},
      {{{"catalog_revision", "9"}, {"rate_0", "a\tb"}}, kA, "invalid catalog rate fields"},
  };
  for (const auto& refusal : refusals) {
    EXPECT_EQ(receive(base, refusal.changes, refusal.from), refusal.failure) << refusal.failure;
  }
  EXPECT_EQ(copy(), stored);
  EXPECT_EQ(events(), 1);

  // Revision 6 replaces; a lenient price keeps its leading digits; no
  // rate_count keeps the options, 0 removes them.
  const std::string line14 = "item-9\ts\tNine\t\t12abc\tp\t1\tm\tt\tf\t\t\t1\t7";
  ASSERT_EQ(receive(base, {{"catalog_revision", "6"}, {"item_count", "1"}, {"item_0", line14}}),
            "");
  EXPECT_EQ(rows(*b_, "SELECT item_id,price_minor,thumbnail_image_b64 FROM catalog_items;"),
            "item-9|12||\n");
  EXPECT_EQ(count(*b_, "catalog_payment_options"), 1);
  Container without_rates = base;
  without_rates.fields.erase("rate_count");
  ASSERT_EQ(receive(without_rates, {{"catalog_revision", "7"}}), "");
  EXPECT_EQ(count(*b_, "catalog_payment_options"), 1);
  ASSERT_EQ(receive(base, {{"catalog_revision", "8"}, {"rate_count", "0"}}), "");
  EXPECT_EQ(count(*b_, "catalog_payment_options"), 0);
}

}  // namespace
}  // namespace vedevez::commerce_test
