#pragma once
// Tests only: another process that holds a lock file (flock) while the
// object lives, as another program's node holds node.lock. The holder is
// `flock --no-fork <path> cat`, which becomes "cat" and keeps the lock
// until its input ends.

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/proc/proc.h"
#include "tests/support/time_scale.h"

namespace tests {

class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& lock) {
    platform::proc::SpawnOptions options;
    options.argv = {"flock", "--no-fork", lock.string(), "cat"};
    options.search_path = true;
    options.stdin_pipe = true;
    options.stdout_target.mode = platform::proc::Output::discard;
    child_ = platform::proc::ChildProcess::spawn(options);
    const auto until = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(5));
    while (child_ && !is_held_ && child_->is_running() &&
           std::chrono::steady_clock::now() < until) {
      is_held_ = platform::proc::lock_holder(lock.string()) == child_->pid();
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

}  // namespace tests
