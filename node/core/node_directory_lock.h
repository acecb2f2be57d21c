#pragma once
// One node per node directory: an exclusive lock on "node.lock" inside it,
// held for the node's whole run. Programs that only read the directory or
// attach to the running node take no lock.

#include <filesystem>
#include <optional>
#include <string>

#include "base/node_directory_lock.h"
#include "platform/proc/proc.h"

namespace node {

using base::kNodeDirectoryBusy;
using base::kNodeLockFileName;

// The lock, or nullopt with `error` set: kNodeDirectoryBusy when another
// process holds it, else why the file could not be opened.
std::optional<platform::proc::LockFile> lock_node_directory(const std::filesystem::path& dir,
                                                            std::string* error);
// lock_node_directory's `error` for a person: while another process holds
// the lock, who holds it (base::node_directory_busy_text, also a lock file
// shared with another directory); else `error` as it is.
std::string lock_refusal_text(const std::filesystem::path& dir, const std::string& error);

}  // namespace node
