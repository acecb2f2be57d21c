// Who holds a node directory's lock, for the messages of a refused start.

#include "base/node_directory_lock.h"

#include "platform/proc/proc.h"

namespace base {

std::optional<std::string> node_directory_busy_text(const std::filesystem::path& dir) {
  const std::optional<int> holder = platform::proc::lock_holder((dir / kNodeLockFileName).string());
  if (!holder) return std::nullopt;
  std::string text = kNodeDirectoryBusy;
  const std::optional<std::string> program =
      *holder > 0 ? platform::proc::process_executable(*holder) : std::nullopt;
  if (program) {
    text += " (" + std::filesystem::path(*program).filename().string() + ", process " +
            std::to_string(*holder) + ")";
  }
  return text;
}

}  // namespace base
