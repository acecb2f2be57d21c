#include "vedevez/commerce/chess_exchange.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "vedevez/commerce/chess_exchange_test_internal.h"
#include "vedevez/commerce/commerce_pair_test_internal.h"
#include "vedevez/commerce/exchange_lots.h"
#include "vedevez/commerce/exchange_rates.h"
#include "vedevez/commerce/exchange_test_internal.h"
#include "vedevez/commerce/external_automation.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/ledger/balances.h"
#include "vedevez/ledger/payments.h"

namespace vedevez::commerce_test {
namespace {

constexpr char kPlayer[] = "2222222222222222222222222222222b";
constexpr char kThird[] = "3333333333333333333333333333333c";
const std::string kKey(32, 'a');

Container container_from(const std::string& from, const std::string& to, const std::string& type,
                         std::map<std::string, std::string> fields) {
  Container c;
  c.container_id = "ctr-" + type;
  c.type = type;
  c.from_node = from;
  c.to_node = to;
  c.created_at = kStart;
  c.fields = std::move(fields);
  return c;
}

// AUTOMATION_START of a chess exchange from `player` to `arbiter`.
Container exchange_start(const std::string& player, const std::string& arbiter, bool is_buy,
                         std::int64_t numerator, std::int64_t denominator, std::int64_t incoming,
                         const std::string& key, std::int64_t now) {
  return container_from(player, arbiter, "AUTOMATION_START",
                        {{"key", key},
                         {"initiator_node_id", player},
                         {"incoming_issuer", is_buy ? player : arbiter},
                         {"payout_issuer", is_buy ? arbiter : player},
                         {"recipient", player},
                         {"formula", "incoming_times_rate"},
                         {"expires_at", std::to_string(now + 300)},
                         {"rate_numerator", std::to_string(numerator)},
                         {"rate_denominator", std::to_string(denominator)},
                         {"minimum_incoming_minor", std::to_string(incoming)},
                         {"maximum_incoming_minor", std::to_string(incoming)}});
}

class ChessExchangeTest : public ExchangeTest {
 protected:
  void rate_player(double rating) { write_rating(node_.path(), "p", kPlayer, kNode, rating, 1); }
  // The fields of the newest EXCHANGE_QUOTE this node sent.
  std::string quote_request() {
    mark();
    handle_exchange_quote_request(engine(), container_from(kPlayer, kNode, "EXCHANGE_QUOTE_REQUEST", {}),
                                  kPlayer);
    const std::string text = rows("SELECT plaintext FROM containers WHERE container_type="
                                  "'EXCHANGE_QUOTE' ORDER BY rowid DESC LIMIT 1;");
    const Container quote = parse_container(text.substr(0, text.size() - 2)).value();
    std::string fields;
    for (const auto& [name, value] : quote.fields) fields += name + "=" + value + " ";
    return fields;
  }
  std::string rate() {
    return rows("SELECT shop_id,rate_numerator,payment_limit_minor,enabled FROM exchange_rates "
                "WHERE payment_issuer_node_id='" + std::string(kPlayer) + "';");
  }
  std::string start(bool is_buy, std::int64_t numerator, std::int64_t denominator,
                    std::int64_t incoming, const std::string& key = kKey) {
    return failure_of([&] {
      handle_automation_start(
          engine(),
          exchange_start(kPlayer, kNode, is_buy, numerator, denominator, incoming, key, now_),
          kPlayer);
    });
  }
  std::string policy() {
    return rows("SELECT incoming_issuer_node_id,payout_issuer_node_id,rate_numerator,"
                "rate_denominator,remaining_payout_minor FROM external_automation_policies;");
  }
};

TEST_F(ChessExchangeTest, AQuoteWithoutExchangerConfigHasZeroTermsAndDisablesTheRate) {
  EXPECT_EQ(quote_request(),
            "balance_minor=0 buy_rate_minor=0 enabled=0 limit_minor=0 rating=0.000000 "
            "reason=exchange service disabled for this player sell_rate_minor=0 ");
  EXPECT_EQ(rate(), "");  // none is created
  set_rate_and_limit(engine(), "Exchange", kPlayer, 100000000, kRateDenominator, 0);
  EXPECT_EQ(quote_request(),
            "balance_minor=0 buy_rate_minor=0 enabled=0 limit_minor=0 rating=0.000000 "
            "reason=exchange service disabled for this player sell_rate_minor=0 ");
  EXPECT_EQ(rate(), "Exchange|100000000|0|0|\n");
}

TEST_F(ChessExchangeTest, AQuoteKeepsTheExchangeRateInStepWithTheTerms) {
  write_exchanger_config(node_.path(), kServedRules);
  rate_player(1000);
  EXPECT_EQ(quote_request(),
            "balance_minor=0 buy_rate_minor=144827586 enabled=1 limit_minor=10000000000 "
            "rating=1000.000000 reason=ok sell_rate_minor=131034483 ");
  EXPECT_EQ(rate(), "Exchange|144827586|14482758600|1|\n");
  // At the holding limit the rate stays with no room left and disabled.
  sql("INSERT INTO issuer_balances(issuer_node_id,holder_node_id,balance_minor,updated_at,"
      "last_transaction_id) VALUES('" + std::string(kNode) + "','" + kPlayer +
      "',10000000000,1,'t');");
  EXPECT_EQ(quote_request(),
            "balance_minor=10000000000 buy_rate_minor=144827586 enabled=1 limit_minor=0 "
            "rating=1000.000000 reason=ok sell_rate_minor=131034483 ");
  EXPECT_EQ(rate(), "Exchange|144827586|0|0|\n");
  // A rating of 0 pays nothing: the rate is left as it was.
  rate_player(0);
  EXPECT_EQ(quote_request(),
            "balance_minor=10000000000 buy_rate_minor=0 enabled=0 limit_minor=0 "
            "rating=0.000000 reason=rating produces zero payment sell_rate_minor=0 ");
  EXPECT_EQ(rate(), "Exchange|144827586|0|0|\n");
}

TEST_F(ChessExchangeTest, QuotesAndAcknowledgementsAreCheckedBeforeTheyAreStored) {
  struct Case {
    std::map<std::string, std::string> changes;
    std::string error;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"limit_minor", "10000000001"}}, "invalid exchange quote"},
      {{{"limit_minor", "-1"}}, "invalid exchange quote"},
      {{{"buy_rate_minor", "-1"}}, "invalid exchange quote"},
      {{{"balance_minor", "-1"}}, "invalid exchange quote"},
      {{{"sell_rate_minor", "1.5"}}, "invalid number: sell_rate_minor"},
      {{{"rating", ""}}, "missing field: rating"},
      {{{"enabled", ""}}, "missing field: enabled"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> fields = {
        {"buy_rate_minor", "7"},   {"sell_rate_minor", "6"}, {"limit_minor", "10000000000"},
        {"balance_minor", "5"},    {"rating", "1000.500000"}, {"enabled", "1"},
        {"reason", "ok"}};
    for (const auto& [name, value] : c.changes) fields[name] = value;
    EXPECT_EQ(failure_of([&] {
                handle_exchange_quote(engine(),
                                      container_from(kThird, kNode, "EXCHANGE_QUOTE", fields),
                                      kThird);
              }),
              c.error)
        << (c.changes.empty() ? "" : c.changes.begin()->second);
  }
  EXPECT_EQ(rows("SELECT buy_rate_minor,sell_rate_minor,limit_minor,balance_minor,rating,enabled,"
                 "reason,updated_at FROM chess_exchange_quotes;"),
            "7|6|10000000000|5|1000.5|1|ok|" + std::to_string(kStart) + "|\n");

  for (const std::string& key : {std::string(31, 'a'), std::string(33, 'a'),
                                 std::string(31, 'a') + "g", std::string()}) {
    EXPECT_EQ(failure_of([&] {
                handle_exchange_start_ack(
                    engine(), container_from(kThird, kNode, "EXCHANGE_START_ACK", {{"key", key}}),
                    kThird);
              }),
              "invalid exchange acknowledgement")
        << key;
  }
  const std::string key = std::string(16, 'A') + std::string(16, '9');
  const Container ack = container_from(kThird, kNode, "EXCHANGE_START_ACK", {{"key", key}});
  handle_exchange_start_ack(engine(), ack, kThird);
  now_ += 5;
  handle_exchange_start_ack(engine(), ack, kThird);
  EXPECT_EQ(rows("SELECT arbiter_node_id,event_key,received_at FROM chess_exchange_acks;"),
            std::string(kThird) + "|" + key + "|" + std::to_string(kStart) + "|\n");
}

TEST_F(ChessExchangeTest, AScenarioMustFollowThePlayersCurrentTerms) {
  write_exchanger_config(node_.path(), kServedRules);
  rate_player(1000);  // buy 144827586, sell 131034483
  const std::string kChanged = "chess exchange terms changed; request a new quote";
  // A buy of one unit costs exactly 144827586 of the player's units.
  EXPECT_EQ(start(true, 100000000, 144827587, 144827587), kChanged);
  EXPECT_EQ(start(true, 100000000, 144827586, 144827586, kKey), "");
  EXPECT_EQ(policy(), std::string(kPlayer) + "|" + kNode + "|100000000|144827586|100000000|\n");
  EXPECT_EQ(rows("SELECT container_type,to_node_id,plaintext LIKE '%key=" + kKey +
                 "%' FROM containers WHERE direction='outbound';"),
            "EXCHANGE_START_ACK|" + std::string(kPlayer) + "|1|\n");
  EXPECT_EQ(start(true, 100000000, 144827586, 144827586, std::string(32, 'b')),
            "another exchange is waiting for payment");

  sql("DELETE FROM external_automation_events; DELETE FROM external_automation_policies;");
  // A sell needs the player's holding of own units and this node's holding
  // of the player's units.
  sql("INSERT INTO issuer_balances(issuer_node_id,holder_node_id,balance_minor,updated_at,"
      "last_transaction_id) VALUES('" + std::string(kNode) + "','" + kPlayer +
      "',100000000,1,'t');");
  EXPECT_EQ(start(false, 131034483 * 2, 200000000, 200000000), kChanged);
  EXPECT_EQ(start(false, 131034483, 100000000, 100000000),
            "arbiter has insufficient player currency");
  set_holding(kPlayer, 131034483);
  EXPECT_EQ(start(false, 131034482, 100000000, 100000000), kChanged);
  EXPECT_EQ(start(false, 131034483, 100000000, 100000000), "");
  EXPECT_EQ(policy(), std::string(kNode) + "|" + kPlayer + "|131034483|100000000|131034483|\n");

  // Not a chess exchange (a third currency): left to the operator's policies.
  sql("DELETE FROM external_automation_policies;");
  const Container third = container_from(
      kPlayer, kNode, "AUTOMATION_START",
      {{"key", std::string(32, 'c')}, {"initiator_node_id", kPlayer},
       {"incoming_issuer", kThird},   {"payout_issuer", kNode},
       {"recipient", kPlayer},        {"formula", "incoming_times_rate"},
       {"expires_at", std::to_string(now_ + 60)}, {"rate_numerator", "1"},
       {"rate_denominator", "1"},     {"minimum_incoming_minor", "1"},
       {"maximum_incoming_minor", "1"}});
  EXPECT_EQ(failure_of([&] { handle_automation_start(engine(), third, kPlayer); }),
            "external automation scenario is not locally authorized");
  EXPECT_EQ(policy(), "");
}

// The player's finance node (B) buys one unit of the arbiter's (A) currency
// end to end, with the mail carried between the two.
class ChessExchangePairTest : public CommercePairTest {};

TEST_F(ChessExchangePairTest, APlayerBuysArbiterCurrencyFromQuoteToPayout) {
  write_exchanger_config(a_node_.path(), kServedRules);
  write_rating(a_node_.path(), "player-b", kB, kA, 1000, 1);
  submit_outbound_container(*b_, new_outbound_container(*b_, "EXCHANGE_QUOTE_REQUEST", kA), "");
  exchange();
  exchange();
  ASSERT_EQ(rows(*b_, "SELECT buy_rate_minor,limit_minor,enabled,reason FROM "
                      "chess_exchange_quotes WHERE arbiter_node_id='" + std::string(kA) + "';"),
            "144827586|10000000000|1|ok|\n");

  const std::int64_t own_amount = multiply_exchange_amount(100000000, 144827586);
  Container start = exchange_start(kB, kA, true, 100000000, own_amount, own_amount, kKey, now_);
  start.container_id = new_outbound_container(*b_, "AUTOMATION_START", kA).container_id;
  submit_outbound_container(*b_, start, "");
  exchange();
  exchange();
  ASSERT_EQ(count(*b_, "chess_exchange_acks"), 1);

  // The payment and the finish leave together; either may be handled first.
  send_direct_transfer(*b_, kA, kB, own_amount, "Automation key=" + kKey,
                       "chess-exchange-" + kKey, now_);
  Container finish = new_outbound_container(*b_, "AUTOMATION_FINISH", kA);
  finish.fields = {{"key", kKey}, {"incoming_transaction_id", "tx-chess-exchange-" + kKey}};
  submit_outbound_container(*b_, finish, "");
  exchange();
  pump_external_automation(*a_);
  EXPECT_EQ(rows(*a_, "SELECT status,payout_amount_minor,error FROM external_automation_events;"),
            "confirmed|100000000||\n");
  EXPECT_EQ(rows(*a_, "SELECT remaining_payout_minor FROM external_automation_policies;"), "0|\n");
  exchange();
  EXPECT_EQ(asset_balance_of(*b_, kA), 100000000);
  EXPECT_EQ(asset_balance_of(*a_, kB), own_amount);
  EXPECT_EQ(read_issuer_balance(*a_, kB), 100000000);
}

}  // namespace
}  // namespace vedevez::commerce_test
