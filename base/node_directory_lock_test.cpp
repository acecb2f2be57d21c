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
  EXPECT_EQ(node_directory_busy_text(NodeDirectoryHolder{4242, "", false, ""}), kNodeDirectoryBusy);
  EXPECT_EQ(node_directory_holder(dir), std::nullopt);
  // The file stays behind, free.
  EXPECT_TRUE(fs::exists(dir / kNodeLockFileName));
  EXPECT_EQ(node_directory_busy_text(dir), std::nullopt);
  EXPECT_EQ(node_directory_busy_text(dir / "missing"), std::nullopt);
  fs::remove_all(dir);
}

// A copy made with hard links shares its node.lock with the original: a
// holder in the original is named from the copy as the node of another
// directory, and from the original as its own node.
TEST(NodeDirectoryBusyText, ALockFileSharedWithAHardLinkCopyNamesTheOtherDirectory) {
  std::string pattern = (fs::temp_directory_path() / "node_lock_XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = fs::canonical(pattern);
  const fs::path original = root / "original";
  const fs::path copy = root / "copy";
  fs::create_directories(original);
  fs::create_directories(copy);
  {
    std::optional<platform::proc::LockFile> lock =
        platform::proc::LockFile::try_lock((original / kNodeLockFileName).string());
    ASSERT_TRUE(lock);
    fs::create_hard_link(original / kNodeLockFileName, copy / kNodeLockFileName);
    const std::string program =
        fs::path(platform::proc::executable_path().value_or("")).filename().string();
    const std::string who =
        " (" + program + ", process " + std::to_string(platform::proc::current_pid()) + ")";
    EXPECT_EQ(node_directory_busy_text(original), std::string(kNodeDirectoryBusy) + who);
    EXPECT_EQ(node_directory_busy_text(copy),
              std::string(kNodeLockShared) + ", " + original.string() + ", whose node holds it" +
                  who + "; a node can start here once that one has stopped");
    const std::optional<NodeDirectoryHolder> holder = node_directory_holder(copy);
    ASSERT_TRUE(holder);
    EXPECT_TRUE(holder->is_lock_shared);
    EXPECT_EQ(holder->holder_directory, original.string());
    EXPECT_TRUE(is_node_directory_busy_text(*node_directory_busy_text(copy)));
    EXPECT_TRUE(is_node_directory_busy_text(*node_directory_busy_text(original)));
    // Where the holder cannot be read, the shared file is still named.
    EXPECT_EQ(node_directory_busy_text(NodeDirectoryHolder{0, "", true, ""}),
              std::string(kNodeLockShared) +
                  ", and a node holds it; a node can start here once that one has stopped");
  }
  EXPECT_EQ(node_directory_busy_text(copy), std::nullopt);
  EXPECT_FALSE(is_node_directory_busy_text("lock node.lock: Permission denied"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace base
