#include "chess/arbiter/arbiter_lock.h"

#include <stdexcept>

namespace chess {

ArbiterLock::ArbiterLock(std::string_view chess_database_path) {
  std::string path(chess_database_path);
  path += kArbiterLockSuffix;
  lock_ = platform::proc::LockFile::try_lock(path);
  if (!lock_) throw std::runtime_error("arbiter is already processing");
}

}  // namespace chess
