// Eight finance windows (kiv_vedevez_gui on the offscreen platform), each
// the program of a node directory of its own, started at the same moment,
// ten rounds: every one registers the kiv:// handler for the user without
// an error and opens. A registration that fails shows its warning box
// before the window takes its node directory, so a window that never opens
// its finance database is one whose registration failed.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files/files.h"
#include "platform/proc/proc.h"
#include "platform/ui/qt_backend.h"
#include "tests/support/mail_scenario.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"
#include "vedevez/window/gui_text.h"
#include "vedevez/window/link_protocol.h"

namespace {

namespace fs = std::filesystem;
namespace proc = platform::proc;
using namespace std::chrono_literals;

constexpr int kWindows = 8;
constexpr int kRounds = 10;

using tests::read_text;
using tests::wait_until;

class LinkRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ =
        fs::temp_directory_path() / ("kiv_links_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_);
    // One user's home for every window, as on one desktop.
    platform::ui::pin_test_environment(root_ / "home");
  }
  void TearDown() override {
    for (std::optional<proc::ChildProcess>& window : windows_) {
      if (window) window->kill();
    }
    if (!std::getenv("KIV_KEEP_SCENARIO")) fs::remove_all(root_);
  }

  // A node directory holding the finance window's program (a second name
  // of the build's, else a copy) and a credential record, so the window
  // opens its finance core without a node.
  fs::path node_directory(int round, int i) {
    const fs::path dir = root_ / ("r" + std::to_string(round) + "-" + std::to_string(i));
    fs::create_directories(dir);
    const fs::path program = fs::path(tests::bin_dir()) / "kiv_vedevez_gui";
    std::error_code error;
    fs::create_hard_link(program, dir / "kiv_vedevez_gui", error);
    if (error) fs::copy_file(program, dir / "kiv_vedevez_gui");
    const std::string id = std::string(29, 'a') + std::to_string(100 + round * kWindows + i);
    EXPECT_TRUE(platform::files::write_file((dir / "local_credential.json").string(),
                                            "{\"node_id\":\"" + id + "\"}"));
    return dir;
  }

  fs::path root_;
  std::vector<std::optional<proc::ChildProcess>> windows_;
};

TEST_F(LinkRegistration, EightWindowsStartedAtOnceRegisterWithoutAnError) {
  const fs::path applications = root_ / "home/.local/share/applications";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<fs::path> dirs;
    for (int i = 0; i < kWindows; ++i) dirs.push_back(node_directory(round, i));
    windows_.clear();
    for (const fs::path& dir : dirs) {
      proc::SpawnOptions options;
      options.argv = {(dir / "kiv_vedevez_gui").string()};
      options.working_directory = root_.string();
      options.stdout_target.mode = proc::Output::discard;
      options.stderr_target.mode = proc::Output::discard;
      std::string error;
      windows_.push_back(proc::ChildProcess::spawn(options, &error));
      ASSERT_TRUE(windows_.back()) << error;
    }
    const auto opened = [](const fs::path& dir) {
      return fs::exists(dir / "vedevez_v2.sqlite-wal");
    };
    const bool all_opened = wait_until(
        [&] { return std::all_of(dirs.begin(), dirs.end(), opened); }, tests::scaled(60s));
    for (const fs::path& dir : dirs) {
      EXPECT_TRUE(opened(dir)) << dir.filename() << " never opened: its start stopped at a box";
      EXPECT_EQ(read_text(dir / vedevez::kErrorLogFile), "") << dir.filename();
    }
    for (std::optional<proc::ChildProcess>& window : windows_) {
      window->kill();
      (void)window->wait(tests::scaled(10s));
    }
    windows_.clear();
    if (!all_opened) break;

    // The entry is whole and one window's; no temporary name is left.
    const std::string entry = read_text(applications / vedevez::kDesktopEntryName);
    EXPECT_TRUE(std::any_of(dirs.begin(), dirs.end(), [&](const fs::path& dir) {
      return entry == vedevez::desktop_entry_text(dir / "kiv_vedevez_gui");
    })) << entry;
    for (const auto& file : fs::directory_iterator(applications)) {
      EXPECT_EQ(file.path().filename(), vedevez::kDesktopEntryName) << "left beside it";
    }
    EXPECT_EQ(read_text(root_ / "home/.config/mimeapps.list"), vedevez::with_kiv_default(""));
  }
}

}  // namespace
