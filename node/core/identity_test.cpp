#include "node/core/identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "node/core/test_temp_dir.h"
#include "node/core/text_util.h"

namespace node {
namespace {

TEST(NodeIdentity, FirstCallCreatesIdAndSecondKeepsIt) {
  testing::TempDir dir;
  const NodeIdentity first = load_or_create_identity(dir.path());
  EXPECT_TRUE(first.is_saved);
  ASSERT_EQ(first.node_id.size(), 32u);
  EXPECT_EQ(first.node_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(dir.read("identity.dat"), first.node_id);  // no line end
  const NodeIdentity second = load_or_create_identity(dir.path());
  EXPECT_EQ(second.node_id, first.node_id);
  EXPECT_EQ(dir.read("identity.dat"), first.node_id);
}

TEST(NodeIdentity, EmptyFirstLineIsReplaced) {
  testing::TempDir dir;
  dir.write("identity.dat", "\nlocal_credential=v2\n");
  const NodeIdentity identity = load_or_create_identity(dir.path());
  EXPECT_TRUE(is_node_id(identity.node_id));
  EXPECT_EQ(dir.read("identity.dat"), identity.node_id);
}

TEST(NodeIdentity, MarkLineIsNotPartOfTheId) {
  testing::TempDir dir;
  const std::string id = "0123456789abcdef0123456789abcdef";
  dir.write("identity.dat", id + "\nlocal_credential=v2\n");
  EXPECT_EQ(load_or_create_identity(dir.path()).node_id, id);
  EXPECT_EQ(read_identity(dir.path()), id);
}

TEST(NodeIdentity, ReadIdentityNeverCreates) {
  testing::TempDir dir;
  EXPECT_EQ(read_identity(dir.path()), "");
  EXPECT_FALSE(dir.exists("identity.dat"));
  dir.write("identity.dat", "  \r\n");
  EXPECT_EQ(read_identity(dir.path()), "");
  dir.write("identity.dat", " abc def");
  EXPECT_EQ(read_identity(dir.path()), "abc");
}

TEST(NodeIdentity, PlatformDescriptor) {
  NodeIdentity identity;
  identity.second_switch = true;
  platform_descriptor(identity);
  EXPECT_EQ(identity.platform, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(identity.arch, "x64");
  EXPECT_EQ(identity.platform_program, "linux_x64_rerur");
#endif
  EXPECT_TRUE(identity.first_switch);
  EXPECT_FALSE(identity.second_switch);
  EXPECT_FALSE(identity.third_switch);
}

TEST(NodeIdentity, UnwritableFileIsReportedAndVisible) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "identity.dat");  // a folder cannot be written as a file
  std::vector<std::string> events;
  const NodeIdentity identity =
      load_or_create_identity(dir.path(), [&](std::string_view kind, std::string_view text) {
        events.push_back(std::string(kind) + " " + std::string(text));
      });
  EXPECT_FALSE(identity.is_saved);
  EXPECT_TRUE(is_node_id(identity.node_id));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("IDENTITY_ERROR file=identity.dat error=")) << events[0];
}

// A new id is renamed into place whole, owner-only, with no temporary file
// left; a link at the name stays a link, and the id goes unsaved.
TEST(NodeIdentity, ANewIdIsWrittenWholeAndNeverOverALink) {
  testing::TempDir dir;
  const NodeIdentity made = load_or_create_identity(dir.path());
  ASSERT_TRUE(made.is_saved);
  EXPECT_EQ(std::filesystem::status(dir / "identity.dat").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "identity.dat");
  }
  testing::TempDir other;
  std::filesystem::create_symlink("/nonexistent-kiv-folder/identity.dat", other / "identity.dat");
  std::vector<std::string> events;
  const NodeIdentity linked =
      load_or_create_identity(other.path(), [&](std::string_view kind, std::string_view text) {
        events.push_back(std::string(kind) + " " + std::string(text));
      });
  EXPECT_FALSE(linked.is_saved);
  EXPECT_TRUE(std::filesystem::is_symlink(other / "identity.dat"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("identity.dat is a symbolic link"), std::string::npos) << events[0];
}

TEST(NodeIdentity, UnwritableFileWithoutSinkGoesToDebugLog) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "identity.dat");
  const NodeIdentity identity = load_or_create_identity(dir.path());
  EXPECT_FALSE(identity.is_saved);
  const std::string log = dir.read(identity.node_id + ".debug.log");
  EXPECT_NE(log.find(" IDENTITY_ERROR file=identity.dat error="), std::string::npos) << log;
}

TEST(RandomHex, FromSystemSource) {
  const std::string hex = random_hex(40);
  ASSERT_EQ(hex.size(), 40u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(random_hex(0), "");
}

}  // namespace
}  // namespace node
