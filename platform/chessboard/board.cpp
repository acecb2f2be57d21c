// Board state, FEN reading and writing, legal move generation with pin and
// check masks, move texts (UCI, SAN), making moves, game-over test, perft.
//
// Castling is kept as the rook square of each right, so standard chess and
// Chess960 share one rule: king and rook land on g/f (king side) or c/d
// (queen side) of their rank; every square both cross must be empty but
// for the two of them, and no square of the king's path may be attacked
// with both lifted off the board.

#include "platform/chessboard/board.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/chessboard/attacks_internal.h"

namespace platform::chessboard {

using internal::AttackTables;
using internal::bishop_attacks;
using internal::Bitboard;
using internal::rook_attacks;

namespace {

constexpr Square kNoSquare = 64;
constexpr std::uint8_t kEmpty = 12;
constexpr int kPawn = 0, kKnight = 1, kBishop = 2, kRook = 3, kQueen = 4, kKing = 5;
constexpr int kKingSide = 0, kQueenSide = 1;
constexpr Bitboard kFileA = 0x0101010101010101ULL;
constexpr Bitboard kFileH = kFileA << 7;
constexpr Bitboard kRank1 = 0xFFULL;
constexpr Bitboard kRank8 = kRank1 << 56;
constexpr Bitboard kDarkSquares = 0xAA55AA55AA55AA55ULL;
constexpr std::size_t kMaxFenLength = 256;
// The largest move counter FEN reading takes (seven digits); playing a move
// never counts past it, so every FEN this board writes reads back.
constexpr int kMaxCounter = 9999999;
constexpr char kStartFen[] = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr char kPieceLetters[] = "PNBRQK";

// 15 queens and a king can have at most 15 * 27 + 8 + 2 moves; FEN reading
// caps a side at 16 pieces.
constexpr int kMaxMoves = 448;

struct MoveList {
  Move moves[kMaxMoves];
  int size = 0;
  void add(int from, int to, PieceType promotion = PieceType::none) {
    moves[size++] = Move{static_cast<Square>(from), static_cast<Square>(to), promotion};
  }
};

inline Bitboard bit(int square) { return Bitboard{1} << square; }
inline int lsb(Bitboard b) { return std::countr_zero(b); }
inline int pop_lsb(Bitboard& b) {
  const int s = std::countr_zero(b);
  b &= b - 1;
  return s;
}
inline int file_of(int square) { return square & 7; }
inline int rank_of(int square) { return square >> 3; }

std::string square_text(int square) {
  return {static_cast<char>('a' + file_of(square)), static_cast<char>('1' + rank_of(square))};
}

// Squares from a to b on one line, both included.
inline Bitboard span(const AttackTables& t, int a, int b) {
  return t.between[a][b] | bit(a) | bit(b);
}

char promotion_letter(PieceType type) {
  switch (type) {
    case PieceType::knight:
      return 'n';
    case PieceType::bishop:
      return 'b';
    case PieceType::rook:
      return 'r';
    case PieceType::queen:
      return 'q';
    default:
      return 0;
  }
}

bool is_promotion_piece(PieceType type) { return promotion_letter(type) != 0; }

// Reads a move counter: 1 to 7 decimal digits.
int parse_counter(std::string_view text, const char* what) {
  if (text.empty() || text.size() > 7) throw FenError(std::string("bad ") + what + " in FEN");
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw FenError(std::string("bad ") + what + " in FEN");
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

// The implementation's access to the board's members.
struct BoardAccess {
  static void put(Board& b, int color, int type, int square) {
    b.pieces_[color][type] |= bit(square);
    b.occupied_[color] |= bit(square);
    b.mailbox_[square] = static_cast<std::uint8_t>(color * 6 + type);
  }

  static void remove(Board& b, int square) {
    const int code = b.mailbox_[square];
    if (code == kEmpty) return;
    b.pieces_[code / 6][code % 6] &= ~bit(square);
    b.occupied_[code / 6] &= ~bit(square);
    b.mailbox_[square] = kEmpty;
  }

  static Bitboard occupied(const Board& b) { return b.occupied_[0] | b.occupied_[1]; }

  // Pieces of both colours attacking `square` with `occ` as the blockers.
  static Bitboard attackers_to(const Board& b, const AttackTables& t, int square, Bitboard occ) {
    const auto& p = b.pieces_;
    return (t.pawn[1][square] & p[0][kPawn]) | (t.pawn[0][square] & p[1][kPawn]) |
           (t.knight[square] & (p[0][kKnight] | p[1][kKnight])) |
           (t.king[square] & (p[0][kKing] | p[1][kKing])) |
           (bishop_attacks(t, square, occ) &
            (p[0][kBishop] | p[1][kBishop] | p[0][kQueen] | p[1][kQueen])) |
           (rook_attacks(t, square, occ) &
            (p[0][kRook] | p[1][kRook] | p[0][kQueen] | p[1][kQueen]));
  }

  // Every square the pieces of `color` attack with `occ` as the blockers.
  static Bitboard attacked_by(const Board& b, const AttackTables& t, int color, Bitboard occ) {
    const auto& p = b.pieces_[color];
    Bitboard result;
    if (color == 0) {
      result = ((p[kPawn] & ~kFileA) << 7) | ((p[kPawn] & ~kFileH) << 9);
    } else {
      result = ((p[kPawn] & ~kFileA) >> 9) | ((p[kPawn] & ~kFileH) >> 7);
    }
    for (Bitboard n = p[kKnight]; n;) result |= t.knight[pop_lsb(n)];
    for (Bitboard s = p[kBishop] | p[kQueen]; s;) result |= bishop_attacks(t, pop_lsb(s), occ);
    for (Bitboard s = p[kRook] | p[kQueen]; s;) result |= rook_attacks(t, pop_lsb(s), occ);
    for (Bitboard k = p[kKing]; k;) result |= t.king[pop_lsb(k)];
    return result;
  }

  static bool in_check(const Board& b) {
    const int us = static_cast<int>(b.side_);
    const Bitboard king = b.pieces_[us][kKing];
    if (!king) return false;
    const AttackTables& t = internal::attack_tables();
    return (attackers_to(b, t, lsb(king), occupied(b)) & b.occupied_[us ^ 1]) != 0;
  }

  static void add_pawn_moves(MoveList& list, int from, int to) {
    if (to >= 56 || to < 8) {
      list.add(from, to, PieceType::queen);
      list.add(from, to, PieceType::rook);
      list.add(from, to, PieceType::bishop);
      list.add(from, to, PieceType::knight);
    } else {
      list.add(from, to);
    }
  }

  template <int Us>
  static void generate(const Board& b, MoveList& list) {
    constexpr int Them = Us ^ 1;
    const AttackTables& t = internal::attack_tables();
    const auto& mine = b.pieces_[Us];
    const auto& their = b.pieces_[Them];
    const Bitboard ours = b.occupied_[Us];
    const Bitboard theirs = b.occupied_[Them];
    const Bitboard occ = ours | theirs;

    Bitboard checkers = 0;
    Bitboard pinned = 0;
    Bitboard check_mask = ~Bitboard{0};
    int ksq = -1;
    if (mine[kKing]) {
      ksq = lsb(mine[kKing]);
      checkers = attackers_to(b, t, ksq, occ) & theirs;
      const Bitboard rooks = their[kRook] | their[kQueen];
      const Bitboard bishops = their[kBishop] | their[kQueen];
      Bitboard snipers =
          (rook_attacks(t, ksq, theirs) & rooks) | (bishop_attacks(t, ksq, theirs) & bishops);
      while (snipers) {
        const Bitboard blockers = t.between[ksq][pop_lsb(snipers)] & occ;
        if (blockers && !(blockers & (blockers - 1)) && (blockers & ours)) pinned |= blockers;
      }
      const Bitboard danger = attacked_by(b, t, Them, occ ^ mine[kKing]);
      for (Bitboard to = t.king[ksq] & ~ours & ~danger; to;) list.add(ksq, pop_lsb(to));
      if (checkers & (checkers - 1)) return;
      if (checkers) check_mask = t.between[ksq][lsb(checkers)] | checkers;
    }
    const Bitboard target = ~ours & check_mask;

    for (Bitboard n = mine[kKnight] & ~pinned; n;) {
      const int from = pop_lsb(n);
      for (Bitboard to = t.knight[from] & target; to;) list.add(from, pop_lsb(to));
    }
    for (Bitboard s = mine[kBishop] | mine[kQueen]; s;) {
      const int from = pop_lsb(s);
      Bitboard to = bishop_attacks(t, from, occ) & target;
      if (pinned & bit(from)) to &= t.line[ksq][from];
      while (to) list.add(from, pop_lsb(to));
    }
    for (Bitboard s = mine[kRook] | mine[kQueen]; s;) {
      const int from = pop_lsb(s);
      Bitboard to = rook_attacks(t, from, occ) & target;
      if (pinned & bit(from)) to &= t.line[ksq][from];
      while (to) list.add(from, pop_lsb(to));
    }

    // Pawns, by whole-board shifts; a pinned pawn keeps only moves along its pin.
    const Bitboard pawns = mine[kPawn];
    constexpr int kUp = Us == 0 ? 8 : -8;
    auto shift = [](Bitboard x, int by) { return by > 0 ? x << by : x >> -by; };
    auto emit = [&](Bitboard to_set, int delta) {
      while (to_set) {
        const int to = pop_lsb(to_set);
        const int from = to - delta;
        if ((pinned & bit(from)) && !(t.line[ksq][from] & bit(to))) continue;
        add_pawn_moves(list, from, to);
      }
    };
    const Bitboard third_rank = Us == 0 ? kRank1 << 16 : kRank1 << 40;
    const Bitboard single = shift(pawns, kUp) & ~occ;
    const Bitboard twice = shift(single & third_rank, kUp) & ~occ;
    emit(single & check_mask, kUp);
    emit(twice & check_mask, 2 * kUp);
    constexpr int kLeft = kUp - 1;   // toward the a-file
    constexpr int kRight = kUp + 1;  // toward the h-file
    emit(shift(pawns & ~kFileA, kLeft) & theirs & check_mask, kLeft);
    emit(shift(pawns & ~kFileH, kRight) & theirs & check_mask, kRight);

    if (b.en_passant_ != kNoSquare) {
      const int ep = b.en_passant_;
      const int captured = ep - kUp;
      for (Bitboard from_set = t.pawn[Them][ep] & pawns; from_set;) {
        const int from = pop_lsb(from_set);
        if (ksq >= 0) {
          // Two pawns leave the board at once: test the king directly.
          const Bitboard after = (occ ^ bit(from) ^ bit(captured)) | bit(ep);
          if (attackers_to(b, t, ksq, after) & theirs & ~bit(captured)) continue;
        }
        list.add(from, ep);
      }
    }

    if (ksq >= 0 && !checkers) {
      const int back = Us == 0 ? 0 : 56;
      for (int side = kKingSide; side <= kQueenSide; ++side) {
        const int rook = b.castling_rook_[Us][side];
        if (rook == kNoSquare || !(mine[kRook] & bit(rook))) continue;
        const int king_to = back + (side == kKingSide ? 6 : 2);
        const int rook_to = back + (side == kKingSide ? 5 : 3);
        const Bitboard both = bit(ksq) | bit(rook);
        if (occ & (span(t, ksq, king_to) | span(t, rook, rook_to)) & ~both) continue;
        const Bitboard lifted = occ & ~both;
        bool safe = true;
        // The king's own square too: a lifted rook may have shielded it.
        for (Bitboard path = span(t, ksq, king_to); path && safe;) {
          safe = !(attackers_to(b, t, pop_lsb(path), lifted) & theirs);
        }
        if (safe) list.add(ksq, rook);
      }
    }
  }

  static void generate(const Board& b, MoveList& list) {
    if (b.side_ == Color::white) {
      generate<0>(b, list);
    } else {
      generate<1>(b, list);
    }
  }

  // Plays a move the generator produced.
  static void make(Board& b, const Move& m) {
    const int us = static_cast<int>(b.side_);
    const int them = us ^ 1;
    const int from = m.from;
    const int to = m.to;
    const int type = b.mailbox_[from] % 6;
    const int old_ep = b.en_passant_;
    b.en_passant_ = kNoSquare;
    if (b.halfmove_clock_ < kMaxCounter) ++b.halfmove_clock_;
    if (type == kKing && b.mailbox_[to] == us * 6 + kRook) {
      const int back = us == 0 ? 0 : 56;
      const bool king_side = file_of(to) > file_of(from);
      remove(b, from);
      remove(b, to);
      put(b, us, kKing, back + (king_side ? 6 : 2));
      put(b, us, kRook, back + (king_side ? 5 : 3));
      b.castling_rook_[us][0] = b.castling_rook_[us][1] = kNoSquare;
    } else {
      int captured_square = to;
      if (type == kPawn) {
        b.halfmove_clock_ = 0;
        if (to == old_ep) captured_square = to + (us == 0 ? -8 : 8);
        if (to - from == 16 || from - to == 16) {
          const int ep = (from + to) / 2;
          // Kept only when an enemy pawn could take; the FEN text tests legality.
          if (internal::attack_tables().pawn[us][ep] & b.pieces_[them][kPawn]) {
            b.en_passant_ = static_cast<Square>(ep);
          }
        }
      }
      const int captured = b.mailbox_[captured_square];
      if (captured != kEmpty) {
        b.halfmove_clock_ = 0;
        remove(b, captured_square);
        if (captured % 6 == kKing)
          b.castling_rook_[them][0] = b.castling_rook_[them][1] = kNoSquare;
      }
      remove(b, from);
      const int placed = m.promotion == PieceType::none ? type : static_cast<int>(m.promotion);
      put(b, us, placed, to);
      if (type == kKing) b.castling_rook_[us][0] = b.castling_rook_[us][1] = kNoSquare;
      for (auto& rights : b.castling_rook_) {
        for (Square& rook : rights) {
          if (rook == from || rook == to) rook = kNoSquare;
        }
      }
    }
    if (us == 1 && b.fullmove_number_ < kMaxCounter) ++b.fullmove_number_;
    b.side_ = static_cast<Color>(them);
  }

  static std::uint64_t perft(const Board& b, int depth) {
    MoveList list;
    generate(b, list);
    if (depth <= 1) return static_cast<std::uint64_t>(list.size);
    std::uint64_t nodes = 0;
    for (int i = 0; i < list.size; ++i) {
      Board next = b;
      make(next, list.moves[i]);
      nodes += perft(next, depth - 1);
    }
    return nodes;
  }

  static bool contains(const MoveList& list, const Move& m) {
    return std::find(list.moves, list.moves + list.size, m) != list.moves + list.size;
  }

  static bool is_castling(const Board& b, const Move& m) {
    const int code = b.mailbox_[m.from];
    return code != kEmpty && code % 6 == kKing && b.mailbox_[m.to] == code - kKing + kRook;
  }

  static bool is_outermost_rook(const Board& b, int color, int side, int rook) {
    const Bitboard back = color == 0 ? kRank1 : kRank8;
    const Bitboard rooks = b.pieces_[color][kRook] & back;
    const int outermost = side == kKingSide ? 63 - std::countl_zero(rooks) : lsb(rooks);
    return outermost == rook;
  }

  static void read_placement(Board& b, std::string_view text) {
    int rank = 7;
    int file = 0;
    for (char c : text) {
      if (c == '/') {
        if (file != 8 || rank == 0) throw FenError("bad rank in FEN placement");
        --rank;
        file = 0;
      } else if (c >= '1' && c <= '8') {
        file += c - '0';
        if (file > 8) throw FenError("rank too long in FEN placement");
      } else {
        const bool white = c >= 'A' && c <= 'Z';
        const char upper = white ? c : static_cast<char>(c - 'a' + 'A');
        const char* found = (c >= 'a' && c <= 'z') || white
                                ? std::char_traits<char>::find(kPieceLetters, 6, upper)
                                : nullptr;
        if (!found) throw FenError("bad piece letter in FEN placement");
        if (file >= 8) throw FenError("rank too long in FEN placement");
        put(b, white ? 0 : 1, static_cast<int>(found - kPieceLetters), rank * 8 + file);
        ++file;
      }
    }
    if (rank != 0 || file != 8) throw FenError("incomplete FEN placement");
    for (int color = 0; color < 2; ++color) {
      if (std::popcount(b.pieces_[color][kKing]) > 1) throw FenError("more than one king");
      if (std::popcount(b.occupied_[color]) > 16) throw FenError("more than 16 pieces of a side");
      if (std::popcount(b.pieces_[color][kPawn]) > 8) throw FenError("more than 8 pawns of a side");
      if (b.pieces_[color][kPawn] & (kRank1 | kRank8)) throw FenError("pawn on a back rank");
    }
  }

  static void read_castling(Board& b, std::string_view text) {
    if (text == "-") return;
    if (text.size() > 4) throw FenError("bad castling field in FEN");
    for (char c : text) {
      const bool white = c >= 'A' && c <= 'Z';
      const int color = white ? 0 : 1;
      const char lower = white ? static_cast<char>(c - 'A' + 'a') : c;
      const int back = color == 0 ? 0 : 56;
      const Bitboard back_rank = kRank1 << back;
      const Bitboard king = b.pieces_[color][kKing] & back_rank;
      if (!king) throw FenError("castling right without a king on its home rank");
      const int ksq = lsb(king);
      const Bitboard rooks = b.pieces_[color][kRook] & back_rank;
      const Bitboard right_of_king = back_rank & ~((bit(ksq) << 1) - 1);
      int rook = kNoSquare;
      if (lower == 'k') {
        if (rooks & right_of_king) rook = 63 - std::countl_zero(rooks & right_of_king);
      } else if (lower == 'q') {
        if (rooks & ~right_of_king & ~bit(ksq)) rook = lsb(rooks & ~right_of_king & ~bit(ksq));
      } else if (lower >= 'a' && lower <= 'h') {
        if (rooks & bit(back + lower - 'a')) rook = back + lower - 'a';
      } else {
        throw FenError("bad castling field in FEN");
      }
      if (rook == kNoSquare) throw FenError("castling right without its rook");
      const int side = file_of(rook) > file_of(ksq) ? kKingSide : kQueenSide;
      if (!b.chess960_ && (file_of(ksq) != 4 || file_of(rook) != (side == kKingSide ? 7 : 0))) {
        throw FenError("castling right that standard chess does not have");
      }
      if (b.castling_rook_[color][side] != kNoSquare) throw FenError("repeated castling right");
      b.castling_rook_[color][side] = static_cast<Square>(rook);
    }
  }

  static void read_en_passant(Board& b, std::string_view text) {
    if (text == "-") return;
    const int need_rank = b.side_ == Color::white ? 5 : 2;
    if (text.size() != 2 || text[0] < 'a' || text[0] > 'h' || text[1] != '1' + need_rank) {
      throw FenError("bad en passant field in FEN");
    }
    const int ep = need_rank * 8 + (text[0] - 'a');
    const int them = static_cast<int>(b.side_) ^ 1;
    const int pawn_square = b.side_ == Color::white ? ep - 8 : ep + 8;
    const int origin = b.side_ == Color::white ? ep + 8 : ep - 8;
    if (!(b.pieces_[them][kPawn] & bit(pawn_square)) || b.mailbox_[ep] != kEmpty ||
        b.mailbox_[origin] != kEmpty) {
      throw FenError("en passant square without a pawn that just moved two squares");
    }
    if (internal::attack_tables().pawn[them][ep] & b.pieces_[static_cast<int>(b.side_)][kPawn]) {
      b.en_passant_ = static_cast<Square>(ep);
    }
  }

  static bool has_legal_en_passant(const Board& b) {
    if (b.en_passant_ == kNoSquare) return false;
    MoveList list;
    generate(b, list);
    for (int i = 0; i < list.size; ++i) {
      if (list.moves[i].to == b.en_passant_ && b.mailbox_[list.moves[i].from] % 6 == kPawn) {
        return true;
      }
    }
    return false;
  }

  static bool is_insufficient_material(const Board& b) {
    const auto& p = b.pieces_;
    for (int color = 0; color < 2; ++color) {
      if (p[color][kPawn] | p[color][kRook] | p[color][kQueen]) return false;
    }
    const int knights = std::popcount(p[0][kKnight] | p[1][kKnight]);
    const Bitboard bishops = p[0][kBishop] | p[1][kBishop];
    if (knights + std::popcount(bishops) <= 1) return true;
    // Bishops alone, all on squares of one colour, can never mate, however
    // many there are and whichever side owns them.
    if (knights == 0) return (bishops & kDarkSquares) == 0 || (bishops & ~kDarkSquares) == 0;
    return false;
  }
};

Board::Board() : Board(kStartFen) {}

Board::Board(std::string_view fen, bool chess960) : chess960_(chess960) {
  std::fill(std::begin(mailbox_), std::end(mailbox_), kEmpty);
  if (fen.size() > kMaxFenLength) throw FenError("FEN text too long");
  std::string_view fields[6];
  int count = 0;
  for (std::size_t pos = 0;;) {
    const std::size_t space = fen.find(' ', pos);
    const std::string_view field =
        fen.substr(pos, space == std::string_view::npos ? std::string_view::npos : space - pos);
    if (field.empty()) throw FenError("empty field in FEN");
    if (count == 6) throw FenError("too many fields in FEN");
    fields[count++] = field;
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }
  if (count != 4 && count != 6) throw FenError("FEN needs 4 or 6 fields");
  BoardAccess::read_placement(*this, fields[0]);
  if (fields[1] == "w") {
    side_ = Color::white;
  } else if (fields[1] == "b") {
    side_ = Color::black;
  } else {
    throw FenError("bad side to move in FEN");
  }
  BoardAccess::read_castling(*this, fields[2]);
  BoardAccess::read_en_passant(*this, fields[3]);
  if (count == 6) {
    halfmove_clock_ = parse_counter(fields[4], "half-move clock");
    fullmove_number_ = parse_counter(fields[5], "move number");
    if (fullmove_number_ < 1) throw FenError("bad move number in FEN");
  }
}

std::string Board::fen() const { return fen(chess960_); }

std::string Board::fen(bool chess960_castling) const {
  std::string out;
  for (int rank = 7; rank >= 0; --rank) {
    int empty = 0;
    for (int file = 0; file < 8; ++file) {
      const int code = mailbox_[rank * 8 + file];
      if (code == kEmpty) {
        ++empty;
        continue;
      }
      if (empty) out += static_cast<char>('0' + empty);
      empty = 0;
      const char letter = kPieceLetters[code % 6];
      out += code < 6 ? letter : static_cast<char>(letter - 'A' + 'a');
    }
    if (empty) out += static_cast<char>('0' + empty);
    if (rank) out += '/';
  }
  out += side_ == Color::white ? " w " : " b ";
  const std::size_t castling_start = out.size();
  for (int color = 0; color < 2; ++color) {
    for (int side = kKingSide; side <= kQueenSide; ++side) {
      const int rook = castling_rook_[color][side];
      if (rook == kNoSquare) continue;
      char letter;
      if (!chess960_castling && BoardAccess::is_outermost_rook(*this, color, side, rook)) {
        letter = side == kKingSide ? 'K' : 'Q';
      } else {
        letter = static_cast<char>('A' + file_of(rook));
      }
      out += color == 0 ? letter : static_cast<char>(letter - 'A' + 'a');
    }
  }
  if (out.size() == castling_start) out += '-';
  out += ' ';
  out += BoardAccess::has_legal_en_passant(*this) ? square_text(en_passant_) : "-";
  out += ' ';
  out += std::to_string(halfmove_clock_);
  out += ' ';
  out += std::to_string(fullmove_number_);
  return out;
}

Move Board::parse_uci(std::string_view text) const {
  if (text.size() != 4 && text.size() != 5) return {};
  for (int i = 0; i < 4; i += 2) {
    if (text[i] < 'a' || text[i] > 'h' || text[i + 1] < '1' || text[i + 1] > '8') return {};
  }
  Move move;
  move.from = static_cast<Square>((text[1] - '1') * 8 + (text[0] - 'a'));
  move.to = static_cast<Square>((text[3] - '1') * 8 + (text[2] - 'a'));
  if (text.size() == 5) {
    switch (text[4]) {
      case 'q':
        move.promotion = PieceType::queen;
        break;
      case 'r':
        move.promotion = PieceType::rook;
        break;
      case 'b':
        move.promotion = PieceType::bishop;
        break;
      case 'n':
        move.promotion = PieceType::knight;
        break;
      default:
        return {};
    }
  }
  if (move.from == move.to || mailbox_[move.from] == kEmpty) return {};
  const int us = static_cast<int>(side_);
  // A standard board names castling by the king's two-file move only; a
  // king onto its own rook would otherwise alias the castling move.
  if (!chess960_ && mailbox_[move.to] != kEmpty && mailbox_[move.to] / 6 == us) return {};
  if (!chess960_ && move.promotion == PieceType::none && mailbox_[move.from] == us * 6 + kKing &&
      rank_of(move.from) == rank_of(move.to) && rank_of(move.from) == (us == 0 ? 0 : 7)) {
    const int delta = file_of(move.to) - file_of(move.from);
    const int side = delta == 2 ? kKingSide : delta == -2 ? kQueenSide : -1;
    if (side >= 0 && castling_rook_[us][side] != kNoSquare) move.to = castling_rook_[us][side];
  }
  return move;
}

std::string Board::to_uci(const Move& move) const {
  if (move.is_null() || move.from > 63 || move.to > 63) return "0000";
  Square to = move.to;
  if (!chess960_ && BoardAccess::is_castling(*this, move)) {
    const bool king_side = file_of(move.to) > file_of(move.from);
    to = static_cast<Square>(rank_of(move.from) * 8 + (king_side ? 6 : 2));
  }
  std::string text = square_text(move.from) + square_text(to);
  if (const char letter = promotion_letter(move.promotion)) text += letter;
  return text;
}

bool Board::is_legal(const Move& move) const {
  if (move.from > 63 || move.to > 63) return false;
  if (move.promotion != PieceType::none && !is_promotion_piece(move.promotion)) return false;
  MoveList list;
  BoardAccess::generate(*this, list);
  return BoardAccess::contains(list, move);
}

std::vector<Move> Board::legal_moves() const {
  MoveList list;
  BoardAccess::generate(*this, list);
  return std::vector<Move>(list.moves, list.moves + list.size);
}

std::string Board::san(const Move& move) const {
  if (!is_legal(move)) return {};
  std::string text;
  const int type = mailbox_[move.from] % 6;
  if (BoardAccess::is_castling(*this, move)) {
    text = file_of(move.to) > file_of(move.from) ? "O-O" : "O-O-O";
  } else {
    const bool capture = mailbox_[move.to] != kEmpty || (type == kPawn && move.to == en_passant_);
    if (type == kPawn) {
      if (capture) text += static_cast<char>('a' + file_of(move.from));
    } else {
      text += kPieceLetters[type];
      // Other pieces of the same kind that may go to the same square.
      bool others = false, same_file = false, same_rank = false;
      for (const Move& other : legal_moves()) {
        if (other.to != move.to || other.from == move.from ||
            mailbox_[other.from] != mailbox_[move.from]) {
          continue;
        }
        others = true;
        same_file |= file_of(other.from) == file_of(move.from);
        same_rank |= rank_of(other.from) == rank_of(move.from);
      }
      if (others) {
        if (!same_file) {
          text += static_cast<char>('a' + file_of(move.from));
        } else if (!same_rank) {
          text += static_cast<char>('1' + rank_of(move.from));
        } else {
          text += square_text(move.from);
        }
      }
    }
    if (capture) text += 'x';
    text += square_text(move.to);
    if (move.promotion != PieceType::none) {
      text += '=';
      text += kPieceLetters[static_cast<int>(move.promotion)];
    }
  }
  Board after = *this;
  BoardAccess::make(after, move);
  if (BoardAccess::in_check(after)) {
    MoveList replies;
    BoardAccess::generate(after, replies);
    text += replies.size == 0 ? '#' : '+';
  }
  return text;
}

void Board::make_move(const Move& move) {
  if (is_legal(move)) BoardAccess::make(*this, move);
}

Color Board::side_to_move() const { return side_; }
int Board::halfmove_clock() const { return halfmove_clock_; }
int Board::fullmove_number() const { return fullmove_number_; }
bool Board::in_check() const { return BoardAccess::in_check(*this); }
bool Board::is_chess960() const { return chess960_; }

GameOver Board::game_over() const {
  MoveList list;
  BoardAccess::generate(*this, list);
  if (list.size == 0) {
    if (in_check()) return {GameOverReason::checkmate, GameResult::lose};
    return {GameOverReason::stalemate, GameResult::draw};
  }
  if (BoardAccess::is_insufficient_material(*this)) {
    return {GameOverReason::insufficient_material, GameResult::draw};
  }
  if (halfmove_clock_ >= 100) return {GameOverReason::fifty_move_rule, GameResult::draw};
  return {};
}

std::uint64_t Board::perft(int depth) const {
  if (depth <= 0) return 1;
  return BoardAccess::perft(*this, depth);
}

}  // namespace platform::chessboard
