#include "chess/model/canonical_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "chess/model/start_position.h"

namespace chess {
namespace {

GameContract contract_of(std::string variant, std::int32_t rules_version = 3) {
  GameContract c;
  c.game_id = "game-1";
  c.variant = std::move(variant);
  c.rules_version = rules_version;
  c.white_node_id = "white";
  c.black_node_id = "black";
  c.arbiter_node_id = "arbiter";
  c.initial_time_ms = 300000;
  return c;
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

GameEvent event_of(ActionType type, Colour color, std::string notation = "") {
  GameEvent event;
  event.action.action_type = type;
  event.action.color = color;
  event.action.notation = std::move(notation);
  return event;
}

GameEvent placement_of(Colour color, PieceType piece, const char* square) {
  GameEvent event = event_of(ActionType::placement, color);
  event.action.piece = piece;
  event.action.to_square = *parse_square(square);
  return event;
}

TEST(CanonicalText, StableHashIsFnv1a) {
  EXPECT_EQ(stable_hash(""), "cbf29ce484222325");
  EXPECT_EQ(stable_hash("abc"), "e71fa2190541574b");
}

TEST(CanonicalText, ContractTextWithoutStake) {
  GameContract c = contract_of("tamrin");
  c.game_id = "g:1=x|";  // the length prefix keeps ':' '=' '|' unambiguous
  c.increment_ms = -2;
  const std::string text = serialize_contract(c);
  EXPECT_EQ(text,
            "kiv-chess-contract-v1\n"
            "protocol_version=1\n"
            "rules_version=3\n"
            "game_id=6:g:1=x|\n"
            "variant=6:tamrin\n"
            "white_node_id=5:white\n"
            "black_node_id=5:black\n"
            "arbiter_node_id=7:arbiter\n"
            "initial_time_ms=300000\n"
            "increment_ms=-2\n"
            "spectator_policy=6:public\n"
            "broadcast_delay_ms=0\n"
            "clock_authority=arbiter\n");
  EXPECT_EQ(line_count(text), 13u);
  EXPECT_EQ(contract_hash(c), "c054340d292f5c24");
}

TEST(CanonicalText, ContractTextWithStake) {
  GameContract c = contract_of("standard");
  c.stake_coins = 5;
  c.settlement_version = 1;
  const std::string text = serialize_contract(c);
  const std::string tail = "clock_authority=arbiter\nstake_coins=5\nsettlement_version=1\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(line_count(text), 15u);
}

TEST(CanonicalText, ContractHashFollowsEveryField) {
  GameContract a = contract_of("tamrin");
  GameContract b = a;
  b.spectator_policy = "closed";
  EXPECT_NE(contract_hash(a), contract_hash(b));

  GameState sa = init_game_from_contract(a);
  GameState sb = init_game_from_contract(b);
  EXPECT_NE(sa.state_hash, sb.state_hash);
}

// The state text of a new game: nothing played, no offer, no result.
std::string new_game_text(const GameContract& c, const std::string& phase, const std::string& board,
                          const std::string& remaining, const std::string& fen) {
  return "kiv-chess-state-v3\ncontract_hash=" + contract_hash(c) + "\nphase=" + phase +
         "\nactive_color=white\nlast_sequence=0\nboard_ply=0\npending_draw_offer=none\n"
         "draw_offer_right=either\nresult=0:\ntermination_reason=0:\nboard=" +
         board + "\nremaining=" + remaining + "\nposition_fen=" + std::to_string(fen.size()) + ":" +
         fen + "\n";
}

TEST(CanonicalText, NewTamrinStateText) {
  const GameContract c = contract_of("tamrin");
  const GameState state = init_game_from_contract(c);
  const std::string expected =
      new_game_text(c, "placement", std::string(64, '.'), "1,1,2,2,2,8,1,1,2,2,2,8,", "");
  EXPECT_EQ(serialize_game_state(state), expected);
  EXPECT_EQ(state.state_hash, stable_hash(expected));
  EXPECT_EQ(compute_state_hash(state), state.state_hash);
  // Every node must reach the same hash for the same contract.
  EXPECT_EQ(contract_hash(c), "d95d9f057e542ae6");
  EXPECT_EQ(state.state_hash, "503d95a0db3a0694");
}

TEST(CanonicalText, NewStandardStateText) {
  const GameContract c = contract_of("standard");
  const GameState state = init_game_from_contract(c);
  const std::string expected =
      new_game_text(c, "chess", "RNBQKBNRPPPPPPPP" + std::string(32, '.') + "pppppppprnbqkbnr",
                    "0,0,0,0,0,0,0,0,0,0,0,0,", std::string(kStandardStartFen));
  EXPECT_NE(expected.find("\nposition_fen=56:rnbqkbnr/"), std::string::npos);
  EXPECT_EQ(serialize_game_state(state), expected);
  EXPECT_EQ(state.state_hash, stable_hash(expected));
}

TEST(CanonicalText, RulesVersionTwoHasNoPositionLine) {
  const GameState state = init_game_from_contract(contract_of("standard", 2));
  const std::string text = serialize_game_state(state);
  EXPECT_EQ(text.rfind("kiv-chess-state-v2\n", 0), 0u);
  EXPECT_EQ(line_count(text), 12u);
  EXPECT_EQ(text.find("position_fen"), std::string::npos);
}

TEST(CanonicalText, DrawOffersResultsAndIgnoredFields) {
  GameState state = init_game_from_contract(contract_of("standard"));
  const std::string start_hash = state.state_hash;

  state.start_label = "other";
  state.last_notation = "pe2-e4";
  state.repetition_keys.push_back("key");
  state.history.push_back(GameEvent{});
  EXPECT_EQ(compute_state_hash(state), start_hash);

  state.draw_offer_pending = true;
  state.draw_offer_color = Colour::black;
  state.draw_offer_right = 1;
  state.result = "1-0";
  state.termination_reason = "checkmate";
  state.phase = GamePhase::finished;
  state.side_to_move = Colour::black;
  const std::string text = serialize_game_state(state);
  for (const char* line :
       {"\npending_draw_offer=black\n", "\ndraw_offer_right=white\n", "\nresult=3:1-0\n",
        "\ntermination_reason=9:checkmate\n", "\nphase=finished\n", "\nactive_color=black\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  state.draw_offer_right = 2;
  EXPECT_NE(serialize_game_state(state).find("\ndraw_offer_right=black\n"), std::string::npos);
  EXPECT_NE(compute_state_hash(state), start_hash);
}

TEST(CanonicalText, MoveListOfStandardGame) {
  std::vector<GameEvent> history = {
      event_of(ActionType::move, Colour::white, "pe2-e4"),
      event_of(ActionType::move, Colour::black, "pe7-e5"),
      event_of(ActionType::move, Colour::white, "Ng1-f3"),
      event_of(ActionType::drawagree, Colour::black),
  };
  history[2].action.draw_offer = true;
  EXPECT_EQ(format_move_list(history), "1.pe2-e4 pe7-e5 2.Ng1-f3 drawoffer drawagree 1/2-1/2");
}

TEST(CanonicalText, MoveListNumbersAndEndings) {
  const std::vector<GameEvent> history = {
      placement_of(Colour::black, PieceType::king, "e8"),
      placement_of(Colour::white, PieceType::king, "e1"),
      placement_of(Colour::black, PieceType::pawn, "e2"),
      event_of(ActionType::resign, Colour::white),
      placement_of(Colour::black, PieceType::queen, "d8"),
      event_of(ActionType::resign, Colour::black),
      event_of(ActionType::timeout, Colour::white, "0-1"),
      event_of(ActionType::technical_abort, Colour::white),
  };
  EXPECT_EQ(format_move_list(history),
            "1...Ke8 1.Ke1 2...pe2 resign 0-1 Qd8 resign 1-0 timeout 0-1 technical_abort");
  EXPECT_EQ(format_move_list({}), "");
}

TEST(CanonicalText, GameRecordJoinsLabelAndMoves) {
  GameState state = init_game_from_contract(contract_of("standard"));
  EXPECT_EQ(format_game_record(state, {}), "Standart");
  const std::vector<GameEvent> history = {event_of(ActionType::move, Colour::white, "pe2-e4")};
  EXPECT_EQ(format_game_record(state, history), "Standart\n1.pe2-e4");
  state.start_label.clear();
  EXPECT_EQ(format_game_record(state, history), "1.pe2-e4");
}

}  // namespace
}  // namespace chess
