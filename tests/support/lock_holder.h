#pragma once
// Tests only: another process that holds a lock file while the object
// lives, as another program's node holds node.lock: the flock and a record
// lock beside it, so lock_holder asks the record lock, whatever other locks
// come and go. The holder is `flock --no-fork <path>` running a python3
// that takes the record lock and becomes "cat" (the lock stays across the
// exec), which keeps both until its input ends. And another process that
// takes and lets go many flocks over and over, as a busy machine's
// programs do.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/proc/proc.h"
#include "tests/support/time_scale.h"

namespace tests {

class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& lock) {
    platform::proc::SpawnOptions options;
    const std::string script =
        "import fcntl, os, sys\n"
        "fd = os.open(sys.argv[1], os.O_RDWR)\n"
        "os.set_inheritable(fd, True)\n"
        "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
        "os.execvp('cat', ['cat'])\n";
    options.argv = {"flock", "--no-fork", lock.string(), "python3", "-c", script, lock.string()};
    options.search_path = true;
    options.stdin_pipe = true;
    options.stdout_target.mode = platform::proc::Output::discard;
    child_ = platform::proc::ChildProcess::spawn(options);
    const auto until = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(5));
    while (child_ && !is_held_ && child_->is_running() &&
           std::chrono::steady_clock::now() < until) {
      // Held once it is "cat": the record lock came before the exec.
      std::string name;
      std::ifstream("/proc/" + std::to_string(child_->pid()) + "/comm") >> name;
      is_held_ = name == "cat" && platform::proc::lock_holder(lock.string()) == child_->pid();
      if (!is_held_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // True once the child holds the lock.
  bool is_held() const { return is_held_; }
  int pid() const { return child_ ? child_->pid() : 0; }
  // Ends the holder; the lock is free afterwards.
  void release() {
    if (!child_) return;
    child_->close_stdin();
    if (!child_->wait(std::chrono::seconds(10))) (void)child_->kill();
    child_.reset();
    is_held_ = false;
  }

 private:
  std::optional<platform::proc::ChildProcess> child_;
  bool is_held_ = false;
};

// While the object lives, a python3 process takes a flock on each of
// `count` files in `folder` (made there), then lets them all go, over and
// over, so the kernel's lock table runs to several pages and its lines
// move. Ended (killed) with the object.
class LockChurn {
 public:
  LockChurn(const std::filesystem::path& folder, int count) {
    std::filesystem::create_directories(folder);
    const std::string script =
        "import fcntl, os, sys\n"
        "fds = [os.open(os.path.join(sys.argv[1], 'churn%d.lock' % i), os.O_RDWR | os.O_CREAT,"
        " 0o600) for i in range(int(sys.argv[2]))]\n"
        "print('ready', flush=True)\n"
        "while True:\n"
        "    for fd in fds: fcntl.flock(fd, fcntl.LOCK_EX)\n"
        "    for fd in fds: fcntl.flock(fd, fcntl.LOCK_UN)\n";
    platform::proc::SpawnOptions options;
    options.argv = {"python3", "-c", script, folder.string(), std::to_string(count)};
    options.search_path = true;
    options.stdout_target.mode = platform::proc::Output::pipe;
    child_ = platform::proc::ChildProcess::spawn(options);
    const auto until = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
    std::string out;
    while (child_ && child_->is_running() && out.find("ready") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      child_->read_output(std::chrono::milliseconds(50));
      out += child_->take_stdout();
    }
    is_running_ = out.find("ready") != std::string::npos;
  }
  ~LockChurn() {
    if (child_ && child_->kill()) (void)child_->wait(std::chrono::seconds(10));
  }
  LockChurn(const LockChurn&) = delete;
  LockChurn& operator=(const LockChurn&) = delete;

  // True once it churns.
  bool is_running() const { return is_running_; }

 private:
  std::optional<platform::proc::ChildProcess> child_;
  bool is_running_ = false;
};

}  // namespace tests
