#pragma once
// Attack tables of the board library: leaper tables, line tables and
// magic-indexed slider tables, built once on first use. Other folders
// include platform/chessboard/board.h instead.

#include <cstdint>
#include <vector>

namespace platform::chessboard::internal {

using Bitboard = std::uint64_t;

// One square's slider lookup: attacks = table[((occ & mask) * magic) >> shift].
struct Magic {
  Bitboard mask = 0;
  Bitboard magic = 0;
  const Bitboard* table = nullptr;
  unsigned shift = 0;
};

struct AttackTables {
  Bitboard knight[64] = {};
  Bitboard king[64] = {};
  Bitboard pawn[2][64] = {};      // squares a pawn of that colour on the square attacks
  Bitboard between[64][64] = {};  // squares strictly between two aligned squares
  Bitboard line[64][64] = {};     // the whole line through two aligned squares
  Magic rook[64];
  Magic bishop[64];
  std::vector<Bitboard> rook_table;
  std::vector<Bitboard> bishop_table;
};

// Built on first call (thread-safe); the magic numbers are searched with a
// fixed seed, so every process builds the same tables.
const AttackTables& attack_tables();

inline Bitboard rook_attacks(const AttackTables& t, int square, Bitboard occupied) {
  const Magic& m = t.rook[square];
  return m.table[((occupied & m.mask) * m.magic) >> m.shift];
}

inline Bitboard bishop_attacks(const AttackTables& t, int square, Bitboard occupied) {
  const Magic& m = t.bishop[square];
  return m.table[((occupied & m.mask) * m.magic) >> m.shift];
}

}  // namespace platform::chessboard::internal
