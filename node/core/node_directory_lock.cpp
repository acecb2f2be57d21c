// The node directory lock over the platform's lock files.

#include "node/core/node_directory_lock.h"

namespace node {

std::optional<platform::proc::LockFile> lock_node_directory(const std::filesystem::path& dir,
                                                            std::string* error) {
  bool busy = false;
  std::string reason;
  std::optional<platform::proc::LockFile> lock =
      platform::proc::LockFile::try_lock((dir / kNodeLockFileName).string(), &busy, &reason);
  if (!lock && error != nullptr) *error = busy ? std::string(kNodeDirectoryBusy) : reason;
  return lock;
}

std::string lock_refusal_text(const std::filesystem::path& dir, const std::string& error) {
  // The holder may have gone meanwhile; then the plain reason stands.
  if (error != kNodeDirectoryBusy) return error;
  return base::node_directory_busy_text(dir).value_or(error);
}

}  // namespace node
