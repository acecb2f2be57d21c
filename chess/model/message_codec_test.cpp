#include "chess/model/message_codec.h"

#include <gtest/gtest.h>

#include <functional>

#include "chess/model/canonical_text.h"
#include "chess/model/field_codec.h"
#include "chess/model/rules_test_internal.h"

namespace chess {
namespace {

GameOffer sample_offer() {
  GameOffer offer;
  offer.offer_id = "offer-1";
  offer.arbiter_node_id = "node-arbiter";
  offer.creator_player_id = "player-1";
  offer.preferred_color = "white";
  offer.ruleset_id = "standard";
  offer.ruleset_version = 2;
  offer.variant_parameters = "-";
  offer.base_time_ms = 60000;
  offer.increment_ms = 0;
  offer.created_at = 1700000000;
  offer.expires_at = 1700000000;
  return offer;
}

using testing::with_field;

TEST(MessageCodec, OfferRoundTripsWithTheArbiterTerms) {
  GameOffer offer = sample_offer();
  offer.time_control_type = "bronstein";
  offer.status = "taken";
  std::string text = build_offer_message(offer);
  EXPECT_EQ(text,
            "VOZUZARU-OFFER/2|offer-1|node-arbiter|player-1|white|standard|2|60000|0|-|"
            "1700000000|1700000000");
  auto read = parse_offer_message(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->offer_id, "offer-1");
  EXPECT_EQ(read->ruleset_version, 2);
  EXPECT_EQ(read->base_time_ms, 60000);
  EXPECT_EQ(read->time_control_type, "fischer");
  EXPECT_EQ(read->status, "open");
  EXPECT_EQ(read->clock_start_policy, "after_each_players_first_move");
  EXPECT_EQ(build_offer_message(*read), build_offer_message(sample_offer()));

  auto old = parse_offer_message("VOZUZARU-OFFER/1|o|a|c|any|tamrin|300000|5000|std|10|20");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->ruleset_version, 1);
  EXPECT_EQ(old->increment_ms, 5000);
  EXPECT_EQ(old->expires_at, 20);
  EXPECT_EQ(build_offer_message(*old), "VOZUZARU-OFFER/2|o|a|c|any|tamrin|1|300000|5000|std|10|20");
}

TEST(MessageCodec, OfferRefusals) {
  const std::string good = build_offer_message(sample_offer());
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"VOZUZARU-OFFER/2|o|a|c|any|tamrin|300000|5000|std|10|20", "invalid offer format"},
      {good + "|", "invalid offer format"},
      {with_field(good, 0, "VOZUZARU-OFFER/1"), "invalid offer format"},
      {with_field(good, 7, "59999"), "invalid offer fields"},
      {with_field(good, 7, "36000001"), "invalid offer fields"},
      {with_field(good, 8, "30001"), "invalid offer fields"},
      {with_field(good, 8, "-1"), "invalid offer fields"},
      {with_field(good, 9, ""), "invalid offer fields"},
      {with_field(good, 4, "red"), "invalid offer fields"},
      {with_field(good, 5, "chess"), "invalid offer fields"},
      {with_field(good, 6, "4"), "invalid offer fields"},
      {with_field(good, 6, "0"), "invalid offer fields"},
      {with_field(good, 11, "1699999999"), "invalid offer fields"},
      {with_field(good, 1, ""), "invalid offer fields"},
      {with_field(good, 1, std::string(257, 'o')), "invalid offer fields"},
      {with_field(good, 10, "1e9"), "invalid offer fields"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_offer_message(c.text, &error)) << c.text;
    EXPECT_EQ(error, c.message) << c.text;
  }
}

TEST(MessageCodec, OfferList) {
  EXPECT_EQ(build_offer_list({}), "VOZUZARU-OFFERS/2\n");
  GameOffer second = sample_offer();
  second.offer_id = "offer-2";
  EXPECT_EQ(build_offer_list({sample_offer(), second}),
            "VOZUZARU-OFFERS/2\n" + build_offer_message(sample_offer()) + "\n" +
                build_offer_message(second) + "\n");
}

TEST(MessageCodec, ContractRoundTripsInBothVersions) {
  GameContract free_game = testing::make_contract();
  std::string text = build_contract_message(free_game, "offer-1");
  EXPECT_EQ(count_fields(text), 12u);
  EXPECT_EQ(text,
            "VOZUZARU-CONTRACT/2|offer-1|game-1|standard|3|node-white|node-black|node-arbiter|"
            "300000|2000|public|0");
  std::string origin;
  auto read = parse_contract_message(text, &origin);
  ASSERT_TRUE(read);
  EXPECT_EQ(origin, "offer-1");
  EXPECT_EQ(contract_hash(*read), contract_hash(free_game));

  GameContract paid = free_game;
  paid.stake_coins = 5;
  paid.settlement_version = 1;
  std::string paid_text = build_contract_message(paid, "-");
  EXPECT_EQ(count_fields(paid_text), 14u);
  EXPECT_TRUE(paid_text.starts_with("VOZUZARU-CONTRACT/3|-|"));
  EXPECT_TRUE(paid_text.ends_with("|5|1"));
  auto paid_read = parse_contract_message(paid_text);
  ASSERT_TRUE(paid_read);
  EXPECT_EQ(contract_hash(*paid_read), contract_hash(paid));

  auto old = parse_contract_message("VOZUZARU-CONTRACT/1|spectator|g|tamrin|w|b|a|1000|0|closed|5");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->rules_version, 1);
  EXPECT_EQ(old->broadcast_delay_ms, 5);
  EXPECT_EQ(build_contract_message(*old, "spectator"),
            "VOZUZARU-CONTRACT/2|spectator|g|tamrin|1|w|b|a|1000|0|closed|5");
}

TEST(MessageCodec, ContractRefusals) {
  GameContract paid = testing::make_contract();
  paid.stake_coins = 5;
  paid.settlement_version = 1;
  const std::string v3 = build_contract_message(paid, "o");
  const std::string v2 = build_contract_message(testing::make_contract(), "o");
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {v2 + "|", "invalid game contract message"},
      {with_field(v2, 0, "VOZUZARU-CONTRACT/3"), "invalid game contract message"},
      {with_field(v3, 12, "0"), "invalid settlement terms"},
      {with_field(v3, 12, "101"), "invalid settlement terms"},
      {with_field(v3, 13, "2"), "invalid settlement terms"},
      {with_field(v2, 4, " 3"), "invalid contract numeric field"},
      {with_field(v2, 4, "4"), "invalid contract numeric field"},
      {with_field(v2, 8, "x"), "invalid contract numeric field"},
      {with_field(v2, 2, "a/b"), "invalid game contract: invalid_identifier"},
      {"VOZUZARU-CONTRACT/1|o|g|standard|w|b|a|1000|0|public|0",
       "invalid game contract: variant_requires_rules_version_2"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_contract_message(c.text, nullptr, &error)) << c.text;
    EXPECT_EQ(error, c.message) << c.text;
  }
}

PlayerProfile sample_profile() {
  PlayerProfile profile;
  profile.player_id = "player-1";
  profile.display_name = "anna";
  profile.country = "NL";
  profile.city = "Delft|Zuid";
  profile.about = "likes\nendgames";
  profile.fide_id = "123";
  profile.email = "a@example.org";
  profile.full_name = "Anna";
  profile.phone = "+31";
  profile.rating = 1512.25;
  profile.profile_revision = 4;
  profile.updated_at = 1700000000;
  return profile;
}

TEST(MessageCodec, ProfileRoundTripsInBothForms) {
  std::string text = build_profile_message(sample_profile());
  EXPECT_EQ(count_fields(text), 16u);
  EXPECT_TRUE(text.ends_with("|1512.2500"));
  auto read = parse_profile_message(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->source_node_id, "player-1");
  EXPECT_EQ(read->city, "Delft|Zuid");
  EXPECT_EQ(read->about, "likes\nendgames");
  EXPECT_EQ(read->email, "a@example.org");
  EXPECT_DOUBLE_EQ(read->rating, 1512.25);
  EXPECT_FALSE(read->public_only);
  EXPECT_EQ(read->profile_hash, stable_hash(text));
  EXPECT_EQ(build_profile_message(*read), text);

  std::string public_text = build_public_profile_message(sample_profile());
  EXPECT_EQ(public_text, "VOZUZARU-PUBLIC-PROFILE/1|player-1|4|1700000000|616e6e61|1512.2500");
  auto public_read = parse_profile_message(public_text);
  ASSERT_TRUE(public_read);
  EXPECT_TRUE(public_read->public_only);
  EXPECT_EQ(public_read->display_name, "anna");
  EXPECT_TRUE(public_read->email.empty());
  EXPECT_TRUE(public_read->city.empty());
  EXPECT_NE(public_read->profile_hash, stable_hash(with_field(public_text, 2, "5")));

  PlayerProfile fresh;
  fresh.display_name = "x";
  EXPECT_TRUE(build_public_profile_message(fresh).ends_with("|1450.0000"));
}

TEST(MessageCodec, ProfileRefusals) {
  const std::string full = build_profile_message(sample_profile());
  const std::string pub = build_public_profile_message(sample_profile());
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {pub + "|", "invalid player profile format"},
      {with_field(full, 0, "VOZUZARU-PUBLIC-PROFILE/1"), "invalid player profile format"},
      {with_field(pub, 5, "0.5"), "invalid player profile identity or rating"},
      {with_field(pub, 5, "1000000.5"), "invalid player profile identity or rating"},
      {with_field(pub, 5, "nan"), "invalid player profile identity or rating"},
      {with_field(pub, 5, "inf"), "invalid player profile identity or rating"},
      {with_field(pub, 5, "1500x"), "invalid player profile identity or rating"},
      {with_field(pub, 1, ""), "invalid player profile identity or rating"},
      {with_field(pub, 2, "1.0"), "invalid player profile identity or rating"},
      {with_field(pub, 4, "616"), "invalid player profile login"},
      {with_field(pub, 4, encode_hex_text(std::string(65, 'a'))), "invalid player login"},
      {with_field(pub, 4, ""), "invalid player login"},
      {with_field(full, 8, "zz"), "invalid player profile field"},
      {with_field(full, 14, encode_hex_text(std::string(1001, 'a'))),
       "invalid player profile field"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_profile_message(c.text, &error)) << c.text;
    EXPECT_EQ(error, c.message) << c.text;
  }
  EXPECT_TRUE(parse_profile_message(with_field(pub, 5, "  1.0")));
  EXPECT_TRUE(parse_profile_message(with_field(pub, 5, "+1500")));
  EXPECT_FALSE(parse_profile_message(with_field(pub, 5, "+-1500")));
  EXPECT_FALSE(parse_profile_message(with_field(pub, 5, "0x5dc")));
  EXPECT_TRUE(parse_profile_message(with_field(full, 14, encode_hex_text(std::string(1000, 'a')))));
}

TEST(MessageCodec, ClockReceipt) {
  ClockReceipt receipt{"game-1", 12, "0123456789abcdef", "node-white"};
  std::string text = build_clock_receipt(receipt);
  EXPECT_EQ(text, "VOZUZARU-CLOCK-ACK/1|game-1|12|0123456789abcdef|node-white");
  auto read = parse_clock_receipt(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->sequence, 12);
  EXPECT_EQ(read->player_node_id, "node-white");
  for (const std::string& bad :
       {with_field(text, 2, "-1"), text + "|x", with_field(text, 3, ""),
        with_field(text, 0, "VOZUZARU-CLOCK-ACK/2"), with_field(text, 1, std::string(257, 'g'))}) {
    std::string error;
    EXPECT_FALSE(parse_clock_receipt(bad, &error)) << bad;
    EXPECT_EQ(error, "invalid Chess clock receipt");
  }
}

}  // namespace
}  // namespace chess
