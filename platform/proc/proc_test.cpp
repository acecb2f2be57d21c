#include "platform/proc/proc.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace platform::proc {
namespace {

using namespace std::chrono_literals;

class ProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "proc_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

SpawnOptions command(std::vector<std::string> argv) {
  SpawnOptions options;
  options.argv = std::move(argv);
  return options;
}

OutputTarget to(Output mode, std::string path = {}) {
  OutputTarget target;
  target.mode = mode;
  target.path = std::move(path);
  return target;
}

ChildProcess start(const SpawnOptions& options) {
  std::string error;
  auto child = ChildProcess::spawn(options, &error);
  if (!child) ADD_FAILURE() << error;
  return std::move(*child);
}

TEST_F(ProcTest, CatEchoesStandardInput) {
  SpawnOptions options = command({"/bin/cat"});
  options.stdin_pipe = true;
  options.stdout_target = to(Output::pipe);
  ChildProcess cat = start(options);
  ASSERT_TRUE(cat.write_stdin("secret line\r\n"));
  ASSERT_TRUE(cat.write_stdin("mail refresh\r\n"));
  EXPECT_TRUE(cat.is_running());
  cat.close_stdin();
  EXPECT_EQ(cat.wait(5s), 0);
  EXPECT_EQ(cat.take_stdout(), "secret line\r\nmail refresh\r\n");
  EXPECT_FALSE(cat.is_running());
  EXPECT_FALSE(cat.write_stdin("late"));
}

TEST_F(ProcTest, ExitCodesAndOutputTargets) {
  struct Case {
    const char* script;
    int code;
  };
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"exit 255", 255},
                        Case{"kill -TERM $$", 128 + SIGTERM}}) {
    ChildProcess child = start(command({"/bin/sh", "-c", c.script}));
    EXPECT_EQ(child.wait(5s), c.code) << c.script;
    EXPECT_EQ(child.exit_code(), c.code);
  }

  std::string log = dir_ + "/out.log";
  SpawnOptions options = command({"/bin/sh", "-c", "echo out; echo err >&2; pwd; echo $KIV_X"});
  options.working_directory = dir_;
  options.stdout_target = to(Output::file, log);
  options.stderr_to_stdout = true;
  options.extra_environment = {"KIV_X=set"};
  ChildProcess both = start(options);
  EXPECT_EQ(both.wait(5s), 0);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "out\nerr\n" + std::filesystem::canonical(dir_).string() + "\nset\n");

  options = command({"sh", "-c", "echo out; echo err >&2"});
  options.search_path = true;
  options.stdout_target = to(Output::discard);
  options.stderr_target = to(Output::pipe);
  ChildProcess split = start(options);
  EXPECT_EQ(split.wait(5s), 0);
  EXPECT_EQ(split.take_stderr(), "err\n");
  EXPECT_EQ(split.take_stdout(), "");
}

TEST_F(ProcTest, SpawnFailuresAreReported) {
  std::string error;
  EXPECT_FALSE(ChildProcess::spawn(command({dir_ + "/missing"}), &error));
  EXPECT_EQ(error, "spawn " + dir_ + "/missing: No such file or directory");
  EXPECT_FALSE(ChildProcess::spawn(command({}), &error));
  // Arguments reach the child as they are: no shell splits or expands them.
  SpawnOptions options = command({"/bin/echo", "a b", "$HOME", "\"q\""});
  options.stdout_target = to(Output::pipe);
  ChildProcess echo = start(options);
  EXPECT_EQ(echo.wait(5s), 0);
  EXPECT_EQ(echo.take_stdout(), "a b $HOME \"q\"\n");
}

TEST_F(ProcTest, WaitTimesOutThenKill) {
  ChildProcess sleeper = start(command({"/bin/sleep", "30"}));
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(sleeper.wait(100ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 90ms);
  EXPECT_TRUE(sleeper.is_running());
  EXPECT_TRUE(is_process_running(sleeper.pid()));
  EXPECT_TRUE(sleeper.kill());
  EXPECT_EQ(sleeper.wait(5s), 128 + SIGKILL);
  EXPECT_FALSE(sleeper.kill());
  EXPECT_FALSE(is_process_running(sleeper.pid()));
}

TEST_F(ProcTest, WriteToEndedChildFailsWithoutSignal) {
  SpawnOptions options = command({"/bin/true"});
  options.stdin_pipe = true;
  ChildProcess child = start(options);
  EXPECT_EQ(child.wait(5s), 0);
  std::string error;
  EXPECT_FALSE(child.write_stdin(std::string(1 << 20, 'x'), &error));
  EXPECT_EQ(error, "write stdin: Broken pipe");
  // The process is still here to check, and SIGPIPE is not left pending.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST_F(ProcTest, ProcessFacts) {
  EXPECT_EQ(current_pid(), static_cast<int>(::getpid()));
  EXPECT_TRUE(is_process_running(current_pid()));
  EXPECT_FALSE(is_process_running(0));
  auto dir = executable_directory();
  ASSERT_TRUE(dir);
  auto exe = executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(std::filesystem::path(*exe).parent_path().string(), *dir);
  EXPECT_EQ(process_executable(current_pid()), exe);

  ChildProcess sleeper = start(command({"/bin/sleep", "30"}));
  auto found = find_processes_by_executable("/bin/sleep");
  EXPECT_NE(std::find(found.begin(), found.end(), sleeper.pid()), found.end());
  EXPECT_TRUE(find_processes_by_executable(dir_ + "/none").empty());

  // An ended but unreaped child no longer counts as running.
  ChildProcess quick = start(command({"/bin/true"}));
  for (int i = 0; i < 500 && is_process_running(quick.pid()); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(is_process_running(quick.pid()));
  EXPECT_EQ(quick.wait(1s), 0);
}

TEST_F(ProcTest, LockFileExcludesOtherProcess) {
  const std::string path = dir_ + "/chess.sqlite.arbiter.lock";
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto held = LockFile::try_lock(path);
    char byte = held ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');

  bool busy = false;
  std::string error;
  EXPECT_FALSE(LockFile::try_lock(path, &busy, &error));
  EXPECT_TRUE(busy);
  EXPECT_EQ(error, "lock " + path + ": held by another process");
  EXPECT_FALSE(LockFile::lock(path, 50ms));
  EXPECT_EQ(lock_holder(path), pid);

  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(ready[0]);
  // The file stays behind but no longer blocks anyone.
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(lock_holder(path), std::nullopt);
  auto mine = LockFile::lock(path, 1s);
  ASSERT_TRUE(mine);
  EXPECT_EQ(lock_holder(path), current_pid());
  // Another file's lock is not this one's, and a missing file has none.
  std::ofstream(dir_ + "/other.lock") << "x";
  EXPECT_EQ(lock_holder(dir_ + "/other.lock"), std::nullopt);
  EXPECT_EQ(lock_holder(dir_ + "/missing.lock"), std::nullopt);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A second open in the same process is excluded too.
  EXPECT_FALSE(LockFile::try_lock(path));
}

TEST_F(ProcTest, LockFileErrorsAndNamedMutex) {
  bool busy = true;
  std::string error;
  EXPECT_FALSE(LockFile::try_lock(dir_ + "/no/such/dir.lock", &busy, &error));
  EXPECT_FALSE(busy);
  EXPECT_NE(error.find("No such file or directory"), std::string::npos);

  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  std::string name = "/home/u/nodes/a b";
  std::string path = named_mutex_path(name);
  EXPECT_EQ(path.rfind(dir_ + "/kiv-_home_u_nodes_a_b-", 0), 0u) << path;
  EXPECT_NE(path, named_mutex_path("/home/u/nodes/a_b"));
  auto first = try_lock_named_mutex(name);
  ASSERT_TRUE(first);
  EXPECT_FALSE(try_lock_named_mutex(name, &busy));
  EXPECT_TRUE(busy);
  EXPECT_TRUE(try_lock_named_mutex("other"));
  first.reset();
  EXPECT_TRUE(try_lock_named_mutex(name));
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace platform::proc
