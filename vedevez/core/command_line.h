#pragma once
// Splitting and joining the words of a finance console line.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vedevez {

// Words separated by white space outside double quotes; quotes are dropped
// and group blanks into one word; backslashes are plain bytes; empty words
// are left out. Throws std::runtime_error "unclosed quote".
std::vector<std::string> split_command_line(std::string_view line);
// Words from `first` on with one blank between each two, empty words
// included (join_words_from skips leading empty words instead).
std::string join_words(const std::vector<std::string>& words, std::size_t first);

}  // namespace vedevez
