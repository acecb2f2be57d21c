// Builds the attack tables: leapers by offset, sliders by walking rays over
// every blocker subset and searching a magic multiplier per square.

#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/chessboard/attacks_internal.h"

namespace platform::chessboard::internal {
namespace {

struct Step {
  int file;
  int rank;
};

constexpr Step kRookSteps[4] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
constexpr Step kBishopSteps[4] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
constexpr Step kKnightSteps[8] = {{1, 2},   {2, 1},   {2, -1}, {1, -2},
                                  {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}};
constexpr Step kKingSteps[8] = {{1, 0},  {1, 1},   {0, 1},  {-1, 1},
                                {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};

bool on_board(int file, int rank) { return file >= 0 && file < 8 && rank >= 0 && rank < 8; }

Bitboard leaper(int square, const Step* steps, int count) {
  Bitboard result = 0;
  for (int i = 0; i < count; ++i) {
    int f = square % 8 + steps[i].file;
    int r = square / 8 + steps[i].rank;
    if (on_board(f, r)) result |= Bitboard{1} << (r * 8 + f);
  }
  return result;
}

// Attacks of a slider on `square` given the blockers in `occupied`.
Bitboard slide(int square, const Step* steps, Bitboard occupied) {
  Bitboard result = 0;
  for (int i = 0; i < 4; ++i) {
    int f = square % 8 + steps[i].file;
    int r = square / 8 + steps[i].rank;
    while (on_board(f, r)) {
      Bitboard b = Bitboard{1} << (r * 8 + f);
      result |= b;
      if (occupied & b) break;
      f += steps[i].file;
      r += steps[i].rank;
    }
  }
  return result;
}

// Squares whose occupancy matters: each ray without its last square.
Bitboard relevant_mask(int square, const Step* steps) {
  Bitboard result = 0;
  for (int i = 0; i < 4; ++i) {
    int f = square % 8 + steps[i].file;
    int r = square / 8 + steps[i].rank;
    while (on_board(f + steps[i].file, r + steps[i].rank)) {
      result |= Bitboard{1} << (r * 8 + f);
      f += steps[i].file;
      r += steps[i].rank;
    }
  }
  return result;
}

class Random {  // xorshift64*
 public:
  Bitboard next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }
  Bitboard sparse() { return next() & next() & next(); }

 private:
  Bitboard state_ = 0x9E3779B97F4A7C15ULL;
};

void build_sliders(const Step* steps, Magic* magics, std::vector<Bitboard>& table, Random& random) {
  std::size_t total = 0;
  Bitboard masks[64];
  for (int sq = 0; sq < 64; ++sq) {
    masks[sq] = relevant_mask(sq, steps);
    total += std::size_t{1} << std::popcount(masks[sq]);
  }
  table.assign(total, 0);
  std::vector<Bitboard> occupancy(4096);
  std::vector<Bitboard> reference(4096);
  std::vector<unsigned> epoch(4096, 0);
  unsigned attempt = 0;
  std::size_t offset = 0;
  for (int sq = 0; sq < 64; ++sq) {
    Magic& m = magics[sq];
    m.mask = masks[sq];
    const int bits = std::popcount(m.mask);
    const std::size_t size = std::size_t{1} << bits;
    m.shift = 64 - bits;
    Bitboard* entries = table.data() + offset;
    m.table = entries;
    // Every subset of the mask, by the carry-rippler walk.
    std::size_t n = 0;
    Bitboard subset = 0;
    do {
      occupancy[n] = subset;
      reference[n] = slide(sq, steps, subset);
      ++n;
      subset = (subset - m.mask) & m.mask;
    } while (subset != 0);
    for (;;) {
      m.magic = random.sparse();
      if (std::popcount((m.mask * m.magic) >> 56) < 6) continue;
      ++attempt;
      bool ok = true;
      for (std::size_t i = 0; i < n && ok; ++i) {
        std::size_t index = ((occupancy[i] & m.mask) * m.magic) >> m.shift;
        if (epoch[index] != attempt) {
          epoch[index] = attempt;
          entries[index] = reference[i];
        } else if (entries[index] != reference[i]) {
          ok = false;
        }
      }
      if (ok) break;
    }
    offset += size;
  }
}

std::unique_ptr<AttackTables> build() {
  auto t = std::make_unique<AttackTables>();
  for (int sq = 0; sq < 64; ++sq) {
    t->knight[sq] = leaper(sq, kKnightSteps, 8);
    t->king[sq] = leaper(sq, kKingSteps, 8);
    const Step white_pawn[2] = {{-1, 1}, {1, 1}};
    const Step black_pawn[2] = {{-1, -1}, {1, -1}};
    t->pawn[0][sq] = leaper(sq, white_pawn, 2);
    t->pawn[1][sq] = leaper(sq, black_pawn, 2);
  }
  for (int a = 0; a < 64; ++a) {
    for (const Step* steps : {kRookSteps, kBishopSteps}) {
      for (int i = 0; i < 4; ++i) {
        Bitboard ray = 0;
        int f = a % 8 + steps[i].file;
        int r = a / 8 + steps[i].rank;
        while (on_board(f, r)) {
          const int b = r * 8 + f;
          t->between[a][b] = ray;
          ray |= Bitboard{1} << b;
          f += steps[i].file;
          r += steps[i].rank;
        }
      }
    }
  }
  for (int a = 0; a < 64; ++a) {
    for (int b = 0; b < 64; ++b) {
      if (a == b) continue;
      const Bitboard bb = Bitboard{1} << b;
      if (slide(a, kRookSteps, 0) & bb) {
        const bool same_rank = a / 8 == b / 8;
        Bitboard keep = 0;
        for (int s = 0; s < 64; ++s) {
          if (same_rank ? s / 8 == a / 8 : s % 8 == a % 8) keep |= Bitboard{1} << s;
        }
        t->line[a][b] = keep;
      } else if (slide(a, kBishopSteps, 0) & bb) {
        const bool same_diagonal = (a % 8 - a / 8) == (b % 8 - b / 8);
        Bitboard keep = 0;
        for (int s = 0; s < 64; ++s) {
          if (same_diagonal ? (s % 8 - s / 8) == (a % 8 - a / 8)
                            : (s % 8 + s / 8) == (a % 8 + a / 8)) {
            keep |= Bitboard{1} << s;
          }
        }
        t->line[a][b] = keep;
      }
    }
  }
  Random random;
  build_sliders(kRookSteps, t->rook, t->rook_table, random);
  build_sliders(kBishopSteps, t->bishop, t->bishop_table, random);
  return t;
}

}  // namespace

const AttackTables& attack_tables() {
  static const std::unique_ptr<AttackTables> tables = build();
  return *tables;
}

}  // namespace platform::chessboard::internal
