#include "chess/model/board_cells.h"

#include <gtest/gtest.h>

#include <string>

namespace chess {
namespace {

Square sq(const char* text) { return *parse_square(text); }

BoardCells board(const char* fen) {
  std::optional<BoardCells> cells = cells_from_fen(fen);
  EXPECT_TRUE(cells) << fen;
  return cells.value_or(BoardCells{});
}

const BoardCell& at(const BoardCells& cells, const char* square) {
  return cells[square_index(sq(square))];
}

TEST(BoardCells, PlacementTextRoundTrip) {
  const char* start = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR";
  const BoardCells cells = board("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  EXPECT_EQ(placement_text(cells), start);
  EXPECT_EQ(at(cells, "a1"), (BoardCell{Colour::white, PieceType::rook, true}));
  EXPECT_EQ(at(cells, "e8"), (BoardCell{Colour::black, PieceType::king, true}));
  EXPECT_EQ(placement_text(BoardCells{}), "8/8/8/8/8/8/8/8");
  const char* middle = "r3k2r/1pp2ppp/p1n5/4P3/2Bq4/8/PP3PPP/R2Q1RK1";
  EXPECT_EQ(placement_text(board(middle)), middle);
  EXPECT_EQ(board_letters(cells), "RNBQKBNRPPPPPPPP" + std::string(32, '.') + "pppppppprnbqkbnr");
}

TEST(BoardCells, CellsFromFenRefusesMalformedPlacement) {
  for (const char* bad : {
           "",                         // empty
           " w - - 0 1",               // empty placement
           "8/8/8/8/8/8/8",            // seven ranks
           "9/8/8/8/8/8/8/8",          // digit 9
           "8/8/8/8/8/8/8/8/8",        // "/" after rank 1
           "ppppppppp/8/8/8/8/8/8/8",  // nine files
           "44p/8/8/8/8/8/8/8",        // nine files by digits
           "7/8/8/8/8/8/8/8",          // "/" before the rank is full
           "8/8/8/8/8/8/8/7",          // ends inside rank 1
           "8/8/8/8/x7/8/8/8",         // unknown letter
           "8/8/8/8/8/8/8/8/",         // trailing "/"
           "8/8/8/8/8/8/8/0",          // digit 0
       }) {
    EXPECT_FALSE(cells_from_fen(bad)) << bad;
  }
}

TEST(BoardCells, PieceLetters) {
  EXPECT_EQ(piece_letter(PieceType::pawn), 'p');
  EXPECT_EQ(piece_letter(PieceType::knight), 'N');
  EXPECT_EQ(piece_letter(PieceType::king), 'K');
  EXPECT_EQ(piece_text_letter(Colour::black, PieceType::bishop), 'b');
  EXPECT_EQ(cell_letter(BoardCell{}), '.');
}

TEST(BoardCells, FindKingSearchesFromA1) {
  const BoardCells cells = board("8/8/8/k7/8/8/7K/K7");
  EXPECT_EQ(find_king(cells, Colour::white), sq("a1"));
  EXPECT_EQ(find_king(cells, Colour::black), sq("a5"));
  EXPECT_FALSE(find_king(BoardCells{}, Colour::white));
}

TEST(BoardCells, AttackPatterns) {
  const BoardCells cells = board("8/8/8/8/8/8/P7/R7");
  const BoardCell rook{Colour::white, PieceType::rook, true};
  const BoardCell knight{Colour::white, PieceType::knight, true};
  const BoardCell pawn{Colour::white, PieceType::pawn, true};
  const BoardCell black_pawn{Colour::black, PieceType::pawn, true};
  const BoardCell bishop{Colour::black, PieceType::bishop, true};
  const BoardCell queen{Colour::black, PieceType::queen, true};
  const BoardCell king{Colour::white, PieceType::king, true};

  EXPECT_TRUE(piece_attacks(cells, sq("a1"), sq("a2"), rook));   // the blocker itself
  EXPECT_FALSE(piece_attacks(cells, sq("a1"), sq("a3"), rook));  // behind the blocker
  EXPECT_TRUE(piece_attacks(cells, sq("a1"), sq("h1"), rook));
  EXPECT_FALSE(piece_attacks(cells, sq("a1"), sq("b2"), rook));
  EXPECT_TRUE(piece_attacks(cells, sq("b1"), sq("c3"), knight));  // across pieces
  EXPECT_TRUE(piece_attacks(board("8/8/8/8/8/PPP5/PPP5/PPP5"), sq("b1"), sq("c3"), knight));
  EXPECT_FALSE(piece_attacks(cells, sq("b1"), sq("b3"), knight));
  EXPECT_TRUE(piece_attacks(cells, sq("d4"), sq("e5"), pawn));
  EXPECT_FALSE(piece_attacks(cells, sq("d4"), sq("e3"), pawn));
  EXPECT_FALSE(piece_attacks(cells, sq("d4"), sq("d5"), pawn));
  EXPECT_TRUE(piece_attacks(cells, sq("d4"), sq("e3"), black_pawn));
  EXPECT_TRUE(piece_attacks(cells, sq("h8"), sq("b2"), bishop));
  EXPECT_TRUE(piece_attacks(cells, sq("h8"), sq("a1"), bishop));  // to itself is not examined
  EXPECT_FALSE(piece_attacks(board("8/8/8/8/8/8/1P6/8"), sq("h8"), sq("a1"), bishop));
  EXPECT_TRUE(piece_attacks(cells, sq("c3"), sq("a1"), queen));
  EXPECT_FALSE(piece_attacks(cells, sq("a8"), sq("a1"), queen));  // a2 blocks
  EXPECT_TRUE(piece_attacks(cells, sq("e1"), sq("f2"), king));
  EXPECT_FALSE(piece_attacks(cells, sq("e1"), sq("e3"), king));
  EXPECT_FALSE(piece_attacks(cells, sq("e1"), sq("e1"), king));
  EXPECT_TRUE(is_square_attacked(cells, sq("a2"), Colour::white));
  EXPECT_FALSE(is_square_attacked(cells, sq("a3"), Colour::white));
  EXPECT_TRUE(is_square_attacked(cells, sq("b3"), Colour::white));  // pawn a2
  EXPECT_FALSE(is_square_attacked(cells, sq("b3"), Colour::black));
}

TEST(BoardCells, PawnMoves) {
  const BoardCell white_pawn{Colour::white, PieceType::pawn, true};
  const BoardCell black_pawn{Colour::black, PieceType::pawn, true};
  BoardCells cells = board("8/P7/8/8/8/8/4P3/8");
  EXPECT_FALSE(is_pseudo_legal_move(cells, sq("a7"), sq("b8"), white_pawn));
  EXPECT_TRUE(is_pseudo_legal_move(board("1n6/P7/8/8/8/8/8/8"), sq("a7"), sq("b8"), white_pawn));
  EXPECT_FALSE(is_pseudo_legal_move(board("1N6/P7/8/8/8/8/8/8"), sq("a7"), sq("b8"), white_pawn));
  EXPECT_TRUE(is_pseudo_legal_move(cells, sq("a7"), sq("a8"), white_pawn));
  EXPECT_FALSE(is_pseudo_legal_move(board("n7/P7/8/8/8/8/8/8"), sq("a7"), sq("a8"), white_pawn));

  EXPECT_TRUE(is_pseudo_legal_move(cells, sq("e2"), sq("e4"), white_pawn));
  EXPECT_TRUE(is_pseudo_legal_move(cells, sq("e2"), sq("e3"), white_pawn));
  EXPECT_FALSE(is_pseudo_legal_move(cells, sq("e2"), sq("e5"), white_pawn));
  EXPECT_FALSE(is_pseudo_legal_move(cells, sq("e2"), sq("e1"), white_pawn));
  EXPECT_FALSE(is_pseudo_legal_move(board("8/8/8/8/8/4p3/4P3/8"), sq("e2"), sq("e4"), white_pawn));
  EXPECT_FALSE(is_pseudo_legal_move(board("8/8/8/8/4p3/8/4P3/8"), sq("e2"), sq("e4"), white_pawn));
  EXPECT_FALSE(is_pseudo_legal_move(board("8/8/8/8/8/4P3/8/8"), sq("e3"), sq("e5"), white_pawn));

  EXPECT_TRUE(is_pseudo_legal_move(board("8/4p3/8/8/8/8/8/8"), sq("e7"), sq("e5"), black_pawn));
  EXPECT_FALSE(is_pseudo_legal_move(board("8/4p3/4N3/8/8/8/8/8"), sq("e7"), sq("e5"), black_pawn));
  EXPECT_TRUE(is_pseudo_legal_move(board("8/4p3/3N4/8/8/8/8/8"), sq("e7"), sq("d6"), black_pawn));
  EXPECT_FALSE(is_pseudo_legal_move(board("8/8/8/8/8/8/8/8"), sq("e7"), sq("d6"), black_pawn));
}

TEST(BoardCells, PseudoLegalMovesOfPieces) {
  const BoardCells cells = board("8/8/8/8/8/8/P7/R3K3");
  const BoardCell rook{Colour::white, PieceType::rook, true};
  EXPECT_FALSE(is_pseudo_legal_move(cells, sq("a1"), sq("a2"), rook));  // own piece
  EXPECT_FALSE(is_pseudo_legal_move(cells, sq("a1"), sq("a1"), rook));
  EXPECT_TRUE(is_pseudo_legal_move(cells, sq("a1"), sq("d1"), rook));
  EXPECT_FALSE(is_pseudo_legal_move(cells, sq("a1"), sq("f1"), rook));  // through the king
  EXPECT_FALSE(is_pseudo_legal_move(cells, sq("a1"), Square{8, 0}, rook));
  // No castling in these rules.
  EXPECT_FALSE(is_pseudo_legal_move(cells, sq("e1"), sq("c1"),
                                    BoardCell{Colour::white, PieceType::king, true}));
}

TEST(BoardCells, HasLegalMove) {
  // Back-rank mate of the white king.
  EXPECT_FALSE(has_legal_move(board("k7/8/8/8/8/8/5PPP/3r2K1"), Colour::white));
  EXPECT_TRUE(has_legal_move(board("k7/8/8/8/8/8/5PPP/3r2K1"), Colour::black));
  // A rook between them blocks the check.
  EXPECT_TRUE(has_legal_move(board("k7/8/8/8/8/8/5PPP/3rR1K1"), Colour::white));
  // Stalemated king: no move either.
  EXPECT_FALSE(has_legal_move(board("k7/2Q5/1K6/8/8/8/8/8"), Colour::black));
  // No king at all.
  EXPECT_FALSE(has_legal_move(board("8/8/8/8/8/8/PPPPPPPP/RNBQ1BNR"), Colour::white));
  EXPECT_FALSE(has_legal_move(BoardCells{}, Colour::black));
  EXPECT_TRUE(has_legal_move(board("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR"), Colour::white));
}

}  // namespace
}  // namespace chess
