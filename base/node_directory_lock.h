#pragma once
// One node per node directory: an exclusive lock on "node.lock" inside it,
// held by the node for its whole run. The node programs take it
// (node/core/node_directory_lock.h); the finance programs only look at it
// to tell why a node of theirs did not start.

#include <filesystem>
#include <optional>
#include <string>

namespace base {

inline constexpr char kNodeLockFileName[] = "node.lock";
// What a second node in a locked directory is told.
inline constexpr char kNodeDirectoryBusy[] = "another node is running in this directory";

// While a process holds the lock of `dir`: kNodeDirectoryBusy and, where it
// can be read, which program holds it: "another node is running in this
// directory (peerdesk, process 4242)". nullopt while the lock is free. The
// lock is looked at, never taken. Any thread.
std::optional<std::string> node_directory_busy_text(const std::filesystem::path& dir);

}  // namespace base
