#include "chess/model/start_position.h"

#include <array>
#include <charconv>
#include <stdexcept>

#include "chess/model/board_cells.h"
#include "chess/model/canonical_text.h"

namespace chess {
namespace {

constexpr int kFisherPositionCount = 960;

// Knight pairs among the five files left after bishops and queen.
constexpr std::array<std::array<int, 2>, 10> kKnightPairs = {{
    {0, 1},
    {0, 2},
    {0, 3},
    {0, 4},
    {1, 2},
    {1, 3},
    {1, 4},
    {2, 3},
    {2, 4},
    {3, 4},
}};

std::optional<PieceType> back_rank_piece(char letter) {
  switch (letter) {
    case 'K':
      return PieceType::king;
    case 'Q':
      return PieceType::queen;
    case 'R':
      return PieceType::rook;
    case 'B':
      return PieceType::bishop;
    case 'N':
      return PieceType::knight;
    default:
      return std::nullopt;
  }
}

// File index of the `nth` empty file (counting from a, from 0).
int nth_empty_file(const std::string& rank, int nth) {
  for (int file = 0; file < 8; ++file) {
    if (rank[file] == ' ' && nth-- == 0) return file;
  }
  return -1;  // unreachable for the counts used below
}

std::uint64_t read_stable_hash(std::string_view hash) {
  std::uint64_t value = 0;
  const char* end = hash.data() + hash.size();
  auto [ptr, ec] = std::from_chars(hash.data(), end, value, 16);
  if (hash.size() != 16 || ec != std::errc() || ptr != end) {
    throw std::invalid_argument("invalid stable hash");
  }
  return value;
}

std::string start_fen(const BoardCells& cells, std::string_view castling) {
  std::string fen = placement_text(cells);
  fen.append(" w ");
  fen.append(castling);
  fen.append(" - 0 1");
  return fen;
}

}  // namespace

int fisher_number_of_game(std::string_view game_id) {
  return static_cast<int>(read_stable_hash(stable_hash(game_id)) % kFisherPositionCount);
}

std::string fisher_back_rank(int n) {
  if (n < 0 || n >= kFisherPositionCount) {
    throw std::out_of_range("Fisher position must be below 960");
  }
  std::string rank(8, ' ');
  rank[1 + 2 * (n % 4)] = 'B';    // light-squared bishop: b, d, f, h
  rank[2 * ((n / 4) % 4)] = 'B';  // dark-squared bishop: a, c, e, g
  rank[nth_empty_file(rank, (n / 16) % 6)] = 'Q';
  const auto& knights = kKnightPairs[n / 96];
  const int first_knight = nth_empty_file(rank, knights[0]);
  const int second_knight = nth_empty_file(rank, knights[1]);
  rank[first_knight] = 'N';
  rank[second_knight] = 'N';
  const char* rest = "RKR";
  for (char& file : rank) {
    if (file == ' ') file = *rest++;
  }
  return rank;
}

std::string parse_fisher_back_rank(std::string_view back_rank) {
  const std::size_t king = back_rank.find('K');
  if (king == std::string_view::npos) {
    throw std::invalid_argument("invalid Fisher back rank");
  }
  const std::size_t left = back_rank.substr(0, king).rfind('R');
  const std::size_t right = back_rank.find('R', king + 1);
  if (left == std::string_view::npos || right == std::string_view::npos) {
    throw std::invalid_argument("invalid Fisher back rank");
  }
  return std::string{static_cast<char>('A' + right), static_cast<char>('A' + left),
                     static_cast<char>('a' + right), static_cast<char>('a' + left)};
}

void setup_back_rank(BoardCells& cells, RemainingCounts& remaining, std::string_view back_rank) {
  std::array<PieceType, 8> pieces{};
  if (back_rank.size() != 8) throw std::invalid_argument("invalid back-rank piece");
  for (int file = 0; file < 8; ++file) {
    std::optional<PieceType> piece = back_rank_piece(back_rank[file]);
    if (!piece) throw std::invalid_argument("invalid back-rank piece");
    pieces[file] = *piece;
  }
  for (int file = 0; file < 8; ++file) {
    cells[0 * 8 + file] = BoardCell{Colour::white, pieces[file], true};
    cells[1 * 8 + file] = BoardCell{Colour::white, PieceType::pawn, true};
    cells[6 * 8 + file] = BoardCell{Colour::black, PieceType::pawn, true};
    cells[7 * 8 + file] = BoardCell{Colour::black, pieces[file], true};
  }
  for (auto& side : remaining) side.fill(0);
}

GameState init_game_from_contract(const GameContract& contract) {
  std::string code;
  if (!validate_contract(contract, &code)) {
    throw std::invalid_argument("invalid game contract: " + code);
  }
  GameState state;
  state.contract = contract;
  if (contract.variant == kVariantStandard) {
    setup_back_rank(state.cells, state.remaining, "RNBQKBNR");
    state.phase = GamePhase::chess;
    state.start_label = kStandardStartLabel;
    state.position_fen = start_fen(state.cells, "KQkq");
  } else if (contract.variant == kVariantFisher) {
    const std::string back_rank = fisher_back_rank(fisher_number_of_game(contract.game_id));
    setup_back_rank(state.cells, state.remaining, back_rank);
    state.phase = GamePhase::chess;
    state.start_label = std::string(kFisherLabelPrefix) + back_rank;
    state.position_fen = start_fen(state.cells, parse_fisher_back_rank(back_rank));
  } else {
    // Tamrin: an empty board with every piece still to place.
    for (auto& side : state.remaining) side = {1, 1, 2, 2, 2, 8};
  }
  state.state_hash = compute_state_hash(state);
  return state;
}

}  // namespace chess
