#include "node/core/node_directory_lock.h"

#include <gtest/gtest.h>

#include "node/core/test_temp_dir.h"

namespace node {
namespace {

TEST(NodeDirectoryLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  testing::TempDir dir;
  std::string error;
  std::optional<platform::proc::LockFile> first = lock_node_directory(dir.path(), &error);
  ASSERT_TRUE(first) << error;
  EXPECT_FALSE(lock_node_directory(dir.path(), &error));
  EXPECT_EQ(error, kNodeDirectoryBusy);
  first.reset();
  EXPECT_TRUE(lock_node_directory(dir.path(), &error));
}

TEST(NodeDirectoryLock, MissingDirectoryTellsWhy) {
  testing::TempDir dir;
  std::string error;
  EXPECT_FALSE(lock_node_directory(dir.path() / "missing", &error));
  EXPECT_NE(error, kNodeDirectoryBusy);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace node
