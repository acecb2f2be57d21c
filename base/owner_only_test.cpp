#include "base/owner_only.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/files/files.h"

namespace base {
namespace {

namespace fs = std::filesystem;

class OwnerOnlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ =
        fs::temp_directory_path() / ("owner_only_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A file readable by everyone, in folders everyone may enter.
  void put(const std::string& name,
           fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read) {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(platform::files::write_file(path.string(), "x"));
    fs::permissions(path, mode);
  }
  unsigned mode_of(const std::string& name) const {
    return static_cast<unsigned>(fs::status(dir_ / name).permissions() & fs::perms::all);
  }
  fs::path dir_;
};

TEST_F(OwnerOnlyTest, TheNodeDirectorysSecretsLogsAndMailLoseOthersBits) {
  for (const char* name : {"identity.dat", "local_credential.json", "node.log",
                           "node.debug.log.old", "mail/inbox/m.json", "Export/parcel.txt",
                           "Backup/held/owner.zip", "peers.dat", "program_bus.sqlite"}) {
    put(name);
  }
  fs::permissions(dir_ / "mail", fs::perms::owner_all | fs::perms::others_exec);
  put("rerur", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  put("museum/linux_x64_rerur_9", fs::perms::owner_all | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  narrow_node_directory(dir_);
  struct Case {
    const char* name;
    unsigned mode;
  };
  // Route files and programs are nobody's secret; databases wait for their open.
  for (const Case& c :
       {Case{"identity.dat", 0600}, Case{"local_credential.json", 0600}, Case{"node.log", 0600},
        Case{"node.debug.log.old", 0600}, Case{"mail", 0700}, Case{"mail/inbox/m.json", 0600},
        Case{"Export/parcel.txt", 0600}, Case{"Backup/held", 0700},
        Case{"Backup/held/owner.zip", 0600}, Case{"peers.dat", 0644},
        Case{"program_bus.sqlite", 0644}, Case{"rerur", 0711},
        Case{"museum/linux_x64_rerur_9", 0700}}) {
    EXPECT_EQ(mode_of(c.name), c.mode) << c.name;
  }
  put("program_bus.sqlite-wal");
  narrow_database_files(dir_ / "program_bus.sqlite");
  EXPECT_EQ(mode_of("program_bus.sqlite"), 0600u);
  EXPECT_EQ(mode_of("program_bus.sqlite-wal"), 0600u);
}

}  // namespace
}  // namespace base
