#pragma once
// Fuzz targets of command lines: the input split at NUL bytes into the
// arguments after the program name, as the kernel hands them over.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// An empty input gives no argument; otherwise one more than its NUL bytes.
inline std::vector<std::string> fuzz_arguments(std::string_view text) {
  std::vector<std::string> args;
  for (std::size_t start = 0; !text.empty() && start <= text.size();) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace testing_support
