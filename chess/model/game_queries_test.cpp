// Spectators, finish delivery, game lists and the clean-up of live games.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chess/model/chess_store.h"
#include "chess/model/store_test_internal.h"

namespace chess {
namespace {

using testing::RawDatabase;

class GameQueriesTest : public testing::LiveGameTest {
 protected:
  // An archived game of `game_id` with the current contract, in `role`.
  void archive(std::string_view game_id, GameRole role = GameRole::arbiter) {
    contract_.game_id = std::string(game_id);
    GameState state = create(role);
    store_move(state, "e2e4");
    store_resignation(state);
  }
  std::vector<std::string> due(std::string_view recipient, bool force = false) {
    return store_.list_due_finish_notices(recipient, now(), force);
  }
};

TEST_F(GameQueriesTest, FinishNoticesWaitLongerAfterEachAttempt) {
  struct Case {
    std::int64_t attempts;
    std::int64_t queued_ago;
    bool due;
  };
  const Case cases[] = {
      {3, 480, true},    {3, 479, false},    {0, 60, true},     {0, 59, false},
      {10, 61440, true}, {10, 61439, false}, {11, 86400, true}, {11, 86399, false},
      {25, 86400, true}, {25, 86399, false},
  };
  archive("game-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.attempts) + " " + std::to_string(c.queued_ago));
    raw().exec("UPDATE game_finish_delivery SET attempts = " + std::to_string(c.attempts) +
               ", last_queued_at = " + std::to_string(now() - c.queued_ago) + ";");
    EXPECT_EQ(due(testing::kWhite).size(), c.due ? 1u : 0u);
    EXPECT_EQ(due(testing::kWhite, true).size(), 1u);
  }
}

TEST_F(GameQueriesTest, FinishNoticesComeFourAtATimeOldestQueuedFirst) {
  for (int i = 0; i < 6; ++i) archive("game-" + std::to_string(i));
  // Never queued is due at once.
  EXPECT_EQ(due(testing::kBlack),
            (std::vector<std::string>{"game-0", "game-1", "game-2", "game-3"}));
  std::string error;
  ASSERT_TRUE(store_.mark_finish_notice_queued("game-0", testing::kBlack, now(), &error));
  EXPECT_EQ(raw().text("SELECT attempts || ',' || last_queued_at FROM game_finish_delivery "
                       "WHERE game_id = 'game-0' AND recipient = 'node-black';"),
            "1," + std::to_string(now()));
  EXPECT_TRUE(store_.mark_finish_notice_queued("game-9", testing::kBlack, now(), &error));
  EXPECT_EQ(due(testing::kBlack),
            (std::vector<std::string>{"game-1", "game-2", "game-3", "game-4"}));
  EXPECT_EQ(due(testing::kBlack, true),
            (std::vector<std::string>{"game-1", "game-2", "game-3", "game-4"}));

  // A player's own archive owes nobody a notice.
  contract_.white_node_id = "node-w2";
  archive("played", GameRole::black);
  EXPECT_EQ(raw().number("SELECT count(*) FROM game_finish_delivery WHERE game_id = 'played';"), 0);
  raw().exec("INSERT INTO game_finish_delivery (game_id, recipient) VALUES ('played', 'node-w2');");
  EXPECT_TRUE(due("node-w2", true).empty());
}

TEST_F(GameQueriesTest, OnlyAnAcknowledgementOfTheFinalStateEndsTheNotice) {
  archive("game-1");
  const std::string hash = raw().text("SELECT canonical_state_hash FROM archived_games;");
  const ClockReceipt stale[] = {
      {"game-1", 1, hash, std::string(testing::kWhite)},
      {"game-1", 2, "0000", std::string(testing::kWhite)},
      {"game-1", 2, hash, "node-stranger"},
  };
  for (const ClockReceipt& ack : stale) {
    std::string error;
    EXPECT_TRUE(store_.acknowledge_finish_delivery(ack, now(), &error)) << error;
  }
  EXPECT_EQ(raw().number("SELECT count(*) FROM game_finish_delivery WHERE ack_at IS NULL;"), 2);
  ASSERT_TRUE(
      store_.acknowledge_finish_delivery({"game-1", 2, hash, std::string(testing::kWhite)}, now()));
  EXPECT_TRUE(due(testing::kWhite, true).empty());
  EXPECT_EQ(due(testing::kBlack), (std::vector<std::string>{"game-1"}));
}

TEST_F(GameQueriesTest, SpectatorsWatchLiveGamesOnly) {
  create();
  std::string error;
  ASSERT_TRUE(store_.register_spectator(contract_.game_id, "node-s1", now(), &error)) << error;
  ASSERT_TRUE(store_.register_spectator(contract_.game_id, "node-s2", now() + 1, &error));
  ASSERT_TRUE(store_.register_spectator(contract_.game_id, "node-s1", now() + 9, &error));
  EXPECT_EQ(raw().text("SELECT subscribed_at || ',' || last_seen_at FROM spectator_subscriptions "
                       "WHERE spectator_node_id = 'node-s1';"),
            std::to_string(now()) + "," + std::to_string(now() + 9));
  EXPECT_EQ(store_.list_watching_spectators(contract_.game_id),
            (std::vector<std::string>{"node-s1", "node-s2"}));
  EXPECT_FALSE(store_.register_spectator(contract_.game_id, "", now(), &error));
  EXPECT_TRUE(error.empty());
  EXPECT_FALSE(store_.register_spectator("no-game", "node-s1", now(), &error));
  EXPECT_EQ(error, "spectator subscription failed: FOREIGN KEY constraint failed");
}

TEST_F(GameQueriesTest, OverdueFirstMovesAreTheArbitersOwnGames) {
  create();
  std::string error;
  contract_.game_id = "watched";
  create(GameRole::spectator);
  raw().exec("UPDATE game_clocks SET first_move_deadline_at = " + std::to_string(now()) + ";");
  EXPECT_TRUE(store_.list_first_move_overdue_games(now(), 0).empty());
  std::vector<UnstartedGame> overdue = store_.list_first_move_overdue_games(now(), 500, &error);
  ASSERT_EQ(overdue.size(), 1u) << error;
  EXPECT_EQ(overdue[0].game_id, "game-1");
  EXPECT_EQ(overdue[0].first_move_deadline_at, now());
  EXPECT_EQ(overdue[0].offer_id, "");
  EXPECT_TRUE(store_.list_first_move_overdue_games(now() - 1, 10).empty());
  const std::optional<UnstartedGame> watched = store_.load_unstarted_game("watched");
  ASSERT_TRUE(watched);
  EXPECT_EQ(watched->white_player_id, testing::kWhite);
  raw().exec("UPDATE game_clocks SET first_move_deadline_at = NULL WHERE game_id = 'watched';");
  EXPECT_FALSE(store_.load_unstarted_game("watched"));
}

TEST_F(GameQueriesTest, ArchiveSearchFiltersAndPages) {
  raw().exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) "
      "INSERT INTO archived_games SELECT 'g' || i, NULL, 'a', CASE i WHEN 1 THEN 'xABy' WHEN 2 "
      "THEN 'ab' ELSE 'w' || i END, 'b', NULL, CASE WHEN i % 2 = 0 THEN 'standard' ELSE "
      "'tamrin' END, 3, 60000, 0, 'p', 'public', 0, 't', 'h', 'arbiter', 'a', '1-0', 'x', 2, "
      "'s', '', 'finished', 0, 0, 0, 0, 1, i, 1 FROM n;");
  EXPECT_TRUE(store_.search_archived_games("", "", "", 0, 0).empty());
  std::vector<ArchivedGameSummary> all = store_.search_archived_games("", "", "", 250, 0);
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().game_id, "g150");
  EXPECT_EQ(all.front().finished_at, 150);
  EXPECT_EQ(store_.search_archived_games("", "", "", 10, 145).size(), 5u);
  std::vector<ArchivedGameSummary> ab = store_.search_archived_games("ab", "", "", 10, 0);
  ASSERT_EQ(ab.size(), 2u);
  EXPECT_EQ(ab[0].white_player_id, "ab");
  EXPECT_EQ(ab[1].white_player_id, "xABy");
  EXPECT_EQ(store_.search_archived_games("", "", "Standard", 100, 0).size(), 75u);
  EXPECT_EQ(store_.search_archived_games("", "nobody", "", 100, 0).size(), 0u);
}

TEST_F(GameQueriesTest, CancellationTextsGoToTheGamesPlayersOnly) {
  raw().exec(
      "INSERT INTO game_cancellations VALUES ('game-1', 'node-arbiter', 'node-white', "
      "'node-black', 'text', 1);");
  std::string error;
  EXPECT_EQ(store_.load_cancellation_payload("game-1", "node-black"), "text");
  EXPECT_EQ(store_.load_cancellation_payload("game-1", "node-white", &error, "node-arbiter"),
            "text");
  EXPECT_FALSE(store_.load_cancellation_payload("game-1", "node-white", &error, "node-other"));
  EXPECT_FALSE(store_.load_cancellation_payload("game-1", "node-arbiter"));
  EXPECT_FALSE(store_.load_cancellation_payload("game-2", "node-white", &error));
  EXPECT_TRUE(error.empty());
}

TEST_F(GameQueriesTest, ClearingLiveGamesKeepsTheArchive) {
  std::int64_t count = -1;
  ASSERT_TRUE(store_.clear_live_games(&count));
  EXPECT_EQ(count, 0);
  archive("done");
  GameOffer offer;
  offer.offer_id = "offer-1";
  offer.arbiter_node_id = "node-arbiter";
  offer.creator_player_id = "node-white";
  offer.ruleset_id = "standard";
  offer.expires_at = now() + 300;
  ASSERT_TRUE(store_.create_offer(offer));
  contract_.game_id = "live-1";
  GameState state = create();
  store_move(state, "e2e4");
  ASSERT_TRUE(store_.link_game_to_offer("live-1", "offer-1", now(), now() + 90));
  now_ms_ += 1000;
  contract_.game_id = "live-2";
  create();
  ASSERT_TRUE(store_.register_spectator("live-2", "node-s", now()));
  EXPECT_EQ(store_.list_game_ids(), (std::vector<std::string>{"live-2", "live-1"}));

  std::string error;
  ASSERT_TRUE(store_.clear_live_games(&count, &error)) << error;
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(store_.list_game_ids().empty());
  EXPECT_EQ(store_.search_archived_games("", "", "", 10, 0).size(), 1u);
  EXPECT_EQ(store_.load_game_offer("offer-1")->status, "cancelled");
  for (const char* table : {"game_events", "game_clocks", "game_replicas", "game_snapshots",
                            "spectator_subscriptions"}) {
    EXPECT_EQ(raw().number(std::string("SELECT count(*) FROM ") + table + ";"), 0) << table;
  }
  EXPECT_EQ(raw().number("SELECT count(*) FROM game_finish_delivery;"), 2);
}

}  // namespace
}  // namespace chess
