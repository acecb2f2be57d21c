// B searches the marketplace; the owner A answers from its shops.

#include "vedevez/commerce/marketplace.h"

#include <map>
#include <string>
#include <vector>

#include "vedevez/commerce/commerce_pair_test_internal.h"
#include "vedevez/commerce/exchange_rates.h"
#include "vedevez/commerce/shops.h"

namespace vedevez::commerce_test {
namespace {

constexpr char kC[] = "cccccccccccccccccccccccccccccccc";

class MarketplaceTest : public CommercePairTest {
 protected:
  MarketplaceTest() {
    // 25 items with "gamma", the first 11 with "beta", the first 10 with "alpha".
    save_shop(*a_, "goods", "Goods");
    for (int i = 0; i < 25; ++i) {
      std::string name = "Thing " + std::to_string(i) + " GAMMA";
      if (i < 11) name += " beta";
      if (i < 10) name += " alpha";
      save_shop_item(*a_, "goods", "item-" + std::to_string(100 + i), name, 100 + i, 1, "");
    }
  }
  // Starts B's search with A as owner and carries it there and back.
  std::string search(const std::string& keywords, const std::string& scope = "both") {
    const std::string id = start_marketplace_search(*b_, keywords, kA, scope);
    exchange();
    exchange();
    return id;
  }
  // The "final" marks of the result containers A sent for `search_id`, in
  // the order sent (mail may arrive in another).
  std::string finals(const std::string& search_id) {
    std::string marks;
    for (int skip = 0;; ++skip) {
      const std::string text = rows(*a_, "SELECT plaintext FROM containers WHERE "
                                         "container_type='MARKETPLACE_RESULTS' ORDER BY rowid "
                                         "LIMIT 1 OFFSET " + std::to_string(skip) + ";");
      if (text.empty()) return marks;
      const Container c = parse_container(text.substr(0, text.size() - 2)).value();
      if (c.fields.at("search_id") == search_id) marks += c.fields.at("final");
    }
  }
  std::int64_t results(const std::string& search_id) {
    return count(*b_, "marketplace_results WHERE search_id='" + search_id + "'");
  }
};

TEST_F(MarketplaceTest, AnswersComeTenAContainerOnlyTheLastFinal) {
  const struct {
    std::string keywords;
    std::int64_t matches;
    std::string finals;
  } cases[] = {{"nothing", 0, "1"}, {"ALPHA thing", 10, "1"}, {"  Beta\tgam ", 11, "01"},
               {"gamma", 25, "001"}};
  for (const auto& c : cases) {
    const std::string id = search(c.keywords);
    EXPECT_EQ(results(id), c.matches) << c.keywords;
    EXPECT_EQ(finals(id), c.finals) << c.keywords;
    EXPECT_EQ(rows(*b_, "SELECT direct_responded FROM marketplace_searches WHERE search_id='" +
                            id + "';"),
              "1|\n");
  }
}

TEST_F(MarketplaceTest, ResultArrivesIntactAndASearchIsAnsweredOnce) {
  const std::string name = "Tab\there 100% Кириллица";
  save_shop_item(*a_, "goods", "odd", name, 7, 2, "");
  set_shop_item_properties(*a_, "odd", "native_and_foreign", "file", "download_link", "url");
  set_exchange_rate(*a_, kC, {{"rate_numerator", "2"}});
  const std::string id = search("кириллица");
  EXPECT_EQ(rows(*b_, "SELECT owner_node_id,item_id,shop_name,name,price_minor,payment_mode,"
                      "fulfillment_details,source_node_id FROM marketplace_results;"),
            std::string(kA) + "|odd|Goods|" + name + "|7|native_and_foreign|url|" + kA + "|\n");
  EXPECT_EQ(rows(*b_, "SELECT payment_issuer_node_id,rate_numerator,note FROM "
                      "marketplace_payment_options ORDER BY payment_issuer_node_id;"),
            std::string(kA) + "|100000000|native|\n" + kC + "|200000000||\n");

  // The same search again, in a new container: no second answer.
  Container again = recorded(*a_, "inbound", "MARKETPLACE_SEARCH");
  again.container_id += "-again";
  const std::int64_t answered = count(*a_, "containers WHERE direction='outbound' AND "
                                           "container_type='MARKETPLACE_RESULTS'");
  handle_marketplace_search(*a_, again, kB);
  EXPECT_EQ(count(*a_, "containers WHERE direction='outbound' AND "
                       "container_type='MARKETPLACE_RESULTS'"),
            answered);
}

TEST_F(MarketplaceTest, FallbackGoesOnceToEachOtherNode) {
  const std::string id = start_marketplace_search(*b_, "alpha", "", "goods");
  EXPECT_EQ(rows(*b_, "SELECT node_receiver,connected_operation_id,status,payload FROM "
                      "operations WHERE kind='marketplace.search';"),
            "||queued|keywords=alpha;scope=goods|\n");
  EXPECT_EQ(send_marketplace_fallback_search(*b_, id, {kB, "bad id", kA, kA}), 1);
  EXPECT_EQ(send_marketplace_fallback_search(*b_, id, {kA}), 0);
  const Container sent = recorded(*b_, "outbound", "MARKETPLACE_SEARCH");
  EXPECT_EQ(sent.fields.at("owner_filter"), "-");
  EXPECT_EQ(sent.fields.at("owner_node_id"), "");
  exchange();
  exchange();
  EXPECT_EQ(results(id), 10);
  EXPECT_EQ(rows(*b_, "SELECT direct_responded,fallback_sent FROM marketplace_searches;"),
            "0|1|\n");
  EXPECT_EQ(failure_of([&] { send_marketplace_fallback_search(*b_, "market-x", {}); }),
            "marketplace search not found");
}

TEST_F(MarketplaceTest, MalformedSearchesAndResultsAreRefused) {
  EXPECT_EQ(failure_of([&] { start_marketplace_search(*b_, "", kA, "Both"); }),
            "invalid marketplace scope");
  EXPECT_EQ(failure_of([&] {
              start_marketplace_search(*b_, "", std::string(31, 'a'), "both");
            }),
            "marketplace node_id must contain 32 characters");
  EXPECT_EQ(failure_of([&] {
              start_marketplace_search(*b_, "", std::string(31, 'a') + " ", "both");
            }),
            "invalid owner_node_id");
  EXPECT_EQ(failure_of([&] {
              start_marketplace_search(*b_, std::string(239, 'x') + "я", kA, "both");
            }),
            "marketplace keywords are too long");
  const std::string id = start_marketplace_search(*b_, std::string(238, 'x') + "я", kA, "both");
  EXPECT_EQ(count(*b_, "marketplace_searches"), 1);

  Container search;
  search.container_id = "ctr-search";
  search.type = "MARKETPLACE_SEARCH";
  search.from_node = kB;
  search.to_node = kA;
  search.fields = {{"search_id", "market-1"}};
  const auto ask = [&](const std::map<std::string, std::string>& changes,
                       const std::string& sender = kB) {
    Container c = search;
    for (const auto& [name, value] : changes) c.fields[name] = value;
    return failure_of([&] { handle_marketplace_search(*a_, c, sender); });
  };
  EXPECT_EQ(ask({}, kC), "invalid marketplace search sender");
  EXPECT_EQ(ask({{"search_id", ""}}), "missing field: search_id");
  EXPECT_EQ(ask({{"search_id", "bad id"}}), "invalid search_id");
  EXPECT_EQ(ask({{"owner_filter", "bad id"}}), "invalid owner_node_id");
  EXPECT_EQ(ask({{"keywords", std::string(241, 'k')}}), "marketplace keywords are too long");
  EXPECT_EQ(ask({{"scope", "Goods"}}), "invalid marketplace scope");

  Container reply;
  reply.container_id = "ctr-reply";
  reply.type = "MARKETPLACE_RESULTS";
  reply.from_node = kA;
  reply.to_node = kB;
  const std::string good_line = std::string(kA) +
                                "\tnew\tgoods\tGoods\tNew\t\t5\t" + kA + "\t1\t";  // 10 pieces
  reply.fields = {{"search_id", id}, {"owner_node_id", kA}, {"result_count", "2"},
                  {"result_0", good_line}, {"result_1", good_line}};
  const auto answer = [&](const std::map<std::string, std::string>& changes,
                          const std::string& sender = kA) {
    Container c = reply;
    for (const auto& [name, value] : changes) c.fields[name] = value;
    return failure_of([&] { handle_marketplace_results(*b_, c, sender); });
  };
  const std::string other_owner = std::string(kC) + good_line.substr(32);
  EXPECT_EQ(answer({}, kC), "invalid marketplace response sender");
  EXPECT_EQ(answer({{"result_count", "11"}}), "invalid marketplace result count");
  EXPECT_EQ(answer({{"result_count", "-1"}}), "invalid marketplace result count");
  EXPECT_EQ(answer({{"search_id", "market-unknown"}}), "unexpected marketplace response");
  EXPECT_EQ(answer({{"owner_node_id", "-"}}), "unexpected marketplace response");
  EXPECT_EQ(answer({{"result_1", other_owner}}), "invalid marketplace result fields");
  EXPECT_EQ(answer({{"result_1", "a\tb"}}), "invalid marketplace result fields");
  EXPECT_EQ(answer({{"result_1", "%zz"}}), "invalid marketplace result encoding");
  EXPECT_EQ(answer({{"result_1", good_line + "\tm\tp\tf\t\tx|1|1|0"}}),
            "invalid marketplace payment fields");
  EXPECT_EQ(answer({{"result_count", "3"}}), "missing field: result_2");
  EXPECT_EQ(results(id), 0);
  EXPECT_EQ(answer({}), "");
  EXPECT_EQ(rows(*b_, "SELECT item_id,payment_mode,product_type,fulfillment_type FROM "
                      "marketplace_results;"),
            "new|native_only|physical|physical_address|\n");
}

}  // namespace
}  // namespace vedevez::commerce_test
