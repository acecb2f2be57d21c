#pragma once
// The model's own 64-cell board: conversion to and from the FEN placement
// field, and the simplified piece rules (no castling, en passant or
// promotion) that decide when a tamrin placement ends.

#include <optional>
#include <string>
#include <string_view>

#include "chess/model/game_records.h"

namespace chess {

// Text letter of a piece in FEN, state text and decision board: K Q R B N P
// for white, k q r b n p for black.
char piece_text_letter(Colour color, PieceType piece);
// '.' for an empty cell, else its text letter.
char cell_letter(const BoardCell& cell);
// Notation letter: K, Q, R, B, N and a lower-case p for a pawn.
char piece_letter(PieceType piece);

// The 64 cell letters in cell order a1, b1, ... h8.
std::string board_letters(const BoardCells& cells);

// FEN placement field: ranks 8 down to 1, files a to h, runs of empty cells
// as their length, ranks joined by "/".
std::string placement_text(const BoardCells& cells);

// Reads the placement field of a FEN text (the text up to its first space).
// No value for an empty text, an unknown letter, a rank longer than eight
// files, a "/" before a rank is full or after rank 1, or a text that does
// not end right after the eighth file of rank 1.
std::optional<BoardCells> cells_from_fen(std::string_view fen);

// The first king of `color`, searching a1, b1, ... h8.
std::optional<Square> find_king(const BoardCells& cells, Colour color);

// Every square strictly between from and to, stepping one square at a
// time towards to, is empty. to itself is not examined.
bool path_is_clear(const BoardCells& cells, Square from, Square to);

// Whether `piece` (its colour and type; occupied is not read) standing on
// from attacks to under the simplified rules. from == to attacks nothing.
bool piece_attacks(const BoardCells& cells, Square from, Square to, const BoardCell& piece);

// Any occupied cell of `attacker` attacks `square`.
bool is_square_attacked(const BoardCells& cells, Square square, Colour attacker);

// Whether `piece` may move from -> to under the simplified rules.
bool is_pseudo_legal_move(const BoardCells& cells, Square from, Square to, const BoardCell& piece);

// `color` has a pseudo-legal move after which its own king exists and is
// not attacked. False for a colour without a king.
bool has_legal_move(const BoardCells& cells, Colour color);

}  // namespace chess
