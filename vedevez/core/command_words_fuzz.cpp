// Fuzz target: the words of a finance console line. Quotes are dropped and
// empty words left out, so no word may hold a quote or be empty; a refusal
// is "unclosed quote" only.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vedevez/core/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  try {
    words = vedevez::split_command_line(line);
  } catch (const std::runtime_error& e) {
    if (std::string_view(e.what()) != "unclosed quote") std::abort();
    return 0;
  }
  for (const std::string& word : words) {
    if (word.empty() || word.find('"') != std::string::npos) std::abort();
  }
  for (std::size_t first = 0; first <= words.size(); ++first) {
    (void)vedevez::join_words(words, first);
  }
  return 0;
}
