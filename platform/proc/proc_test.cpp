#include "platform/proc/proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/time_scale.h"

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
  EXPECT_EQ(cat.wait(tests::scaled(5s)), 0);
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
    EXPECT_EQ(child.wait(tests::scaled(5s)), c.code) << c.script;
    EXPECT_EQ(child.exit_code(), c.code);
  }

  std::string log = dir_ + "/out.log";
  SpawnOptions options = command({"/bin/sh", "-c", "echo out; echo err >&2; pwd; echo $KIV_X"});
  options.working_directory = dir_;
  options.stdout_target = to(Output::file, log);
  options.stderr_to_stdout = true;
  options.extra_environment = {"KIV_X=set"};
  ChildProcess both = start(options);
  EXPECT_EQ(both.wait(tests::scaled(5s)), 0);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "out\nerr\n" + std::filesystem::canonical(dir_).string() + "\nset\n");

  options = command({"sh", "-c", "echo out; echo err >&2"});
  options.search_path = true;
  options.stdout_target = to(Output::discard);
  options.stderr_target = to(Output::pipe);
  ChildProcess split = start(options);
  EXPECT_EQ(split.wait(tests::scaled(5s)), 0);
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
  EXPECT_EQ(echo.wait(tests::scaled(5s)), 0);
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
  EXPECT_EQ(sleeper.wait(tests::scaled(5s)), 128 + SIGKILL);
  EXPECT_FALSE(sleeper.kill());
  EXPECT_FALSE(is_process_running(sleeper.pid()));
}

TEST_F(ProcTest, WriteToEndedChildFailsWithoutSignal) {
  SpawnOptions options = command({"/bin/true"});
  options.stdin_pipe = true;
  ChildProcess child = start(options);
  EXPECT_EQ(child.wait(tests::scaled(5s)), 0);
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
  EXPECT_EQ(quick.wait(tests::scaled(1s)), 0);
}

// A range lock keeps out every other holder of those bytes, in this
// process too, and none of other bytes; a link or a missing file is
// refused.
TEST_F(ProcTest, RangeLockKeepsOtherHoldersOfItsBytesOut) {
  const std::string path = dir_ + "/store";
  std::ofstream(path) << "x";
  std::optional<RangeLock> held = RangeLock::try_lock(path, 1 << 30, 510);
  ASSERT_TRUE(held);
  bool busy = false;
  std::string error;
  EXPECT_FALSE(RangeLock::try_lock(path, (1 << 30) + 509, 1, &busy, &error));
  EXPECT_TRUE(busy);
  EXPECT_EQ(error, "lock " + path + ": held by another process");
  EXPECT_TRUE(RangeLock::try_lock(path, 0, 1 << 30));
  held.reset();
  EXPECT_TRUE(RangeLock::try_lock(path, (1 << 30) + 509, 1, &busy));
  EXPECT_FALSE(busy);

  std::filesystem::create_symlink(path, dir_ + "/link");
  EXPECT_FALSE(RangeLock::try_lock(dir_ + "/link", 0, 1, &busy));
  EXPECT_FALSE(busy);
  EXPECT_FALSE(RangeLock::try_lock(dir_ + "/missing", 0, 1, &busy));
  EXPECT_FALSE(busy);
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

// A forked child that runs `body` (which takes its locks and returns 'y')
// and then `loop` until the parent lets it go.
class Forked {
 public:
  Forked(const std::function<char()>& body, const std::function<void()>& loop = {}) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      char byte = body();
      (void)!::write(ready[1], &byte, 1);
      ::fcntl(release[0], F_SETFL, O_NONBLOCK);
      for (;;) {
        const ssize_t got = ::read(release[0], &byte, 1);
        if (got == 0 || (got < 0 && errno != EAGAIN)) break;  // the parent let go
        if (loop) {
          loop();
        } else {
          ::usleep(1000);
        }
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte = 0;
    is_ready_ = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    ::close(ready[0]);
  }
  ~Forked() {
    if (pid_ <= 0) return;
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;
  bool is_ready() const { return pid_ > 0 && is_ready_; }
  int pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool is_ready_ = false;
};

// Whether the kernel's lock table, read line by line as a reader of it
// alone would, shows a flock on `path`'s file.
bool table_shows_flock(const std::string& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return false;
  char device[64];
  std::snprintf(device, sizeof device, " %02x:%02x:%llu ", major(file.st_dev), minor(file.st_dev),
                static_cast<unsigned long long>(file.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("FLOCK") != std::string::npos && line.find(device) != std::string::npos &&
        line.find("->") == std::string::npos) {
      return true;
    }
  }
  return false;
}

// lock_holder asks the lock, not the kernel's table alone, which is handed
// out a page per read, so a held lock's line can drop out of sight while
// other locks come and go: with another process taking and letting go 400
// flocks over and over (the table several pages long), a held lock is
// found with its holder every time, and a free one never.
TEST_F(ProcTest, LockHolderMissesNothingWhileOtherLocksComeAndGo) {
  constexpr int kChurnFiles = 400;
  constexpr int kLooks = 600;
  const std::string path = dir_ + "/node.lock";
  std::vector<int> churn_fds;
  for (int i = 0; i < kChurnFiles; ++i) {
    const int fd =
        ::open((dir_ + "/churn" + std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    churn_fds.push_back(fd);
  }
  const struct {
    bool is_held;
    bool has_churn;
  } cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.is_held ? "held" : "free") + (c.has_churn ? ", churn" : ""));
    std::optional<Forked> holder;
    if (c.is_held) {
      holder.emplace([&path] {
        static std::optional<LockFile> held;
        held = LockFile::try_lock(path);
        return held ? 'y' : 'n';
      });
      ASSERT_TRUE(holder->is_ready());
    } else {
      std::ofstream(path) << "";
    }
    std::optional<Forked> churn;
    if (c.has_churn) {
      churn.emplace([] { return 'y'; },
                    [&churn_fds] {
                      for (const int fd : churn_fds) (void)::flock(fd, LOCK_EX);
                      for (const int fd : churn_fds) (void)::flock(fd, LOCK_UN);
                    });
      ASSERT_TRUE(churn->is_ready());
    }
    const std::optional<int> expected =
        c.is_held ? std::optional<int>(holder->pid()) : std::nullopt;
    int misses = 0;
    int table_misses = 0;
    for (int look = 0; look < kLooks; ++look) {
      if (lock_holder(path) != expected) ++misses;
      if (c.is_held && !table_shows_flock(path)) ++table_misses;
    }
    EXPECT_EQ(misses, 0);
    if (c.is_held) {
      std::printf("[ lock table ] held lock%s: the table alone missed it %d times in %d reads\n",
                  c.has_churn ? " beside churn" : "", table_misses, kLooks);
    }
  }
  for (const int fd : churn_fds) ::close(fd);
}

// A program that takes only one of the two locks still excludes a
// LockFile and is found as its holder.
TEST_F(ProcTest, EitherLockAloneIsAHolder) {
  const std::string path = dir_ + "/node.lock";
  for (const bool is_record : {false, true}) {
    SCOPED_TRACE(is_record ? "record lock alone" : "flock alone");
    Forked holder([&path, is_record] {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      struct flock whole {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      const bool taken =
          is_record ? ::fcntl(fd, F_OFD_SETLK, &whole) == 0 : ::flock(fd, LOCK_EX) == 0;
      return fd >= 0 && taken ? 'y' : 'n';
    });
    ASSERT_TRUE(holder.is_ready());
    bool busy = false;
    EXPECT_FALSE(LockFile::try_lock(path, &busy));
    EXPECT_TRUE(busy);
    // A record lock of an open file names no pid: the table has none either.
    EXPECT_EQ(lock_holder(path), is_record ? std::optional<int>(0) : holder.pid());
  }
  EXPECT_EQ(lock_holder(path), std::nullopt);
  EXPECT_TRUE(LockFile::try_lock(path));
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
