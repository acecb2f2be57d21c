// The program peerdesk: its start and end on the recording backend, and
// the real program on the offscreen platform (this test runs in a private
// network namespace of its own).

#include "node/window/peerdesk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "node/core/node_directory_lock.h"
#include "node/window/window_test_support.h"
#include "platform/proc/proc.h"
#include "platform/ui/link_channel.h"
#include "platform/ui/recording_ui.h"
#include "tests/support/time_scale.h"

namespace node {
namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;

class PeerdeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::pin_test_environment(home_.path());
    get_local_credential_state() = LocalCredentialState{};
    options_.node_dir = dir_.path();
    options_.credential = CredentialEnv{dir_.path(), {}, testing::quick_verifier};
  }
  void TearDown() override { get_local_credential_state() = LocalCredentialState{}; }

  // The window's events in the main log.
  std::vector<std::string> events() const {
    const std::string id = dir_.read("identity.dat").substr(0, 32);
    std::vector<std::string> gui;
    for (std::string& e : testing::log_events(dir_ / (id + ".log"))) {
      if (e.starts_with("GUI_")) gui.push_back(std::move(e));
    }
    return gui;
  }

  testing::TempDir dir_;
  testing::TempDir home_;
  PeerdeskOptions options_;
  ui::RecordingBackend ui_;
};

TEST_F(PeerdeskTest, IdentityWithoutCredentialRecordEndsWithCodeTwoAndNoWindow) {
  dir_.write("identity.dat", std::string(32, 'b') + "\r\n");
  EXPECT_EQ(run_peerdesk(ui_, options_), 2);
  EXPECT_EQ(ui_.windows_created(), 0);
  ASSERT_EQ(ui_.message_boxes.size(), 1u);
  EXPECT_EQ(ui_.message_boxes[0].spec.title, "7V7 Local Protection");
  EXPECT_EQ(ui_.message_boxes[0].spec.text,
            "Local credential storage is missing, damaged, or does not match identity.dat.\n\n"
            "The node will not start.");
}

TEST_F(PeerdeskTest, ACancelledPromptEndsWithCodeTwo) {
  LocalCredentialState& state = get_local_credential_state();
  ASSERT_EQ(check_local_credential_at_start(state, options_.credential), kCredentialUnprotected);
  ASSERT_TRUE(set_local_credential(state, options_.credential, "", "pw").ok);
  state = LocalCredentialState{};
  EXPECT_EQ(run_peerdesk(ui_, options_), 2);
  EXPECT_EQ(ui_.prompts.size(), 1u);
  EXPECT_EQ(ui_.windows_created(), 0);
}

TEST_F(PeerdeskTest, ClosingTheWindowEndsTheProgramWithCodeZero) {
  ui_.set_driver([this] {
    ui::RecordingWindow* window = ui_.last_window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->click(window_id::kStart));
    window->request_close();
  });
  EXPECT_EQ(run_peerdesk(ui_, options_), 0);
  const std::vector<std::string> all = events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), "GUI_START peerdesk");
  EXPECT_EQ(all.back(), "GUI_EXIT peerdesk");
}

TEST_F(PeerdeskTest, AnotherNodeOfTheDirectoryLeavesTheWindowOpenAndItsStartRefused) {
  // This process stands in for the finance window's rerur.
  std::string error;
  std::optional<platform::proc::LockFile> other = lock_node_directory(dir_.path(), &error);
  ASSERT_TRUE(other) << error;
  const std::string held =
      std::string(kNodeDirectoryBusy) + " (" +
      std::filesystem::path(platform::proc::executable_path().value_or("")).filename().string() +
      ", process " + std::to_string(platform::proc::current_pid()) + ")";
  ui_.set_driver([&] {
    ui::RecordingWindow* window = ui_.last_window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(events(),
              (std::vector<std::string>{
                  "GUI_START peerdesk",
                  "GUI_NODE_LOCK " + held + "; this window's node can start once it has stopped"}));
    ASSERT_TRUE(window->click(window_id::kStart));
    ASSERT_EQ(ui_.message_boxes.size(), 1u);
    EXPECT_EQ(
        ui_.message_boxes[0].spec.text,
        "This node cannot start: " + held + ".\r\nIt can start here once that node has stopped.");
    const std::vector<std::string> after = events();
    ASSERT_GE(after.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(after.end() - 3, after.end()),
              (std::vector<std::string>{"GUI_NODE_START requested", "GUI_NODE_START failed",
                                        "GUI_NODE_LOCK " + held}));
    // Once the other node has gone, this one starts and holds the directory.
    other.reset();
    ASSERT_TRUE(window->click(window_id::kStart));
    EXPECT_EQ(ui_.message_boxes.size(), 1u);
    std::string busy;
    EXPECT_FALSE(lock_node_directory(dir_.path(), &busy));
    EXPECT_EQ(busy, kNodeDirectoryBusy);
    window->request_close();
  });
  EXPECT_EQ(run_peerdesk(ui_, options_), 0);
  EXPECT_TRUE(lock_node_directory(dir_.path(), &error)) << error;
}

TEST_F(PeerdeskTest, ATerminateRequestClosesTheWindow) {
  ui_.set_driver([this] { ui_.request_terminate(); });
  EXPECT_EQ(run_peerdesk(ui_, options_), 0);
  EXPECT_EQ(events().back(), "GUI_EXIT peerdesk");
}

TEST_F(PeerdeskTest, AComeForwardRecordOnItsChannelRaisesTheWindow) {
  ui_.set_driver([this] {
    const std::string name = peerdesk_channel_name(dir_.path());
    EXPECT_TRUE(ui_.deliver_link(name, ui::kComeForwardTag, ""));
    // Nothing else is taken.
    EXPECT_FALSE(ui_.deliver_link(name, ui::kComeForwardTag, "x"));
    EXPECT_FALSE(ui_.deliver_link(name, ui::kComeForwardTag + 1, ""));
    EXPECT_EQ(ui_.last_window()->raises(), 1);
    ui_.last_window()->request_close();
  });
  EXPECT_EQ(run_peerdesk(ui_, options_), 0);
  // The channel goes with the window.
  EXPECT_FALSE(ui_.link_listeners.contains(peerdesk_channel_name(dir_.path())));
}

// The real program, offscreen, ended as a session ends it (SIGTERM).
TEST_F(PeerdeskTest, TheProgramLogsItsStartAndItsExit) {
  const char* bin = std::getenv("KIV_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  platform::proc::SpawnOptions spawn;
  spawn.argv = {std::string(bin) + "/peerdesk"};
  spawn.working_directory = dir_.path().string();
  spawn.stdout_target.mode = platform::proc::Output::pipe;
  spawn.stderr_target.mode = platform::proc::Output::pipe;
  std::string error;
  std::optional<platform::proc::ChildProcess> child =
      platform::proc::ChildProcess::spawn(spawn, &error);
  ASSERT_TRUE(child.has_value()) << error;
  const auto deadline = std::chrono::steady_clock::now() + ::tests::scaled(30s);
  bool started = false;
  while (!started && std::chrono::steady_clock::now() < deadline && child->is_running()) {
    if (dir_.read("identity.dat").size() >= 32) {
      const std::vector<std::string> now = events();
      started = !now.empty() && now.back() == "GUI_START peerdesk";
    }
    if (!started) child->read_output(20ms);
  }
  ASSERT_TRUE(started) << child->take_stderr();
  ASSERT_TRUE(child->terminate());
  const std::optional<int> code = child->wait(::tests::scaled(30s));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << child->take_stderr();
  EXPECT_EQ(events(), (std::vector<std::string>{"GUI_START peerdesk", "GUI_EXIT peerdesk"}));
}

}  // namespace
}  // namespace node
