#include "chess/model/chess_defaults.h"

#include <gtest/gtest.h>

#include "chess/model/canonical_text.h"
#include "chess/model/start_position.h"

namespace chess {
namespace {

TEST(ChessDefaults, ParseInt64Text) {
  EXPECT_EQ(parse_int64_text("0"), 0);
  EXPECT_EQ(parse_int64_text("-42"), -42);
  EXPECT_EQ(parse_int64_text("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_int64_text("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "-", "+1", " 1", "1 ", "12a", "9223372036854775808",
                          "-9223372036854775809", "0x10", "1.0"}) {
    EXPECT_FALSE(parse_int64_text(bad)) << bad;
  }
}

class SnapshotTest : public ::testing::Test {
 protected:
  SnapshotTest() {
    GameContract contract;
    contract.game_id = "game-7";
    contract.variant = "standard";
    contract.white_node_id = "white";
    contract.black_node_id = "black";
    contract.arbiter_node_id = "arbiter";
    contract.initial_time_ms = 60000;
    state = init_game_from_contract(contract);
    event.action.action_type = ActionType::move;
    event.action.notation = "pe2-e4";
    event.white_remaining_ms = 59000;
    event.black_remaining_ms = 60000;
    event.white_clock_started = true;
    event.created_at = 1700000000123;
    state.history.push_back(event);
    state.last_sequence = 1;
    state.side_to_move = Colour::black;
  }
  GameState state;
  GameEvent event;
};

TEST_F(SnapshotTest, TakesClocksFromFormatFourEvents) {
  const GameSnapshot s = make_game_snapshot(state, event, 5);
  EXPECT_EQ(s.game_id, "game-7");
  EXPECT_EQ(s.sequence, 1);
  EXPECT_EQ(s.position_text, "Standart\n1.pe2-e4");
  EXPECT_EQ(s.side_to_move, "black");
  EXPECT_EQ(s.state_hash, state.state_hash);
  EXPECT_EQ(s.white_time_ms, 59000);
  EXPECT_EQ(s.black_time_ms, 60000);
  EXPECT_TRUE(s.white_clock_started);
  EXPECT_FALSE(s.black_clock_started);
  EXPECT_EQ(s.created_at, 1700000000123);
}

TEST_F(SnapshotTest, OlderEventsGiveInitialTimesAndNow) {
  event.format_version = 3;
  state.phase = GamePhase::finished;
  state.result = "1/2-1/2";
  state.termination_reason = "draw_agreement";
  const GameSnapshot s = make_game_snapshot(state, event, 5);
  EXPECT_EQ(s.side_to_move, "finished");
  EXPECT_EQ(s.result, "1/2-1/2");
  EXPECT_EQ(s.termination_reason, "draw_agreement");
  EXPECT_EQ(s.white_time_ms, 60000);
  EXPECT_EQ(s.black_time_ms, 60000);
  EXPECT_FALSE(s.white_clock_started);
  EXPECT_EQ(s.created_at, 5);
}

}  // namespace
}  // namespace chess
