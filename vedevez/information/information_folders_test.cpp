#include "vedevez/information/information_folders.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vedevez/core/sqlite.h"
#include "vedevez/information/information_test_internal.h"

namespace vedevez::information_test {
namespace {

using InformationFolders = TwoNodes;

std::string name_of(const fs::path& path) { return path.filename().string(); }

TEST_F(InformationFolders, StampsGrowWithinOneMillisecondAndWhenTheClockGoesBack) {
  const std::string& peer = b().node_id();
  const fs::path first = allocate_information_path(a(), InformationFolder::export_folder, peer);
  const fs::path second = allocate_information_path(a(), InformationFolder::import_folder, peer);
  EXPECT_EQ(first, fs::canonical(a_.path()) / "Export" / (peer + "-1700000000000.txt"));
  EXPECT_EQ(second, fs::canonical(a_.path()) / "Import" / ("1700000000001-" + peer + ".txt"));
  now_ -= 3600;
  EXPECT_EQ(name_of(allocate_information_path(a(), InformationFolder::import_folder, peer)),
            "1700000000002-" + peer + ".txt");
  now_ += 7200;
  EXPECT_EQ(name_of(allocate_information_path(a(), InformationFolder::import_folder, peer)),
            "1700003600000-" + peer + ".txt");
  EXPECT_EQ(query_text(a().db(), "SELECT * FROM information_clock;"), "1|1700003600000|\n");
  // Nothing is created: the names are only drawn.
  EXPECT_TRUE(fs::is_empty(a_.path() / "Export"));
}

TEST_F(InformationFolders, OccupiedNamesDrawTheNextStamp) {
  const fs::path import = fs::canonical(a_.path()) / "Import";
  std::ofstream(import / "1700000000000-w.txt") << "copied in by hand";
  fs::create_symlink(import / "nowhere", import / "1700000000001-w.txt");
  EXPECT_EQ(name_of(allocate_information_path(a(), InformationFolder::import_folder, "w")),
            "1700000000002-w.txt");
}

TEST_F(InformationFolders, LinkedNativeFolderIsRefused) {
  fs::create_directory(a_.path() / "elsewhere");
  fs::remove(a_.path() / "Import" / "native");
  fs::create_directory_symlink(a_.path() / "elsewhere", a_.path() / "Import" / "native");
  EXPECT_EQ(error_of([&] { information_native_folder(a()); }), "Import/native must not be a link");
  a_engine_.reset();
  EXPECT_EQ(error_of([&] { a_.start_without_mail(information_startup()); }),
            "Import/native must not be a link");
}

TEST_F(InformationFolders, NativePathsAreStoredAndReplaced) {
  EXPECT_EQ(read_information_native_path(a(), "r"), "");
  store_information_native_path(a(), "r", "/x/one");
  store_information_native_path(a(), "r", "/x/two");
  EXPECT_EQ(read_information_native_path(a(), "r"), "/x/two");
}

TEST_F(InformationFolders, AtomicWriteReplacesTheFile) {
  const fs::path path = a_.path() / "archive.bin";
  write(path, "old");
  write_file_atomically(path, "new");
  EXPECT_EQ(test_support::file_text(path), "new");
  EXPECT_FALSE(fs::exists(a_.path() / "archive.bin.new"));
  EXPECT_NE(error_of([&] {
              write_file_atomically(a_.path() / "archive.bin" / "x", "y");
            }).find("create_directories"),
            std::string::npos);
}

// Legacy folders and the stored paths that point into them.
class LegacyMigration : public ::testing::Test {
 protected:
  LegacyMigration() {
    auto engine = node_.start_without_mail(information_startup());
    directory_ = fs::canonical(node_.path());
  }
  // Written without an engine, whose start would migrate at once.
  void store_file_record(const std::string& id, const fs::path& path) {
    Database db = open_vedevez_database(node_.path());
    Statement insert(db.get(),
                     "INSERT INTO information_records(info_id,owner_node_id,source_node_id,"
                     "data_kind,decryption_state,plaintext,source_type,created_at,updated_at) "
                     "VALUES(?,'o','o','note','fully_decrypted',?,'local_file',1,1);");
    insert.bind_text(1, id);
    insert.bind_text(2, path.string());
    insert.step_done();
  }
  fs::path legacy_import() const { return directory_ / "Импорт"; }
  fs::path legacy_export() const { return directory_ / "Экспорт"; }

  ScopedClockSource clock_{[] { return std::int64_t{1700000000}; }};
  TestNode node_;
  fs::path directory_;
};

TEST_F(LegacyMigration, MovedFilesAndStoredPathsFollowAndCollisionsGetALegacyName) {
  fs::create_directories(legacy_import());
  fs::create_directories(legacy_export());
  std::ofstream(legacy_import() / "parcel.txt") << "legacy parcel";
  std::ofstream(directory_ / "Import" / "parcel.txt") << "current parcel";
  std::ofstream(legacy_export() / "sent.txt") << "sent";
  store_file_record("moved", legacy_import() / "parcel.txt");
  store_file_record("gone", legacy_export() / "deleted.txt");
  store_file_record("unrelated", directory_ / "elsewhere" / "parcel.txt");

  auto engine = node_.start_without_mail(information_startup());
  const std::string moved =
      query_text(engine->db(), "SELECT plaintext FROM information_records WHERE info_id='moved';");
  const std::string prefix = (directory_ / "Import" / "parcel-legacy-").string();
  ASSERT_EQ(moved.rfind(prefix, 0), 0u) << moved;
  EXPECT_EQ(moved.size(), prefix.size() + 32 + std::string(".txt|\n").size());
  EXPECT_EQ(test_support::file_text(moved.substr(0, moved.size() - 2)), "legacy parcel");
  EXPECT_EQ(test_support::file_text(directory_ / "Import" / "parcel.txt"), "current parcel");
  EXPECT_EQ(test_support::file_text(directory_ / "Export" / "sent.txt"), "sent");
  EXPECT_EQ(query_text(engine->db(),
                       "SELECT info_id,plaintext FROM information_records WHERE "
                       "info_id<>'moved' ORDER BY info_id;"),
            "gone|" + (directory_ / "Export" / "deleted.txt").string() + "|\nunrelated|" +
                (directory_ / "elsewhere" / "parcel.txt").string() + "|\n");
  EXPECT_FALSE(fs::exists(legacy_import()));
  EXPECT_FALSE(fs::exists(legacy_export()));
  EXPECT_EQ(query_number(engine->db(), "SELECT count(*) FROM information_path_moves;"), 0);
}

TEST_F(LegacyMigration, ExistingDestinationStopsTheStartAndKeepsThePlannedMove) {
  fs::create_directories(legacy_export());
  std::ofstream(legacy_export() / "a.txt") << "legacy";
  {
    auto engine = node_.start_without_mail(information_startup());
    Statement plan(engine->db(), "INSERT INTO information_path_moves VALUES(?,?);");
    plan.bind_text(1, (legacy_export() / "b.txt").string());
    plan.bind_text(2, (directory_ / "Export" / "b.txt").string());
    plan.step_done();
  }
  fs::create_directories(legacy_export());  // emptied by the first start
  std::ofstream(legacy_export() / "b.txt") << "legacy b";
  std::ofstream(directory_ / "Export" / "b.txt") << "current b";
  EXPECT_EQ(error_of([&] { node_.start_without_mail(information_startup()); }),
            "Information migration destination already exists");
  fs::remove(directory_ / "Export" / "b.txt");
  auto engine = node_.start_without_mail(information_startup());
  EXPECT_EQ(test_support::file_text(directory_ / "Export" / "b.txt"), "legacy b");
  EXPECT_EQ(test_support::file_text(directory_ / "Export" / "a.txt"), "legacy");
  EXPECT_FALSE(fs::exists(legacy_export()));
}

TEST_F(LegacyMigration, LegacyFolderHoldingFoldersOrLinksStays) {
  fs::create_directories(legacy_import() / "kept");
  fs::create_directories(legacy_export());
  fs::create_symlink(directory_ / "nowhere", legacy_export() / "link.txt");
  auto engine = node_.start_without_mail(information_startup());
  EXPECT_TRUE(fs::exists(legacy_import() / "kept"));
  EXPECT_TRUE(fs::is_symlink(legacy_export() / "link.txt"));
  EXPECT_FALSE(fs::exists(directory_ / "Export" / "link.txt"));
}

TEST_F(LegacyMigration, EnginesStartingTogetherMoveEveryFileOnce) {
  constexpr int kFiles = 200;
  for (int round = 0; round < 4; ++round) {
    fs::create_directories(legacy_import());
    for (int i = 0; i < kFiles; ++i) {
      std::ofstream(legacy_import() /
                    ("p" + std::to_string(round) + "-" + std::to_string(i) + ".txt"))
          << i;
    }
    std::vector<std::string> errors(8);
    std::vector<std::thread> starts;
    for (std::string& error : errors) {
      starts.emplace_back(
          [&] { error = error_of([&] { node_.start_without_mail(information_startup()); }); });
    }
    for (std::thread& start : starts) start.join();
    for (const std::string& error : errors) EXPECT_EQ(error, "no error") << round;
    EXPECT_FALSE(fs::exists(legacy_import()));
    for (int i = 0; i < kFiles; ++i) {
      EXPECT_EQ(
          test_support::file_text(directory_ / "Import" /
                                  ("p" + std::to_string(round) + "-" + std::to_string(i) + ".txt")),
          std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace vedevez::information_test
