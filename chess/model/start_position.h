#pragma once
// Start positions and new games: the standard position, the 960 Fisher
// positions (chosen from the game id, so every node agrees) and the empty
// tamrin board with all pieces still to place.

#include <cstdint>
#include <string>
#include <string_view>

#include "chess/model/game_records.h"

namespace chess {

inline constexpr std::string_view kStandardStartFen =
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
inline constexpr std::string_view kStandardStartLabel = "Standart";
inline constexpr std::string_view kFisherLabelPrefix = "Fisher ";

// The start state of a game under `contract`, with its state hash and an
// empty history. Throws std::invalid_argument "invalid game contract: "
// and the code for a contract that fails validate_contract.
GameState init_game_from_contract(const GameContract& contract);

// Fisher number of a game: the stable hash of the id, read as an unsigned
// 64-bit hex number, modulo 960.
int fisher_number_of_game(std::string_view game_id);

// White back rank of Fisher position n (standard numbering: 518 is
// RNBQKBNR) as eight capitals from a to h. Throws std::out_of_range
// "Fisher position must be below 960" for n >= 960 (or n < 0).
std::string fisher_back_rank(int n);

// Castling field of the Fisher start FEN: right then left rook file in
// capitals, then the same in small letters ("HAha" for RNBQKBNR). Throws
// std::invalid_argument "invalid Fisher back rank" when a rook is missing on
// either side of the king.
std::string parse_fisher_back_rank(std::string_view back_rank);

// Puts a back-rank start position on the cells (pieces on ranks 1 and 8,
// pawns on 2 and 7) and sets every remaining count to 0. Throws
// std::invalid_argument "invalid back-rank piece" for a letter other than
// B, K, N, Q, R, or a text not eight letters long.
void setup_back_rank(BoardCells& cells, RemainingCounts& remaining, std::string_view back_rank);

}  // namespace chess
