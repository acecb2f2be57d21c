// Fuzz target: kiv_vedevez's command line (the words after the program
// path, split at NUL bytes in the input) as the program reads it before
// anything opens. Only the reader runs: the commands work on the folders
// the input names. A refusal is a std::runtime_error; a line read keeps its
// words, and a node command that runs is one of the table's words.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/fuzz_arguments.h"
#include "vedevez/console/command_reference.h"

namespace {

using Kind = vedevez::CommandLineKind;

// Whether `line` is what `words` ask for.
bool is_read_as_given(const std::vector<std::string>& words, const vedevez::CommandLine& line) {
  if ((line.kind == Kind::interactive) != (words.size() < 2)) return false;
  if (line.kind == Kind::interactive) return true;
  if (line.word != words[1]) return false;
  switch (line.kind) {
    case Kind::self_test:
      return words.size() == 4 && words[2] == "--root" && line.folder == words[3];
    case Kind::demo:
      return !line.folder.empty();
    case Kind::relay:
      return words.size() == 4 && line.folder == words[2] && line.to_folder == words[3];
    case Kind::node:
      break;
    case Kind::interactive:
      return true;
  }
  if (words.size() < 4 || words[2] != "--node" || words[3].empty() || line.folder != words[3] ||
      !std::equal(line.args.begin(), line.args.end(), words.begin() + 4, words.end())) {
    return false;
  }
  const std::vector<std::string_view> known = vedevez::node_command_words();
  const bool is_known = std::find(known.begin(), known.end(), line.word) != known.end();
  if (!is_known) return line.refusal == "unknown command: " + line.word;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words = {"kiv_vedevez"};
  for (std::string& word : testing_support::fuzz_arguments(text)) words.push_back(std::move(word));
  vedevez::CommandLine line;
  try {
    line = vedevez::read_command_line(words);
  } catch (const std::runtime_error& e) {
    if (std::string_view(e.what()).empty()) std::abort();
    return 0;
  }
  if (!is_read_as_given(words, line)) std::abort();
  return 0;
}
