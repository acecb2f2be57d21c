// The main window drawn by Qt on the offscreen platform: the controls at
// their client coordinates, the owner-drawn colours at fixed pixels, and
// screenshots as PNG files under the build folder (screenshots/).

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "node/window/node_window.h"
#include "node/window/peerdesk.h"
#include "node/window/window_test_support.h"
#include "platform/ui/image.h"
#include "platform/ui/qt_backend.h"

namespace node {
namespace {

namespace ui = platform::ui;

constexpr std::uint32_t kWhitePixel = ui::argb(255, 255, 255, 255);

// Pixels of `area` whose red, green and blue all lie at or above `level`
// (anti-aliased text is partly lighter than its colour).
int count_light_pixels(const ui::Image& image, ui::Rect area, std::uint32_t level) {
  int n = 0;
  for (int y = area.y; y < area.y + area.height; ++y) {
    for (int x = area.x; x < area.x + area.width; ++x) {
      const std::uint32_t p = image.pixel(x, y);
      n += ((p >> 16) & 0xff) >= level && ((p >> 8) & 0xff) >= level && (p & 0xff) >= level;
    }
  }
  return n;
}

class NodeWindowOffscreenTest : public testing::OffscreenSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(backend_, nullptr);
    get_local_credential_state() = LocalCredentialState{};
    env_ = CredentialEnv{dir_.path(), {}, testing::quick_verifier};
    ASSERT_EQ(check_local_credential_at_start(get_local_credential_state(), env_),
              kCredentialUnprotected);
    handle_ = std::make_unique<NodeHandle>(window_node_options(dir_.path(), layers_));
    window_ = std::make_unique<NodeWindow>(*backend_, *handle_,
                                           window_options(dir_.path(), env_, nullptr, layers_));
    ASSERT_TRUE(window_->create());
  }
  void TearDown() override {
    window_.reset();
    handle_.reset();
    get_local_credential_state() = LocalCredentialState{};
  }

  ui::Image screenshot(const std::string& name) {
    const ui::Image shot = window_->window().grab();
    std::string error;
    EXPECT_TRUE(ui::write_png_file(shot, (ui::test_screenshot_dir() / name).string(), &error))
        << error;
    return shot;
  }

  testing::TempDir dir_;
  CredentialEnv env_;
  NodeLayers layers_;
  std::unique_ptr<NodeHandle> handle_;
  std::unique_ptr<NodeWindow> window_;
};

TEST_F(NodeWindowOffscreenTest, TheMainPageStandsAtItsClientCoordinates) {
  ui::Window& w = window_->window();
  EXPECT_EQ(w.client_size(), kNodeWindowClient);
  for (const testing::PlacedControl& placed : testing::main_page_layout()) {
    if (placed.id == 0) continue;
    EXPECT_EQ(w.rect(w.find(placed.id)), placed.rect) << placed.id;
    if (placed.id != 1007 && placed.id != 1009 && placed.id != 1950) {
      EXPECT_EQ(w.text(w.find(placed.id)), placed.caption) << placed.id;
    }
  }
  const ui::Image shot = screenshot("peerdesk_main.png");
  ASSERT_EQ(shot.width, kNodeWindowClient.width);
  ASSERT_EQ(shot.height, kNodeWindowClient.height);
  EXPECT_EQ(shot.pixel(8, 8), kWhitePixel);                               // the window background
  EXPECT_EQ(shot.pixel(300, 450), kWhitePixel);                           // inside the log pane
  EXPECT_NE(shot.pixel(80, 222), kWhitePixel);                            // the Start button's face
  EXPECT_GT(400 - count_light_pixels(shot, {20, 20, 40, 10}, 255u), 10);  // "Status:" is written
}

TEST_F(NodeWindowOffscreenTest, TheShutdownButtonIsPaintedInItsColours) {
  window_->show_service_page();
  const ui::Image shot = screenshot("peerdesk_service.png");
  EXPECT_EQ(shot.pixel(25, 343), ui::argb(255, 122, 28, 20));  // fill
  EXPECT_EQ(shot.pixel(190, 368), ui::argb(255, 122, 28, 20));
  EXPECT_EQ(shot.pixel(20, 338), ui::argb(255, 83, 18, 14));  // border
  EXPECT_EQ(shot.pixel(199, 373), ui::argb(255, 83, 18, 14));
  EXPECT_GT(count_light_pixels(shot, {60, 346, 100, 20}, 200u), 40);  // "Shutdown node"
  EXPECT_EQ(shot.pixel(8, 8), kWhitePixel);
}

TEST_F(NodeWindowOffscreenTest, EveryPageIsDrawnAndSavedAsAScreenshot) {
  const struct {
    const char* name;
    std::function<void()> show;
  } pages[] = {
      {"chat", [this] { window_->show_chat_page(); }},
      {"mail", [this] { window_->show_mail_page(); }},
      {"files", [this] { window_->show_files_page(); }},
      {"security", [this] { window_->show_security_page(); }},
      {"programs", [this] { window_->show_programs_page(); }},
      {"bluetooth", [this] { window_->show_program_subpage(1); }},
      {"lan", [this] { window_->show_program_subpage(2); }},
      {"relay", [this] { window_->show_program_subpage(3); }},
  };
  for (const auto& page : pages) {
    page.show();
    const ui::Image shot = screenshot(std::string("peerdesk_") + page.name + ".png");
    ASSERT_EQ(shot.width, kNodeWindowClient.width) << page.name;
    // Each page has its "Back" or "Programs" button at the top right.
    EXPECT_NE(shot.pixel(690, 30), kWhitePixel) << page.name;
  }
  // The identity picture of the main page is drawn (on a thread of its
  // own at the first start).
  window_->finish_identity_picture();
  window_->show_main_page();
  const ui::Image main = screenshot("peerdesk_main_picture.png");
  int coloured = 0;
  for (int y = 90; y < 182; ++y) {
    for (int x = 472; x < 564; ++x) coloured += main.pixel(x, y) != kWhitePixel;
  }
  EXPECT_GT(coloured, 20);
}

}  // namespace
}  // namespace node
