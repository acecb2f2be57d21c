#include "chess/model/start_position.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "chess/model/board_cells.h"
#include "chess/model/canonical_text.h"

namespace chess {
namespace {

GameContract contract_of(std::string variant, std::string game_id = "game-1") {
  GameContract c;
  c.game_id = std::move(game_id);
  c.variant = std::move(variant);
  c.white_node_id = "white";
  c.black_node_id = "black";
  c.arbiter_node_id = "arbiter";
  return c;
}

template <typename Error, typename F>
std::string thrown_text(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "nothing thrown";
}

TEST(StartPosition, FisherBackRanks) {
  const std::pair<int, const char*> cases[] = {
      {518, "RNBQKBNR"}, {0, "BBQNNRKR"}, {1, "BQNBNRKR"}, {959, "RKRNNQBB"}, {384, "BBQRNNKR"},
  };
  for (const auto& [n, rank] : cases) EXPECT_EQ(fisher_back_rank(n), rank) << n;
  EXPECT_EQ(thrown_text<std::out_of_range>([] { (void)fisher_back_rank(960); }),
            "Fisher position must be below 960");
  EXPECT_THROW((void)fisher_back_rank(-1), std::out_of_range);
}

TEST(StartPosition, EveryFisherRankIsPlayable) {
  for (int n = 0; n < 960; ++n) {
    const std::string rank = fisher_back_rank(n);
    const std::size_t king = rank.find('K');
    ASSERT_NE(king, std::string::npos) << n;
    EXPECT_NE(rank.substr(0, king).find('R'), std::string::npos) << n;
    EXPECT_NE(rank.find('R', king), std::string::npos) << n;
    // Bishops on squares of both colours.
    const std::size_t b1 = rank.find('B');
    const std::size_t b2 = rank.find('B', b1 + 1);
    EXPECT_NE(b1 % 2, b2 % 2) << n;
    EXPECT_NO_THROW((void)parse_fisher_back_rank(rank)) << n;
  }
}

TEST(StartPosition, FisherCastlingFields) {
  EXPECT_EQ(parse_fisher_back_rank("RNBQKBNR"), "HAha");
  EXPECT_EQ(parse_fisher_back_rank("BBQRNNKR"), "HDhd");
  EXPECT_EQ(parse_fisher_back_rank("RKRNNQBB"), "CAca");
  // The nearest rook on each side counts.
  EXPECT_EQ(parse_fisher_back_rank("RRKRRNBB"), "DBdb");
  for (const char* bad : {"KRRNNQBB", "RRNNQBBK", "RNBQQBNR", ""}) {
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { (void)parse_fisher_back_rank(bad); }),
              "invalid Fisher back rank")
        << bad;
  }
}

TEST(StartPosition, SetupBackRankRejectsOtherLetters) {
  BoardCells cells{};
  RemainingCounts remaining{};
  remaining[0][0] = 1;
  for (const char* bad : {"RNBQKBNP", "rnbqkbnr", "RNBQKBN"}) {
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { setup_back_rank(cells, remaining, bad); }),
              "invalid back-rank piece")
        << bad;
  }
  EXPECT_EQ(cells, BoardCells{});  // nothing placed by a refused rank
  setup_back_rank(cells, remaining, "QRKRBBNN");
  EXPECT_EQ(remaining, RemainingCounts{});
  EXPECT_EQ(placement_text(cells), "qrkrbbnn/pppppppp/8/8/8/8/PPPPPPPP/QRKRBBNN");
}

TEST(StartPosition, NewStandardGame) {
  const GameState state = init_game_from_contract(contract_of("standard"));
  EXPECT_EQ(state.position_fen, "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  EXPECT_EQ(state.phase, GamePhase::chess);
  EXPECT_EQ(state.start_label, "Standart");
  EXPECT_EQ(state.side_to_move, Colour::white);
  EXPECT_TRUE(state.history.empty());
  EXPECT_EQ(state.state_hash, compute_state_hash(state));
}

TEST(StartPosition, NewTamrinGame) {
  const GameState state = init_game_from_contract(contract_of("tamrin"));
  EXPECT_EQ(state.phase, GamePhase::placement);
  EXPECT_EQ(state.cells, BoardCells{});
  EXPECT_TRUE(state.position_fen.empty());
  EXPECT_TRUE(state.start_label.empty());
  const std::array<std::int32_t, 6> counts = {1, 1, 2, 2, 2, 8};
  EXPECT_EQ(state.remaining[0], counts);
  EXPECT_EQ(state.remaining[1], counts);
  EXPECT_EQ(game_remaining_pieces(state, Colour::black, PieceType::pawn), 8);
}

TEST(StartPosition, FisherGameFollowsTheGameId) {
  // stable_hash("g-1") = d4240e18fa08c080, which is 384 modulo 960.
  EXPECT_EQ(fisher_number_of_game("g-1"), 384);
  const GameState state = init_game_from_contract(contract_of("fisher", "g-1"));
  EXPECT_EQ(state.start_label, "Fisher BBQRNNKR");
  EXPECT_EQ(state.position_fen, "bbqrnnkr/pppppppp/8/8/8/8/PPPPPPPP/BBQRNNKR w HDhd - 0 1");
  EXPECT_EQ(state.phase, GamePhase::chess);

  const GameState again = init_game_from_contract(contract_of("fisher", "g-1"));
  EXPECT_EQ(again.state_hash, state.state_hash);
  EXPECT_EQ(init_game_from_contract(contract_of("fisher", "game-42")).start_label,
            "Fisher " + fisher_back_rank(100));
}

TEST(StartPosition, InvalidContractThrows) {
  EXPECT_EQ(thrown_text<std::invalid_argument>(
                [] { (void)init_game_from_contract(contract_of("standard", "a/b")); }),
            "invalid game contract: invalid_identifier");
  GameContract staked = contract_of("tamrin");
  staked.stake_coins = 3;
  EXPECT_EQ(thrown_text<std::invalid_argument>([&] { (void)init_game_from_contract(staked); }),
            "invalid game contract: invalid_settlement_terms");
}

}  // namespace
}  // namespace chess
