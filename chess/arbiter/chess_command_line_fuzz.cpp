// Fuzz target: kiv_chess's command line (the arguments after the program
// name, split at NUL bytes in the input) as the program reads it before a
// job runs. Only the reader runs: a job would open the paths the input
// names. A line read names a job with a count it takes, and the words the
// job reads read back as given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chess/arbiter/command_line.h"
#include "chess/model/game_records.h"
#include "tests/support/fuzz_arguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> args = testing_support::fuzz_arguments(text);
  const std::optional<chess::ChessCommand> command = chess::read_chess_command_line(args);
  if (!command) return 0;
  if (command->args != args || args.empty() || args.size() > 9) std::abort();
  const std::string& word = args[0];
  const bool is_in_usage = chess::chess_usage_text().find(word + " ") != std::string_view::npos;
  if (!is_in_usage && word != "--compact-bus") std::abort();
  const bool has_offer =
      (word == "--place" && args.size() == 8) || (word == "--move" && args.size() == 9);
  if (command->draw_offer != has_offer) std::abort();
  if (has_offer && args.back() != "drawoffer") std::abort();
  if (word == "--place" && (chess::piece_name(command->piece) != args[5] ||
                            chess::square_text(command->to) != args[6])) {
    std::abort();
  }
  if (word == "--move" &&
      (chess::square_text(command->from) != args[5] || chess::square_text(command->to) != args[6] ||
       chess::piece_name(command->piece) != args[7])) {
    std::abort();
  }
  if (word == "--rebroadcast" && command->sequence < 1) std::abort();
  if (word == "--create-game" && chess::role_name(command->role) != args[2]) std::abort();
  return 0;
}
