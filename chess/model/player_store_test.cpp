// Players, profiles and qrb ratings in the chess store.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "chess/model/chess_store.h"
#include "chess/model/store_test_internal.h"

namespace chess {
namespace {

class PlayerStoreTest : public testing::LiveGameTest {
 protected:
  static PlayerProfile profile(std::string id, double rating = kDefaultRating,
                               std::int64_t revision = 1) {
    PlayerProfile p;
    p.player_id = id;
    p.source_node_id = id;
    p.display_name = "login-" + id;
    p.rating = rating;
    p.profile_revision = revision;
    p.profile_hash = "hash-" + std::to_string(revision);
    p.updated_at = 1000 + revision;
    p.email = id + "@example.invalid";
    p.phone = "phone-" + std::to_string(revision);
    return p;
  }
  void upsert(const PlayerProfile& p) {
    std::string error;
    ASSERT_TRUE(store_.upsert_player_profile(p, &error)) << error;
  }
  // Plays and archives a game of the current contract that black resigns.
  void finish_game(std::string_view game_id) {
    contract_.game_id = std::string(game_id);
    GameState state = create();
    store_move(state, "e2e4");
    store_resignation(state);
  }
  std::optional<RatingUpdate> rate(std::string_view game_id, std::string* error = nullptr) {
    return store_.update_qrb_rating(game_id, contract_.arbiter_node_id, now(), error);
  }
};

TEST_F(PlayerStoreTest, RatingFollowsTheWorkedExampleToFourDecimals) {
  contract_.initial_time_ms = 600000;
  struct Case {
    const char* result;
    double white_after;
    double black_after;
  };
  const Case cases[] = {
      {"1-0", 1437.9669, 1462.1338}, {"0-1", 1462.1338, 1437.9669}, {"1/2-1/2", 1450, 1450}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    const std::string n = std::to_string(index++);
    contract_.white_node_id = "white-" + n;
    contract_.black_node_id = "black-" + n;
    upsert(profile(contract_.white_node_id));
    upsert(profile(contract_.black_node_id));
    now_ms_ += 10000;
    finish_game("game-" + n);
    raw().exec(std::string("UPDATE archived_games SET result = '") + c.result +
               "' WHERE game_id = 'game-" + n + "';");
    std::string error;
    const std::optional<RatingUpdate> update = rate("game-" + n, &error);
    ASSERT_TRUE(update) << error;
    EXPECT_TRUE(update->updated);
    EXPECT_DOUBLE_EQ(update->white_before, 1450);
    EXPECT_DOUBLE_EQ(update->white_after, c.white_after);
    EXPECT_DOUBLE_EQ(update->black_after, c.black_after);
    EXPECT_EQ(store_.load_current_rating(contract_.white_node_id), c.white_after);
    EXPECT_EQ(store_.load_player_profile(contract_.black_node_id)->rating, c.black_after);
    EXPECT_NEAR(
        std::stod(raw().text("SELECT k_factor FROM qrb_results WHERE game_id = 'game-" + n + "';")),
        1.0 / 60, 1e-12);

    // A second run writes nothing.
    const std::string before = raw().text(
        "SELECT group_concat(player_id || value || games_played || calculated_at) "
        "FROM player_ratings;");
    const std::optional<RatingUpdate> again = rate("game-" + n);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->updated);
    EXPECT_EQ(again->white_after, 0.0);
    EXPECT_EQ(raw().text("SELECT group_concat(player_id || value || games_played || "
                         "calculated_at) FROM player_ratings;"),
              before);
  }
  EXPECT_EQ(raw().number("SELECT count(*) FROM qrb_results;"), 3);
}

TEST_F(PlayerStoreTest, FirstRatedGameCountsItAndLeavesTheDeclaredRow) {
  upsert(profile("node-white"));
  upsert(profile("node-black"));
  finish_game("game-1");
  ASSERT_TRUE(rate("game-1"));
  auto db = raw();
  EXPECT_EQ(db.text("SELECT games_played || wins || draws || losses || ',' || source_event_id "
                    "FROM player_ratings WHERE player_id = 'node-white' AND issuer_id = "
                    "'node-arbiter';"),
            "1100,game-1");
  EXPECT_EQ(db.text("SELECT games_played || wins || draws || losses FROM player_ratings "
                    "WHERE player_id = 'node-black' AND issuer_id = 'node-arbiter';"),
            "1001");
  EXPECT_EQ(db.text("SELECT value || ',' || games_played || ',' || source_event_id FROM "
                    "player_ratings WHERE player_id = 'node-white' AND issuer_id = 'node-white';"),
            "1450.0,0,profile");
}

TEST_F(PlayerStoreTest, RatingRunsRefuseWhatTheyMayNotRate) {
  upsert(profile("node-white"));
  upsert(profile("node-black"));
  std::string error;
  EXPECT_FALSE(rate("game-1", &error));
  EXPECT_EQ(error, "finished game is not archived");
  finish_game("game-1");
  EXPECT_FALSE(store_.update_qrb_rating("game-1", "node-other", now(), &error));
  EXPECT_EQ(error, "invalid rating authority or game result");
  for (const char* result : {"*", ""}) {
    raw().exec(std::string("UPDATE archived_games SET result = '") + result + "';");
    error.clear();
    EXPECT_FALSE(rate("game-1", &error));
    EXPECT_EQ(error, "invalid rating authority or game result");
  }
  EXPECT_EQ(raw().number("SELECT count(*) FROM qrb_results;"), 0);
  EXPECT_EQ(raw().number("SELECT count(*) FROM player_ratings WHERE games_played > 0;"), 0);
}

TEST_F(PlayerStoreTest, PlayerWithoutRatingLeavesTheGameUnrated) {
  upsert(profile("node-white"));
  finish_game("game-1");
  std::string error;
  const std::optional<RatingUpdate> update = rate("game-1", &error);
  ASSERT_TRUE(update) << error;
  EXPECT_FALSE(update->updated);
  EXPECT_EQ(raw().number("SELECT count(*) FROM qrb_results;"), 0);
  // A rating row without its player counts as none either.
  raw().exec(
      "INSERT INTO player_ratings (player_id, rating_system_id, issuer_id, value, "
      "calculated_at) VALUES ('node-black', 'qrb', 'x', 1400, 1);");
  EXPECT_FALSE(store_.load_current_rating("node-black"));
  EXPECT_FALSE(rate("game-1")->updated);
}

TEST_F(PlayerStoreTest, DeclaredRatingNeverOutranksAComputedOne) {
  // The player dates its profile far ahead; the arbiter dates it on receipt.
  PlayerProfile white = profile("node-white", 1000);
  white.updated_at = 4'000'000'000;
  upsert(white);
  upsert(profile("node-black"));
  EXPECT_EQ(raw().number("SELECT calculated_at FROM player_ratings WHERE player_id = "
                         "'node-white';"),
            now());
  finish_game("game-1");
  const std::optional<RatingUpdate> update = rate("game-1");
  ASSERT_TRUE(update && update->updated);
  // The profile came in the very second of the rating: the computed row is
  // dated a second later, so the tie cannot go to the declaration.
  EXPECT_EQ(store_.load_current_rating("node-white"), update->white_after);
  EXPECT_EQ(raw().number("SELECT calculated_at FROM player_ratings WHERE player_id = "
                         "'node-white' AND issuer_id = 'node-arbiter';"),
            now() + 1);

  // A declaration sent after the rating changes nothing.
  now_ms_ += 3'600'000;
  PlayerProfile later = profile("node-white", 1, 2);
  upsert(later);
  EXPECT_EQ(store_.load_current_rating("node-white"), update->white_after);
  EXPECT_EQ(raw().text("SELECT value FROM player_ratings WHERE player_id = 'node-white' AND "
                       "issuer_id = 'node-white';"),
            "1000.0");
  EXPECT_EQ(store_.load_player_profile("node-white")->profile_revision, 2);
  // Nor does one that names the arbiter as its source.
  PlayerProfile spoof = profile("node-white", 1, 3);
  spoof.source_node_id = std::string(testing::kArbiter);
  upsert(spoof);
  EXPECT_EQ(store_.load_current_rating("node-white"), update->white_after);
  EXPECT_EQ(raw().number("SELECT games_played FROM player_ratings WHERE "
                         "player_id = 'node-white' AND issuer_id = 'node-arbiter';"),
            1);
}

TEST_F(PlayerStoreTest, EqualTimesGoToTheRowOfThePlayersOwnNode) {
  upsert(profile("node-white", 1500));
  raw().exec(
      "INSERT INTO player_ratings (player_id, rating_system_id, issuer_id, value, "
      "games_played, calculated_at) SELECT 'node-white', 'qrb', 'node-arbiter', 1300, 1, "
      "calculated_at FROM player_ratings;");
  EXPECT_EQ(store_.load_current_rating("node-white"), 1500);
  EXPECT_EQ(store_.load_player_profile("node-white")->rating, 1500);
}

TEST_F(PlayerStoreTest, OlderRevisionsAndPublicProfilesKeepWhatIsStored) {
  PlayerProfile five = profile("node-white", 1450, 5);
  five.full_name = "Full Name";
  upsert(five);
  now_ms_ += 60'000;
  PlayerProfile three = profile("node-white", 1600, 3);
  three.display_name = "old-login";
  upsert(three);
  std::optional<PlayerProfile> loaded = store_.load_player_profile("node-white");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->profile_revision, 5);
  EXPECT_EQ(loaded->display_name, "login-node-white");
  EXPECT_EQ(loaded->phone, "phone-5");
  EXPECT_EQ(loaded->full_name, "Full Name");
  EXPECT_EQ(loaded->rating, 1600);  // the declaration is newer
  EXPECT_EQ(loaded->updated_at, now());

  PlayerProfile public_six = profile("node-white", 1450, 6);
  public_six.public_only = true;
  public_six.phone.clear();
  upsert(public_six);
  loaded = store_.load_player_profile("node-white");
  EXPECT_EQ(loaded->profile_revision, 6);
  EXPECT_EQ(loaded->phone, "phone-5");
}

TEST_F(PlayerStoreTest, ProfilesLoadWithTheDefaultRatingAndRefuseBadRecords) {
  upsert(profile("node-white"));
  raw().exec("DELETE FROM player_ratings;");
  std::optional<PlayerProfile> loaded = store_.load_player_profile("node-white");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->rating, 1450);
  EXPECT_EQ(loaded->updated_at, 1001);
  EXPECT_EQ(loaded->email, "node-white@example.invalid");
  std::string error;
  EXPECT_FALSE(store_.load_player_profile("nobody", &error));
  EXPECT_TRUE(error.empty());

  const auto changes = {
      +[](PlayerProfile& p) { p.player_id.clear(); },
      +[](PlayerProfile& p) { p.source_node_id.clear(); },
      +[](PlayerProfile& p) { p.display_name.clear(); },
      +[](PlayerProfile& p) { p.profile_hash.clear(); },
      +[](PlayerProfile& p) { p.profile_revision = 0; },
      +[](PlayerProfile& p) { p.rating = 0; },
      +[](PlayerProfile& p) { p.rating = std::numeric_limits<double>::quiet_NaN(); },
  };
  for (auto change : changes) {
    PlayerProfile bad = profile("node-bad");
    change(bad);
    error.clear();
    EXPECT_FALSE(store_.upsert_player_profile(bad, &error));
    EXPECT_EQ(error, "invalid player profile");
  }
  EXPECT_FALSE(store_.load_player_profile("node-bad"));
}

}  // namespace
}  // namespace chess
