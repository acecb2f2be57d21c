// Restore into a new folder and identity recovery into retired_node.

#include "vedevez/backup/restore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "platform/proc/proc.h"
#include "tests/support/time_scale.h"
#include "vedevez/backup/backup_archive.h"
#include "vedevez/backup/backup_test_internal.h"
#include "vedevez/backup/holder_archive.h"
#include "vedevez/core/operation_journal.h"
#include "vedevez/core/temp_folder_internal.h"
#include "vedevez/core/vedevez_database.h"
#include "vedevez/test_support/test_queries.h"

namespace vedevez {
namespace {

using backup_test::write_file;
using test_support::file_text;
using test_support::query_number;
using test_support::query_text;
namespace fs = std::filesystem;

constexpr char kOwnerKey[] = "owner-recovery-key";
constexpr char kWrongPassword[] =
    "Пароль не подходит или данные копии повреждены / Wrong recovery password or damaged "
    "backup: vedevez_recovery.sqlite";

// Two owners' backups for the whole suite, since every sealed member costs
// a key derivation: a() with a picture and its operation log, b() with
// nothing but its database and credential.
struct Owner {
  test_support::TestNode node;
  std::string zip;
  std::string picture;  // for a(): several of the pieces a member is opened in
  std::string operation_log;
};

class RestoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (Owner*& owner : owners_) {
      owner = new Owner;
      auto engine = backup_test::start_node(owner->node, kOwnerKey);
      if (owner == owners_[0]) {
        owner->picture.resize(700001);
        for (std::size_t i = 0; i < owner->picture.size(); ++i) {
          owner->picture[i] = static_cast<char>(i * 2654435761u >> 11);
        }
        write_file(owner->node.path() / "IMG/item.jpg", owner->picture);
        backup_test::add_item(*engine, "i1", "IMG/item.jpg");
        owner->operation_log = file_text(operation_log_path(*engine));
      } else {
        backup_test::add_item(*engine, "i1", "");
        fs::remove(operation_log_path(*engine));
        fs::remove(vedevez_log_path(*engine));
      }
      owner->zip = build_backup(*engine);
    }
  }
  static void TearDownTestSuite() {
    for (Owner*& owner : owners_) delete std::exchange(owner, nullptr);
  }

  const Owner& a() const { return *owners_[0]; }
  const Owner& b() const { return *owners_[1]; }
  fs::path target() const { return scratch_.path() / "target"; }

  std::string restore(const std::string& zip, const std::string& owner, const std::string& password,
                      bool required = true) {
    return restore_backup(*engine_, zip, owner, password, target().string(), "/final/place",
                          required);
  }
  std::string restore_error(const std::string& zip, const std::string& owner,
                            const std::string& password, bool required = true) {
    try {
      restore(zip, owner, password, required);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // Neither the target nor any staging folder is left.
  void expect_nothing_left() {
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_TRUE(backup_test::entries_starting(node_.path(), ".restore-extracted-").empty());
    EXPECT_TRUE(backup_test::entries_starting(node_.path(), ".retired-node-").empty());
  }
  // `b()`'s backup edited; the edit's keys default to the owner's key.
  std::string edited(backup_test::ArchiveEdit edit) {
    if (edit.old_key.empty()) edit.old_key = kOwnerKey;
    if (edit.new_key.empty()) edit.new_key = kOwnerKey;
    const std::string out =
        (scratch_.path() / ("edited" + std::to_string(++edits_) + ".zip")).string();
    backup_test::edit_archive(b().zip, out, scratch_.path(), edit);
    return out;
  }
  std::string copy_into(const std::string& folder, const Owner& owner) {
    const fs::path to = node_.path() / folder / (owner.node.node_id() + ".zip");
    fs::create_directories(to.parent_path());
    fs::copy_file(owner.zip, to, fs::copy_options::overwrite_existing);
    return fs::canonical(to).string();
  }
  fs::path retired() const { return fs::canonical(node_.path()) / "retired_node"; }

  static Owner* owners_[2];
  test_support::TestNode node_;
  std::unique_ptr<VedevezEngine> engine_ = backup_test::start_node(node_);
  TempFolder scratch_;
  int edits_ = 0;
};

Owner* RestoreTest::owners_[2] = {nullptr, nullptr};

// One figure of this process's /proc status in KiB ("VmRSS", "VmHWM").
long own_status_kib(const std::string& field) {
  const std::string status = file_text("/proc/self/status");
  const std::size_t at = status.find("\n" + field + ":");
  return at == std::string::npos ? -1
                                 : std::strtol(status.c_str() + at + field.size() + 2, nullptr, 10);
}

// What `work` gave when run in a child process, the most memory the work
// took beyond what the child held when it began (its resident peak over
// its resident memory at the start, both the child's own: a forked child
// starts with the parent's resident pages, not with its peak), and the time
// it took.
struct ChildRun {
  std::string text;
  long peak_over_start_kib = 0;
  double seconds = 0;
};
ChildRun run_in_child(const std::function<std::string()>& work) {
  int pipe_ends[2];
  EXPECT_EQ(::pipe(pipe_ends), 0);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    const long at_start = own_status_kib("VmRSS");
    const std::string result = work();
    const std::string text = std::to_string(own_status_kib("VmHWM") - at_start) + "\n" + result;
    const char* at = text.data();
    for (std::size_t left = text.size(); left > 0;) {
      const ssize_t n = ::write(pipe_ends[1], at, left);
      if (n <= 0) break;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(pipe_ends[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ChildRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t line_end = text.find('\n');
  EXPECT_NE(line_end, std::string::npos);
  if (line_end == std::string::npos) return run;
  run.peak_over_start_kib = std::strtol(text.c_str(), nullptr, 10);
  run.text = text.substr(line_end + 1);
  return run;
}

// The member named `name` in the central directory of `zip`: the offset of
// its record.
std::size_t central_record(const std::string& zip, const std::string& name) {
  const auto le = [&zip](std::size_t at, int width) {
    std::size_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
      value = value << 8 | static_cast<unsigned char>(zip[at + static_cast<std::size_t>(i)]);
    }
    return value;
  };
  const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  std::size_t at = le(end + 16, 4);
  for (std::size_t i = 0, count = le(end + 10, 2); i < count; ++i) {
    const std::size_t name_length = le(at + 28, 2);
    if (zip.compare(at + 46, name_length, name) == 0 && name_length == name.size()) return at;
    at += 46 + name_length + le(at + 30, 2) + le(at + 32, 2);
  }
  ADD_FAILURE() << name;
  return 0;
}

void put32_at(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
}

// Archives a holder could make from an owner's backup: each is refused with
// its text, in bounded time and memory, before anything is written.
TEST_F(RestoreTest, HostileArchivesAreRefusedInBoundedTimeAndWriteNothing) {
  const std::string id = b().node.node_id();
  const fs::path tree = scratch_.path() / "tree";
  backup_test::unpack(b().zip, tree);
  const auto member = [&tree](const std::string& name) { return file_text(tree / name); };
  using Members = std::vector<std::pair<std::string, std::string>>;
  // The manifest, the folders and the credential of b(), then `more`.
  const auto packed = [&](const std::string& name, const Members& more) {
    Members members = {
        {"manifest.json", member("manifest.json")},
        {"recovery/", ""},
        {"recovery/IMG/", ""},
        {"recovery/local_credential.json.crypt", member("recovery/local_credential.json.crypt")}};
    members.insert(members.end(), more.begin(), more.end());
    const std::string path = (scratch_.path() / name).string();
    auto writer = platform::archive::ZipWriter::create(path);
    for (const auto& [member_name, data] : members) {
      const bool ok = member_name.ends_with("/")
                          ? writer->add_folder(member_name)
                          : writer->add_file(member_name, data,
                                             platform::archive::ZipWriter::Compression::store, 0);
      EXPECT_TRUE(ok) << member_name;
    }
    EXPECT_TRUE(writer->finish());
    return path;
  };
  const std::string database_name = "recovery/vedevez_recovery.sqlite.crypt";
  const Members database = {{database_name, member(database_name)}};
  // `count` pictures of `size` bytes that begin with `head`, so that each
  // would cost a key derivation.
  const auto pictures = [&database](std::size_t count, std::size_t size, std::string head) {
    Members members = database;
    head.resize(size, 'p');
    for (std::size_t i = 0; i < count; ++i) {
      char name[48];  // fits the widest count
      std::snprintf(name, sizeof name, "recovery/IMG/p%05zu.png.crypt", i);
      members.emplace_back(name, head);
    }
    return members;
  };
  const auto edited_bytes = [&](const std::string& name, auto change) {
    std::string zip = file_text(b().zip);
    change(zip);
    const std::string path = (scratch_.path() / name).string();
    write_file(path, zip);
    return path;
  };
  const std::size_t sealed_minimum = sealed_size(0);

  // Fake pictures cost a key derivation each until the first is refused:
  // 10,000 of them take about as long as 16 (8 helper threads at most),
  // where one each would take hours.
  const std::string sixteen_fakes =
      packed("sixteen.zip", pictures(16, sealed_minimum + 100, std::string(kSealedHeader)));
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(restore_error(sixteen_fakes, id, kOwnerKey), "thumbnail recovery failed: p00000.png");
  const double sixteen =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct Case {
    std::string what;
    std::string zip;
    std::string expected;
    double seconds;  // at most
  };
  // A refusal's time on a quiet machine, stretched by the time scale: what
  // is bounded is a refusal that never ends or that costs a key derivation
  // per member (hours), not the machine's pace.
  const auto on_scale = [](double seconds) { return seconds * tests::time_scale(); };
  const std::vector<Case> cases = {
      {"database named in another case",
       packed("case.zip", {{"Recovery/vedevez_recovery.sqlite.crypt", member(database_name)}}),
       "incomplete or ambiguous backup ZIP", on_scale(2)},
      {"database as a folder", packed("folder.zip", {{database_name + "/", ""}}),
       "incomplete or ambiguous backup ZIP", on_scale(2)},
      {"second end record in the comment",
       edited_bytes("comment.zip",
                    [](std::string& zip) {
                      const std::string end = zip.substr(zip.size() - 22);
                      zip[zip.size() - 2] = 22;
                      zip += end;
                    }),
       "unsupported ZIP directory", on_scale(2)},
      {"Unicode path field naming another name",
       edited_bytes("unicode.zip",
                    [](std::string& zip) {
                      // The manifest's local header: its first extra field
                      // becomes a Unicode path field.
                      const std::size_t at = zip.find("manifest.jsonUT");
                      ASSERT_NE(at, std::string::npos);
                      zip.replace(at + 13, 2, "up");
                    }),
       "ZIP local entry mismatch", on_scale(2)},
      {"sizes that differ between the records",
       edited_bytes("sizes.zip",
                    [&](std::string& zip) {
                      const std::size_t at = central_record(zip, database_name);
                      zip[at + 25] = static_cast<char>(zip[at + 25] ^ 0x80);
                    }),
       "ZIP local entry mismatch", on_scale(2)},
      {"manifest stated as 255 MiB",
       edited_bytes("manifest.zip",
                    [&](std::string& zip) {
                      put32_at(zip, central_record(zip, "manifest.json") + 24, 255u << 20);
                    }),
       "ZIP extraction quota exceeded", on_scale(2)},
      {"10,000 members of one byte", packed("tiny.zip", pictures(9995, 1, "")),
       "thumbnail recovery failed: p00000.png", on_scale(2)},
      {"10,000 members of a sealed value's size",
       packed("fake.zip", pictures(9995, sealed_minimum + 100, std::string(kSealedHeader))),
       "thumbnail recovery failed: p00000.png", 10 * sixteen + on_scale(5)},
      {"database shorter than a sealed value",
       packed("short.zip", {{database_name, std::string(sealed_minimum - 1, 'd')}}), kWrongPassword,
       on_scale(2)},
  };
  std::printf("16 fake pictures: %.2f s\n", sixteen);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(restore_error(c.zip, id, kOwnerKey), c.expected);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, c.seconds);
    expect_nothing_left();
    EXPECT_TRUE(backup_test::entries_starting(scratch_.path(), ".restore-staging-").empty());
    // Memory is measured in a child of its own: the refusal takes less
    // than 64 MiB beyond what the child held when it began.
    const ChildRun run = run_in_child([&] { return restore_error(c.zip, id, kOwnerKey); });
    EXPECT_EQ(run.text, c.expected);
    EXPECT_GE(run.peak_over_start_kib, 0);
    EXPECT_LT(run.peak_over_start_kib, 64 * 1024);
    std::printf("%s: %.2f s (at most %.2f s), peak %ld KiB over the start\n", c.what.c_str(),
                seconds, c.seconds, run.peak_over_start_kib);
  }
}

// A restore killed at any point leaves no target or the whole restored
// directory, and the next restore takes away what the killed one left.
TEST_F(RestoreTest, RestoreKilledAtAnyPointLeavesNoPartOfTheTarget) {
  const std::string id = b().node.node_id();
  const std::string zip = b().zip;
  const auto whole = [&] {
    if (read_credential_node_id(target()) != id) return false;
    Database restored;
    open_database(restored, (target() / "vedevez_v2.sqlite").string());
    return query_text(restored.get(), "SELECT node_id,node_directory FROM local_identity;") ==
               id + "|/final/place|\n" &&
           query_text(restored.get(), "PRAGMA integrity_check;") == "ok|\n";
  };
  const ChildRun full = run_in_child([&] { return restore_error(zip, id, kOwnerKey); });
  ASSERT_EQ(full.text, "");
  ASSERT_TRUE(whole());
  fs::remove_all(target());

  int killed_midway = 0;
  constexpr int kPoints = 6;
  for (int point = 0; point <= kPoints; ++point) {
    SCOPED_TRACE(point);
    const pid_t child = ::fork();
    if (child == 0) {
      (void)restore_error(zip, id, kOwnerKey);
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(full.seconds * point / kPoints));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status)) ++killed_midway;
    const bool is_there = fs::exists(fs::symlink_status(target()));
    EXPECT_TRUE(!is_there || whole());
    fs::remove_all(target());
  }
  std::printf("killed %d of %d restores before they ended (a whole one takes %.2f s)\n",
              killed_midway, kPoints + 1, full.seconds);

  // The next restore takes away the folders the killed ones left.
  EXPECT_EQ(restore(zip, id, kOwnerKey), target().string());
  EXPECT_TRUE(whole());
  EXPECT_TRUE(backup_test::entries_starting(scratch_.path(), ".restore-staging-").empty());
  EXPECT_TRUE(backup_test::entries_starting(node_.path(), ".restore-extracted-").empty());
}

// Restores of two node directories into one folder at once: each takes
// away only the staging folders its own lock covers, so the one that starts
// while the other is midway leaves the other's alone and both end whole.
TEST_F(RestoreTest, TwoNodeDirectoriesRestoreIntoOneFolderAtOnce) {
  const std::string id = b().node.node_id();
  const fs::path other_target = scratch_.path() / "other-target";
  test_support::TestNode other;
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    std::string text;
    try {
      auto engine = backup_test::start_node(other);
      restore_backup(*engine, b().zip, id, kOwnerKey, other_target.string(), "/other/place", true);
    } catch (const std::exception& e) {
      text = e.what();
    }
    (void)!::write(pipe_ends[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  // The other restore is stopped while its staging folder is there.
  bool is_midway = false;
  for (const auto deadline =
           std::chrono::steady_clock::now() + tests::scaled(std::chrono::seconds(60));
       !is_midway && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    is_midway = !backup_test::entries_starting(scratch_.path(), ".restore-staging-").empty();
    if (is_midway) ::kill(child, SIGSTOP);
  }
  EXPECT_TRUE(is_midway) << "the other restore ended before it was seen";
  EXPECT_EQ(restore_error(b().zip, id, kOwnerKey), "");
  ::kill(child, SIGCONT);
  std::string other_error;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    other_error.append(buffer, n);
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(other_error, "");
  EXPECT_EQ(read_credential_node_id(target()), id);
  EXPECT_EQ(read_credential_node_id(other_target), id);
  EXPECT_TRUE(backup_test::entries_starting(scratch_.path(), ".restore-staging-").empty());
}

TEST_F(RestoreTest, RestoresTheOwnersDirectory) {
  const std::string id = a().node.node_id();
  EXPECT_EQ(restore(a().zip, id, kOwnerKey), target().string());
  EXPECT_EQ(read_credential_node_id(target()), id);
  EXPECT_EQ(file_text(target() / "IMG/item.jpg"), a().picture);
  EXPECT_EQ(file_text(target() / (id + ".vedevez.operation.log")), a().operation_log);
  EXPECT_EQ(fs::status(target() / "vedevez_v2.sqlite").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  Database restored;
  open_database(restored, (target() / "vedevez_v2.sqlite").string());
  EXPECT_EQ(query_text(restored.get(), "SELECT node_id,node_directory FROM local_identity;"),
            id + "|/final/place|\n");
  EXPECT_EQ(query_text(restored.get(), "SELECT thumbnail_image_path FROM shop_items;"),
            "IMG/item.jpg|\n");
  EXPECT_EQ(query_text(engine_->db(), "SELECT node_id FROM local_identity;"),
            node_.node_id() + "|\n");
  EXPECT_TRUE(backup_test::entries_starting(node_.path(), ".restore-extracted-").empty());
  // The restore's lock stays in the node directory, private, and nothing
  // naming the directory is left in the shared runtime folder (where other
  // programs' leftovers may lie).
  EXPECT_EQ(fs::status(node_.path() / kRestoreLockFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string node_name = node_.path().filename().string();
  for (const auto& entry : fs::directory_iterator(platform::proc::runtime_folder())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.find("vedevez-restore") != std::string::npos &&
                 name.find(node_name) != std::string::npos)
        << entry.path();
  }
}

TEST_F(RestoreTest, RefusalsLeaveNoFolder) {
  const std::string id = a().node.node_id();
  struct Case {
    std::string what;
    std::string owner;
    std::string password;
    bool required;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"wrong password", id, "not the key", true, kWrongPassword},
      {"empty password", id, "", true, std::string(kEnterRecoveryPasswordMessage)},
      {"empty key", id, "", false,
       "this backup requires the owner's internal key; node_id is used only when no internal "
       "key was configured"},
      {"another identity", b().node.node_id(), kOwnerKey, true,
       "backup manifest does not match this identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(restore_error(a().zip, c.owner, c.password, c.required), c.expected);
    expect_nothing_left();
  }

  // A changed byte of a stored member fails the member's CRC.
  std::string zip = file_text(a().zip);
  const std::string database_member = "recovery/vedevez_recovery.sqlite.crypt";
  const std::size_t at = zip.find("KIVCRYPT/1\n", zip.find(database_member));
  ASSERT_NE(at, std::string::npos);
  zip[at + 200] ^= 1;
  const std::string changed = (scratch_.path() / "changed.zip").string();
  write_file(changed, zip);
  const std::string error = restore_error(changed, id, kOwnerKey);
  EXPECT_TRUE(error.starts_with("read " + database_member + ": ")) << error;
  EXPECT_NE(error.find("CRC"), std::string::npos) << error;
  expect_nothing_left();

  // An existing target, or a link there, is never touched.
  fs::create_directory_symlink(scratch_.path() / "nowhere", target());
  EXPECT_EQ(restore_error(a().zip, id, kOwnerKey), "restore staging directory already exists");
  EXPECT_TRUE(fs::is_symlink(target()));
  EXPECT_TRUE(backup_test::entries_starting(node_.path(), ".restore-extracted-").empty());
}

TEST_F(RestoreTest, BackupsWithoutInternalKeyOpenWithTheNodeId) {
  const std::string id = b().node.node_id();
  const std::string zip =
      edited({.new_key = id, .manifest = [](std::string& manifest) {
                backup_test::replace_all(manifest, "\"internal-key\"", "\"node-id\"");
              }});
  EXPECT_EQ(restore_error(zip, id, "something else"),
            "Пароль не подходит к выбранной копии / Password does not match the selected backup");
  expect_nothing_left();
  EXPECT_EQ(restore_error(zip, id, "", false), "");
  fs::remove_all(target());
  EXPECT_EQ(restore_error(zip, id, id), "");
  EXPECT_EQ(read_credential_node_id(target()), id);
}

TEST_F(RestoreTest, RestoredContentMustBelongToTheOwner) {
  const std::string id = b().node.node_id();
  const std::string other = a().node.node_id();
  struct Case {
    std::string what;
    backup_test::ArchiveEdit edit;
    std::string expected;
  };
  const auto picture_at = [](std::string path) {
    return [path](sqlite3* db) {
      Statement update(db, "UPDATE shop_items SET thumbnail_image_path=?;");
      update.bind_text(1, path);
      update.step_done();
    };
  };
  std::vector<Case> cases;
  for (const std::string path : {"SMALLIMG/item.jpg", "IMG/missing.jpg", "IMG/../IMG/item.jpg"}) {
    cases.push_back(
        {path, {.database = picture_at(path)}, "recovered thumbnail path is invalid: " + path});
  }
  // Pages that belong to no table: the database opens, its identity is
  // right, its integrity check fails.
  cases.push_back({"orphaned pages",
                   {.database =
                        [](sqlite3* db) {
                          exec_sql(db,
                                   "CREATE TABLE probe(x); CREATE INDEX probe_x ON probe(x);"
                                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                                   "WHERE i<2000) INSERT INTO probe SELECT hex(randomblob(50)) "
                                   "FROM n;"
                                   "PRAGMA writable_schema=ON;"
                                   "DELETE FROM sqlite_schema WHERE name='probe_x';");
                        }},
                   "recovered Vedevez database is damaged"});
  cases.push_back({"identity",
                   {.database =
                        [&other](sqlite3* db) {
                          exec_sql(db, "UPDATE local_identity SET node_id='" + other + "';");
                        }},
                   "recovered SQLite identity mismatch"});
  cases.push_back(
      {"credential",
       {.member_path = "recovery/local_credential.json.crypt",
        .member = [&](std::string& plain) { backup_test::replace_all(plain, id, other); }},
       "recovered credential has another node_id"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(restore_error(edited(c.edit), id, kOwnerKey), c.expected);
    expect_nothing_left();
  }
}

TEST_F(RestoreTest, HolderArchiveIsUnwrappedFirst) {
  const std::string id = a().node.node_id();
  test_support::TestNode holder;
  auto holder_engine = backup_test::start_node(holder);
  const std::string key = ensure_external_key(*holder_engine);
  const std::string zip = write_holder_archive(*holder_engine, a().zip, id,
                                               (holder.path() / "t/holder-wrapper").string());
  EXPECT_EQ(restore_error(zip, id, kOwnerKey), std::string(kHolderKeyRequestedMessage));
  expect_nothing_left();
  store_node_key(*engine_, holder.node_id(), "external", key, 0, holder.node_id());
  EXPECT_EQ(restore(zip, id, kOwnerKey), target().string());
  EXPECT_EQ(file_text(target() / "IMG/item.jpg"), a().picture);
}

TEST_F(RestoreTest, RecoveryGoesToRetiredNodeAndKeepsTheEarlierOne) {
  const std::string a_id = a().node.node_id();
  const std::string b_id = b().node.node_id();
  const std::string local = copy_into("Backup", a());
  const std::string downloaded = copy_into("Backup/downloads", b());
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(local, now - std::chrono::hours(2));
  fs::last_write_time(downloaded, now - std::chrono::hours(1));

  // No identity given: the newest, here the download, wins.
  EXPECT_EQ(apply_restore(*engine_, kOwnerKey, ""), retired().string());
  EXPECT_EQ(read_credential_node_id(retired()), b_id);
  Database restored;
  open_database(restored, (retired() / "vedevez_v2.sqlite").string());
  EXPECT_EQ(query_text(restored.get(), "SELECT node_directory FROM local_identity;"),
            retired().string() + "|\n");
  restored.close();
  EXPECT_EQ(query_text(engine_->db(),
                       "SELECT node_receiver,status,payload FROM operations "
                       "WHERE kind='backup.restore';"),
            b_id + "|complete|archive=" + downloaded + "; destination=" + retired().string() +
                "; previous=|\n");
  write_file(retired() / "keep.txt", "previous recovery");

  // A wrong password leaves the earlier recovery as it was.
  EXPECT_THROW(apply_restore(*engine_, "wrong", ""), std::runtime_error);
  EXPECT_EQ(file_text(retired() / "keep.txt"), "previous recovery");

  // The owner filter finds the local one; the earlier recovery moves aside.
  EXPECT_EQ(apply_restore(*engine_, kOwnerKey, a_id), retired().string());
  EXPECT_EQ(read_credential_node_id(retired()), a_id);
  const auto previous = backup_test::entries_starting(node_.path(), "retired_node.previous-");
  ASSERT_EQ(previous.size(), 1u);
  EXPECT_EQ(previous[0].size(), std::string("retired_node.previous-restore-").size() + 32);
  EXPECT_EQ(file_text(node_.path() / previous[0] / "keep.txt"), "previous recovery");
  EXPECT_NE(query_text(engine_->db(),
                       "SELECT payload FROM operations WHERE "
                       "kind='backup.restore' AND node_receiver='" +
                           a_id + "';")
                .find("; previous=" + (fs::canonical(node_.path()) / previous[0]).string()),
            std::string::npos);
  EXPECT_TRUE(backup_test::entries_starting(node_.path(), ".retired-node-").empty());
  EXPECT_TRUE(backup_test::entries_starting(node_.path(), ".restore-extracted-").empty());
  EXPECT_EQ(read_credential_node_id(node_.path()), node_.node_id());
}

TEST_F(RestoreTest, RecoveryRefusals) {
  const std::string a_id = a().node.node_id();
  const auto error_of = [this](std::string_view password, std::string_view identity,
                               std::string_view digest = {}) {
    try {
      apply_restore(*engine_, password, identity, digest);
      return std::string();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  const std::string none =
      "Подходящая локальная или скачанная копия не найдена / No matching local or downloaded "
      "backup found";
  EXPECT_EQ(error_of("", ""), std::string(kEnterRecoveryPasswordMessage));
  EXPECT_EQ(error_of(kOwnerKey, "../x"), "Неверный node_id / Invalid node_id");
  EXPECT_EQ(error_of(kOwnerKey, ""), none);
  const std::string local = copy_into("Backup", a());
  EXPECT_EQ(error_of(kOwnerKey, b().node.node_id()), none);
  EXPECT_EQ(error_of(kOwnerKey, a_id, std::string(64, '0')),
            "Backup changed; refresh the list and review again");

  // A damaged newest copy fails without a try of the older one.
  const std::string damaged = copy_into("Backup/downloads", a());
  write_file(damaged, "not an archive at all, just text");
  fs::last_write_time(local, fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(error_of(kOwnerKey, a_id), "ZIP directory missing");
  EXPECT_FALSE(fs::exists(node_.path() / "retired_node"));

  const fs::path canonical = fs::canonical(node_.path());
  write_file(node_.path() / "retired_node", "a file");
  EXPECT_EQ(error_of(kOwnerKey, a_id),
            "Invalid restore directory / Неверная папка восстановления: " +
                (canonical / "retired_node").string());
  fs::remove(node_.path() / "retired_node");
  fs::rename(node_.path() / "Backup", node_.path() / "elsewhere");
  fs::create_directory_symlink(node_.path() / "elsewhere", node_.path() / "Backup");
  EXPECT_EQ(error_of(kOwnerKey, a_id),
            "Restore path is a link / Путь восстановления является ссылкой: " +
                (canonical / "Backup").string());
  EXPECT_TRUE(backup_test::entries_starting(node_.path(), ".retired-node-").empty());
}

}  // namespace
}  // namespace vedevez
