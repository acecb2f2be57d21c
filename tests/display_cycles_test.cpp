// peerdesk and kiv_vedevez_gui as programs on an X display of their own
// (Xvfb): each is started and closed thirty times, every start waits until
// its window is viewable at its size on the display, every close must end
// with exit code 0 (the program's standard error is in the failure). The
// closes take turns: the request to end that a session's logout sends
// (SIGTERM), and the window's close button as a window manager passes it
// on (WM_DELETE_WINDOW). kiv_vedevez_gui's first start is in a fresh node directory, with
// rerur beside it; the time until its window is viewable is printed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node/core/test_temp_dir.h"
#include "platform/files/files.h"
#include "platform/proc/proc.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"
#include "tests/support/x_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// KIV_DISPLAY_CYCLES sets another count for a run by hand.
int cycles() {
  const char* count = std::getenv("KIV_DISPLAY_CYCLES");
  return count != nullptr && std::atoi(count) > 0 ? std::atoi(count) : 30;
}
// A start under the sanitizers on a loaded machine; the figure is printed.
constexpr auto kStartDeadline = 60s;

fs::path bin_dir() {
  const char* bin = std::getenv("KIV_BIN_DIR");
  return bin != nullptr ? fs::path(bin) : fs::current_path();
}

struct Program {
  fs::path path;
  fs::path working_directory;
  std::string title;
  int width = 0;       // of the top-level window, as the server reports it
  int min_height = 0;  // its client area (and a menu bar above it)
};

bool has_size(const std::string& size, const Program& program) {
  const std::size_t x = size.find('x');
  if (x == std::string::npos) return false;
  return std::stoi(size.substr(0, x)) == program.width &&
         std::stoi(size.substr(x + 1)) >= program.min_height;
}

class DisplayCyclesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path() / "runtime");
    fs::permissions(home_.path() / "runtime", fs::perms::owner_all);
  }

  // One start: the milliseconds until the window is viewable at its size,
  // then the close and its exit code.
  void cycle(const Program& program, int round, std::int64_t* viewable_ms) {
    platform::proc::SpawnOptions options;
    options.argv = {program.path.string()};
    options.working_directory = program.working_directory.string();
    const fs::path log = home_.path() / (program.path.filename().string() + ".stderr");
    options.stdout_target.mode = platform::proc::Output::discard;
    options.stderr_target.mode = platform::proc::Output::file;
    options.stderr_target.path = log.string();
    options.extra_environment = {tests::quick_credential_asan_options(),
                                 "DISPLAY=" + display_.name(),
                                 "QT_QPA_PLATFORM=xcb",
                                 "QT_SCALE_FACTOR=1",
                                 "QT_ENABLE_HIGHDPI_SCALING=0",
                                 "HOME=" + home_.path().string(),
                                 "XDG_CONFIG_HOME=" + (home_.path() / ".config").string(),
                                 "XDG_DATA_HOME=" + (home_.path() / ".local/share").string(),
                                 "XDG_CACHE_HOME=" + (home_.path() / ".cache").string(),
                                 "XDG_RUNTIME_DIR=" + (home_.path() / "runtime").string()};
    const auto started = Clock::now();
    std::string error;
    std::optional<platform::proc::ChildProcess> child =
        platform::proc::ChildProcess::spawn(options, &error);
    ASSERT_TRUE(child) << error;
    std::string size;
    while (size.empty() && Clock::now() - started < tests::scaled(kStartDeadline) &&
           child->is_running()) {
      size = tests::viewable_window_size(display_.name(), program.title);
      if (size.empty()) std::this_thread::sleep_for(20ms);
    }
    *viewable_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    EXPECT_TRUE(has_size(size, program)) << program.title << " round " << round << ": " << size;
    if (round % 2 == 0 || !tests::request_window_close(display_.name(), program.title)) {
      (void)child->terminate();
    }
    const std::optional<int> code = child->wait(tests::scaled(30s));
    if (!code) (void)child->kill();
    const std::string stderr_text = platform::files::read_file(log.string()).value_or("");
    ASSERT_TRUE(code.has_value()) << program.title << " round " << round << " did not end";
    ASSERT_EQ(*code, 0) << program.title << " round " << round << ":\n" << stderr_text;
  }

  tests::XDisplay display_;
  node::testing::TempDir home_;
};

TEST_F(DisplayCyclesTest, PeerdeskStartsAndClosesThirtyTimes) {
  node::testing::TempDir dir;
  const Program peerdesk{bin_dir() / "peerdesk", dir.path(), "7V7 Node GUI", 774, 586};
  std::int64_t slowest = 0;
  const int count = cycles();
  for (int round = 0; round < count; ++round) {
    std::int64_t ms = 0;
    cycle(peerdesk, round, &ms);
    if (HasFatalFailure()) return;
    slowest = std::max(slowest, ms);
  }
  std::cout << "peerdesk: slowest of " << count << " starts viewable after " << slowest
            << " ms\n";
}

TEST_F(DisplayCyclesTest, KivVedevezGuiStartsInAFreshNodeDirectoryAndClosesThirtyTimes) {
  node::testing::TempDir dir;
  // The node directory is the program's own: the programs are copied there.
  for (const char* name : {"kiv_vedevez_gui", "rerur"}) {
    fs::copy_file(bin_dir() / name, dir.path() / name);
  }
  const Program gui{dir.path() / "kiv_vedevez_gui", dir.path(), "Kiv Vedevez", 1420, 900};
  std::int64_t first = 0;
  std::int64_t slowest = 0;
  const int count = cycles();
  for (int round = 0; round < count; ++round) {
    std::int64_t ms = 0;
    cycle(gui, round, &ms);
    if (HasFatalFailure()) return;
    if (round == 0) first = ms;
    slowest = std::max(slowest, ms);
  }
  std::cout << "kiv_vedevez_gui: the first start in a fresh node directory viewable after " << first
            << " ms; slowest of " << count << " starts " << slowest << " ms\n";
}

}  // namespace
