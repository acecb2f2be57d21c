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

// The process that holds the lock of a node directory.
struct NodeDirectoryHolder {
  int pid = 0;          // 0: not known (another pid namespace)
  std::string program;  // file name of its executable; empty: not known
};

// Who holds the lock of `dir`; nullopt while it is free. The lock is looked
// at, never taken. Any thread.
std::optional<NodeDirectoryHolder> node_directory_holder(const std::filesystem::path& dir);

// kNodeDirectoryBusy and, where known, which program holds the lock:
// "another node is running in this directory (peerdesk, process 4242)".
std::string node_directory_busy_text(const NodeDirectoryHolder& holder);

// While a process holds the lock of `dir`: the text above of its holder;
// nullopt while the lock is free. Any thread.
std::optional<std::string> node_directory_busy_text(const std::filesystem::path& dir);

}  // namespace base
