#include "vedevez/core/whole_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "vedevez/core/temp_folder_internal.h"

namespace vedevez {
namespace {

class WholeFileTest : public ::testing::Test {
 protected:
  TempFolder folder_;
  const std::filesystem::path& dir_ = folder_.path();
};

TEST_F(WholeFileTest, WritesIntoNewFoldersAndReadsBack) {
  const std::string path = (dir_ / "a" / "b" / "f.bin").string();
  const std::string bytes("x\r\n\0y", 5);
  write_whole_file(path, bytes);
  EXPECT_EQ(read_whole_file(path), bytes);
  write_whole_file(path, "");
  EXPECT_EQ(read_whole_file(path), "");
}

TEST_F(WholeFileTest, ReportsWhatFailed) {
  const std::string missing = (dir_ / "missing").string();
  try {
    read_whole_file(missing);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), "cannot read " + missing);
  }
  std::filesystem::create_directories(dir_ / "folder");
  const std::string folder = (dir_ / "folder").string();
  try {
    write_whole_file(folder, "x");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), "cannot write " + folder);
  }
  write_whole_file((dir_ / "plain").string(), "x");
  try {
    write_whole_file((dir_ / "plain" / "child").string(), "x");
    FAIL();
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("create_directories"), std::string::npos);
  }
}

}  // namespace
}  // namespace vedevez
