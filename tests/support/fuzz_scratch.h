#pragma once
// Fuzz targets whose reader takes a path: each input is written to a file
// in a scratch folder of this process, removed again at exit.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace testing_support {

// The process's scratch folder, made on first use.
inline const std::filesystem::path& fuzz_scratch_folder() {
  static const std::filesystem::path folder = [] {
    std::random_device random;
    std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("kiv-fuzz-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(fuzz_scratch_folder(), ignored);
    });
    return path;
  }();
  return folder;
}

// Writes `bytes` to `name` in the scratch folder (replacing it) and gives
// the file's path.
inline std::filesystem::path write_fuzz_file(std::string_view name, std::string_view bytes) {
  const std::filesystem::path path = fuzz_scratch_folder() / std::string(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace testing_support
