#pragma once
// One node per node directory: an exclusive lock on "node.lock" inside it,
// held by the node for its whole run. The node programs take it
// (node/core/node_directory_lock.h); the finance programs only look at it
// to tell why a node of theirs did not start.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base {

inline constexpr char kNodeLockFileName[] = "node.lock";
// What a second node in a locked directory is told.
inline constexpr char kNodeDirectoryBusy[] = "another node is running in this directory";
// What a node is told whose node.lock is a hard link to another
// directory's (a copy made with hard links), held there.
inline constexpr char kNodeLockShared[] =
    "this directory's node.lock is a hard link shared with another directory";

// The process that holds the lock of a node directory.
struct NodeDirectoryHolder {
  int pid = 0;          // 0: not known (another pid namespace)
  std::string program;  // file name of its executable; empty: not known
  // The lock file has further names and the holder is not known to hold it
  // through this directory's.
  bool is_lock_shared = false;
  // Where the holder opened it, when that is another directory; empty: not
  // known, or this directory.
  std::string holder_directory;
};

// Who holds the lock of `dir`; nullopt while it is free. The lock is looked
// at, never taken. Any thread.
std::optional<NodeDirectoryHolder> node_directory_holder(const std::filesystem::path& dir);

// Why a node cannot start in the directory, for a person: kNodeDirectoryBusy
// and, where known, which program holds the lock: "another node is running
// in this directory (peerdesk, process 4242)"; for a shared lock file
// kNodeLockShared, the other directory where known, the holder, and that a
// node starts here once that one has stopped.
std::string node_directory_busy_text(const NodeDirectoryHolder& holder);

// While a process holds the lock of `dir`: the text above of its holder;
// nullopt while the lock is free. Any thread.
std::optional<std::string> node_directory_busy_text(const std::filesystem::path& dir);

// True for a text of node_directory_busy_text.
bool is_node_directory_busy_text(std::string_view text);

}  // namespace base
