#pragma once
// Tests only: a node directory with its credential file, a home folder for
// the window layer, and a `Gui` on it whose rerur and clock the test picks.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "platform/ui/qt_backend.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/window/gui.h"

namespace vedevez::testing {

// A fresh folder, removed with its content.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::random_device random;
    do {
      path_ = std::filesystem::temp_directory_path() /
              ("vedevez-gui-" + std::to_string(random()) + std::to_string(random()));
    } while (!std::filesystem::create_directory(path_));
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Options of a window on `node` with no rerur beside it.
inline GuiOptions options_without_rerur(const test_support::TestNode& node, std::int64_t* clock) {
  GuiOptions options;
  options.node_directory = node.path();
  options.rerur_program = node.path() / "no-such-rerur";
  if (clock != nullptr) options.clock = [clock] { return *clock; };
  return options;
}

}  // namespace vedevez::testing
