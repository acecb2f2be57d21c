#pragma once
// Inside vedevez/core only: the existence test of the start-up and
// transport code, where only "not found" counts as absent.

#include <filesystem>
#include <system_error>

namespace vedevez {

// False when `path` does not exist; any other failure of the status query
// throws std::filesystem::filesystem_error.
inline bool file_exists(const std::filesystem::path& path) {
  std::error_code error;
  const bool found = std::filesystem::exists(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw std::filesystem::filesystem_error("exists", path, error);
  }
  return found;
}

}  // namespace vedevez
