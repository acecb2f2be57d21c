#include "vedevez/commerce/exchange_rates.h"

#include <map>
#include <string>

#include "vedevez/commerce/commerce_test_internal.h"
#include "vedevez/commerce/rate_dialogue.h"
#include "vedevez/commerce/shops.h"
#include "vedevez/core/container.h"

namespace vedevez::commerce_test {
namespace {

constexpr char kIssuer[] = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

class ExchangeRateTest : public CommerceTest {
 protected:
  std::string save(const std::map<std::string, std::string>& fields,
                   const std::string& issuer = kIssuer) {
    return failure_of([&] { set_exchange_rate(engine(), issuer, fields); });
  }
  static constexpr char kOffersSent[] =
      "SELECT COUNT(*) FROM containers WHERE container_type='RATE_OFFER';";
  // What a save left behind: rate rows, revisions, messages, offers sent.
  std::string state() {
    return rows("SELECT shop_id,rate_numerator,payment_limit_minor,enabled FROM exchange_rates;") +
           rows("SELECT revision FROM rate_versions;") +
           rows("SELECT COUNT(*) FROM rate_messages;") + rows(kOffersSent);
  }
  // The note of the newest offer sent.
  std::string last_offer_note() {
    const std::string text = rows(
        "SELECT plaintext FROM containers WHERE container_type='RATE_OFFER' ORDER BY rowid DESC "
        "LIMIT 1;");
    return parse_container(text.substr(0, text.size() - 2)).value().fields.at("note");
  }
  void receive_request(std::int64_t numerator, std::int64_t denominator) {
    Container request;
    request.container_id = "ctr-" + std::to_string(numerator) + "-" + std::to_string(denominator);
    request.type = "RATE_REQUEST";
    request.from_node = kIssuer;
    request.to_node = kNode;
    request.created_at = kStart;
    request.fields = {{"request_id", "rate-request-" + request.container_id},
                      {"payment_issuer", kIssuer},
                      {"rate_numerator", std::to_string(numerator)},
                      {"rate_denominator", std::to_string(denominator)},
                      {"payment_limit_minor", "0"}};
    handle_rate_request(engine(), request, kIssuer);
  }
};

TEST_F(ExchangeRateTest, RefusalsLeaveNothingBehind) {
  save_shop(engine(), "own", "Own");
  const struct {
    std::map<std::string, std::string> fields;
    std::string issuer;
    std::string failure;
  } cases[] = {
      {{{"rate_numerator", "1"}}, "bad issuer", "invalid issuer_node_id"},
      {{{"rate_numerator", "1"}}, kNode, "Choose a partner / Выберите партнёра"},
      {{{"rate_numerator", "1"}, {"rate_denominator", "1"}}, kIssuer, "read-only rate field"},
      {{{"rate_numerator", "1"}, {"updated_at", "1"}}, kIssuer, "read-only rate field"},
      {{{"payment_limit_minor", "5"}}, kIssuer, "Invalid rate or limit / Неверный курс или лимит"},
      {{{"rate_numerator", "0.000000001"}}, kIssuer, "at most 8 decimal places are allowed"},
      {{{"rate_numerator", "1"}, {"payment_limit_minor", "-1"}}, kIssuer,
       "Invalid rate or limit / Неверный курс или лимит"},
      {{{"rate_numerator", "1"}, {"enabled", "2"}}, kIssuer, "enabled: 0 or 1 / 0 или 1"},
      {{{"rate_numerator", "1"}, {"enabled", "true"}}, kIssuer, "enabled: 0 or 1 / 0 или 1"},
      {{{"rate_numerator", "1"}, {"enabled", ""}}, kIssuer, "enabled: 0 or 1 / 0 или 1"},
      {{{"rate_numerator", "1"}, {"shop_id", "none"}}, kIssuer,
       "Choose your shop / Выберите свой магазин"},
      {{{"rate_numerator", "1"}, {"note", std::string(16001, 'x')}}, kIssuer,
       "Message too long / Сообщение слишком длинное"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(save(c.fields, c.issuer), c.failure) << c.failure;
  }
  EXPECT_EQ(state(), "0|\n0|\n");
  EXPECT_EQ(failure_of([&] { set_rate_and_limit(engine(), "", kIssuer, 1, 1, 0); }),
            "Rate denominator must be 1 / Знаменатель курса должен быть 1");
  EXPECT_EQ(failure_of([&] { set_rate_and_limit(engine(), "", kIssuer, 1, 200000000, 0); }),
            "Rate denominator must be 1 / Знаменатель курса должен быть 1");
  EXPECT_EQ(state(), "0|\n0|\n");
}

TEST_F(ExchangeRateTest, EachWritingSaveSendsOneOfferWithItsChangeNote) {
  save_shop(engine(), "own", "Own");
  ASSERT_EQ(save({{"rate_numerator", "2"}, {"note", std::string(16000, 'n')}}), "");
  EXPECT_EQ(state(), "|200000000|0|1|\n1|\n1|\n1|\n");
  EXPECT_EQ(save({{"note", ""}}), "");  // an empty note adds nothing
  EXPECT_EQ(state(), "|200000000|0|1|\n1|\n1|\n1|\n");

  ASSERT_EQ(save({{"shop_id", "own"}, {"enabled", "0"}, {"payment_limit_minor", "0"}}), "");
  EXPECT_EQ(last_offer_note(),
            "Магазин / Shop: Все / All -> own\r\nРазрешено / Enabled: yes -> no\r\n");
  ASSERT_EQ(save({{"note", "later"}}), "");
  EXPECT_EQ(last_offer_note(), "later");
  EXPECT_EQ(state(), "own|200000000|0|0|\n3|\n3|\n3|\n");

  // set_rate_and_limit re-enables and writes only what changed.
  set_rate_and_limit(engine(), "own", kIssuer, 250000000, 100000000, 0);
  EXPECT_EQ(last_offer_note(),
            "Курс изменён с 2.00000000 на 2.50000000 / Rate changed from 2.00000000 to "
            "2.50000000\r\nРазрешено / Enabled: no -> yes\r\n");
  EXPECT_EQ(state(), "own|250000000|0|1|\n4|\n4|\n4|\n");
}

TEST_F(ExchangeRateTest, ProposalOverAnotherDenominatorIsKeptByALaterSave) {
  receive_request(3, 2);  // 1.5
  EXPECT_EQ(rows("SELECT proposed_rate_numerator,proposed_rate_denominator FROM rate_requests;"),
            "150000000|100000000|\n");
  EXPECT_EQ(rows("SELECT rate_numerator,rate_denominator,enabled FROM exchange_rates;"),
            "150000000|100000000|0|\n");
  ASSERT_EQ(save({{"payment_limit_minor", "7"}}), "");
  EXPECT_EQ(rows("SELECT rate_numerator,rate_denominator,payment_limit_minor FROM exchange_rates;"),
            "150000000|100000000|700000000|\n");
  EXPECT_EQ(rows("SELECT status FROM rate_requests;"), "offered|\n");

  // A second request leaves the terms; an unchanged save confirms it.
  receive_request(9, 1);
  EXPECT_EQ(rows("SELECT rate_numerator,enabled FROM exchange_rates;"), "150000000|0|\n");
  ASSERT_EQ(save({}), "");
  EXPECT_EQ(last_offer_note(),
            "Условия подтверждены / Terms confirmed: 1.50000000; лимит / limit: 7.00000000");
  EXPECT_EQ(rows("SELECT status FROM rate_requests ORDER BY created_at,request_id;"),
            "offered|\noffered|\n");
  ASSERT_EQ(save({}), "");  // nothing pending: nothing written
  EXPECT_EQ(rows(kOffersSent), "2|\n");
}

TEST_F(ExchangeRateTest, SaveKeepsALimitLoweredMeanwhile) {
  ASSERT_EQ(save({{"rate_numerator", "1"}, {"payment_limit_minor", "10"}}), "");
  exec_sql(db(), "UPDATE exchange_rates SET payment_limit_minor=400000000;");
  ASSERT_EQ(save({{"rate_numerator", "1.1"}}), "");
  EXPECT_EQ(rows("SELECT rate_numerator,payment_limit_minor FROM exchange_rates;"),
            "110000000|400000000|\n");
}

}  // namespace
}  // namespace vedevez::commerce_test
