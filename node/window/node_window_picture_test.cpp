// The own picture identity as the window opens: a picture that must be
// drawn anew is drawn on a thread of its own while the window is already
// up (showing the stored picture, if any); the files it leaves are those a
// drawing on the window's thread leaves, and a window that closes while
// it draws ends it and writes nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "node/window/node_window.h"
#include "node/window/picture_identity.h"
#include "node/window/window_test_support.h"

namespace node {
namespace {

namespace ui = platform::ui;
using Events = std::vector<std::string>;

class NodeWindowPictureTest : public testing::NodeWindowFixture {
 protected:
  // Each drawing waits for release() (or for its stop) before it draws.
  NodeWindowPictureTest() {
    draw_identity_ = [this](IdentityPictureState state, std::stop_token stop) {
      {
        std::unique_lock lock(mutex_);
        ++drawings_;
        changed_.notify_all();
        changed_.wait(lock, stop, [this] { return released_; });
      }
      return draw_identity_files(std::move(state), std::move(stop));
    };
  }

  void wait_for_drawing(int count) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return drawings_ >= count; }));
  }
  void release(bool released) {
    std::lock_guard lock(mutex_);
    released_ = released;
    changed_.notify_all();
  }
  // Runs posted tasks until the window shows its own picture.
  bool run_until_shown(const NodeWindow& window) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!window.own_picture().ok && std::chrono::steady_clock::now() < deadline) {
      ui_.run_posted();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return window.own_picture().ok;
  }
  // From the debug log, where these events go.
  Events picture_events() const {
    Events out;
    for (const std::string& e : testing::log_events(dir_ / (node_id() + ".debug.log"))) {
      if (e.starts_with("PICTURE_IDENTITY")) out.push_back(e);
    }
    return out;
  }
  // The three files in the node directory equal those that a drawing for
  // `log_size` on the window's thread writes.
  void expect_files_as_drawn(std::uint64_t log_size) {
    node::testing::TempDir reference;
    ASSERT_TRUE(render_identity_picture(reference.path(), node_id(), log_size, false, false).ok);
    for (const char* name :
         {"picture_identity.png", "picture_identity_preview.png", "picture_identity.cache"}) {
      EXPECT_EQ(dir_.read(name), reference.read(name)) << name;
    }
  }
  ui::Image shown_picture(ui::RecordingWindow& window) const {
    return window.state(window_id::kPicture)->image;
  }
  ui::Image preview_on_white() const {
    std::string error;
    const std::optional<ui::Image> preview =
        ui::read_image_file((dir_ / "picture_identity_preview.png").string(), &error);
    return preview ? picture_on_white(*preview, 96) : ui::Image{};
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  int drawings_ = 0;
  bool released_ = false;
};

TEST_F(NodeWindowPictureTest, TheWindowIsUpWhileItsPictureIsDrawnAndShowsItWhenDone) {
  // The first start: nothing stored, so the control stays empty meanwhile.
  wait_for_drawing(1);
  EXPECT_TRUE(recording_->is_shown());
  EXPECT_TRUE(recording_->has_timer(window_id::kRefreshTimer));
  EXPECT_FALSE(window_->own_picture().ok);
  EXPECT_TRUE(shown_picture(*recording_).empty());
  EXPECT_EQ(picture_events(), Events{});
  release(true);
  ASSERT_TRUE(run_until_shown(*window_));
  const IdentityPictureState first = window_->own_picture();
  EXPECT_EQ(first.point_count, identity_point_count(first.log_size));
  EXPECT_EQ(picture_events(), (Events{"PICTURE_IDENTITY load " + node_id() +
                                      " bytes=" + std::to_string(first.log_size) +
                                      " points=" + std::to_string(first.point_count)}));
  expect_files_as_drawn(first.log_size);
  EXPECT_EQ(shown_picture(*recording_).pixels, preview_on_white().pixels);

  // A later start with a longer log: the stored picture shows while the
  // picture of the new size is drawn.
  window_.reset();
  ui_.run_posted();
  const std::vector<std::uint32_t> stored = preview_on_white().pixels;
  release(false);
  NodeWindowOptions options = window_options(dir_.path(), env_, &desktop_, layers_);
  options.draw_identity = draw_identity_;
  NodeWindow second(ui_, *handle_, std::move(options));
  ASSERT_TRUE(second.create());
  ui::RecordingWindow* shown = ui_.last_window();
  wait_for_drawing(2);
  EXPECT_TRUE(shown->is_shown());
  EXPECT_FALSE(second.own_picture().ok);
  EXPECT_EQ(shown_picture(*shown).pixels, stored);
  release(true);
  ASSERT_TRUE(run_until_shown(second));
  const IdentityPictureState later = second.own_picture();
  ASSERT_GT(later.log_size, first.log_size);
  ASSERT_NE(later.point_count, first.point_count);
  expect_files_as_drawn(later.log_size);
  EXPECT_NE(shown_picture(*shown).pixels, stored);
  EXPECT_EQ(shown_picture(*shown).pixels, preview_on_white().pixels);
}

TEST_F(NodeWindowPictureTest, AWindowClosedWhileItsPictureIsDrawnEndsTheDrawing) {
  wait_for_drawing(1);
  recording_->request_close();
  ui_.run_posted();
  window_.reset();  // would wait for good if the drawing were not stopped
  EXPECT_EQ(picture_events(), Events{});
  EXPECT_FALSE(dir_.exists("picture_identity.png"));
  EXPECT_FALSE(dir_.exists("picture_identity.png.tmp"));
  EXPECT_FALSE(dir_.exists("picture_identity.cache"));
}

TEST_F(NodeWindowPictureTest, TheToolWindowWaitsForTheDrawingOfTheOwnPicture) {
  wait_for_drawing(1);
  release(true);
  ASSERT_TRUE(recording_->click(window_id::kPicture));
  ui::RecordingWindow* tool = ui_.last_window();
  ASSERT_NE(tool, recording_);
  EXPECT_TRUE(window_->own_picture().ok);
  EXPECT_TRUE(tool->text(tool->find(13)).starts_with("OWN PICTURE | "))
      << tool->text(tool->find(13));
  // The finished drawing was shown once; the tool window took it as it is.
  ui_.run_posted();
  const Events events = picture_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with("PICTURE_IDENTITY load ")) << events[0];
  EXPECT_TRUE(events[1].starts_with("PICTURE_IDENTITY recreate ")) << events[1];
  EXPECT_EQ(drawings_, 1);
}

}  // namespace
}  // namespace node
