#pragma once
// The guard that keeps two arbiter runs of one chess database apart: an
// exclusive lock on "<database>.arbiter.lock" beside it. Only the open,
// locked file is the guard; a lock file left behind by an ended run blocks
// nothing. On Linux the lock is an flock, which binds our own programs
// only (another program can still open the file).

#include <optional>
#include <string>
#include <string_view>

#include "platform/proc/proc.h"

namespace chess {

inline constexpr std::string_view kArbiterLockSuffix = ".arbiter.lock";

// One thread; held for the whole arbiter operation that takes it. Not
// re-entrant: a second lock on the same database fails also inside one
// process.
class ArbiterLock {
 public:
  // Creates the lock file when missing and takes the lock without waiting.
  // Throws std::runtime_error "arbiter is already processing" when another
  // holder has it or the file cannot be opened.
  explicit ArbiterLock(std::string_view chess_database_path);
  ArbiterLock(const ArbiterLock&) = delete;
  ArbiterLock& operator=(const ArbiterLock&) = delete;

  const std::string& path() const { return lock_->path(); }

 private:
  std::optional<platform::proc::LockFile> lock_;
};

}  // namespace chess
