// A node directory copied with `cp -al`, as backup and snapshot tools do in
// their link mode: every file of the copy is a second name of the
// original's. Both the copy and the original open in kiv_vedevez, in rerur
// and in the finance window (drawn offscreen), one program after the other.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/core/test_temp_dir.h"
#include "platform/files/files.h"
#include "platform/proc/proc.h"
#include "platform/ui/qt_backend.h"
#include "tests/support/rerur_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_text.h"

namespace {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using namespace std::chrono_literals;

struct Ran {
  int code = -1;
  std::string output;
};

// A program of the build, its output and standard error together.
Ran run(std::vector<std::string> argv) {
  platform::proc::SpawnOptions options;
  options.argv = std::move(argv);
  options.search_path = true;
  options.stdout_target.mode = platform::proc::Output::pipe;
  options.stderr_to_stdout = true;
  std::string error;
  std::optional<platform::proc::ChildProcess> child =
      platform::proc::ChildProcess::spawn(options, &error);
  if (!child) return {-1, error};
  Ran result;
  result.code = child->wait(tests::scaled(120s)).value_or(-1);
  result.output = child->take_stdout();
  return result;
}

std::string vedevez_program() { return (fs::path(tests::bin_dir()) / "kiv_vedevez").string(); }

nlink_t names_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_nlink : 0;
}

class DirectoryCopyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new node::testing::TempDir();
    ui::pin_test_environment(home_->path());
    backend_ = ui::make_qt_backend(argc_, argv_).release();
  }
  static void TearDownTestSuite() {
    delete backend_;
    delete home_;
  }

  // kiv_vedevez reads the node's finance rows there.
  static void expect_vedevez_opens(const fs::path& dir) {
    const Ran shown = run({vedevez_program(), "show", "--node", dir.string()});
    EXPECT_EQ(shown.code, 0) << shown.output;
    EXPECT_EQ(shown.output.find("cannot open database"), std::string::npos) << shown.output;
  }
  // rerur starts its node there and stops cleanly.
  static void expect_rerur_opens(const fs::path& dir) {
    tests::RerurProcess node(dir);
    ASSERT_TRUE(node.send("\r\n"));
    ASSERT_TRUE(node.wait_for_output("[PORT] using")) << node.out() << node.err();
    EXPECT_TRUE(node.send("stop\r\n"));
    EXPECT_EQ(node.wait_exit(), 0) << node.err();
    EXPECT_EQ(node.err().find("has another name"), std::string::npos) << node.err();
  }
  // The finance window starts its rerur there and opens on its engine.
  static void expect_finance_window_opens(const fs::path& dir) {
    vedevez::GuiOptions options;
    options.node_directory = dir;
    options.rerur_program = fs::path(tests::bin_dir()) / "rerur";
    auto gui = std::make_unique<vedevez::Gui>(*backend_, options);
    gui->open("");
    EXPECT_NE(gui->engine(), nullptr) << gui->status_text();
    EXPECT_TRUE(gui->has_running_transport()) << gui->status_text();
    gui.reset();  // stops its rerur
  }

  static inline int argc_ = 1;
  static inline char arg0_[] = "directory_copy_test";
  static inline char* argv_[] = {arg0_, nullptr};
  static inline ui::Backend* backend_ = nullptr;
  static inline node::testing::TempDir* home_ = nullptr;

  node::testing::TempDir root_;
};

TEST_F(DirectoryCopyTest, AHardLinkCopyAndItsOriginalOpenInEveryProgram) {
  const fs::path original = root_ / "node";
  const fs::path copy = root_ / "copy";
  fs::create_directories(original);
  ASSERT_NO_THROW(tests::make_identity(original));
  const Ran init = run({vedevez_program(), "init", "--node", original.string()});
  ASSERT_EQ(init.code, 0) << init.output;
  std::ofstream(original / vedevez::kLanguageFile) << "en";
  ASSERT_NO_FATAL_FAILURE(expect_finance_window_opens(original));
  const Ran copied = run({"cp", "-al", original.string(), copy.string()});
  ASSERT_EQ(copied.code, 0) << copied.output;
  for (const char* name :
       {"vedevez_v2.sqlite", "program_bus.sqlite", "identity.dat", "local_credential.json"}) {
    ASSERT_EQ(names_of(copy / name), 2u) << name;
  }

  for (const fs::path& dir : {copy, original}) {
    SCOPED_TRACE(dir.filename().string());
    ASSERT_NO_FATAL_FAILURE(expect_vedevez_opens(dir));
    ASSERT_NO_FATAL_FAILURE(expect_rerur_opens(dir));
    ASSERT_NO_FATAL_FAILURE(expect_finance_window_opens(dir));
  }
}

// A hard-link copy made while the original's node runs shares its
// node.lock: a node started in the copy is refused for that, naming the
// original's directory and node, not as if a node ran in the copy; the
// finance window in the copy says the same in its language. Once the
// original's node has stopped, the copy opens.
TEST_F(DirectoryCopyTest, ACopyBesideItsRunningOriginalNamesTheSharedLockFile) {
  const fs::path original = root_ / "node";
  const fs::path copy = root_ / "copy";
  fs::create_directories(original);
  ASSERT_NO_THROW(tests::make_identity(original));
  auto running = std::make_unique<tests::RerurProcess>(original);
  ASSERT_TRUE(running->send("\r\n"));
  ASSERT_TRUE(running->wait_for_output("[PORT] using")) << running->err();
  const Ran copied = run({"cp", "-al", original.string(), copy.string()});
  ASSERT_EQ(copied.code, 0) << copied.output;
  ASSERT_EQ(names_of(copy / "node.lock"), 2u);
  const std::string shared =
      "this directory's node.lock is a hard link shared with another "
      "directory, " +
      fs::canonical(original).string() + ", whose node holds it (rerur, process " +
      std::to_string(running->pid()) + ")";
  {
    tests::RerurProcess refused(copy);
    (void)refused.send("\r\n");
    EXPECT_EQ(refused.wait_exit(), 1);
    EXPECT_NE(refused.err().find("rerur: " + shared +
                                 "; a node can start here once that one has "
                                 "stopped\n"),
              std::string::npos)
        << refused.err();
    EXPECT_EQ(refused.err().find("another node is running in this directory"), std::string::npos);
  }
  for (const char* language : {"en", "ru"}) {
    std::ofstream(copy / vedevez::kLanguageFile, std::ios::trunc) << language;
    vedevez::GuiOptions options;
    options.node_directory = copy;
    options.rerur_program = fs::path(tests::bin_dir()) / "rerur";
    vedevez::Gui gui(*backend_, options);
    gui.open("");
    EXPECT_FALSE(gui.has_running_transport());
    const std::string expected =
        language == std::string("en")
            ? "rerur could not start: " + shared
            : "rerur не смог запуститься: node.lock этой папки — жёсткая ссылка, общая с другой "
              "папкой, " +
                  fs::canonical(original).string() + ", где его держит узел (rerur, процесс " +
                  std::to_string(running->pid()) + ")";
    EXPECT_NE(gui.status_text().find(expected), std::string::npos) << gui.status_text();
  }
  ASSERT_TRUE(running->send("stop\r\n"));
  EXPECT_EQ(running->wait_exit(), 0);
  running.reset();
  ASSERT_NO_FATAL_FAILURE(expect_rerur_opens(copy));
}

}  // namespace
