// Fuzz target: "KIV-PROGRAM/1" texts. A message that reads must write out
// and read again as the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "node/services/program_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const std::optional<node::ProgramMessage> message = node::parse_program_message(text, &error);
  (void)node::is_program_message_text(text);
  (void)node::is_chess_program_message(text);
  if (!message) return 0;
  const std::string written = node::format_program_message(*message);
  if (written.empty()) return 0;
  const std::optional<node::ProgramMessage> again = node::parse_program_message(written);
  if (!again || node::format_program_message(*again) != written) std::abort();
  return 0;
}
