#include "chess/model/game_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace chess {
namespace {

GameContract valid_contract() {
  GameContract c;
  c.game_id = "game-1";
  c.white_node_id = "white";
  c.black_node_id = "black";
  c.arbiter_node_id = "arbiter";
  return c;
}

TEST(GameRecords, DefaultsHoldThePresets) {
  GameContract contract;
  EXPECT_EQ(contract.protocol_version, 1);
  EXPECT_EQ(contract.rules_version, 3);
  EXPECT_EQ(contract.variant, "tamrin");
  EXPECT_EQ(contract.spectator_policy, "public");
  EXPECT_EQ(contract.stake_coins, 0);
  EXPECT_EQ(contract.settlement_version, 0);

  GameAction action;
  EXPECT_EQ(action.action_type, ActionType::placement);
  EXPECT_EQ(action.color, Colour::white);
  EXPECT_EQ(action.piece, PieceType::pawn);
  EXPECT_EQ(square_text(action.from_square), "a1");
  EXPECT_EQ(square_text(action.to_square), "a1");
  EXPECT_FALSE(action.draw_offer);

  GameEvent event;
  EXPECT_EQ(event.format_version, 4);
  EXPECT_TRUE(event.active_color.empty());
  EXPECT_EQ(event.created_at, 0);

  GameOffer offer;
  EXPECT_EQ(offer.preferred_color, "any");
  EXPECT_EQ(offer.ruleset_id, "tamrin");
  EXPECT_EQ(offer.ruleset_version, 3);
  EXPECT_EQ(offer.time_control_type, "fischer");
  EXPECT_EQ(offer.clock_start_policy, "after_each_players_first_move");
  EXPECT_EQ(offer.status, "open");
}

TEST(GameRecords, ValidateContractCodesInOrder) {
  struct Case {
    const char* name;
    std::function<void(GameContract&)> change;
    const char* code;  // empty: passes
  };
  const std::string id128(128, 'a');
  const Case cases[] = {
      {"valid", [](GameContract&) {}, ""},
      {"stake 100", [](GameContract& c) { c.stake_coins = 100, c.settlement_version = 1; }, ""},
      {"stake 101", [](GameContract& c) { c.stake_coins = 101, c.settlement_version = 1; },
       "invalid_settlement_terms"},
      {"negative stake", [](GameContract& c) { c.stake_coins = -1; }, "invalid_settlement_terms"},
      {"stake with settlement 0", [](GameContract& c) { c.stake_coins = 5; },
       "invalid_settlement_terms"},
      {"settlement first",
       [](GameContract& c) { c.settlement_version = 1, c.protocol_version = 2; },
       "invalid_settlement_terms"},
      {"protocol 2", [](GameContract& c) { c.protocol_version = 2; },
       "unsupported_protocol_version"},
      {"rules 0", [](GameContract& c) { c.rules_version = 0; }, "unsupported_rules_version"},
      {"rules 4", [](GameContract& c) { c.rules_version = 4; }, "unsupported_rules_version"},
      {"rules negative is huge unsigned", [](GameContract& c) { c.rules_version = -1; },
       "unsupported_rules_version"},
      {"variant", [](GameContract& c) { c.variant = "blitz"; }, "unsupported_variant"},
      {"rules 1 standard", [](GameContract& c) { c.rules_version = 1, c.variant = "standard"; },
       "variant_requires_rules_version_2"},
      {"rules 1 tamrin", [](GameContract& c) { c.rules_version = 1; }, ""},
      {"empty game id", [](GameContract& c) { c.game_id.clear(); }, "invalid_identifier"},
      {"slash in id", [](GameContract& c) { c.white_node_id = "a/b"; }, "invalid_identifier"},
      {"id of 128", [&](GameContract& c) { c.arbiter_node_id = id128; }, ""},
      {"id of 129", [&](GameContract& c) { c.black_node_id = id128 + "a"; }, "invalid_identifier"},
      {"white is black", [](GameContract& c) { c.black_node_id = "white"; },
       "roles_must_use_distinct_rerur"},
      {"arbiter is white", [](GameContract& c) { c.arbiter_node_id = "white"; },
       "roles_must_use_distinct_rerur"},
      {"arbiter is black", [](GameContract& c) { c.arbiter_node_id = "black"; },
       "roles_must_use_distinct_rerur"},
      {"negative time", [](GameContract& c) { c.initial_time_ms = -1; }, "negative_time_control"},
      {"negative increment", [](GameContract& c) { c.increment_ms = -1; }, "negative_time_control"},
      {"policy", [](GameContract& c) { c.spectator_policy = "open"; }, "invalid_spectator_policy"},
      {"negative delay", [](GameContract& c) { c.broadcast_delay_ms = -1; },
       "invalid_spectator_policy"},
      {"time before policy",
       [](GameContract& c) { c.broadcast_delay_ms = -1, c.increment_ms = -5; },
       "negative_time_control"},
  };
  for (const Case& test : cases) {
    GameContract contract = valid_contract();
    test.change(contract);
    std::string code = "untouched";
    const bool ok = validate_contract(contract, &code);
    if (std::string(test.code).empty()) {
      EXPECT_TRUE(ok) << test.name << ": " << code;
      EXPECT_EQ(code, "untouched") << test.name;
    } else {
      EXPECT_FALSE(ok) << test.name;
      EXPECT_EQ(code, test.code) << test.name;
    }
    EXPECT_EQ(validate_contract(contract), ok) << test.name;
  }
}

TEST(GameRecords, IdentifierBytes) {
  EXPECT_TRUE(is_valid_identifier("Az09-._:"));
  EXPECT_FALSE(is_valid_identifier(""));
  EXPECT_FALSE(is_valid_identifier("a b"));
  EXPECT_FALSE(is_valid_identifier("a|b"));
  EXPECT_FALSE(is_valid_identifier("\xc3\xa9"));
}

TEST(GameRecords, WordSets) {
  EXPECT_EQ(colour_name(Colour::white), "white");
  EXPECT_EQ(colour_name(static_cast<Colour>(7)), "black");
  EXPECT_EQ(phase_name(GamePhase::placement_complete), "placement_complete");
  EXPECT_EQ(phase_name(static_cast<GamePhase>(9)), "finished");
  EXPECT_EQ(action_type_name(ActionType::technical_abort), "technical_abort");
  EXPECT_EQ(action_type_name(static_cast<ActionType>(9)), "placement");
  EXPECT_EQ(parse_colour("black"), Colour::black);
  EXPECT_FALSE(parse_colour("White"));
  EXPECT_EQ(piece_name(PieceType::knight), "knight");
  EXPECT_EQ(parse_piece_name("bishop"), PieceType::bishop);
  EXPECT_FALSE(parse_piece_name("Queen"));
  EXPECT_FALSE(parse_piece_name("pawn "));
}

TEST(GameRecords, Squares) {
  EXPECT_EQ(square_text(Square{4, 3}), "e4");
  EXPECT_EQ(square_text(Square{7, 7}), "h8");
  EXPECT_EQ(square_text(Square{8, 0}), "??");
  EXPECT_EQ(square_text(Square{0, 8}), "??");
  EXPECT_EQ(parse_square("h1"), (Square{7, 0}));
  for (const char* bad : {"i1", "a9", "a", "a10", "", "A1", "a0"}) {
    EXPECT_FALSE(parse_square(bad)) << bad;
  }
}

TEST(GameRecords, Accessors) {
  GameState state;
  state.cells[square_index(Square{4, 1})] = BoardCell{Colour::black, PieceType::queen, true};
  state.remaining[1][static_cast<int>(PieceType::knight)] = 2;
  state.history.push_back(GameEvent{});
  EXPECT_EQ(game_piece_at(state, Square{4, 1}).piece, PieceType::queen);
  EXPECT_FALSE(game_piece_at(state, Square{9, 1}).occupied);
  EXPECT_EQ(game_remaining_pieces(state, static_cast<Colour>(3), PieceType::knight), 2);
  EXPECT_EQ(game_remaining_pieces(state, Colour::white, PieceType::knight), 0);
  EXPECT_EQ(game_remaining_pieces(state, Colour::black, static_cast<PieceType>(6)), 0);

  // Copying the core leaves the history behind.
  GameStateCore tried = state;
  tried.last_sequence = 5;
  static_cast<GameStateCore&>(state) = std::move(tried);
  EXPECT_EQ(game_event_sequence(state), 5);
  EXPECT_EQ(game_move_history(state).size(), 1u);

  ReplicaState replica{"node", state};
  EXPECT_EQ(replica_move_history(replica).size(), 1u);
  EXPECT_EQ(game_event_sequence(replica_game_state(replica)), 5);
}

}  // namespace
}  // namespace chess
