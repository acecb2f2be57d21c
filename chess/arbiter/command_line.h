#pragma once
// The command line of kiv_chess: one job per start, chosen by the number of
// arguments and then by the first one (exact, case-sensitive). Exit codes:
// 0 the job succeeded (also when a cycle found nothing to do), 1 it failed
// with one line on the error stream, 2 the command line was not recognised
// and the usage text went to the error stream. A command line that is not
// recognised touches no file.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "chess/model/chess_store.h"
#include "chess/model/game_records.h"

namespace chess {

inline constexpr std::string_view kChessVersionLine = "Kiv Chess 0.17.0";

// The twelve usage lines, each ended by a line feed.
std::string_view chess_usage_text();

// A recognised command line: the arguments as given (the command word
// first) and the words its job reads, checked and converted.
struct ChessCommand {
  std::vector<std::string> args;
  // --place (piece, to), --move (from, to, piece), both with [drawoffer].
  PieceType piece = PieceType::pawn;
  Square from;
  Square to;
  bool draw_offer = false;
  std::int64_t sequence = 0;  // --rebroadcast, 1 or more
  // --create-game.
  GameRole role = GameRole::arbiter;
  std::int64_t base_ms = 0;
  std::int64_t increment_ms = 0;
};

// Reads `args` (the arguments without the program name) into the job they
// name, or no value when the line is not recognised. Opens nothing and
// never throws.
std::optional<ChessCommand> read_chess_command_line(const std::vector<std::string>& args);

// Runs the job of `args` (the arguments without the program name), with
// result lines on `out` and failure lines on `err`, and returns the exit
// code.
int run_chess_command_line(const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err);

}  // namespace chess
