#include "vedevez/commerce/exchanger_config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "vedevez/commerce/chess_exchange_test_internal.h"
#include "vedevez/commerce/exchange_test_internal.h"

namespace vedevez::commerce_test {
namespace {

constexpr char kPlayer[] = "2222222222222222222222222222222b";
constexpr char kOtherPlayer[] = "3333333333333333333333333333333c";
const std::string kFormulas = "buy_formula=2.1*rating/1450\nsell_formula=1.9*rating/1450\n";

class ExchangerConfigTest : public ExchangeTest {
 protected:
  std::string load_failure(const std::string& text) {
    write_exchanger_config(node_.path(), text);
    return failure_of([&] { config_ = load_exchanger_config(node_.path()); });
  }
  std::string terms_of(const std::string& player) {
    PlayerExchangeTerms terms;
    const std::string failure = failure_of([&] { terms = check_player_exchange(engine(), player); });
    if (!failure.empty()) return failure;
    return std::to_string(terms.buy_rate_minor) + " " + std::to_string(terms.sell_rate_minor) +
           " " + std::to_string(terms.limit_minor) + " " + std::to_string(terms.balance_minor);
  }
  ExchangerConfig config_;
};

TEST_F(ExchangerConfigTest, LinesAreReadOrRefusedWithTheirMessages) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  const std::string kLimit = "limit_arbiter must be in (0,100]";
  const std::string kFactor = "invalid exchange formula factor";
  const std::string kSell = "sell_formula=1.9*rating/1450\n";
  const Case cases[] = {
      {"", "both exchange formulas are required"},
      {"# nothing\n\n", "both exchange formulas are required"},
      {kSell, "both exchange formulas are required"},
      {kFormulas + "rating_max=1450   # the only value\n", ""},
      {kFormulas + "rating_max=1500\n", "rating_max must be 1450"},
      {kFormulas + "rating_max=\n", "rating_max must be 1450"},
      {kFormulas + "Rating_max=1450\n", "invalid exchanger.conf line: Rating_max=1450"},
      {kFormulas + "limit_arbiter=100.00000001\n", kLimit},
      {kFormulas + "limit_arbiter=0\n", kLimit},
      {kFormulas + "limit_arbiter=\n", kLimit},
      {"buy_formula=2.1 *rating/1450\n" + kSell, kFactor},
      {"buy_formula=*rating/1450\n" + kSell, "invalid exchange formula"},
      {"buy_formula=2.1*rating/1451\n" + kSell, "invalid exchange formula"},
      {"buy_formula=11*rating/1450\n" + kSell, kFactor},
      {"buy_formula=0*rating/1450\n" + kSell, kFactor},
      {"buy_formula=nan*rating/1450\n" + kSell, kFactor},
      {"buy_formula=x*rating/1450\n" + kSell, "invalid stod argument"},
      {"buy_formula=1e999*rating/1450\n" + kSell, "stod argument out of range"},
      {kFormulas + "buy_formula=2*rating/1450\n", "duplicate exchange formula"},
      {kFormulas + "player-1 on extra\n", "invalid exchanger.conf line: player-1 on extra"},
      {kFormulas + "player-1 maybe\n", "invalid exchanger.conf line: player-1 maybe"},
      {kFormulas + "All on service\nAll off service\n", "duplicate All service rule"},
      {kFormulas + "all on service\n", "invalid exchanger.conf line: all on service"},
  };
  for (const Case& c : cases) EXPECT_EQ(load_failure(c.text), c.error) << c.text;

  ASSERT_EQ(load_failure("All on service\r\nlimit_arbiter=12.5\nlimit_arbiter=100\r\n"
                         "buy_formula= 1e0*rating/1450\nsell_formula=0.5*rating/1450 # low\n"
                         "  p1\ton \r\np2 off\np1 off\n"),
            "");
  EXPECT_TRUE(config_.service_default);
  EXPECT_EQ(config_.arbiter_limit_minor, 10000000000);
  EXPECT_EQ(config_.buy_factor, 1.0);
  EXPECT_EQ(config_.sell_factor, 0.5);
  EXPECT_EQ(config_.player_rules, (std::map<std::string, bool>{{"p1", false}, {"p2", false}}));
}

TEST_F(ExchangerConfigTest, TermsFollowTheRatingTheRulesAndTheHolding) {
  EXPECT_EQ(terms_of(kPlayer), std::string(kExchangeDisabled));  // no exchanger.conf
  write_exchanger_config(node_.path(), kServedRules + std::string(kOtherPlayer) + " off\n");
  EXPECT_EQ(terms_of(kOtherPlayer), std::string(kExchangeDisabled));
  EXPECT_EQ(terms_of(kPlayer), "arbiter chess.sqlite missing");
  write_rating(node_.path(), "other", kOtherPlayer, kNode, 1000, 1);
  EXPECT_EQ(terms_of(kPlayer), "player qrB rating missing");

  struct Case {
    double rating;
    std::string terms;
  };
  const Case cases[] = {
      {1450, "210000000 190000000 10000000000 0"},
      {1000, "144827586 131034483 10000000000 0"},
      {725, "105000000 95000000 10000000000 0"},
      {0, "0 0 10000000000 0"},
      {1450.5, "player rating is outside exchange range 0..1450"},
  };
  std::int64_t time = 10;
  for (const Case& c : cases) {
    write_rating(node_.path(), "p", kPlayer, kNode, c.rating, ++time);
    EXPECT_EQ(terms_of(kPlayer), c.terms) << c.rating;
  }
  // The newest rating of any record of the node counts; an older one of
  // its own node does not.
  write_rating(node_.path(), "p", kPlayer, kPlayer, 725, time - 1);
  write_rating(node_.path(), "p2", kPlayer, kNode, 1000, ++time);
  EXPECT_EQ(terms_of(kPlayer), "144827586 131034483 10000000000 0");

  // 100 units at most: the player holds 99.5 and 0.3 are on their way.
  sql("INSERT INTO issuer_balances(issuer_node_id,holder_node_id,balance_minor,updated_at,"
      "last_transaction_id) VALUES('" + std::string(kNode) + "','" + kPlayer +
      "',9950000000,1,'t');");
  sql("INSERT INTO external_automation_events(event_key,partner_node_id,created_at,expires_at,"
      "incoming_issuer_node_id,payout_issuer_node_id,recipient_node_id,rate_numerator,"
      "rate_denominator,minimum_incoming_minor,maximum_incoming_minor,status,payout_amount_minor,"
      "updated_at) VALUES('k','" + std::string(kPlayer) + "',1,2,'" + kPlayer + "','" + kNode +
      "','" + kPlayer + "',1,1,1,1,'sent',30000000,1);");
  EXPECT_EQ(terms_of(kPlayer), "144827586 131034483 20000000 9950000000");
  sql("UPDATE external_automation_events SET payout_amount_minor=50000000;");
  EXPECT_EQ(terms_of(kPlayer), "144827586 131034483 0 9950000000");
}

}  // namespace
}  // namespace vedevez::commerce_test
