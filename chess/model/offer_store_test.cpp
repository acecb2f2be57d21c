// Game offers in the chess store.

#include <gtest/gtest.h>

#include <string>

#include "chess/model/chess_store.h"
#include "chess/model/store_test_internal.h"

namespace chess {
namespace {

using testing::RawDatabase;

constexpr std::int64_t kNow = 1'700'000'000;

class OfferStoreTest : public testing::LiveGameTest {
 protected:
  static GameOffer offer(std::string id, std::string creator = "node-white",
                         std::int64_t created_at = kNow) {
    GameOffer o;
    o.offer_id = std::move(id);
    o.arbiter_node_id = "node-arbiter";
    o.creator_player_id = std::move(creator);
    o.ruleset_id = std::string(kVariantStandard);
    o.base_time_ms = 300000;
    o.increment_ms = 2000;
    o.created_at = created_at;
    o.expires_at = created_at + 300;
    return o;
  }
  void store(const GameOffer& o) {
    std::string error;
    ASSERT_TRUE(store_.create_offer(o, &error)) << error;
  }
  std::vector<std::string> listed(std::string_view player, std::int64_t now = kNow,
                                  std::uint32_t limit = 500) {
    std::vector<std::string> ids;
    for (const GameOffer& o : store_.list_open_offers(now, player, limit))
      ids.push_back(o.offer_id);
    return ids;
  }
};

TEST_F(OfferStoreTest, OffersAreCheckedBeforeTheyAreStored) {
  struct Case {
    void (*change)(GameOffer&);
    bool accepted;
  };
  const Case cases[] = {
      {[](GameOffer&) {}, true},
      {[](GameOffer& o) { o.ruleset_version = 1; }, false},
      {[](GameOffer& o) { o.ruleset_id = "tamrin", o.ruleset_version = 1; }, true},
      {[](GameOffer& o) { o.ruleset_id = "tamrin", o.ruleset_version = 0; }, false},
      {[](GameOffer& o) { o.ruleset_version = 4; }, false},
      {[](GameOffer& o) { o.ruleset_id = "Standard"; }, false},
      {[](GameOffer& o) { o.expires_at = o.created_at; }, true},
      {[](GameOffer& o) { o.expires_at = o.created_at - 1; }, false},
      {[](GameOffer& o) { o.increment_ms = -1; }, false},
      {[](GameOffer& o) { o.broadcast_delay_ms = -1; }, false},
      {[](GameOffer& o) { o.spectator_policy = "friends"; }, false},
      {[](GameOffer& o) { o.creator_player_id.clear(); }, false},
      {[](GameOffer& o) { o.arbiter_node_id.clear(); }, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    GameOffer o = offer("offer-" + std::to_string(index++));
    c.change(o);
    std::string error;
    EXPECT_EQ(store_.create_offer(o, &error), c.accepted) << o.offer_id;
    EXPECT_EQ(error, c.accepted ? "" : "invalid game offer") << o.offer_id;
    EXPECT_EQ(store_.load_game_offer(o.offer_id).has_value(), c.accepted) << o.offer_id;
  }
}

TEST_F(OfferStoreTest, StoredOfferReadsBackAndAStoredAgainOneLosesItsAcceptance) {
  GameOffer o = offer("offer-1");
  o.rated = true;
  o.rating_system_id = "qrb";
  o.variant_parameters = "x=1";
  o.broadcast_delay_ms = 5000;
  store(o);
  std::optional<GameOffer> loaded = store_.load_game_offer("offer-1");
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->rated);
  EXPECT_EQ(loaded->tournament_id, "");
  EXPECT_EQ(loaded->variant_parameters, "x=1");
  EXPECT_EQ(loaded->broadcast_delay_ms, 5000);
  EXPECT_EQ(loaded->expires_at, kNow + 300);
  EXPECT_EQ(RawDatabase(path("chess.sqlite")).text("SELECT tournament_id FROM game_offers;"),
            "<null>");

  ASSERT_TRUE(store_.mark_offer_accepted("offer-1", "node-black", kNow));
  o.increment_ms = 0;
  store(o);
  EXPECT_EQ(raw().text("SELECT status || ',' || increment_ms || ',' || "
                       "coalesce(accepted_by_player_id, 'none') || ',' || "
                       "coalesce(accepted_at, 'none') FROM game_offers;"),
            "open,0,none,none");
}

TEST_F(OfferStoreTest, AcceptanceNeedsAnOpenUnexpiredOfferOfAnotherPlayer) {
  store(offer("offer-1"));
  std::string error;
  EXPECT_FALSE(store_.mark_offer_accepted("offer-1", "node-white", kNow, &error));
  EXPECT_EQ(error, "offer is no longer available");
  EXPECT_FALSE(store_.mark_offer_accepted("offer-1", "node-black", kNow + 301, &error));
  ASSERT_TRUE(store_.mark_offer_accepted("offer-1", "node-black", kNow + 300, &error)) << error;
  EXPECT_EQ(raw().text("SELECT status || ',' || accepted_by_player_id || ',' || accepted_at "
                       "FROM game_offers;"),
            "accepted,node-black," + std::to_string(kNow + 300));
  error.clear();
  EXPECT_FALSE(store_.mark_offer_accepted("offer-1", "node-other", kNow, &error));
  EXPECT_EQ(error, "offer is no longer available");
  EXPECT_FALSE(store_.mark_offer_accepted("no-offer", "node-black", kNow, &error));

  // An 'unavailable' offer is taken like an open one, but never listed.
  store(offer("offer-2"));
  raw().exec("UPDATE game_offers SET status = 'unavailable' WHERE offer_id = 'offer-2';");
  EXPECT_TRUE(listed("node-black").empty());
  EXPECT_TRUE(store_.mark_offer_accepted("offer-2", "node-black", kNow, &error));
}

TEST_F(OfferStoreTest, OnlyTheCreatorWithdrawsAnOpenOffer) {
  store(offer("offer-1"));
  std::string error;
  EXPECT_FALSE(store_.withdraw_offer("offer-1", "node-black", &error));
  EXPECT_EQ(error, "offer is not an open offer owned by this player");
  ASSERT_TRUE(store_.withdraw_offer("offer-1", "node-white", &error));
  EXPECT_EQ(store_.load_game_offer("offer-1")->status, "withdrawn");
  error.clear();
  EXPECT_FALSE(store_.withdraw_offer("offer-1", "node-white", &error));
  EXPECT_EQ(error, "offer is not an open offer owned by this player");
}

TEST_F(OfferStoreTest, LeaseRenewalKeepsLiveOffersAliveOnly) {
  store(offer("live"));
  store(offer("expired", "node-white", kNow - 400));
  store(offer("other", "node-black"));
  std::string error;
  EXPECT_FALSE(store_.renew_offer_lease("node-white", kNow, kNow, &error));
  EXPECT_EQ(error, "invalid offer lease");
  EXPECT_FALSE(store_.renew_offer_lease("", kNow, kNow + 1, &error));
  ASSERT_TRUE(store_.renew_offer_lease("node-white", kNow, kNow + 900, &error));
  EXPECT_EQ(store_.load_game_offer("live")->expires_at, kNow + 900);
  EXPECT_EQ(store_.load_game_offer("expired")->expires_at, kNow - 100);
  EXPECT_EQ(store_.load_game_offer("other")->expires_at, kNow + 300);
  EXPECT_TRUE(store_.renew_offer_lease("node-nobody", kNow, kNow + 1, &error));
}

TEST_F(OfferStoreTest, ListingShowsOpenOffersOldestFirstWithoutExclusions) {
  store(offer("newer", "node-black", kNow - 10));
  store(offer("older", "node-white", kNow - 20));
  store(offer("gone", "node-white", kNow - 301));
  raw().exec(
      "INSERT INTO offer_exclusions (offer_id, player_id, excluded_at) VALUES "
      "('older', 'node-late', 1);");
  EXPECT_EQ(listed("node-black"), (std::vector<std::string>{"older", "newer"}));
  EXPECT_EQ(listed("node-late"), (std::vector<std::string>{"newer"}));
  EXPECT_TRUE(store_.is_excluded_from_offer("older", "node-late"));
  EXPECT_FALSE(store_.is_excluded_from_offer("older", "node-black"));
  EXPECT_TRUE(listed("node-black", kNow, 0).empty());
  // The expiry second itself still lists.
  EXPECT_EQ(listed("node-black", kNow + 280), (std::vector<std::string>{"older", "newer"}));
  EXPECT_EQ(listed("node-black", kNow + 281), (std::vector<std::string>{"newer"}));
}

TEST_F(OfferStoreTest, ListingStopsAtAThousand) {
  raw().exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005) "
      "INSERT INTO game_offers (offer_id, arbiter_node_id, creator_player_id, preferred_color, "
      "ruleset_id, ruleset_version, time_control_type, base_time_ms, increment_ms, "
      "clock_start_policy, status, created_at, expires_at) SELECT 'o' || i, 'a', 'c', 'any', "
      "'standard', 3, 'fischer', 0, 0, 'x', 'open', i, " +
      std::to_string(kNow + 300) + " FROM n;");
  EXPECT_EQ(store_.list_open_offers(kNow, "p", 5000).size(), 1000u);
  EXPECT_EQ(store_.list_open_offers(kNow, "p", 7).size(), 7u);
}

TEST_F(OfferStoreTest, ClearingWithdrawsOpenAndUnavailableOffers) {
  std::int64_t count = -1;
  ASSERT_TRUE(store_.clear_open_offers(&count));
  EXPECT_EQ(count, 0);
  store(offer("open"));
  store(offer("expired", "node-white", kNow - 1000));
  store(offer("accepted"));
  store(offer("unavailable"));
  ASSERT_TRUE(store_.mark_offer_accepted("accepted", "node-black", kNow));
  raw().exec("UPDATE game_offers SET status = 'unavailable' WHERE offer_id = 'unavailable';");
  ASSERT_TRUE(store_.clear_open_offers(&count));
  EXPECT_EQ(count, 3);
  EXPECT_EQ(store_.load_game_offer("accepted")->status, "accepted");
  EXPECT_EQ(store_.load_game_offer("expired")->status, "withdrawn");
}

}  // namespace
}  // namespace chess
