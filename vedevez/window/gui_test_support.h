#pragma once
// Tests only: a node directory with its credential file, a home folder for
// the window layer, and a `Gui` on it whose rerur and clock the test picks.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdlib.h>
#include <time.h>
#include <string>

#include "platform/ui/qt_backend.h"
#include "platform/ui/recording_ui.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_text.h"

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

// An English window on a fresh node without rerur, on the recording
// backend, open on the Overview.
class RecordingGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ui::pin_test_environment(home_.path());
    setenv("TZ", "UTC", 1);
    tzset();
    write_file(node_.path() / kLanguageFile, "en");
    gui_ = std::make_unique<Gui>(ui_, options_without_rerur(node_, &now_));
    gui_->open("");
    window_ = ui_.last_window();
    ASSERT_NE(window_, nullptr);
    ASSERT_NE(gui_->engine(), nullptr);
  }

  void sql(const std::string& text) { exec_sql(gui_->engine()->db(), text); }
  void show(int page) {
    gui_->set_page(page);
    gui_->show_page();
  }
  std::string last_box() const {
    return ui_.message_boxes.empty() ? std::string() : ui_.message_boxes.back().spec.text;
  }
  platform::ui::RecordingWindow* popup() const {
    return dynamic_cast<platform::ui::RecordingWindow*>(gui_->active_popup());
  }

  ScratchFolder home_;
  test_support::TestNode node_;
  std::int64_t now_ = 1700000000;
  platform::ui::RecordingBackend ui_;
  std::unique_ptr<Gui> gui_;
  platform::ui::RecordingWindow* window_ = nullptr;
};

}  // namespace vedevez::testing
