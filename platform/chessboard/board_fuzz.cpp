// Fuzz target: FEN text, then the moves of the position read. The first
// byte chooses the Chess960 reading. A position that reads writes a FEN
// that reads again to the same FEN; every legal move has a SAN and a UCI
// text that names it again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/chessboard/board.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using platform::chessboard::Board;
  const bool chess960 = (data[0] & 1) != 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // A line after the FEN is a UCI move to try.
  std::string_view uci;
  if (const std::size_t line = text.find('\n'); line != std::string_view::npos) {
    uci = text.substr(line + 1);
    text = text.substr(0, line);
  }
  try {
    const Board board(text, chess960);
    const std::string fen = board.fen();
    if (Board(fen, chess960).fen() != fen) std::abort();
    (void)board.fen(!chess960);
    (void)board.game_over();
    for (const auto& move : board.legal_moves()) {
      if (board.san(move).empty() || board.parse_uci(board.to_uci(move)) != move) std::abort();
    }
    const auto move = board.parse_uci(uci);
    if (board.is_legal(move)) {
      Board next = board;
      next.make_move(move);
      (void)next.fen();
    }
  } catch (const platform::chessboard::FenError&) {
  }
  return 0;
}
