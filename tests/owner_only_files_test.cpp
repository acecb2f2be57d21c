// The files that hold keys, containers, mail and logs are their owner's
// alone after a fresh start of each program (rerur, peerdesk offscreen,
// kiv_vedevez, kiv_vedevez_gui offscreen, kiv_chess), and a start narrows the same
// files left readable by an earlier version.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/proc/proc.h"
#include "platform/ui/qt_backend.h"
#include "tests/support/mail_scenario.h"
#include "tests/support/rerur_process.h"
#include "tests/support/side_by_side.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"

namespace {

namespace fs = std::filesystem;
namespace proc = platform::proc;
using namespace std::chrono_literals;

constexpr char kNode[] = "0123456789abcdef0123456789abcdef";

// Group and other permission bits of what is at `path`; 0777 when nothing is.
unsigned others_of(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || !fs::exists(status)) return 0777;
  return static_cast<unsigned>(status.permissions() & fs::perms::all) & 077u;
}

bool wait_for_files(const fs::path& dir, const std::vector<std::string>& names) {
  return tests::wait_until(
      [&] {
        return std::all_of(names.begin(), names.end(),
                           [&](const std::string& name) { return fs::exists(dir / name); });
      },
      tests::scaled(60s));
}

class OwnerOnlyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ =
        fs::temp_directory_path() / ("kiv_modes_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_ / "node");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path dir() const { return root_ / "node"; }

  // A file left readable by others, as an earlier version made it.
  void leave_readable(const std::string& name, const std::string& text = "") {
    const fs::path path = dir() / name;
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(platform::files::write_file(path.string(), text));
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    fs::permissions(path.parent_path(), fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
  }
  void expect_owner_only(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      EXPECT_EQ(others_of(dir() / name), 0u) << name;
    }
  }
  void write_credential() {
    ASSERT_TRUE(platform::files::write_file((dir() / "local_credential.json").string(),
                                            std::string("{\"node_id\":\"") + kNode + "\"}"));
  }

  fs::path root_;
};

TEST_F(OwnerOnlyFiles, TheNodeMakesAndNarrowsItsBusLogsAndMail) {
  leave_readable("mail/inbox/old.json", "{}");
  leave_readable("old.debug.log");
  tests::RerurProcess node(dir());
  ASSERT_TRUE(node.send("\r\n"));
  ASSERT_TRUE(node.wait_for_output("[PORT] using ")) << node.out() << node.err();
  const std::string id =
      platform::files::read_file((dir() / "identity.dat").string()).value_or("").substr(0, 32);
  const std::vector<std::string> files = {"identity.dat",
                                          "local_credential.json",
                                          "program_bus.sqlite",
                                          "program_bus.sqlite-wal",
                                          "program_bus.sqlite-shm",
                                          id + ".log",
                                          id + ".debug.log",
                                          "mail",
                                          "mail/inbox",
                                          "mail/inbox/old.json",
                                          "old.debug.log"};
  ASSERT_TRUE(wait_for_files(dir(), files));
  expect_owner_only(files);
  ASSERT_TRUE(node.send("stop\r\n"));
  node.wait_exit();
}

// The window starts its node only when asked; the files of a running node
// are the first case's.
TEST_F(OwnerOnlyFiles, TheNodeWindowMakesAndNarrowsItsIdentityAndLogs) {
  platform::ui::pin_test_environment(root_ / "home");
  leave_readable("old.log");
  proc::SpawnOptions options;
  options.argv = {tests::bin_dir() + "/peerdesk"};
  options.working_directory = dir().string();
  options.stdout_target.mode = proc::Output::pipe;
  options.stderr_target.mode = proc::Output::pipe;
  std::string error;
  std::optional<proc::ChildProcess> window = proc::ChildProcess::spawn(options, &error);
  ASSERT_TRUE(window) << error;
  const bool has_identity = wait_for_files(dir(), {"identity.dat"});
  const std::string id =
      platform::files::read_file((dir() / "identity.dat").string()).value_or("").substr(0, 32);
  const std::vector<std::string> files = {"identity.dat", "local_credential.json", id + ".log",
                                          id + ".debug.log", "old.log"};
  const bool is_ready = has_identity && wait_for_files(dir(), files);
  EXPECT_TRUE(is_ready) << window->take_stdout() << window->take_stderr();
  if (is_ready) expect_owner_only(files);
  window->kill();
  (void)window->wait(tests::scaled(10s));
}

TEST_F(OwnerOnlyFiles, TheFinanceConsoleMakesAndNarrowsItsDatabasesAndFolders) {
  write_credential();
  leave_readable("program_bus.sqlite");
  leave_readable(std::string(kNode) + ".vedevez.kiv.log");
  const tests::ProgramRun run = tests::run_kiv_vedevez({"init", "--node", dir().string()});
  ASSERT_EQ(run.code, 0) << run.err;
  expect_owner_only({"vedevez_v2.sqlite", "program_bus.sqlite",
                     std::string(kNode) + ".vedevez.kiv.log", "Export", "Import", "Import/native"});
}

TEST_F(OwnerOnlyFiles, TheFinanceWindowMakesItsDatabasesOwnerOnly) {
  platform::ui::pin_test_environment(root_ / "home");
  // The credential is there already, so the window opens its engine even
  // while its rerur is slow to start (the node's files are the first case's).
  write_credential();
  for (const char* name : {"kiv_vedevez_gui", "rerur"}) {
    fs::copy_file(tests::bin_dir() + "/" + name, dir() / name);
  }
  proc::SpawnOptions options;
  options.argv = {(dir() / "kiv_vedevez_gui").string()};
  options.working_directory = root_.string();
  options.stdout_target.mode = proc::Output::pipe;
  options.stderr_target.mode = proc::Output::pipe;
  std::string error;
  std::optional<proc::ChildProcess> window = proc::ChildProcess::spawn(options, &error);
  ASSERT_TRUE(window) << error;
  // The window holds its connections open while it runs.
  const std::vector<std::string> files = {"vedevez_v2.sqlite",      "vedevez_v2.sqlite-wal",
                                          "vedevez_v2.sqlite-shm",  "program_bus.sqlite",
                                          "program_bus.sqlite-wal", "program_bus.sqlite-shm",
                                          "Import/native"};
  const bool is_ready = wait_for_files(dir(), files);
  EXPECT_TRUE(is_ready) << window->take_stdout() << window->take_stderr();
  if (is_ready) expect_owner_only(files);
  window->kill();
  (void)window->wait(tests::scaled(10s));
  for (int pid : proc::find_processes_by_executable((dir() / "rerur").string())) {
    ::kill(pid, SIGKILL);
  }
}

TEST_F(OwnerOnlyFiles, TheChessProgramMakesAndNarrowsItsDatabases) {
  leave_readable("program_bus.sqlite");
  for (const char* option : {"--init-db", "--init-bus"}) {
    const std::string file =
        option == std::string("--init-db") ? "chess.sqlite" : "program_bus.sqlite";
    proc::SpawnOptions options;
    options.argv = {tests::bin_dir() + "/kiv_chess", option, (dir() / file).string()};
    options.stdout_target.mode = proc::Output::pipe;
    options.stderr_target.mode = proc::Output::pipe;
    std::string error;
    std::optional<proc::ChildProcess> chess = proc::ChildProcess::spawn(options, &error);
    ASSERT_TRUE(chess) << error;
    EXPECT_EQ(chess->wait(tests::scaled(60s)), 0) << option << chess->take_stderr();
  }
  expect_owner_only({"chess.sqlite", "program_bus.sqlite"});
}

}  // namespace
