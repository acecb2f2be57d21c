#pragma once
// One node per node directory: an exclusive lock on "node.lock" inside it,
// held for the node's whole run. Programs that only read the directory or
// attach to the running node take no lock.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/proc/proc.h"

namespace node {

inline constexpr char kNodeLockFileName[] = "node.lock";
// What a second node in a locked directory is told.
inline constexpr char kNodeDirectoryBusy[] = "another node is running in this directory";

// The lock, or nullopt with `error` set: kNodeDirectoryBusy when another
// process holds it, else why the file could not be opened.
std::optional<platform::proc::LockFile> lock_node_directory(const std::filesystem::path& dir,
                                                            std::string* error);

}  // namespace node
