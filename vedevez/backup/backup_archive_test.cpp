// The backup builder: the archive's members and manifest, the recovery copy,
// rotation, the refusal without an internal key, and builds that meet.

#include "vedevez/backup/backup_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "platform/archive/archive.h"
#include "platform/files/files.h"
#include "platform/files/tiny_disk_test_support.h"
#include "platform/proc/proc.h"
#include "tests/support/time_scale.h"
#include "vedevez/backup/backup_test_internal.h"
#include "vedevez/backup/backup_zip_reader.h"
#include "vedevez/backup/restore.h"
#include "vedevez/commerce/shops.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container_dispatch.h"
#include "vedevez/core/operation_journal.h"
#include "vedevez/core/temp_folder_internal.h"
#include "vedevez/core/vedevez_database.h"
#include "vedevez/test_support/test_queries.h"

namespace vedevez {
namespace {

using backup_test::add_item;
using backup_test::write_file;
using test_support::file_text;
using test_support::query_number;
using test_support::query_text;
namespace fs = std::filesystem;

constexpr char kInternalKey[] = "inner-key-of-the-node";

class BackupArchiveTest : public ::testing::Test {
 protected:
  fs::path backup_folder() const { return node_.path() / "Backup"; }
  std::string zip() const { return (backup_folder() / (node_.node_id() + ".zip")).string(); }

  test_support::TestNode node_;
  TempFolder scratch_;
};

TEST_F(BackupArchiveTest, ArchiveHoldsSealedMembersAndTheManifest) {
  const ScopedClockSource clock([] { return std::int64_t{1700000000}; });
  auto engine = backup_test::start_node(node_, kInternalKey);
  const fs::path dir = node_.path();
  // Pictures: one by a relative path shared with a work item, same names in
  // other folders (also differing in case), a name the archive would refuse,
  // a Windows-style relative path and a missing file.
  write_file(dir / "IMG/pic.jpg", "picture one");
  write_file(scratch_.path() / "a/pic.jpg", "picture two");
  write_file(scratch_.path() / "b/PIC.jpg", "picture three");
  write_file(scratch_.path() / "c/1-pic.jpg", "picture four");
  write_file(scratch_.path() / "d/aux:1.png", "picture five");
  write_file(dir / "SMALLIMG/win.jpg", "picture six");
  const std::map<std::string, std::string> pictures = {
      {"i1", "IMG/pic.jpg"},
      {"i2", (scratch_.path() / "a/pic.jpg").string()},
      {"i3", (scratch_.path() / "b/PIC.jpg").string()},
      {"i4", (scratch_.path() / "c/1-pic.jpg").string()},
      {"i5", (scratch_.path() / "d/aux:1.png").string()},
      {"i6", "SMALLIMG\\win.jpg"},
      {"i7", "IMG/missing.jpg"},
  };
  for (const auto& [item, picture] : pictures) add_item(*engine, item, picture);
  exec_sql(engine->db(),
           "INSERT INTO works(work_id,owner_node_id,name,created_at,updated_at) "
           "VALUES('w1','x','Work',1,1);"
           "INSERT INTO work_items(request_id,work_id,name,price_minor,price_issuer_node_id,"
           "quantity_wanted,thumbnail_image_path,created_at,updated_at) "
           "VALUES('r1','w1','Want',1,'x',1,'IMG/pic.jpg',1,1);"
           "INSERT INTO backup_sessions(id,peer,owner,direction,purpose,hash,bytes,chunks,"
           "created,transport) VALUES('backup-1','p','o','send','upload','h',1,1,1,'stream');"
           "INSERT INTO backup_holder_keys VALUES('holder-1','ref-1','holder key');");
  static_cast<void>(send_ping(*engine, "fedcba9876543210fedcba9876543210"));
  ASSERT_GT(query_number(engine->db(), "SELECT COUNT(*) FROM containers;"), 0);
  write_file(dir / "peers.dat", "peer list");
  if (!fs::exists(vedevez_log_path(*engine))) write_file(vedevez_log_path(*engine), "sealed log");

  const std::string operation_log = file_text(operation_log_path(*engine));
  ASSERT_EQ(build_backup(*engine), zip());

  // The listing of an outside reader.
  auto unzip =
      platform::proc::ChildProcess::spawn({.argv = {"unzip", "-l", zip()},
                                           .search_path = true,
                                           .stdout_target = {platform::proc::Output::pipe}});
  ASSERT_TRUE(unzip);
  ASSERT_EQ(unzip->wait(), 0);
  const std::string listing = unzip->take_stdout();
  const std::string id = node_.node_id();
  for (const std::string& name :
       {std::string("manifest.json"), std::string("recovery/"), std::string("recovery/IMG/"),
        std::string("audit/"), std::string("recovery/vedevez_recovery.sqlite.crypt"),
        std::string("recovery/local_credential.json.crypt"),
        std::string("recovery/peers.dat.crypt"), "audit/" + id + ".vedevez.operation.log.backup",
        "audit/" + id + ".vedevez.kiv.log.backup"}) {
    EXPECT_NE(listing.find(" " + name + "\n"), std::string::npos) << name << "\n" << listing;
  }
  EXPECT_EQ(listing.find("identity.dat"), std::string::npos);

  const fs::path tree = scratch_.path() / "tree";
  backup_test::unpack(zip(), tree);
  for (const std::string& member : backup_test::sealed_members(tree)) {
    EXPECT_TRUE(file_text(tree / member).starts_with("KIVCRYPT/1\n")) << member;
  }
  EXPECT_EQ(backup_test::open_member(tree, "recovery/peers.dat.crypt", kInternalKey), "peer list");
  EXPECT_EQ(
      backup_test::open_member(tree, "audit/" + id + ".vedevez.operation.log.backup", kInternalKey),
      operation_log);

  const std::string backup_id =
      query_text(engine->db(), "SELECT order_id FROM operations WHERE kind='backup.create';");
  ASSERT_EQ(backup_id.size(), 39u + 2);  // "backup-" and 32 digits, then "|\n"
  EXPECT_EQ(file_text(tree / "manifest.json"),
            "{\n"
            "  \"internal_key_mode\": \"internal-key\",\n"
            "  \"format\": \"KIV-BACKUP/1\",\n"
            "  \"node_id\": \"" +
                id +
                "\",\n"
                "  \"backup_id\": \"" +
                backup_id.substr(0, 39) +
                "\",\n"
                "  \"created_at\": 1700000000,\n"
                "  \"recovery_encryption\": \"internal-AES-256-GCM\",\n"
                "  \"audit_encryption\": \"internal-AES-256-GCM\",\n"
                "  \"excluded_directories\": [\"IMG\",\"museum\",\"mail\",\"transactions\"],\n"
                "  \"thumbnail_restore_directory\": \"IMG\"\n"
                "}\n");
  EXPECT_EQ(query_text(engine->db(),
                       "SELECT node_sender=node_receiver,node_receiver,status,payload,source "
                       "FROM operations WHERE kind='backup.create';"),
            "1|" + id + "|complete|path=" + id + ".zip|local|\n");
  EXPECT_TRUE(backup_test::entries_starting(backup_folder(), ".staging-").empty());

  // The recovery copy: what peers send again is gone, every picture row
  // points at a sealed picture with the original bytes.
  write_file(
      scratch_.path() / "copy.sqlite",
      backup_test::open_member(tree, "recovery/vedevez_recovery.sqlite.crypt", kInternalKey));
  Database copy;
  open_database(copy, (scratch_.path() / "copy.sqlite").string());
  for (const char* table : {"containers", "backup_sessions", "vedevez_events"}) {
    EXPECT_EQ(query_number(copy.get(), std::string("SELECT COUNT(*) FROM ") + table + ";"), 0)
        << table;
  }
  EXPECT_EQ(query_text(copy.get(), "SELECT * FROM backup_holder_keys;"),
            "holder-1|ref-1|holder key|\n");
  std::set<std::string> names;
  for (const auto& [item, picture] : pictures) {
    const std::string value = query_text(
        copy.get(), "SELECT thumbnail_image_path FROM shop_items WHERE item_id='" + item + "';");
    SCOPED_TRACE(item + " " + value);
    if (item == "i7") {
      EXPECT_EQ(value, "|\n");
      continue;
    }
    ASSERT_TRUE(value.starts_with("IMG/"));
    const std::string name = value.substr(4, value.size() - 6);
    names.insert(zip_path_key(name));
    std::string source = picture;
    std::replace(source.begin(), source.end(), '\\', '/');
    if (!fs::path(source).is_absolute()) source = (dir / source).string();
    EXPECT_EQ(backup_test::open_member(tree, "recovery/IMG/" + name + ".crypt", kInternalKey),
              file_text(source));
  }
  EXPECT_EQ(names.size(), 6u);  // every picture under a name of its own
  EXPECT_TRUE(names.contains("pic.jpg"));
  EXPECT_TRUE(names.contains("aux_1.png"));
  EXPECT_TRUE(names.contains("win.jpg"));
  EXPECT_EQ(query_text(copy.get(), "SELECT thumbnail_image_path FROM work_items;"),
            query_text(copy.get(),
                       "SELECT thumbnail_image_path FROM shop_items WHERE "
                       "item_id='i1';"));
  EXPECT_EQ(backup_test::entries_starting(tree / "recovery/IMG", "").size(), 6u);
}

TEST_F(BackupArchiveTest, SecondBuildKeepsTheFirstAsPrevious) {
  auto engine = backup_test::start_node(node_, kInternalKey);
  build_backup(*engine);
  EXPECT_FALSE(fs::exists(backup_folder() / (node_.node_id() + ".previous.zip")));
  const std::string first = file_text(zip());
  write_file(zip() + ".new", "left over by a crashed build");
  write_file(backup_folder() / ".staging-backup-crashed/recovery/vedevez_recovery.sqlite", "x");

  build_backup(*engine);
  EXPECT_EQ(file_text(backup_folder() / (node_.node_id() + ".previous.zip")), first);
  EXPECT_NE(file_text(zip()), first);
  read_backup_zip(zip(), "");
  EXPECT_FALSE(fs::exists(zip() + ".new"));
  EXPECT_FALSE(fs::exists(backup_folder() / (node_.node_id() + ".previous.zip.new")));
  EXPECT_TRUE(backup_test::entries_starting(backup_folder(), ".staging-").empty());
  EXPECT_EQ(query_number(engine->db(),
                         "SELECT COUNT(*) FROM operations WHERE "
                         "kind='backup.create';"),
            2);
}

TEST_F(BackupArchiveTest, MembersComeInNameOrderWithTheSealedOnesStored) {
  auto engine = backup_test::start_node(node_, kInternalKey);
  write_file(node_.path() / "IMG/pic.jpg", "picture");
  add_item(*engine, "i1", "IMG/pic.jpg");
  build_backup(*engine);
  const auto members = platform::archive::list_zip(zip());
  ASSERT_TRUE(members);
  std::vector<std::string> names;
  for (const platform::archive::ZipMember& member : *members) names.push_back(member.name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* name : {"audit/", "recovery/", "recovery/IMG/", "recovery/IMG/pic.jpg.crypt",
                           "manifest.json", "recovery/vedevez_recovery.sqlite.crypt"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  // Method of each member from the central directory: the manifest is
  // deflated, the sealed members and the folders stored.
  const std::string bytes = file_text(zip());
  std::size_t index = 0;
  for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos;
       at = bytes.find("PK\x01\x02", at + 4), ++index) {
    ASSERT_LT(index, names.size());
    const int method = static_cast<unsigned char>(bytes[at + 10]);
    EXPECT_EQ(method, names[index] == "manifest.json" ? 8 : 0) << names[index];
  }
  EXPECT_EQ(index, names.size());
}

TEST_F(BackupArchiveTest, OversizedBackupStopsBeforeSealingAndLeavesNothing) {
  auto engine = backup_test::start_node(node_, kInternalKey);
  build_backup(*engine);
  const std::string first = file_text(zip());
  // Two logs that pass the largest archive together (sparse files: they
  // are measured, never sealed).
  for (const std::string& log : {operation_log_path(*engine), vedevez_log_path(*engine)}) {
    write_file(log, "");
    fs::resize_file(log, std::uintmax_t{40} << 20);
  }
  try {
    build_backup(*engine);
    FAIL() << "an archive above 64 MiB was built";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "backup ZIP exceeds 64 MiB");
  }
  EXPECT_EQ(file_text(zip()), first);
  for (const std::string& left : {zip() + ".new", zip() + ".new.part"}) {
    EXPECT_FALSE(fs::exists(left)) << left;
  }
  EXPECT_FALSE(fs::exists(backup_folder() / (node_.node_id() + ".previous.zip")));
  EXPECT_TRUE(backup_test::entries_starting(backup_folder(), ".staging-").empty());
}

// Members whose sizes alone pass the largest archive refuse the build
// before the database is copied; the same picture stored by several rows is
// counted once. Sparse files: measured, never filled.
TEST_F(BackupArchiveTest, BackupOfLargeFilesIsRefusedFromTheirSizes) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::uintmax_t>> pictures;  // stored path, size
    std::uintmax_t peers_size;
    bool is_refused;
  };
  const std::vector<Case> cases = {
      {"two pictures together", {{"IMG/a.jpg", 40u << 20}, {"IMG/b.jpg", 40u << 20}}, 0, true},
      {"one picture of 4 GiB", {{"IMG/huge.jpg", std::uintmax_t{4} << 30}}, 0, true},
      {"a picture and a node file", {{"IMG/a.jpg", 40u << 20}}, 30u << 20, true},
      {"one picture by four rows", {{"IMG/a.jpg", 24u << 20}, {"IMG/a.jpg", 0}}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TestNode node;
    auto engine = backup_test::start_node(node, kInternalKey);
    int item = 0;
    for (const auto& [stored, size] : c.pictures) {
      const fs::path picture = node.path() / stored;
      if (!fs::exists(picture)) {
        write_file(picture, "");
        fs::resize_file(picture, size);
      }
      add_item(*engine, "i" + std::to_string(++item), stored);
      add_item(*engine, "i" + std::to_string(++item), stored);
    }
    if (c.peers_size > 0) {
      write_file(node.path() / "peers.dat", "");
      fs::resize_file(node.path() / "peers.dat", c.peers_size);
    }
    const fs::path folder = node.path() / "Backup";
    const std::string current = (folder / (node.node_id() + ".zip")).string();
    if (!c.is_refused) {
      build_backup(*engine);
      const auto members = platform::archive::list_zip(current);
      ASSERT_TRUE(members);
      EXPECT_EQ(std::count_if(members->begin(), members->end(),
                              [](const platform::archive::ZipMember& member) {
                                return member.name.starts_with("recovery/IMG/") &&
                                       member.name.ends_with(".crypt");
                              }),
                1);
      continue;
    }
    try {
      build_backup(*engine);
      ADD_FAILURE() << "an archive above 64 MiB was built";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "backup ZIP exceeds 64 MiB");
    }
    EXPECT_FALSE(fs::exists(current));
    EXPECT_FALSE(fs::exists(current + ".new"));
    EXPECT_TRUE(backup_test::entries_starting(folder, ".staging-").empty());
  }
}

// A database whose kept rows alone pass the largest archive refuses the
// build from them, before the build lock: a folder in the lock's place
// would fail at once any build that went on to the copy, a key derivation
// or any sealing. Rows the emptying drops refuse nothing.
TEST_F(BackupArchiveTest, BackupOfLargeDatabaseIsRefusedFromTheRowsItKeeps) {
  struct Case {
    const char* what;
    const char* fill;  // one row of 1 MiB for each i of n
    bool is_refused;
  };
  const std::vector<Case> cases = {
      {"rows the copy keeps",
       "INSERT INTO operations(operation_id,operation_time,kind,node_sender,status,payload,"
       "canonical_line) SELECT 'op-'||i,1,'fill','n','complete',zeroblob(1048576),'line-'||i "
       "FROM n;",
       true},
      {"rows peers send again",
       "INSERT INTO envelope_store(envelope_id,sender_node_id,envelope_time,decryption_state,"
       "raw_envelope,extracted_payload,source_type,created_at) SELECT 'env-'||i,'n',1,'new',"
       "'raw-'||i,zeroblob(1048576),'mail',1 FROM n;",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TestNode node;
    auto engine = backup_test::start_node(node, kInternalKey);
    exec_sql(engine->db(),
             std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                         "i<72) ") +
                 c.fill);
    const fs::path folder = node.path() / "Backup";
    const std::string current = (folder / (node.node_id() + ".zip")).string();
    if (!c.is_refused) {
      build_backup(*engine);
      read_backup_zip(current, "");
      continue;
    }
    fs::create_directories(folder / ".build.lock");
    const auto started = std::chrono::steady_clock::now();
    try {
      build_backup(*engine);
      ADD_FAILURE() << "an archive above 64 MiB was built";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "backup ZIP exceeds 64 MiB");
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    RecordProperty("refused_after_ms", static_cast<int>(took.count()));
    EXPECT_LT(took, tests::scaled(std::chrono::seconds(1)));
    EXPECT_FALSE(fs::exists(current));
    EXPECT_TRUE(backup_test::entries_starting(folder, ".staging-").empty());
  }
}

TEST_F(BackupArchiveTest, NodeWithoutInternalKeyBuildsNothing) {
  auto engine = backup_test::start_node(node_);
  try {
    build_backup(*engine);
    FAIL() << "built without an internal key";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), std::string(kNoInternalKeyMessage));
  }
  EXPECT_FALSE(fs::exists(zip()));
  EXPECT_FALSE(fs::exists(backup_folder()));
}

TEST_F(BackupArchiveTest, FailedBuildLeavesTheArchivesAndNoStaging) {
  auto engine = backup_test::start_node(node_, kInternalKey);
  build_backup(*engine);
  const std::string first = file_text(zip());
  // A folder where the new archive should go cannot be removed.
  write_file(zip() + ".new/blocker", "x");
  EXPECT_THROW(build_backup(*engine), fs::filesystem_error);
  EXPECT_EQ(file_text(zip()), first);
  EXPECT_FALSE(fs::exists(backup_folder() / (node_.node_id() + ".previous.zip")));
  EXPECT_TRUE(backup_test::entries_starting(backup_folder(), ".staging-").empty());
}

TEST_F(BackupArchiveTest, BuildsOfOneDirectoryTakeTurns) {
  auto first = backup_test::start_node(node_, kInternalKey);
  auto second = node_.start_without_mail(backup_test::full_startup());
  std::vector<std::string> errors(2);
  std::vector<std::thread> builders;
  VedevezEngine* engines[] = {first.get(), second.get()};
  for (int i = 0; i < 2; ++i) {
    builders.emplace_back([&, i] {
      try {
        build_backup(*engines[i]);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (std::thread& builder : builders) builder.join();
  EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
  read_backup_zip(zip(), "");
  read_backup_zip((backup_folder() / (node_.node_id() + ".previous.zip")).string(), "");
  EXPECT_TRUE(backup_test::entries_starting(backup_folder(), ".staging-").empty());
  EXPECT_FALSE(fs::exists(zip() + ".new"));
}

// On a nearly full disk every finance command that fails says the disk is
// full and names the file where it was (a private tmpfs over the node
// directory, filled up to what each row leaves free).
TEST(FinanceOnAFullDisk, EveryFailureSaysTheDiskIsFullAndNamesTheFile) {
  test_support::TestNode node;
  TempFolder kept;
  {
    auto engine = backup_test::start_node(node, kInternalKey);
    save_shop(*engine, "s1", "Shop");
    build_backup(*engine);
  }
  fs::copy(node.path(), kept.path() / "node", fs::copy_options::recursive);
  struct Case {
    const char* command;
    std::size_t free_kib;
    std::function<void(VedevezEngine&)> run;
  };
  const auto backup = [](VedevezEngine& engine) { build_backup(engine); };
  const auto restore = [](VedevezEngine& engine) { apply_restore(engine, kInternalKey, ""); };
  const auto shop = [](VedevezEngine& engine) { save_shop(engine, "s2", "Second"); };
  const auto item = [](VedevezEngine& engine) {
    save_shop_item(engine, "s1", "", "Item", 100, 1, "");
  };
  const std::vector<Case> cases = {
      {"backup-create", 0, backup},   {"backup-create", 48, backup}, {"backup-create", 96, backup},
      {"backup-create", 256, backup}, {"restore", 16, restore},      {"restore", 64, restore},
      {"restore", 128, restore},      {"restore", 512, restore},     {"shop-create", 0, shop},
      {"shop-create", 48, shop},      {"item-add", 0, item},         {"item-add", 48, item},
  };
  const std::string directory = node.path().string();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " with " + std::to_string(c.free_kib) + " KiB free");
    const std::optional<bool> passed =
        platform::files::testing::run_on_tiny_disk(directory, 8192, [&] {
          for (const fs::directory_entry& entry : fs::directory_iterator(kept.path() / "node")) {
            fs::copy(entry.path(), node.path() / entry.path().filename(),
                     fs::copy_options::recursive);
          }
          const std::uintmax_t available = fs::space(node.path()).available;
          if (available > c.free_kib * 1024 &&
              !platform::files::write_file(directory + "/.filler",
                                           std::string(available - c.free_kib * 1024, '\0'))) {
            return false;
          }
          try {
            auto engine = node.start_without_mail(backup_test::full_startup());
            c.run(*engine);
          } catch (const std::exception& e) {
            const std::string message = e.what();
            if (message.find("disk full") != std::string::npos &&
                message.find(directory + "/") != std::string::npos) {
              return true;
            }
            std::fprintf(stderr, "%s\n", message.c_str());
            return false;
          }
          std::fprintf(stderr, "succeeded\n");
          return false;
        });
    if (!passed) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_TRUE(*passed);
  }
}

}  // namespace
}  // namespace vedevez
