#include "platform/chessboard/board.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace platform::chessboard {
namespace {

constexpr char kStart[] = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr char kKiwipete[] = "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1";

struct PerftCase {
  const char* fen;
  bool chess960;
  std::vector<std::uint64_t> counts;  // depth 1, 2, ...
};

TEST(ChessBoard, PerftMatchesPublishedCounts) {
  const PerftCase cases[] = {
      {kStart, false, {20, 400, 8902, 197281, 4865609}},
      {kKiwipete, false, {48, 2039, 97862, 4085603}},
      {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", false, {14, 191, 2812, 43238, 674624}},
      {"r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
       false,
       {6, 264, 9467, 422333}},
      {"rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8",
       false,
       {44, 1486, 62379, 2103487}},
      {"r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10",
       false,
       {46, 2079, 89890, 3894594}},
      {"bqnb1rkr/pp3ppp/3ppn2/2p5/5P2/P2P4/NPP1P1PP/BQ1BNRKR w HFhf - 2 9",
       true,
       {21, 528, 12189, 326672}},
      {"2nnrbkr/p1qppppp/8/1ppb4/6PP/3PP3/PPP2P2/BQNNRBKR w HEhe - 1 9",
       true,
       {21, 807, 18002, 667366}},
      {"b1q1rrkb/pppppppp/3nn3/8/P7/1PPP4/4PPPP/BQNNRKRB w GE - 1 9",
       true,
       {20, 479, 10471, 273318}},
  };
  for (const PerftCase& c : cases) {
    const Board board(c.fen, c.chess960);
    for (std::size_t depth = 1; depth <= c.counts.size(); ++depth) {
      EXPECT_EQ(board.perft(static_cast<int>(depth)), c.counts[depth - 1])
          << c.fen << " depth " << depth;
    }
  }
  EXPECT_EQ(Board().perft(0), 1u);
}

// The standard start as a Chess960 board must count like the standard board.
TEST(ChessBoard, Chess960BoardPlaysStandardStartAlike) {
  EXPECT_EQ(Board(kKiwipete, true).perft(3), 97862u);
  EXPECT_EQ(
      Board("r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w HAha - 0 1", true).perft(3),
      97862u);
}

struct SanCase {
  const char* fen;
  bool chess960;
  const char* uci;
  const char* san;
};

TEST(ChessBoard, SanOfMoves) {
  const SanCase cases[] = {
      {kStart, false, "e2e4", "e4"},
      {kStart, false, "g1f3", "Nf3"},
      {kKiwipete, false, "e1g1", "O-O"},
      {kKiwipete, false, "e1c1", "O-O-O"},
      {kKiwipete, false, "e2a6", "Bxa6"},
      {kKiwipete, false, "d5e6", "dxe6"},
      {kKiwipete, false, "c3b1", "Nb1"},
      {kKiwipete, false, "e5g6", "Nxg6"},
      // Castling on a Chess960 board: the king takes its own rook.
      {"4k3/8/8/8/8/8/8/1K1R4 w D - 0 1", true, "b1d1", "O-O"},
      {"r3k2r/8/8/8/8/8/8/R3K2R w HAha - 0 1", true, "e1a1", "O-O-O"},
      // En passant, promotion, check, mate.
      {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 2", false, "e5d6", "exd6"},
      {"8/4P1k1/8/8/8/8/8/4K3 w - - 0 1", false, "e7e8q", "e8=Q"},
      {"3r2k1/4P3/8/8/8/8/8/4K3 w - - 0 1", false, "e7d8n", "exd8=N"},
      {"6k1/4P3/8/8/8/8/8/4K3 w - - 0 1", false, "e7e8r", "e8=R+"},
      {"6k1/5ppp/8/8/8/8/8/R3K3 w - - 0 1", false, "a1a8", "Ra8#"},
      {"rnbqkbnr/pppp1ppp/8/4p3/6P1/5P2/PPPPP2P/RNBQKBNR b KQkq - 0 2", false, "d8h4", "Qh4#"},
      {"4k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", false, "e1g1", "O-O"},
      // Disambiguation by file, by rank, by both.
      {"4k3/8/8/8/8/8/4K3/R6R w - - 0 1", false, "a1d1", "Rad1"},
      {"4k3/R7/8/8/8/8/8/R3K3 w - - 0 1", false, "a1a4", "R1a4"},
      {"4k3/8/8/8/8/Q1Q5/8/Q3K3 w - - 0 1", false, "a3b2", "Qa3b2"},
      {"4k3/8/8/8/3N1N2/8/8/4K3 w - - 0 1", false, "d4e6", "Nde6"},
  };
  for (const SanCase& c : cases) {
    const Board board(c.fen, c.chess960);
    const Move move = board.parse_uci(c.uci);
    ASSERT_TRUE(board.is_legal(move)) << c.fen << " " << c.uci;
    EXPECT_EQ(board.san(move), c.san) << c.fen << " " << c.uci;
  }
}

TEST(ChessBoard, SanOfIllegalMoveIsEmpty) {
  const Board board;
  EXPECT_EQ(board.san(board.parse_uci("e2e5")), "");
  EXPECT_EQ(board.san(Move{}), "");
}

TEST(ChessBoard, UciCastlingTextsByVariant) {
  const Board standard("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1");
  const Move short_castle = standard.parse_uci("e1g1");
  EXPECT_EQ(short_castle, (Move{4, 7, PieceType::none}));
  EXPECT_EQ(standard.to_uci(short_castle), "e1g1");
  EXPECT_EQ(standard.to_uci(standard.parse_uci("e1c1")), "e1c1");
  EXPECT_TRUE(standard.is_legal(standard.parse_uci("e1c1")));
  // The king onto its own rook is no castling text on a standard board.
  for (const char* text : {"e1h1", "e1a1"}) {
    EXPECT_TRUE(standard.parse_uci(text).is_null()) << text;
    EXPECT_FALSE(standard.is_legal(standard.parse_uci(text))) << text;
  }

  const Board fisher("r3k2r/8/8/8/8/8/8/R3K2R w HAha - 0 1", true);
  EXPECT_FALSE(fisher.is_legal(fisher.parse_uci("e1g1")));
  const Move rook_take = fisher.parse_uci("e1h1");
  EXPECT_TRUE(fisher.is_legal(rook_take));
  EXPECT_EQ(fisher.to_uci(rook_take), "e1h1");

  Board played = fisher;
  played.make_move(rook_take);
  EXPECT_EQ(played.fen(), "r3k2r/8/8/8/8/8/8/R4RK1 b ha - 1 1");
}

TEST(ChessBoard, UciTextsThatNameNoMove) {
  const Board board;
  for (const char* text :
       {"", "0000", "e2", "e2e4x", "e2e4qq", "i2e4", "e9e4", "e3e4", "e2e2", "E2E4"}) {
    EXPECT_TRUE(board.parse_uci(text).is_null()) << text;
  }
  EXPECT_EQ(board.to_uci(Move{}), "0000");
  EXPECT_EQ(board.to_uci(Board("8/4P1k1/8/8/8/8/8/4K3 w - - 0 1").parse_uci("e7e8n")), "e7e8n");
}

TEST(ChessBoard, Chess960CastlingEdgeCases) {
  struct Case {
    const char* fen;
    const char* uci;
    bool legal;
  };
  const Case cases[] = {
      // King already on its castled square; only the rook moves.
      {"4k3/8/8/8/8/8/8/6KR w H - 0 1", "g1h1", true},
      // King and rook swap squares.
      {"4k3/8/8/8/8/8/8/5KR1 w G - 0 1", "f1g1", true},
      // The castling rook shields the king from the a-file rook: lifted, c1 is attacked.
      {"4k3/8/8/8/8/8/8/rRK5 w B - 0 1", "c1b1", false},
      // A piece on the rook's path blocks castling.
      {"4k3/8/8/8/8/8/8/RN2K3 w A - 0 1", "e1a1", false},
      // King path attacked.
      {"4k3/8/8/8/8/8/5r2/4K2R w H - 0 1", "e1h1", false},
      // In check: no castling.
      {"4k3/8/8/8/8/8/8/r3K2R w H - 0 1", "e1h1", false},
  };
  for (const Case& c : cases) {
    const Board board(c.fen, true);
    EXPECT_EQ(board.is_legal(board.parse_uci(c.uci)), c.legal) << c.fen;
  }
}

TEST(ChessBoard, MakeMoveUpdatesCountersAndRights) {
  Board board;
  for (const char* uci : {"g1f3", "b8c6", "f3g1", "c6b8"}) board.make_move(board.parse_uci(uci));
  EXPECT_EQ(board.halfmove_clock(), 4);
  EXPECT_EQ(board.fullmove_number(), 3);
  board.make_move(board.parse_uci("e2e4"));
  EXPECT_EQ(board.halfmove_clock(), 0);
  EXPECT_EQ(board.side_to_move(), Color::black);

  Board rights(kKiwipete);
  rights.make_move(rights.parse_uci("h1g1"));
  rights.make_move(rights.parse_uci("a8b8"));
  EXPECT_EQ(rights.fen(), "1r2k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K1R1 w Qk - 2 2");

  // A rook captured on its corner loses its right.
  Board capture("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1");
  capture.make_move(capture.parse_uci("a1a8"));
  EXPECT_EQ(capture.fen(), "R3k2r/8/8/8/8/8/8/4K2R b Kk - 0 1");
}

// Counters stop at the largest value FEN reading takes, so every written FEN
// reads back.
TEST(ChessBoard, MoveCountersNeverOutgrowTheFenReader) {
  Board board("4k3/8/8/8/8/8/8/4K3 b - - 9999998 9999999");
  for (const char* uci : {"e8d8", "e1d1", "d8e8"}) {
    board.make_move(board.parse_uci(uci));
    EXPECT_EQ(Board(board.fen()).fen(), board.fen());
  }
  EXPECT_EQ(board.halfmove_clock(), 9999999);
  EXPECT_EQ(board.fullmove_number(), 9999999);
  EXPECT_EQ(board.fen(), "4k3/8/8/8/8/8/8/3K4 w - - 9999999 9999999");
  EXPECT_THROW(Board("4k3/8/8/8/8/8/8/4K3 b - - 0 10000000"), FenError);
}
TEST(ChessBoard, IllegalMoveLeavesBoardUnchanged) {
  Board board;
  for (const Move& move : {Move{}, Move{12, 36, PieceType::none}, Move{12, 28, PieceType::queen},
                           Move{200, 201, PieceType::none}}) {
    board.make_move(move);
    EXPECT_EQ(board.fen(), kStart);
  }
}

TEST(ChessBoard, GameOverReasons) {
  struct Case {
    const char* fen;
    GameOverReason reason;
    GameResult result;
  };
  const Case cases[] = {
      {kStart, GameOverReason::none, GameResult::none},
      {"rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3", GameOverReason::checkmate,
       GameResult::lose},
      {"7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", GameOverReason::stalemate, GameResult::draw},
      {"8/8/4k3/8/8/3K4/8/8 w - - 0 1", GameOverReason::insufficient_material, GameResult::draw},
      {"8/8/4k3/8/8/3KN3/8/8 w - - 0 1", GameOverReason::insufficient_material, GameResult::draw},
      {"8/8/4kb2/8/8/3K4/8/8 w - - 0 1", GameOverReason::insufficient_material, GameResult::draw},
      // Bishops on one square colour (c1 and f8 are both dark).
      {"5b2/8/4k3/8/8/3K4/8/2B5 w - - 0 1", GameOverReason::insufficient_material,
       GameResult::draw},
      {"4kb2/8/8/8/8/3K4/8/3B4 w - - 0 1", GameOverReason::none, GameResult::none},
      {"8/8/4k3/8/8/3KNN2/8/8 w - - 0 1", GameOverReason::none, GameResult::none},
      // Any number of bishops, all on one square colour, cannot mate.
      {"8/8/4k3/8/8/3K4/8/2B1B3 w - - 0 1", GameOverReason::insufficient_material,
       GameResult::draw},
      {"8/8/4k3/8/8/2BKB3/8/8 w - - 0 1", GameOverReason::insufficient_material, GameResult::draw},
      {"1b1b4/8/4k3/8/8/3K4/8/2B1B3 b - - 0 1", GameOverReason::insufficient_material,
       GameResult::draw},
      {"8/8/4k3/8/8/2BK1B2/8/8 w - - 0 1", GameOverReason::none, GameResult::none},
      {"8/8/4kn2/8/8/3K4/8/2B1B3 w - - 0 1", GameOverReason::none, GameResult::none},
      {"8/8/4kn2/8/8/3KB3/8/8 w - - 0 1", GameOverReason::none, GameResult::none},
      {"8/8/4k3/8/8/3K4/8/7R w - - 0 1", GameOverReason::none, GameResult::none},
      {"4k3/8/8/8/8/8/4P3/4K3 w - - 99 80", GameOverReason::none, GameResult::none},
      {"4k3/8/8/8/8/8/4P3/4K3 w - - 100 80", GameOverReason::fifty_move_rule, GameResult::draw},
      // Mate on the hundredth half-move is still mate.
      {"rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 120 3", GameOverReason::checkmate,
       GameResult::lose},
  };
  for (const Case& c : cases) {
    const GameOver over = Board(c.fen).game_over();
    EXPECT_EQ(over.reason, c.reason) << c.fen;
    EXPECT_EQ(over.result, c.result) << c.fen;
  }
}

TEST(ChessBoard, FenRoundTrips) {
  const char* standard[] = {
      kStart,
      kKiwipete,
      "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8",
      "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 2",
      "8/8/8/8/8/8/8/8 b - - 12 40",
  };
  for (const char* fen : standard) EXPECT_EQ(Board(fen).fen(), fen);
  const char* fisher[] = {
      "bqnb1rkr/pp3ppp/3ppn2/2p5/5P2/P2P4/NPP1P1PP/BQ1BNRKR w HFhf - 2 9",
      "b1q1rrkb/pppppppp/3nn3/8/P7/1PPP4/4PPPP/BQNNRKRB w GE - 1 9",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w HAha - 0 1",
  };
  for (const char* fen : fisher) EXPECT_EQ(Board(fen, true).fen(), fen);

  // KQkq on a Chess960 board means the outermost rooks and is written by file.
  EXPECT_EQ(Board("rr2k1rr/8/8/8/8/8/8/RR2K1RR w KQkq - 0 1", true).fen(),
            "rr2k1rr/8/8/8/8/8/8/RR2K1RR w HAha - 0 1");
  // Standard form on a Chess960 board: K/Q for outermost rooks, files otherwise.
  EXPECT_EQ(Board("rr2k1rr/8/8/8/8/8/8/RR2K1RR w GBgb - 0 1", true).fen(false),
            "rr2k1rr/8/8/8/8/8/8/RR2K1RR w GBgb - 0 1");
  EXPECT_EQ(Board(kStart).fen(true), "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w HAha - 0 1");
  EXPECT_EQ(Board("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w HAha - 0 1", true).fen(false),
            kStart);
  // Four fields read with the counters at their start.
  EXPECT_EQ(Board("4k3/8/8/8/8/8/8/4K3 b - -").fen(), "4k3/8/8/8/8/8/8/4K3 b - - 0 1");
}

TEST(ChessBoard, EnPassantFieldOnlyWhenCaptureIsLegal) {
  Board board;
  board.make_move(board.parse_uci("e2e4"));
  EXPECT_EQ(board.fen(), "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");

  Board capture("4k3/8/8/8/3p4/8/4P3/4K3 w - - 0 1");
  capture.make_move(capture.parse_uci("e2e4"));
  EXPECT_EQ(capture.fen(), "4k3/8/8/8/3pP3/8/8/4K3 b - e3 0 1");

  // The capturing pawn is pinned along the rank: no legal capture, no field.
  Board pinned("8/8/8/8/k2p3R/8/4P3/4K3 w - - 0 1");
  pinned.make_move(pinned.parse_uci("e2e4"));
  EXPECT_EQ(pinned.fen(), "8/8/8/8/k2pP2R/8/8/4K3 b - - 0 1");

  // A field in the text that no capture can use is dropped.
  EXPECT_EQ(Board("4k3/8/8/8/4P3/8/8/4K3 b - e3 0 1").fen(), "4k3/8/8/8/4P3/8/8/4K3 b - - 0 1");
}

TEST(ChessBoard, MalformedFenThrows) {
  const char* cases[] = {
      "",
      " ",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1 extra",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR  w KQkq - 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1 ",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP w KQkq - 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR/8 w KQkq - 0 1",
      "rnbqkbnr/pppppppp/9/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
      "rnbqkbnr/ppppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
      "rnbqkbnr/ppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
      "rnbqkbnr/pppppppp/72/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
      "rnbqkbnx/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
      "rnbqkbnr/pppppppp/0/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR x KQkq - 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR W KQkq - 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkqK - 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KK - 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w X - 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBN1 w KQkq - 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQ1BNR w KQkq - 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq e9 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq e3 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq e6 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - -1 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 0",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 99999999 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1x",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - +1 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR\tw KQkq - 0 1",
      // Positions no game reaches.
      "kk6/8/8/8/8/8/8/4K3 w - - 0 1",
      "4k3/8/8/8/8/8/8/P3K3 w - - 0 1",
      "4k2p/8/8/8/8/8/8/4K3 w - - 0 1",
      "4k3/8/8/8/8/P7/PPPPPPPP/4K3 w - - 0 1",
      "4k3/8/8/8/8/QQQQQQQQ/QQQQQQQQ/4K3 w - - 0 1",
      // Standard boards castle only with king on e and rooks in the corners.
      "4k3/8/8/8/8/8/8/3K3R w K - 0 1",
      "4k3/8/8/8/8/8/8/4K1R1 w K - 0 1",
  };
  for (const char* fen : cases) {
    EXPECT_THROW(Board{fen}, FenError) << fen;
  }
  EXPECT_THROW(Board(std::string(300, '8')), FenError);
  // Chess960: the named file must hold a rook of that colour on its home rank.
  EXPECT_THROW(Board("4k3/8/8/8/8/8/8/R3K2R w G - 0 1", true), FenError);
  EXPECT_THROW(Board("4k3/8/8/8/8/8/8/R3K2R w HH - 0 1", true), FenError);
  EXPECT_THROW(Board("4k3/8/8/8/8/8/8/R3K2R w KH - 0 1", true), FenError);
  // The error is a standard exception.
  try {
    Board bad("nonsense");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
}

// Positions a placement phase can leave: no UB, defined results.
TEST(ChessBoard, UnorthodoxPositions) {
  // No black king: White's moves are generated, Black is never in check.
  const Board no_black_king("8/8/8/8/8/8/8/R3K3 w - - 0 1");
  EXPECT_EQ(no_black_king.legal_moves().size(), 15u);
  EXPECT_EQ(no_black_king.game_over().reason, GameOverReason::none);
  // No king at all on the side to move: every pseudo-legal move is legal.
  const Board no_white_king("4k3/8/8/8/8/8/4r3/4R3 w - - 0 1");
  EXPECT_FALSE(no_white_king.in_check());
  EXPECT_EQ(no_white_king.legal_moves().size(), 8u);
  EXPECT_EQ(Board("4k3/8/8/8/8/8/8/8 w - - 0 1").game_over().reason, GameOverReason::stalemate);
  EXPECT_EQ(Board("8/8/8/8/8/8/8/8 w - - 0 1").perft(3), 0u);

  // Black, not to move, is in check: White may take the king.
  Board king_capture("4k3/8/8/8/8/8/8/4R1K1 w - - 0 1");
  const Move take = king_capture.parse_uci("e1e8");
  ASSERT_TRUE(king_capture.is_legal(take));
  EXPECT_EQ(king_capture.san(take), "Rxe8");
  king_capture.make_move(take);
  EXPECT_EQ(king_capture.fen(), "4R3/8/8/8/8/8/8/6K1 b - - 0 1");
  EXPECT_EQ(king_capture.game_over().reason, GameOverReason::stalemate);

  // Kings side by side: the side to move is in check and may take the king.
  const Board adjacent("8/8/8/8/8/8/8/3kK3 w - - 0 1");
  EXPECT_TRUE(adjacent.in_check());
  EXPECT_TRUE(adjacent.is_legal(adjacent.parse_uci("e1d1")));
  const Board guarded("8/8/8/8/8/8/8/r2kK3 w - - 0 1");
  EXPECT_FALSE(guarded.is_legal(guarded.parse_uci("e1d1")));

  // Bishops all on one colour and a lone side: the moves are ordinary,
  // but no mate can ever come of them.
  const Board bishops("4k3/8/8/8/8/8/8/B1B1B1BK w - - 0 1");
  EXPECT_GT(bishops.perft(3), 0u);
  EXPECT_EQ(bishops.game_over().reason, GameOverReason::insufficient_material);

  // Sixteen queens and no king: the largest move lists still fit.
  const Board queens("1Q2Q3/4Q1Q1/Q1Q5/5Q1Q/1Q1Q4/6Q1/Q3Q3/2Q4k w - - 0 1");
  EXPECT_EQ(queens.legal_moves().size(), 223u);
}

// Small fixed-seed generator so the random tests repeat exactly.
class Lcg {
 public:
  std::uint32_t next(std::uint32_t bound) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state_ >> 33) % bound;
  }

 private:
  std::uint64_t state_ = 42;
};

// Random games: every position's texts agree with each other.
TEST(ChessBoard, RandomGamesKeepTextsConsistent) {
  const PerftCase starts[] = {
      {kStart, false, {}},
      {kKiwipete, false, {}},
      {"bqnb1rkr/pp3ppp/3ppn2/2p5/5P2/P2P4/NPP1P1PP/BQ1BNRKR w HFhf - 2 9", true, {}},
      {"rk2r3/pppppppp/8/8/8/8/PPPPPPPP/RK2R3 w EAea - 0 1", true, {}},
      {"4k3/8/8/8/8/8/8/4R1K1 w - - 0 1", false, {}},
      {"8/pppppppp/8/8/8/8/PPPPPPPP/4K3 w - - 0 1", false, {}},
  };
  Lcg random;
  for (const PerftCase& start : starts) {
    for (int game = 0; game < 6; ++game) {
      Board board(start.fen, start.chess960);
      for (int ply = 0; ply < 200; ++ply) {
        const std::string fen = board.fen();
        ASSERT_EQ(Board(fen, start.chess960).fen(), fen);
        const std::vector<Move> moves = board.legal_moves();
        ASSERT_EQ(board.perft(1), moves.size());
        std::set<std::string> sans;
        for (const Move& move : moves) {
          const std::string san = board.san(move);
          ASSERT_FALSE(san.empty()) << fen;
          ASSERT_TRUE(sans.insert(san).second) << fen << " " << san;
          ASSERT_EQ(board.parse_uci(board.to_uci(move)), move) << fen;
        }
        if (moves.empty()) break;
        const Move move = moves[random.next(static_cast<std::uint32_t>(moves.size()))];
        const bool resets = board.san(move).find('x') != std::string::npos ||
                            (board.san(move)[0] >= 'a' && board.san(move)[0] <= 'h');
        const int clock = board.halfmove_clock();
        board.make_move(move);
        ASSERT_EQ(board.halfmove_clock(), resets ? 0 : clock + 1) << fen;
      }
    }
  }
}

// Damaged FEN text either throws FenError or gives a board that works.
TEST(ChessBoard, DamagedFenNeverBreaksTheBoard) {
  const std::string seeds[] = {kStart, kKiwipete,
                               "bqnb1rkr/pp3ppp/3ppn2/2p5/5P2/P2P4/NPP1P1PP/BQ1BNRKR w HFhf - 2 9",
                               "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 2"};
  const std::string alphabet = "pnbrqkPNBRQKabcdefghABCDEFGH0123456789/- wb\x7f";
  Lcg random;
  int parsed = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string fen = seeds[random.next(4)];
    for (std::uint32_t edits = 1 + random.next(2); edits > 0; --edits) {
      const std::size_t at = random.next(static_cast<std::uint32_t>(fen.size()));
      switch (random.next(3)) {
        case 0:
          fen[at] = alphabet[random.next(static_cast<std::uint32_t>(alphabet.size()))];
          break;
        case 1:
          fen.erase(at, 1);
          break;
        default:
          fen.insert(at, 1, alphabet[random.next(static_cast<std::uint32_t>(alphabet.size()))]);
      }
      if (fen.empty()) break;
    }
    for (bool chess960 : {false, true}) {
      try {
        const Board board(fen, chess960);
        ++parsed;
        EXPECT_EQ(Board(board.fen(), chess960).fen(), board.fen()) << fen;
        board.perft(2);
        board.game_over();
        for (const Move& move : board.legal_moves()) EXPECT_FALSE(board.san(move).empty());
      } catch (const FenError&) {
      }
    }
  }
  EXPECT_GT(parsed, 150);
}

}  // namespace
}  // namespace platform::chessboard
