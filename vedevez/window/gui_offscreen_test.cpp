// The finance window drawn by Qt on the offscreen platform: a screenshot of
// every page as PNG under the build folder (screenshots/), and the tab bar's
// geometry and owner-drawn colours at fixed pixels.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/ui/image.h"
#include "platform/ui/qt_backend.h"
#include "platform/ui/recording_ui.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_test_support.h"
#include "vedevez/window/gui_text.h"
#include "vedevez/window/single_instance.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;

std::uint32_t pixel_of(ui::Color c) { return ui::argb(255, c.red, c.green, c.blue); }

class GuiOffscreenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new testing::ScratchFolder();
    ui::pin_test_environment(home_->path());
    backend_ = ui::make_qt_backend(argc_, argv_).release();
  }
  static void TearDownTestSuite() {
    delete backend_;
    delete home_;
  }
  void SetUp() override {
    ASSERT_NE(backend_, nullptr);
    gui_ = std::make_unique<Gui>(*backend_, testing::options_without_rerur(node_, nullptr));
    gui_->open("");
  }
  void TearDown() override { gui_.reset(); }

  // A second start of the program on the same node directory with `link`,
  // run beside this window's event loop; its exit code.
  int second_start(const std::string& link, const std::filesystem::path& program_directory) {
    std::atomic<bool> done{false};
    int code = -1;
    std::thread second([&] {
      ui::RecordingBackend ui;
      GuiOptions options = testing::options_without_rerur(node_, nullptr);
      options.program_path = program_directory / "kiv_vedevez_gui";
      code = run_vedevez_gui(ui, {link}, program_directory, options);
      done = true;
    });
    std::unique_ptr<ui::Window> watcher;
    bool quitting = false;
    ui::WindowHandlers handlers;
    handlers.timer = [&](int) {
      if (!done || quitting) return;
      // After what the hand-over posted to the running window.
      quitting = true;
      watcher->post([this] { backend_->quit(0); });
    };
    watcher = backend_->create_window({}, std::move(handlers));
    watcher->start_timer(1, 20);
    backend_->run();
    second.join();
    return code;
  }

  ui::Image screenshot(const std::string& name) {
    const ui::Image shot = gui_->window()->grab();
    std::string error;
    EXPECT_TRUE(ui::write_png_file(shot, (ui::test_screenshot_dir() / name).string(), &error))
        << error;
    return shot;
  }

  static inline int argc_ = 1;
  static inline char arg0_[] = "kiv_vedevez_gui_test";
  static inline char* argv_[] = {arg0_, nullptr};
  static inline ui::Backend* backend_ = nullptr;
  static inline testing::ScratchFolder* home_ = nullptr;

  test_support::TestNode node_;
  std::unique_ptr<Gui> gui_;
};

TEST_F(GuiOffscreenTest, EveryPageHasAScreenshot) {
  for (int page = 0; page < gui::kPageCount; ++page) {
    gui_->set_page(page);
    gui_->show_page();
    const ui::Image shot = screenshot("vedevez_page_" + std::to_string(page) + ".png");
    ASSERT_EQ(shot.width, 1420);
    ASSERT_EQ(shot.height, 900);
    // The tab bar stands on every page.
    EXPECT_EQ(shot.pixel(20, 16), pixel_of(page == 0 ? gui::kGreen : gui::kPurple)) << page;
  }
}

TEST_F(GuiOffscreenTest, TabBarColoursStandAtFixedPixels) {
  ui::Window& w = *gui_->window();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(w.rect(w.find(gui_id::kFirstTab + i)), (ui::Rect{18 + 76 * i, 14, 42, 42}));
  }
  ui::Image shot = screenshot("vedevez_tab_bar_russian.png");
  EXPECT_EQ(shot.pixel(8, 8), pixel_of(gui::kBackground));
  EXPECT_EQ(shot.pixel(19, 15), pixel_of(gui::kGreen));            // Overview, the current tab
  EXPECT_EQ(shot.pixel(18 + 76 + 1, 15), pixel_of(gui::kPurple));  // Assets
  EXPECT_EQ(shot.pixel(1279, 19), pixel_of(gui::kGreen));          // RUS
  EXPECT_EQ(shot.pixel(1349, 19), pixel_of(gui::kPurple));         // ENG
  EXPECT_EQ(shot.pixel(926, 283), pixel_of(gui::kGreen));          // Infocenter, always active

  gui_->handle_main_command(gui_id::kEnglish);
  gui_->handle_main_command(gui_id::kFirstTab + 5);
  shot = screenshot("vedevez_tab_bar_english_orders.png");
  EXPECT_EQ(shot.pixel(19, 15), pixel_of(gui::kPurple));
  EXPECT_EQ(shot.pixel(18 + 5 * 76 + 1, 15), pixel_of(gui::kGreen));
  EXPECT_EQ(shot.pixel(1279, 19), pixel_of(gui::kPurple));
  EXPECT_EQ(shot.pixel(1349, 19), pixel_of(gui::kGreen));
  // White letters inside the tab.
  int white = 0;
  for (int y = 14; y < 56; ++y) {
    for (int x = 18 + 5 * 76; x < 60 + 5 * 76; ++x) {
      white += shot.pixel(x, y) == ui::argb(255, 255, 255, 255);
    }
  }
  EXPECT_GT(white, 10);
}

TEST_F(GuiOffscreenTest, ASecondStartHandsItsLinkToTheRunningWindowAndEnds) {
  ASSERT_FALSE(gui_->acquire_instance_lock(""));
  testing::ScratchFolder program;
  const std::string head = "kiv://chat?node_id=" + std::string(32, 'a') + "&message=";
  std::string link = head;
  while (link.size() + 3 <= 16384) link += "%41";
  link += std::string(16384 - link.size(), 'B');
  ASSERT_EQ(link.size(), 16384u);
  EXPECT_EQ(second_start(link, program.path()), 0);
  ASSERT_NE(gui_->active_popup(), nullptr);
  EXPECT_EQ(gui_->active_popup()->title(), "Чат — черновик из браузера");

  EXPECT_EQ(second_start(link + "B", program.path()), 2);
  EXPECT_NE(testing::read_file(program.path() / kErrorLogFile).find(kLinkNotAcceptedText),
            std::string::npos);
  // Without a link the running window is only asked to come forward.
  EXPECT_EQ(second_start("", program.path()), 0);
}

}  // namespace
}  // namespace vedevez
