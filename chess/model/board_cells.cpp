#include "chess/model/board_cells.h"

#include <cstdlib>

namespace chess {
namespace {

constexpr char kWhiteLetters[kPieceTypeCount] = {'K', 'Q', 'R', 'B', 'N', 'P'};
constexpr char kBlackLetters[kPieceTypeCount] = {'k', 'q', 'r', 'b', 'n', 'p'};

bool is_white(Colour colour) { return colour == Colour::white; }
bool same_colour(Colour a, Colour b) { return is_white(a) == is_white(b); }

int piece_index(PieceType piece) {
  auto index = static_cast<int>(piece);
  return index >= 0 && index < kPieceTypeCount ? index : -1;
}

std::optional<PieceType> piece_from_lower_letter(char c) {
  for (int i = 0; i < kPieceTypeCount; ++i) {
    if (kBlackLetters[i] == c) return static_cast<PieceType>(i);
  }
  return std::nullopt;
}

int sign(int value) { return (value > 0) - (value < 0); }

const BoardCell& cell_at(const BoardCells& cells, Square square) {
  return cells[square_index(square)];
}

}  // namespace

char piece_text_letter(Colour color, PieceType piece) {
  int index = piece_index(piece);
  if (index < 0) return '?';
  return is_white(color) ? kWhiteLetters[index] : kBlackLetters[index];
}

char cell_letter(const BoardCell& cell) {
  return cell.occupied ? piece_text_letter(cell.color, cell.piece) : '.';
}

char piece_letter(PieceType piece) {
  int index = piece_index(piece);
  if (index < 0) return '?';
  return piece == PieceType::pawn ? 'p' : kWhiteLetters[index];
}

std::string board_letters(const BoardCells& cells) {
  std::string letters;
  letters.reserve(cells.size());
  for (const BoardCell& cell : cells) letters.push_back(cell_letter(cell));
  return letters;
}

std::string placement_text(const BoardCells& cells) {
  std::string text;
  for (int rank = 7; rank >= 0; --rank) {
    int empty_run = 0;
    for (int file = 0; file < 8; ++file) {
      const BoardCell& cell = cells[rank * 8 + file];
      if (!cell.occupied) {
        ++empty_run;
        continue;
      }
      if (empty_run > 0) text.push_back(static_cast<char>('0' + empty_run));
      empty_run = 0;
      text.push_back(piece_text_letter(cell.color, cell.piece));
    }
    if (empty_run > 0) text.push_back(static_cast<char>('0' + empty_run));
    if (rank > 0) text.push_back('/');
  }
  return text;
}

std::optional<BoardCells> cells_from_fen(std::string_view fen) {
  std::string_view placement = fen.substr(0, fen.find(' '));
  if (placement.empty()) return std::nullopt;
  BoardCells cells{};
  int rank = 7;
  int file = 0;
  for (char c : placement) {
    if (c == '/') {
      if (file != 8 || rank == 0) return std::nullopt;
      --rank;
      file = 0;
    } else if (c >= '1' && c <= '8') {
      file += c - '0';
      if (file > 8) return std::nullopt;
    } else {
      const bool white = c >= 'A' && c <= 'Z';
      const char lower = white ? static_cast<char>(c - 'A' + 'a') : c;
      std::optional<PieceType> piece = piece_from_lower_letter(lower);
      if (!piece || file >= 8) return std::nullopt;
      cells[rank * 8 + file] = BoardCell{white ? Colour::white : Colour::black, *piece, true};
      ++file;
    }
  }
  if (rank != 0 || file != 8) return std::nullopt;
  return cells;
}

std::optional<Square> find_king(const BoardCells& cells, Colour color) {
  for (int i = 0; i < 64; ++i) {
    const BoardCell& cell = cells[i];
    if (cell.occupied && cell.piece == PieceType::king && same_colour(cell.color, color)) {
      return square_at_index(i);
    }
  }
  return std::nullopt;
}

bool path_is_clear(const BoardCells& cells, Square from, Square to) {
  if (!is_on_board(from) || !is_on_board(to)) return false;
  int file = from.file;
  int rank = from.rank;
  // Each coordinate steps towards its target until it arrives, so the walk
  // ends at `to` even for squares that share no line.
  while (true) {
    file += sign(to.file - file);
    rank += sign(to.rank - rank);
    if (file == to.file && rank == to.rank) return true;
    if (cells[rank * 8 + file].occupied) return false;
  }
}

bool piece_attacks(const BoardCells& cells, Square from, Square to, const BoardCell& piece) {
  if (!is_on_board(from) || !is_on_board(to)) return false;
  const int df = std::abs(to.file - from.file);
  const int dr = std::abs(to.rank - from.rank);
  if (df == 0 && dr == 0) return false;
  switch (piece.piece) {
    case PieceType::king:
      return df <= 1 && dr <= 1;
    case PieceType::queen:
      return (df == 0 || dr == 0 || df == dr) && path_is_clear(cells, from, to);
    case PieceType::rook:
      return (df == 0 || dr == 0) && path_is_clear(cells, from, to);
    case PieceType::bishop:
      return df == dr && path_is_clear(cells, from, to);
    case PieceType::knight:
      return (df == 1 && dr == 2) || (df == 2 && dr == 1);
    case PieceType::pawn:
      return df == 1 && to.rank - from.rank == (is_white(piece.color) ? 1 : -1);
  }
  return false;
}

bool is_square_attacked(const BoardCells& cells, Square square, Colour attacker) {
  for (int i = 0; i < 64; ++i) {
    const BoardCell& cell = cells[i];
    if (cell.occupied && same_colour(cell.color, attacker) &&
        piece_attacks(cells, square_at_index(i), square, cell)) {
      return true;
    }
  }
  return false;
}

bool is_pseudo_legal_move(const BoardCells& cells, Square from, Square to, const BoardCell& piece) {
  if (!is_on_board(from) || !is_on_board(to)) return false;
  const BoardCell& target = cell_at(cells, to);
  if (target.occupied && same_colour(target.color, piece.color)) return false;
  if (from == to) return false;
  if (piece.piece != PieceType::pawn) return piece_attacks(cells, from, to, piece);

  const int forward = is_white(piece.color) ? 1 : -1;
  const int df = std::abs(to.file - from.file);
  const int step = to.rank - from.rank;
  if (df == 1) return step == forward && target.occupied;
  if (df != 0 || target.occupied) return false;
  if (step == forward) return true;
  const int start_rank = is_white(piece.color) ? 1 : 6;
  if (step == 2 * forward && from.rank == start_rank) {
    return !cells[(from.rank + forward) * 8 + from.file].occupied;
  }
  return false;
}

bool has_legal_move(const BoardCells& cells, Colour color) {
  for (int from_index = 0; from_index < 64; ++from_index) {
    const BoardCell& mover = cells[from_index];
    if (!mover.occupied || !same_colour(mover.color, color)) continue;
    const Square from = square_at_index(from_index);
    for (int to_index = 0; to_index < 64; ++to_index) {
      const Square to = square_at_index(to_index);
      if (!is_pseudo_legal_move(cells, from, to, mover)) continue;
      BoardCells after = cells;
      after[to_index] = mover;
      after[from_index] = BoardCell{};
      std::optional<Square> king = find_king(after, color);
      if (king && !is_square_attacked(after, *king, opposite_colour(color))) return true;
    }
  }
  return false;
}

}  // namespace chess
