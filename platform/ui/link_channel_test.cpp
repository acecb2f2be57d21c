// Channel names scoped to a program's folder: one name for every spelling
// of one folder, another for another folder.

#include "platform/ui/link_channel.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace platform::ui {
namespace {

namespace fs = std::filesystem;

TEST(LinkChannel, ADirectoryChannelNameFollowsTheCanonicalFolder) {
  std::string pattern = (fs::temp_directory_path() / "kiv_channel_XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  fs::create_directories(root / "node");
  fs::create_directories(root / "other");
  fs::create_directory_symlink(root / "node", root / "link");

  const std::string name = directory_channel_name("peerdesk", root / "node");
  ASSERT_EQ(name.size(), std::string("peerdesk-").size() + 16);
  EXPECT_TRUE(name.starts_with("peerdesk-"));
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 9), std::string::npos) << name;
  EXPECT_EQ(directory_channel_name("peerdesk", root / "link"), name);
  EXPECT_EQ(directory_channel_name("peerdesk", root / "other" / ".." / "node" / "."), name);
  EXPECT_NE(directory_channel_name("peerdesk", root / "other"), name);
  EXPECT_NE(directory_channel_name("kiv_vedevez_gui", root / "node"), name);
  fs::remove_all(root);
}

}  // namespace
}  // namespace platform::ui
