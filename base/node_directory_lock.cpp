// Who holds a node directory's lock, for the messages of a refused start.

#include "base/node_directory_lock.h"

#include <system_error>

#include "platform/proc/proc.h"

namespace base {
namespace {

// " (peerdesk, process 4242)" where both are known.
std::string holder_words(const NodeDirectoryHolder& holder) {
  if (holder.pid <= 0 || holder.program.empty()) return {};
  return " (" + holder.program + ", process " + std::to_string(holder.pid) + ")";
}

}  // namespace

std::optional<NodeDirectoryHolder> node_directory_holder(const std::filesystem::path& dir) {
  const std::string lock = (dir / kNodeLockFileName).string();
  const std::optional<int> pid = platform::proc::lock_holder(lock);
  if (!pid) return std::nullopt;
  NodeDirectoryHolder holder;
  if (*pid > 0) {
    holder.pid = *pid;
    if (const std::optional<std::string> program = platform::proc::process_executable(*pid)) {
      holder.program = std::filesystem::path(*program).filename().string();
    }
  }
  // A copy made with hard links (cp -al) shares one lock file with the
  // directory it came from; the holder's descriptor names the one it took.
  if (platform::proc::link_count(lock).value_or(1) > 1) {
    const std::optional<std::string> opened =
        holder.pid > 0 ? platform::proc::process_open_path(holder.pid, lock) : std::nullopt;
    const std::filesystem::path where =
        opened ? std::filesystem::path(*opened).parent_path() : std::filesystem::path();
    std::error_code error;
    if (!opened) {
      holder.is_lock_shared = true;
    } else if (!std::filesystem::equivalent(where, dir, error) || error) {
      holder.is_lock_shared = true;
      holder.holder_directory = where.string();
    }
  }
  return holder;
}

std::string node_directory_busy_text(const NodeDirectoryHolder& holder) {
  if (!holder.is_lock_shared) return kNodeDirectoryBusy + holder_words(holder);
  // The copy's other files are that node's files too: it waits for that one.
  const std::string wait = "; a node can start here once that one has stopped";
  if (!holder.holder_directory.empty()) {
    return std::string(kNodeLockShared) + ", " + holder.holder_directory + ", whose node holds it" +
           holder_words(holder) + wait;
  }
  return std::string(kNodeLockShared) + ", and a node holds it" + holder_words(holder) + wait;
}

std::optional<std::string> node_directory_busy_text(const std::filesystem::path& dir) {
  const std::optional<NodeDirectoryHolder> holder = node_directory_holder(dir);
  if (!holder) return std::nullopt;
  return node_directory_busy_text(*holder);
}

bool is_node_directory_busy_text(std::string_view text) {
  return text.starts_with(kNodeDirectoryBusy) || text.starts_with(kNodeLockShared);
}

}  // namespace base
