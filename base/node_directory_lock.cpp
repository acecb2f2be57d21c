// Who holds a node directory's lock, for the messages of a refused start.

#include "base/node_directory_lock.h"

#include "platform/proc/proc.h"

namespace base {

std::optional<NodeDirectoryHolder> node_directory_holder(const std::filesystem::path& dir) {
  const std::optional<int> pid = platform::proc::lock_holder((dir / kNodeLockFileName).string());
  if (!pid) return std::nullopt;
  NodeDirectoryHolder holder;
  if (*pid <= 0) return holder;
  holder.pid = *pid;
  if (const std::optional<std::string> program = platform::proc::process_executable(*pid)) {
    holder.program = std::filesystem::path(*program).filename().string();
  }
  return holder;
}

std::string node_directory_busy_text(const NodeDirectoryHolder& holder) {
  std::string text = kNodeDirectoryBusy;
  if (holder.pid > 0 && !holder.program.empty()) {
    text += " (" + holder.program + ", process " + std::to_string(holder.pid) + ")";
  }
  return text;
}

std::optional<std::string> node_directory_busy_text(const std::filesystem::path& dir) {
  const std::optional<NodeDirectoryHolder> holder = node_directory_holder(dir);
  if (!holder) return std::nullopt;
  return node_directory_busy_text(*holder);
}

}  // namespace base
