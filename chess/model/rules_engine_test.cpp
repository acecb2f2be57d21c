#include "chess/model/rules_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "chess/model/canonical_text.h"
#include "chess/model/rules_test_internal.h"
#include "chess/model/start_position.h"
#include "platform/chessboard/board.h"

namespace chess {
namespace {

using testing::make_contract;
using testing::move_action;
using testing::next_action;
using testing::place_action;
using testing::set_position;

// Plays `moves` through the rules engine with end-of-game tests on; every
// one must be accepted.
void play(GameStateCore& state, const std::vector<std::string_view>& moves,
          bool evaluate_game_end = true) {
  for (std::string_view uci : moves) {
    ActionResult result = apply_proposal(state, move_action(state, uci), evaluate_game_end);
    ASSERT_TRUE(result.accepted) << uci << ": " << result.code;
    ASSERT_EQ(result.state_hash, state.state_hash);
    ASSERT_EQ(state.state_hash, compute_state_hash(state));
  }
}

std::string refusal(GameStateCore state, const GameAction& action, bool evaluate = true) {
  ActionResult result = apply_proposal(state, action, evaluate);
  EXPECT_FALSE(result.accepted);
  return result.code;
}

TEST(RulesEngine, FoolsMateEndsZeroOneByCheckmate) {
  GameState state = init_game_from_contract(make_contract());
  play(state, {"f2f3", "e7e5", "g2g4"});
  EXPECT_EQ(state.phase, GamePhase::chess);
  play(state, {"d8h4"});
  EXPECT_EQ(state.phase, GamePhase::finished);
  EXPECT_EQ(state.result, "0-1");
  EXPECT_EQ(state.termination_reason, "checkmate");
  EXPECT_EQ(state.last_notation, "Qd8-h4#");
  EXPECT_EQ(state.board_ply, 4);
  EXPECT_EQ(state.last_sequence, 4);
  EXPECT_EQ(refusal(state, move_action(state, "e2e4")), "game_finished");
}

TEST(RulesEngine, KnightDanceEndsInThreefoldRepetition) {
  const std::vector<std::string_view> dance = {"g1f3", "g8f6", "f3g1", "f6g8",
                                               "g1f3", "g8f6", "f3g1"};
  GameState state = init_game_from_contract(make_contract());
  play(state, dance);
  EXPECT_EQ(state.phase, GamePhase::chess);
  GameStateCore without_end_tests = state;
  play(state, {"f6g8"});
  EXPECT_EQ(state.phase, GamePhase::finished);
  EXPECT_EQ(state.result, "1/2-1/2");
  EXPECT_EQ(state.termination_reason, "threefold_repetition");

  play(without_end_tests, {"f6g8"}, false);
  EXPECT_EQ(without_end_tests.phase, GamePhase::chess);
  EXPECT_TRUE(without_end_tests.result.empty());
}

TEST(RulesEngine, PawnMoveClearsRepetitionKeys) {
  GameState state = init_game_from_contract(make_contract());
  play(state, {"g1f3", "g8f6"});
  EXPECT_EQ(state.repetition_keys.size(), 3u);
  play(state, {"e2e4"});
  ASSERT_EQ(state.repetition_keys.size(), 1u);
  EXPECT_EQ(state.repetition_keys[0], "rnbqkb1r/pppppppp/5n2/8/4P3/5N2/PPPP1PPP/RNBQKB1R b HAha -");
}

TEST(RulesEngine, DrawByAgreementWithItsMoveList) {
  GameState state = init_game_from_contract(make_contract());
  for (std::string_view uci : {"e2e4", "e7e5"}) {
    ASSERT_TRUE(apply_player_proposal(state, move_action(state, uci)).accepted);
  }
  GameEvent event;
  ASSERT_TRUE(apply_player_proposal(state, move_action(state, "g1f3", true), &event).accepted);
  EXPECT_EQ(event.action.notation, "Ng1-f3");
  EXPECT_TRUE(state.draw_offer_pending);

  GameAction own = next_action(state, ActionType::drawagree, Colour::white);
  EXPECT_EQ(apply_player_proposal(state, own).code, "cannot_accept_own_offer");
  ActionResult agreed =
      apply_player_proposal(state, next_action(state, ActionType::drawagree, Colour::black));
  ASSERT_TRUE(agreed.accepted) << agreed.code;
  EXPECT_EQ(state.result, "1/2-1/2");
  EXPECT_EQ(state.termination_reason, "draw_agreement");
  EXPECT_FALSE(state.draw_offer_pending);
  EXPECT_EQ(format_move_list(state.history),
            "1.pe2-e4 pe7-e5 2.Ng1-f3 drawoffer drawagree 1/2-1/2");
}

TEST(RulesEngine, DrawOfferLapsesAndTheDeclinerGainsTheRight) {
  GameState declined_with_offer = init_game_from_contract(make_contract());
  ASSERT_TRUE(
      apply_proposal(declined_with_offer, move_action(declined_with_offer, "e2e4", true), true)
          .accepted);
  // The decliner may offer with the declining move itself.
  ASSERT_TRUE(
      apply_proposal(declined_with_offer, move_action(declined_with_offer, "e7e5", true), true)
          .accepted);
  EXPECT_TRUE(declined_with_offer.draw_offer_pending);
  EXPECT_EQ(declined_with_offer.draw_offer_color, Colour::black);
  EXPECT_EQ(declined_with_offer.draw_offer_right, 2);

  GameState state = init_game_from_contract(make_contract());
  ASSERT_TRUE(apply_proposal(state, move_action(state, "e2e4", true), true).accepted);
  ASSERT_TRUE(apply_proposal(state, move_action(state, "e7e5"), true).accepted);
  EXPECT_FALSE(state.draw_offer_pending);
  EXPECT_EQ(state.draw_offer_right, 2);
  EXPECT_EQ(refusal(state, move_action(state, "g1f3", true)), "draw_offer_right_denied");
  ASSERT_TRUE(apply_proposal(state, move_action(state, "g1f3"), true).accepted);
  EXPECT_EQ(state.draw_offer_right, 2);

  EXPECT_EQ(refusal(state, next_action(state, ActionType::drawagree, Colour::black)),
            "no_draw_offer");
  GameAction resign = next_action(state, ActionType::resign, Colour::black);
  resign.draw_offer = true;
  EXPECT_EQ(refusal(state, resign), "draw_offer_not_allowed");
  resign.draw_offer = false;
  ASSERT_TRUE(apply_proposal(state, resign, true).accepted);
  EXPECT_EQ(state.result, "1-0");
  EXPECT_EQ(state.termination_reason, "resignation");
}

TEST(RulesEngine, CommonChecksRefuseInTheirOrder) {
  GameState state = init_game_from_contract(make_contract());
  GameAction good = move_action(state, "e2e4");
  GameAction action = good;
  action.game_id = "other-game";
  action.event_id = "bad/id";
  action.sequence = 3;
  action.base_state_hash = "0000000000000000";
  action.actor_node_id = "node-black";
  action.action_type = static_cast<ActionType>(9);

  GameStateCore finished = state;
  finished.phase = GamePhase::finished;
  EXPECT_EQ(refusal(finished, action), "game_finished");
  EXPECT_EQ(refusal(state, action), "wrong_game");
  action.game_id = good.game_id;
  EXPECT_EQ(refusal(state, action), "invalid_event_id");
  action.event_id = "";
  EXPECT_EQ(refusal(state, action), "invalid_event_id");
  action.event_id = good.event_id;
  EXPECT_EQ(refusal(state, action), "wrong_sequence");
  action.sequence = good.sequence;
  EXPECT_EQ(refusal(state, action), "state_mismatch");
  action.base_state_hash = good.base_state_hash;
  EXPECT_EQ(refusal(state, action), "wrong_player");
  action.actor_node_id = good.actor_node_id;
  EXPECT_EQ(refusal(state, action), "unknown_action");
  action.action_type = good.action_type;

  EXPECT_TRUE(apply_proposal(state, action, true).accepted);
}

TEST(RulesEngine, RejectionLeavesCommittedStateUnchanged) {
  GameState state = init_game_from_contract(make_contract());
  GameAction bad = move_action(state, "e2e5");
  std::string text_before = serialize_game_state(state);
  ActionResult result = commit_action(state, bad);
  EXPECT_EQ(result.code, "illegal_move");
  EXPECT_EQ(result.state_hash, state.state_hash);
  EXPECT_EQ(serialize_game_state(state), text_before);
  EXPECT_TRUE(state.history.empty());
}

TEST(RulesEngine, GatesKeepTheArbiterActionsApart) {
  GameState state = init_game_from_contract(make_contract());
  EXPECT_EQ(
      apply_player_proposal(state, next_action(state, ActionType::timeout, Colour::white)).code,
      "arbiter_only_action");
  EXPECT_EQ(
      apply_player_proposal(state, next_action(state, ActionType::technical_abort, Colour::white))
          .code,
      "arbiter_only_action");
  EXPECT_EQ(apply_arbiter_action(state, move_action(state, "e2e4")).code, "wrong_action_type");

  GameEvent event;
  GameAction abort = next_action(state, ActionType::technical_abort, Colour::white);
  ASSERT_TRUE(apply_arbiter_action(state, abort, &event).accepted);
  EXPECT_EQ(state.result, "*");
  EXPECT_EQ(state.termination_reason, "arbiter_technical_failure");
  EXPECT_EQ(event.format_version, 4);
  EXPECT_EQ(event.arbiter_node_id, testing::kArbiter);
  EXPECT_EQ(event.resulting_state_hash, state.state_hash);
  EXPECT_EQ(event.created_at, 0);
  ASSERT_EQ(state.history.size(), 1u);
}

TEST(RulesEngine, MoveChecks) {
  GameState state = init_game_from_contract(make_contract());
  GameAction knight_as_bishop = move_action(state, "g1f3");
  knight_as_bishop.piece = PieceType::bishop;
  EXPECT_EQ(refusal(state, knight_as_bishop), "piece_mismatch");
  GameAction black_move = move_action(state, "e7e5");
  black_move.color = Colour::black;
  black_move.actor_node_id = std::string(testing::kBlack);
  EXPECT_EQ(refusal(state, black_move), "wrong_turn");
  GameAction black_piece = move_action(state, "e7e5");
  black_piece.color = Colour::white;
  black_piece.actor_node_id = std::string(testing::kWhite);
  EXPECT_EQ(refusal(state, black_piece), "wrong_source_piece");
  GameAction off_board = move_action(state, "e2e4");
  off_board.to_square.rank = 8;
  EXPECT_EQ(refusal(state, off_board), "invalid_square");
  EXPECT_EQ(refusal(state, move_action(state, "e1e2")), "illegal_move");

  GameState rules1 = init_game_from_contract(make_contract(kVariantTamrin, 1));
  EXPECT_EQ(refusal(rules1, move_action(rules1, "e2e4")), "moves_require_rules_version_2");
  GameState tamrin = init_game_from_contract(make_contract(kVariantTamrin));
  EXPECT_EQ(refusal(tamrin, move_action(tamrin, "e2e4")), "wrong_phase");
}

TEST(RulesEngine, PromotionNeedsAPromotionPiece) {
  GameState state = init_game_from_contract(make_contract());
  set_position(state, "4k3/P7/8/8/8/8/8/4K3 w - - 0 1");
  for (PieceType bad : {PieceType::king, PieceType::pawn}) {
    GameAction action = move_action(state, "a7a8q");
    action.piece = bad;
    EXPECT_EQ(refusal(state, action), "invalid_promotion_piece");
  }
  play(state, {"a7a8q"});
  EXPECT_EQ(state.last_notation, "pa7-a8=Q+");
  EXPECT_EQ(state.position_fen, "Q3k3/8/8/8/8/8/8/4K3 b - - 0 1");
  EXPECT_EQ(state.cells[56].piece, PieceType::queen);
}

TEST(RulesEngine, CastlingKeepsTheKitNotation) {
  GameState state = init_game_from_contract(make_contract());
  play(state, {"e2e4", "e7e5", "g1f3", "b8c6", "f1c4", "g8f6"});
  // A standard game names castling by the king's two-file move only.
  EXPECT_EQ(refusal(state, move_action(state, "e1h1")), "illegal_move");
  play(state, {"e1g1"});
  EXPECT_EQ(state.last_notation, "O-O");
  EXPECT_EQ(state.cells[6].piece, PieceType::king);
  EXPECT_EQ(state.cells[5].piece, PieceType::rook);
}

TEST(RulesEngine, FisherGameUsesChess960Fen) {
  GameContract contract = make_contract(kVariantFisher);
  GameState state = init_game_from_contract(contract);
  std::string fen_before = state.position_fen;
  GameAction pawn = next_action(state, ActionType::move, Colour::white);
  pawn.from_square = testing::square("b2");
  pawn.to_square = testing::square("b3");
  pawn.piece = PieceType::pawn;
  ActionResult result = apply_proposal(state, pawn, true);
  ASSERT_TRUE(result.accepted) << result.code;
  EXPECT_EQ(state.last_notation, "pb2-b3");
  EXPECT_EQ(state.position_fen.substr(state.position_fen.find(' ')),
            " b " + fen_before.substr(fen_before.find(' ') + 3, 4) + " - 0 1");
}

TEST(RulesEngine, BoardKitEndsOfGame) {
  struct Case {
    const char* fen;
    const char* move;
    const char* result;
    const char* reason;
  };
  const Case cases[] = {
      {"6k1/5ppp/8/8/8/8/8/R5K1 w - - 0 1", "a1a8", "1-0", "checkmate"},
      {"7k/8/5QK1/8/8/8/8/8 w - - 0 1", "f6f7", "1/2-1/2", "stalemate"},
      {"7k/8/8/8/8/8/6r1/6KB w - - 0 1", "g1g2", "1/2-1/2", "insufficient_material"},
      {"7k/8/8/8/8/8/8/R5K1 w - - 99 80", "a1a2", "1/2-1/2", "fifty_move_rule"},
  };
  for (const Case& c : cases) {
    GameState state = init_game_from_contract(make_contract());
    set_position(state, c.fen);
    play(state, {c.move});
    EXPECT_EQ(state.phase, GamePhase::finished) << c.fen;
    EXPECT_EQ(state.result, c.result) << c.fen;
    EXPECT_EQ(state.termination_reason, c.reason) << c.fen;
    EXPECT_FALSE(state.draw_offer_pending);

    GameState untested = init_game_from_contract(make_contract());
    set_position(untested, c.fen);
    play(untested, {c.move}, false);
    EXPECT_EQ(untested.phase, GamePhase::chess) << c.fen;
  }
}

TEST(RulesEngine, TimeoutJudgesTheMaterialOfTheOtherSide) {
  struct Case {
    const char* black_material;  // placement for a white timeout
    const char* result;
    const char* reason;
  };
  const Case cases[] = {
      {"4k3/8/8/8/8/8/8/4K3 w - - 0 1", "1/2-1/2", "timeout_insufficient_material"},
      {"4kn2/8/8/8/8/8/8/4K3 w - - 0 1", "1/2-1/2", "timeout_insufficient_material"},
      {"2b1kb2/8/8/8/8/8/8/4K3 w - - 0 1", "0-1", "timeout"},  // c8 light, f8 dark
      {"2b1k3/8/b7/8/8/8/8/4K3 w - - 0 1", "1/2-1/2", "timeout_insufficient_material"},
      {"4k3/8/8/8/8/8/8/1b2K3 w - - 0 1", "1/2-1/2", "timeout_insufficient_material"},
      {"3nkn2/8/8/8/8/8/8/4K3 w - - 0 1", "0-1", "timeout"},
      {"3nkb2/8/8/8/8/8/8/4K3 w - - 0 1", "0-1", "timeout"},
      {"4k3/7p/8/8/8/8/8/4K3 w - - 0 1", "0-1", "timeout"},
  };
  for (const Case& c : cases) {
    GameState state = init_game_from_contract(make_contract());
    set_position(state, c.black_material);
    GameAction timeout = next_action(state, ActionType::timeout, Colour::white);
    ASSERT_TRUE(apply_proposal(state, timeout, true).accepted) << c.black_material;
    EXPECT_EQ(state.result, c.result) << c.black_material;
    EXPECT_EQ(state.termination_reason, c.reason) << c.black_material;
  }
  GameState state = init_game_from_contract(make_contract());
  EXPECT_EQ(refusal(state, next_action(state, ActionType::timeout, Colour::black)), "wrong_turn");
}

TEST(RulesEngine, TimeoutDuringPlacementLosesForTheSlowSide) {
  GameState state = init_game_from_contract(make_contract(kVariantTamrin));
  ASSERT_TRUE(apply_proposal(state, place_action(state, PieceType::king, "e1"), true).accepted);
  GameAction timeout = next_action(state, ActionType::timeout, Colour::black);
  ASSERT_TRUE(apply_proposal(state, timeout, true).accepted);
  EXPECT_EQ(state.result, "1-0");
  EXPECT_EQ(state.termination_reason, "timeout_during_placement");
}

struct Placement {
  PieceType piece;
  const char* square;
};

// White and Black alternately, White first; every placement accepted.
void place_all(GameStateCore& state, const std::vector<Placement>& white,
               const std::vector<Placement>& black, bool evaluate_last = true) {
  ASSERT_EQ(white.size(), 16u);
  ASSERT_EQ(black.size(), 16u);
  for (std::size_t i = 0; i < 32; ++i) {
    const Placement& p = i % 2 == 0 ? white[i / 2] : black[i / 2];
    ActionResult result =
        apply_proposal(state, place_action(state, p.piece, p.square), i < 31 || evaluate_last);
    ASSERT_TRUE(result.accepted) << i << " " << p.square << ": " << result.code;
  }
}

using enum PieceType;

std::vector<Placement> white_standard() {
  return {{king, "e1"},   {queen, "d1"},  {rook, "a1"},   {rook, "h1"},
          {bishop, "c1"}, {bishop, "f1"}, {knight, "b1"}, {knight, "g1"},
          {pawn, "a2"},   {pawn, "b2"},   {pawn, "c2"},   {pawn, "d2"},
          {pawn, "e2"},   {pawn, "f2"},   {pawn, "g2"},   {pawn, "h2"}};
}

std::vector<Placement> black_standard() {
  return {{king, "e8"},   {queen, "d8"},  {rook, "a8"},   {rook, "h8"},
          {bishop, "c8"}, {bishop, "f8"}, {knight, "b8"}, {knight, "g8"},
          {pawn, "a7"},   {pawn, "b7"},   {pawn, "c7"},   {pawn, "d7"},
          {pawn, "e7"},   {pawn, "f7"},   {pawn, "g7"},   {pawn, "h7"}};
}

TEST(RulesEngine, TamrinPlacementRefusals) {
  GameState state = init_game_from_contract(make_contract(kVariantTamrin));
  EXPECT_EQ(refusal(state, next_action(state, ActionType::placement, Colour::black)), "wrong_turn");
  EXPECT_EQ(refusal(state, place_action(state, pawn, "e1")), "pawn_rank_not_allowed");
  EXPECT_EQ(refusal(state, place_action(state, pawn, "e5")), "pawn_rank_not_allowed");
  GameAction off_board = place_action(state, rook, "a1");
  off_board.to_square.file = 9;
  EXPECT_EQ(refusal(state, off_board), "invalid_square");
  EXPECT_EQ(refusal(state, move_action(state, "e2e4")), "wrong_phase");
  ASSERT_TRUE(apply_proposal(state, place_action(state, rook, "h8", true), true).accepted);
  EXPECT_EQ(refusal(state, place_action(state, pawn, "e4")), "pawn_rank_not_allowed");
  EXPECT_EQ(refusal(state, place_action(state, knight, "h8")), "occupied_square");
  // Black places on: White's offer lapses and Black alone may offer next.
  ASSERT_TRUE(apply_proposal(state, place_action(state, pawn, "e5"), true).accepted);
  EXPECT_FALSE(state.draw_offer_pending);
  EXPECT_EQ(state.draw_offer_right, 2);
  EXPECT_EQ(refusal(state, place_action(state, pawn, "e4", true)), "draw_offer_right_denied");
  EXPECT_EQ(state.board_ply, 2);
  EXPECT_EQ(state.remaining[0][2], 1);
  EXPECT_EQ(state.remaining[1][5], 7);
  EXPECT_EQ(state.phase, GamePhase::placement);
}

TEST(RulesEngine, NinthPawnIsNotAvailable) {
  GameState state = init_game_from_contract(make_contract(kVariantTamrin));
  for (char file = 'a'; file <= 'h'; ++file) {
    ASSERT_TRUE(
        apply_proposal(state, place_action(state, pawn, std::string{file, '2'}), true).accepted);
    ASSERT_TRUE(
        apply_proposal(state, place_action(state, pawn, std::string{file, '7'}), true).accepted);
  }
  EXPECT_EQ(refusal(state, place_action(state, pawn, "a3")), "piece_not_available");
  GameAction outside = place_action(state, pawn, "a3");
  outside.piece = static_cast<PieceType>(6);
  EXPECT_EQ(refusal(state, outside), "piece_not_available");
}

TEST(RulesEngine, ThirtySecondPlacementOpensPlay) {
  GameState state = init_game_from_contract(make_contract(kVariantTamrin));
  place_all(state, white_standard(), black_standard());
  EXPECT_EQ(state.phase, GamePhase::chess);
  EXPECT_EQ(state.board_ply, 32);
  EXPECT_EQ(state.side_to_move, Colour::white);
  EXPECT_EQ(state.position_fen, "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w - - 0 1");
  EXPECT_EQ(refusal(state, place_action(state, pawn, "e3")), "wrong_phase");
  play(state, {"e2e4", "e7e5"});
  EXPECT_EQ(state.last_notation, "pe7-e5");
  EXPECT_EQ(state.board_ply, 34);
}

TEST(RulesEngine, RulesVersionOneEndsWithThePlacement) {
  GameState state = init_game_from_contract(make_contract(kVariantTamrin, 1));
  place_all(state, white_standard(), black_standard());
  EXPECT_EQ(state.phase, GamePhase::placement_complete);
  EXPECT_TRUE(state.position_fen.empty());
  EXPECT_EQ(refusal(state, move_action(state, "e2e4")), "moves_require_rules_version_2");
  ASSERT_TRUE(
      apply_proposal(state, next_action(state, ActionType::resign, Colour::black), true).accepted);
  EXPECT_EQ(state.result, "1-0");
}

// White's king on h1 is boxed in by its own pieces and checked by a black
// knight on f2 that nothing of White's can take.
std::vector<Placement> white_boxed_in() {
  return {{king, "h1"},   {queen, "b1"},  {rook, "a1"},   {rook, "g1"},
          {bishop, "c1"}, {bishop, "d1"}, {knight, "c3"}, {knight, "e3"},
          {pawn, "a2"},   {pawn, "a3"},   {pawn, "b2"},   {pawn, "c2"},
          {pawn, "d2"},   {pawn, "e2"},   {pawn, "g2"},   {pawn, "h2"}};
}

std::vector<Placement> black_with_knight_on_f2() {
  std::vector<Placement> black = black_standard();
  black[6] = {knight, "f2"};
  return black;
}

TEST(RulesEngine, MateRightAfterPlacementEndsZeroOne) {
  GameState state = init_game_from_contract(make_contract(kVariantTamrin));
  place_all(state, white_boxed_in(), black_with_knight_on_f2());
  EXPECT_EQ(state.phase, GamePhase::finished);
  EXPECT_EQ(state.result, "0-1");
  EXPECT_EQ(state.termination_reason, "post_placement_checkmate");

  GameState untested = init_game_from_contract(make_contract(kVariantTamrin));
  place_all(untested, white_boxed_in(), black_with_knight_on_f2(), false);
  EXPECT_EQ(untested.phase, GamePhase::chess);
  EXPECT_TRUE(untested.position_fen.ends_with(" w - - 0 1"));
}

TEST(RulesEngine, FirstMoveCapturingTheBlackKingWins) {
  std::vector<Placement> white = white_standard();
  white[11] = {pawn, "d4"};
  std::vector<Placement> black = black_standard();
  black[0] = {king, "e5"};
  GameState state = init_game_from_contract(make_contract(kVariantTamrin));
  place_all(state, white, black);
  ASSERT_EQ(state.phase, GamePhase::chess);
  ActionResult result = apply_proposal(state, move_action(state, "d4e5"), true);
  ASSERT_TRUE(result.accepted) << result.code;
  EXPECT_EQ(state.result, "1-0");
  EXPECT_EQ(state.termination_reason, "king_capture_after_placement");
  EXPECT_EQ(state.last_notation, "d4xe5#");
  EXPECT_EQ(state.board_ply, 33);
  EXPECT_TRUE(state.position_fen.empty());
  EXPECT_EQ(state.cells[square_index(testing::square("e5"))].piece, pawn);
}

TEST(RulesEngine, KingCaptureMustNotLeaveWhiteInCheck) {
  std::vector<Placement> white = white_standard();
  white[11] = {pawn, "d4"};
  white[12] = {pawn, "a3"};
  std::vector<Placement> black = black_standard();
  black[0] = {king, "c5"};
  black[1] = {queen, "e7"};
  black[12] = {pawn, "a6"};
  GameState state = init_game_from_contract(make_contract(kVariantTamrin));
  place_all(state, white, black);
  ASSERT_EQ(state.phase, GamePhase::chess);
  EXPECT_EQ(refusal(state, move_action(state, "d4c5")), "king_still_in_check");
  EXPECT_EQ(refusal(state, move_action(state, "d4d6")), "illegal_move");
}

TEST(RulesEngine, BoardKitFailureBecomesInvalidChessPosition) {
  GameState state = init_game_from_contract(make_contract());
  state.position_fen = "not a position";
  state.state_hash = compute_state_hash(state);
  EXPECT_EQ(refusal(state, move_action(state, "e2e4")), "invalid_chess_position");
}

// Random placements that the rules allow, in any order and on any square
// (kings side by side or in check included): the position they open must be
// one the board kit reads, and every move the kit calls legal there must be
// accepted.
TEST(RulesEngine, EveryTamrinPlacementOpensAPositionTheBoardKitPlays) {
  std::mt19937 engine(20261215);  // fixed seed: the same games every run
  auto random = [&engine](std::size_t bound) {
    return static_cast<std::size_t>(engine() % static_cast<std::uint32_t>(bound));
  };
  int opened = 0;
  int black_in_check = 0;
  for (int game = 0; game < 300; ++game) {
    GameState state = init_game_from_contract(make_contract(kVariantTamrin));
    while (state.board_ply < 32) {
      const int side = state.side_to_move == Colour::white ? 0 : 1;
      std::vector<PieceType> pieces;
      for (int piece = 0; piece < kPieceTypeCount; ++piece) {
        if (state.remaining[side][piece] > 0) pieces.push_back(static_cast<PieceType>(piece));
      }
      const PieceType piece = pieces[random(pieces.size())];
      std::vector<std::string> squares;
      for (int index = 0; index < 64; ++index) {
        const Square at = square_at_index(index);
        const bool pawn_rank_ok =
            side == 0 ? at.rank >= 1 && at.rank <= 3 : at.rank >= 4 && at.rank <= 6;
        if (!state.cells[index].occupied && (piece != pawn || pawn_rank_ok)) {
          squares.push_back(square_text(at));
        }
      }
      const std::string& to = squares[random(squares.size())];
      ActionResult placed = apply_proposal(state, place_action(state, piece, to), true);
      ASSERT_TRUE(placed.accepted) << game << " " << to << ": " << placed.code;
    }
    if (state.phase == GamePhase::finished) {
      EXPECT_EQ(state.termination_reason, "post_placement_checkmate");
      continue;
    }
    ASSERT_EQ(state.phase, GamePhase::chess);
    ++opened;
    std::vector<platform::chessboard::Move> moves;
    ASSERT_NO_THROW(moves = platform::chessboard::Board(state.position_fen).legal_moves())
        << state.position_fen;
    auto black_king = find_king(state.cells, Colour::black);
    ASSERT_TRUE(black_king.has_value());
    if (is_square_attacked(state.cells, *black_king, Colour::white)) ++black_in_check;
    for (const platform::chessboard::Move& move : moves) {
      const std::string uci =
          square_text(square_at_index(move.from)) + square_text(square_at_index(move.to));
      GameStateCore tried = state;
      ActionResult result = apply_proposal(tried, move_action(tried, uci), true);
      EXPECT_TRUE(result.accepted) << state.position_fen << " " << uci << ": " << result.code;
    }
  }
  EXPECT_GT(opened, 250);
  EXPECT_GT(black_in_check, 0);  // the king-capture path was reached too
}

}  // namespace
}  // namespace chess
