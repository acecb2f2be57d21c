// Builds the attack tables: leapers by offset, sliders by walking rays over
// every blocker subset and indexing them by a magic multiplier per square.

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

// Multipliers that Random::sparse() below finds from its fixed seed, kept
// here so that start-up only checks them (a search takes a quarter second).
// A multiplier that ever fails its check is searched again.
constexpr Bitboard kRookMagics[64] = {
    0x1080004008801020ULL, 0x0840092002C03000ULL, 0x1900200010400900ULL, 0x0880100008000480ULL,
    0x4200100420080200ULL, 0x8100020100080400ULL, 0x0200040110886200ULL, 0x0200008040220411ULL,
    0x0404800084400220ULL, 0x0000401000402000ULL, 0x0086001081220440ULL, 0x0408800800100280ULL,
    0x000A001201040820ULL, 0x8848800200840080ULL, 0x4001000100040200ULL, 0x0442000102105084ULL,
    0x9080010020804100ULL, 0x0040404000201009ULL, 0x0000808010002009ULL, 0x2200090021D00100ULL,
    0x0008008008040080ULL, 0x0004004002010040ULL, 0x0011040008015042ULL, 0x00000A0001768104ULL,
    0x0000800080204009ULL, 0x2010004140002001ULL, 0x9800200280100080ULL, 0x1000100080080080ULL,
    0x0442000A00049020ULL, 0x2100040080020080ULL, 0x0800120400900148ULL, 0x0010040A00128541ULL,
    0x2800804000800030ULL, 0x1010002000400041ULL, 0x4000200011004100ULL, 0x0610008410800800ULL,
    0x0400802402800800ULL, 0xC100020080800400ULL, 0x0002000802000401ULL, 0x0182085882000401ULL,
    0x0220204000808000ULL, 0x2860100040024022ULL, 0x0001002004110040ULL, 0x99101042000A0020ULL,
    0x0004080004008080ULL, 0x0010040002008080ULL, 0x2012004881020004ULL, 0x8300842444820011ULL,
    0x0088403882010200ULL, 0x0820400080210100ULL, 0x0110910040A00300ULL, 0x0801100280080480ULL,
    0x0242009008200600ULL, 0x1002000489500200ULL, 0x0040800200010080ULL, 0x0091800041000080ULL,
    0x0000209300488001ULL, 0x04C1002414824001ULL, 0x020020000B001041ULL, 0x7000100004200901ULL,
    0x8002002004100802ULL, 0x30010002084C0007ULL, 0x0888221800813004ULL, 0x4000002840840112ULL,
};
constexpr Bitboard kBishopMagics[64] = {
    0xA010041108003100ULL, 0x006082020A002900ULL, 0x6810010619200000ULL, 0x08281A0520000408ULL,
    0x0001104001000400ULL, 0x0018901008048400ULL, 0x00040A0210245280ULL, 0x000200210808A402ULL,
    0x9140048410821200ULL, 0x0800091010820041ULL, 0x20504804832202C0ULL, 0x0100091401081000ULL,
    0x8021011140000012ULL, 0x0810020804450400ULL, 0x208B0542109008A2ULL, 0x0080084A08040204ULL,
    0x0040E2A80811244CULL, 0x2505022008008108ULL, 0x0430220100420040ULL, 0x010A040420220040ULL,
    0x1105000290400000ULL, 0x0093001200822120ULL, 0x4000A62048043004ULL, 0x280120048A015004ULL,
    0x006090002A020814ULL, 0x44042000240800D0ULL, 0x01102800040A4400ULL, 0x1004080080220040ULL,
    0x0001001011004024ULL, 0x0010044000805040ULL, 0x0914041200820100ULL, 0x0004821012821480ULL,
    0x0024040500C05021ULL, 0x0088611002080200ULL, 0x0116080A00040020ULL, 0x4000020080080080ULL,
    0x2450450140840040ULL, 0x0000880201484100ULL, 0x0222020404020092ULL, 0x8081110600002E00ULL,
    0x2842101105000801ULL, 0x1100809008001025ULL, 0x00020202221C0400ULL, 0x0422014022009020ULL,
    0x0210046102100C00ULL, 0xC004008082029102ULL, 0x00AA461801101200ULL, 0x0404080080201108ULL,
    0x020542108C205002ULL, 0x0410544804100100ULL, 0x0040910841100000ULL, 0x0400200042021100ULL,
    0x00004204850400C0ULL, 0x0200100410A42102ULL, 0x1040020801210102ULL, 0x0805040410420000ULL,
    0x2884804130100200ULL, 0x800C262201242000ULL, 0x1058000194108800ULL, 0x0014221054420204ULL,
    0x0104000012A02200ULL, 0x0200881003300100ULL, 0x0140400202840100ULL, 0x0402020801010201ULL,
};

// Fills `entries` for one square; false on a harmful collision.
bool try_magic(Magic& m, Bitboard* entries, const std::vector<Bitboard>& occupancy,
               const std::vector<Bitboard>& reference, std::size_t n, std::vector<unsigned>& epoch,
               unsigned attempt) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t index = ((occupancy[i] & m.mask) * m.magic) >> m.shift;
    if (epoch[index] != attempt) {
      epoch[index] = attempt;
      entries[index] = reference[i];
    } else if (entries[index] != reference[i]) {
      return false;
    }
  }
  return true;
}

void build_sliders(const Step* steps, const Bitboard* known, Magic* magics,
                   std::vector<Bitboard>& table, Random& random) {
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
    m.magic = known[sq];
    while (!try_magic(m, entries, occupancy, reference, n, epoch, ++attempt)) {
      do {
        m.magic = random.sparse();
      } while (std::popcount((m.mask * m.magic) >> 56) < 6);
    }
    offset += std::size_t{1} << bits;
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
  build_sliders(kRookSteps, kRookMagics, t->rook, t->rook_table, random);
  build_sliders(kBishopSteps, kBishopMagics, t->bishop, t->bishop_table, random);
  return t;
}

}  // namespace

const AttackTables& attack_tables() {
  static const std::unique_ptr<AttackTables> tables = build();
  return *tables;
}

}  // namespace platform::chessboard::internal
