#include "node/services/artifacts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/test_temp_dir.h"

namespace node {
namespace {

class ArtifactsTest : public ::testing::Test {
 protected:
  SelfArtifactSource source() {
    SelfArtifactSource s;
    s.node_dir = dir_.path();
    s.program_path = (dir_ / "rerur").string();
    s.platform = "linux";
    s.arch = "x64";
    s.node_id = "0123456789abcdef0123456789abcdef";
    s.log_event = [this](std::string_view kind, std::string_view text) {
      events_.push_back(std::string(kind) + " " + std::string(text));
    };
    return s;
  }

  testing::TempDir dir_;
  std::vector<std::string> events_;
};

TEST_F(ArtifactsTest, MissingIndexIsCreatedEmptyAndPathsKeepTheirSpaces) {
  EXPECT_TRUE(load_artifacts(dir_.path()).empty());
  EXPECT_TRUE(dir_.exists(kArtifactsFileName));
  Artifact a{"h1", "rerur", "/opt/my programs/rerur", 12, "linux", "x64", 1700000000, "src"};
  ASSERT_TRUE(append_artifact_record(dir_.path(), a));
  dir_.write(kArtifactsFileName, dir_.read(kArtifactsFileName) + "\r\n   \r\n");
  // A second record with the same hash is not listed again.
  Artifact other = a;
  other.name = "other";
  ASSERT_TRUE(append_artifact_record(dir_.path(), other));
  EXPECT_EQ(dir_.read(kArtifactsFileName),
            "h1 rerur 12 linux x64 1700000000 src /opt/my programs/rerur\r\n\r\n   \r\n");
  const std::vector<Artifact> read = load_artifacts(dir_.path());
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].local_path, "/opt/my programs/rerur");
  EXPECT_EQ(read[0].name, "rerur");
  EXPECT_EQ(read[0].timestamp, 1700000000);
}

TEST_F(ArtifactsTest, DescribesTheProgramAndCopiesItOnce) {
  dir_.write("rerur", "program bytes");
  std::filesystem::permissions(dir_.path() / "rerur", std::filesystem::perms::owner_all |
                                                          std::filesystem::perms::group_read |
                                                          std::filesystem::perms::group_exec |
                                                          std::filesystem::perms::others_read |
                                                          std::filesystem::perms::others_exec);
  std::optional<Artifact> a = describe_self_artifact(source(), 1700000001);
  ASSERT_TRUE(a);
  // The copy stays runnable by its owner alone, whatever the program's mode.
  EXPECT_EQ(std::filesystem::status(a->local_path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(a->hash, "linux_x64_rerur_13");
  EXPECT_EQ(a->source, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(a->local_path, (dir_.path() / kMuseumFolderName / a->hash).string());
  EXPECT_EQ(dir_.read(std::string(kMuseumFolderName) + "/" + a->hash), "program bytes");
  EXPECT_TRUE(museum_has_artifact(dir_.path(), *a));
  EXPECT_EQ(events_, std::vector<std::string>{"MUSEUM_COPY " + a->hash});

  // The museum file stands: the source is not read again.
  events_.clear();
  register_self_artifact(source(), 1700000002);
  EXPECT_EQ(events_,
            (std::vector<std::string>{"MUSEUM_EXISTS " + a->hash, "SELF_ARTIFACT " + a->hash}));
  EXPECT_EQ(load_artifacts(dir_.path()).size(), 1u);
}

TEST_F(ArtifactsTest, ARepeatIsTheRecordKeptUntilTheProgramOrItsCopyChanges) {
  dir_.write("rerur", "program bytes");
  const std::optional<Artifact> first = describe_self_artifact(source(), 1700000001);
  ASSERT_TRUE(first);
  // A repeat reads no file: the index removed stays removed.
  std::filesystem::remove(dir_.path() / kArtifactsFileName);
  events_.clear();
  std::optional<Artifact> again = describe_self_artifact(source(), 1700000005);
  ASSERT_TRUE(again);
  Artifact expected = *first;
  expected.timestamp = 1700000005;
  EXPECT_EQ(format_artifact_record(*again), format_artifact_record(expected));
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(dir_.exists(kArtifactsFileName));

  const struct {
    const char* change;
    const char* hash;
    const char* event;
  } cases[] = {{"museum copy removed", "linux_x64_rerur_13", "MUSEUM_COPY"},
               {"program rewritten", "linux_x64_rerur_14", "MUSEUM_COPY"}};
  for (const auto& c : cases) {
    if (std::string_view(c.change) == "program rewritten") {
      dir_.write("rerur", "program bytes2");
    } else {
      std::filesystem::remove(first->local_path);
    }
    events_.clear();
    again = describe_self_artifact(source(), 1700000006);
    ASSERT_TRUE(again) << c.change;
    EXPECT_EQ(again->hash, c.hash) << c.change;
    EXPECT_EQ(events_, std::vector<std::string>{std::string(c.event) + " " + c.hash}) << c.change;
  }
}

TEST_F(ArtifactsTest, UnreadableProgramGivesNoArtifact) {
  EXPECT_FALSE(describe_self_artifact(source(), 1));
  register_self_artifact(source(), 1);
  EXPECT_EQ(events_,
            (std::vector<std::string>{"ARTIFACT binary_not_found", "ARTIFACT binary_not_found"}));
  EXPECT_FALSE(dir_.exists(kMuseumFolderName));
}

}  // namespace
}  // namespace node
