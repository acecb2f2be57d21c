// Fuzz target: rerur's command line (the arguments after the program name,
// split at NUL bytes in the input) and the first input line it reads
// before the node starts. The parser must either refuse with a reason or
// give options; nothing is started.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "node/console/command_line.h"
#include "node/console/console_node.h"
#include "tests/support/fuzz_arguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> args = testing_support::fuzz_arguments(text);
  std::string error;
  const auto options = node::parse_console_options(args, &error);
  if (!options && error.empty()) std::abort();
  if (options && options->lifetime_parent < 0) std::abort();
  (void)node::strip_line_end(text);
  (void)node::logged_command_text(text);
  return 0;
}
