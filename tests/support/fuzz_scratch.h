#pragma once
// Fuzz targets whose reader takes a path: each input is written to a file
// in a scratch folder of this process, removed again at exit.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <string_view>

namespace testing_support {

// The process's scratch folder, made on first use and removed at exit. The
// path is never destroyed, so the exit handler (registered once the folder
// exists) still has it however static destructors are ordered.
inline const std::filesystem::path& fuzz_scratch_folder() {
  static const std::filesystem::path* const folder = [] {
    std::random_device random;
    auto* path = new std::filesystem::path(
        std::filesystem::temp_directory_path() /
        ("kiv-fuzz-" + std::to_string(random()) + std::to_string(random())));
    std::filesystem::create_directories(*path);
    return path;
  }();
  static const bool removed_at_exit = [] {
    return std::atexit([] {
             std::error_code ignored;
             std::filesystem::remove_all(*folder, ignored);
           }) == 0;
  }();
  (void)removed_at_exit;
  return *folder;
}

// Writes `bytes` to `name` in the scratch folder (replacing it) and gives
// the file's path.
inline std::filesystem::path write_fuzz_file(std::string_view name, std::string_view bytes) {
  const std::filesystem::path path = fuzz_scratch_folder() / std::string(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Every file below `folder` (relative path, then "->" and the link target
// for a link) with its bytes: what a reader that must leave a folder as it
// was is compared against.
inline std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code error;
  if (!std::filesystem::exists(folder, error)) return files;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = std::filesystem::relative(it->path(), folder).generic_string();
    if (it->is_symlink(error)) {
      files[name] = "->" + std::filesystem::read_symlink(it->path(), error).string();
    } else if (it->is_regular_file(error)) {
      std::ifstream in(it->path(), std::ios::binary);
      files[name] = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    } else {
      files[name + "/"] = "";
    }
  }
  return files;
}

}  // namespace testing_support
