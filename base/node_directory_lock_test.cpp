#include "base/node_directory_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/proc/proc.h"

namespace base {
namespace {

namespace fs = std::filesystem;

TEST(NodeDirectoryBusyText, NamesTheHolderWhileTheLockIsHeldOnly) {
  std::string pattern = (fs::temp_directory_path() / "node_lock_XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  EXPECT_EQ(node_directory_busy_text(dir), std::nullopt);  // no lock file yet
  {
    std::optional<platform::proc::LockFile> lock =
        platform::proc::LockFile::try_lock((dir / kNodeLockFileName).string());
    ASSERT_TRUE(lock);
    const std::string program =
        fs::path(platform::proc::executable_path().value_or("")).filename().string();
    EXPECT_EQ(node_directory_busy_text(dir),
              std::string(kNodeDirectoryBusy) + " (" + program + ", process " +
                  std::to_string(platform::proc::current_pid()) + ")");
    const std::optional<NodeDirectoryHolder> holder = node_directory_holder(dir);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, platform::proc::current_pid());
    EXPECT_EQ(holder->program, program);
  }
  // A holder whose program cannot be read is named without it.
  EXPECT_EQ(node_directory_busy_text(NodeDirectoryHolder{4242, ""}), kNodeDirectoryBusy);
  EXPECT_EQ(node_directory_holder(dir), std::nullopt);
  // The file stays behind, free.
  EXPECT_TRUE(fs::exists(dir / kNodeLockFileName));
  EXPECT_EQ(node_directory_busy_text(dir), std::nullopt);
  EXPECT_EQ(node_directory_busy_text(dir / "missing"), std::nullopt);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace base
