#pragma once
// Our own chess board library: bitboards, legal move generation, FEN in
// standard and Chess960 form, UCI and SAN move texts, the game-over test.
// Stands in for the open move-generation library the rules engine expects.
// A Board is a plain value: copy it to keep a position; any thread may use
// its own copies.
//
// Positions that placement games can produce are played as they stand:
// - A side without a king is never in check and has no castling; every
//   pseudo-legal move of its pieces is legal.
// - The side not to move may be in check; its king is then an ordinary
//   target, and a move capturing it is generated like any capture.
// - A king standing next to the enemy king is in check from it.
// FEN text is refused (FenError) for more than one king, more than 16
// pieces or 8 pawns of one colour, or a pawn on the first or last rank.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::chessboard {

// Thrown for malformed FEN text.
class FenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Color : std::uint8_t { white = 0, black = 1 };
enum class PieceType : std::uint8_t { pawn, knight, bishop, rook, queen, king, none };

// Squares 0..63, a1 = 0, b1 = 1, ..., h8 = 63.
using Square = std::uint8_t;

// A move: from, to, and the promotion piece (none when not a promotion).
// Castling is stored as king-takes-own-rook (to = the rook's square) in
// both variants; the null move has from == to == 0 and is_null() true.
struct Move {
  Square from = 0;
  Square to = 0;
  PieceType promotion = PieceType::none;
  bool is_null() const { return from == 0 && to == 0; }
  bool operator==(const Move&) const = default;
};

enum class GameOverReason : std::uint8_t {
  none,
  checkmate,
  stalemate,
  insufficient_material,
  fifty_move_rule,
  threefold_repetition
};
// Result from the point of view of the side to move.
enum class GameResult : std::uint8_t { none, win, lose, draw };

struct GameOver {
  GameOverReason reason = GameOverReason::none;
  GameResult result = GameResult::none;
};

class Board {
 public:
  // The standard start position.
  Board();
  // Throws FenError for malformed text. `chess960` reads castling fields as
  // rook files (KQkq also accepted: outermost rook) and writes them so.
  explicit Board(std::string_view fen, bool chess960 = false);

  // FEN with both move counters. Chess960 boards write castling rights as
  // rook-file letters (HAha); standard boards as KQkq. The en-passant field
  // is written only when an en-passant capture is legal.
  std::string fen() const;
  // The same with the castling field in the chosen form whatever the board:
  // Chess960 form writes rook-file letters (HAha), standard form KQkq (a
  // rook-file letter only where the right's rook is not the outermost one).
  std::string fen(bool chess960_castling) const;

  // The move named by UCI text ("e2e4", "e7e8q"); castling as the king's
  // two-file move on a standard board, or king onto its own rook on a
  // Chess960 board. The null move when the text names no move of this
  // position's pieces (not a legality test), and on a standard board for a
  // text that names a square of the mover's own pieces as target.
  Move parse_uci(std::string_view text) const;
  std::string to_uci(const Move& move) const;

  bool is_legal(const Move& move) const;
  std::vector<Move> legal_moves() const;

  // SAN of a legal move in this position, with "+" or "#"; empty for a
  // move that is not legal here.
  std::string san(const Move& move) const;

  // Plays a legal move. An illegal move (or the null move) leaves the
  // board unchanged.
  void make_move(const Move& move);

  Color side_to_move() const;
  int halfmove_clock() const;
  int fullmove_number() const;
  bool in_check() const;
  bool is_chess960() const;

  // In this order: checkmate, stalemate, insufficient material (no pieces
  // but kings; one knight or bishop in all; or bishops only, of either
  // side, all on squares of one colour), the fifty-move rule (half-move
  // clock >= 100).
  // Repetition is the caller's to count; this test never reports it.
  GameOver game_over() const;

  // Leaf count of the legal move tree; 1 for depth <= 0.
  std::uint64_t perft(int depth) const;

 private:
  friend struct BoardAccess;

  std::uint64_t pieces_[2][6] = {};  // by colour and piece type
  std::uint64_t occupied_[2] = {};
  std::uint8_t mailbox_[64] = {};  // colour * 6 + piece type; 12 for an empty square
  Square castling_rook_[2][2] = {{64, 64}, {64, 64}};  // [colour][king side, queen side]
  Square en_passant_ = 64;  // where a capturing pawn would land; 64 for none
  Color side_ = Color::white;
  bool chess960_ = false;
  std::int32_t halfmove_clock_ = 0;
  std::int32_t fullmove_number_ = 1;
};

}  // namespace platform::chessboard
