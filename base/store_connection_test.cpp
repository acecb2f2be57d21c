#include "base/store_connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "platform/files/refused_file_cases_test_support.h"
#include "platform/files/tiny_disk_test_support.h"

namespace base {
namespace {

class StoreConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("store_connection_test_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string db_path() const { return (dir_ / "t.sqlite").string(); }

  std::filesystem::path dir_;
};

constexpr std::string_view kSchema = "CREATE TABLE IF NOT EXISTS t (k TEXT PRIMARY KEY, v TEXT);";

TEST_F(StoreConnectionTest, NeverOpenedIsClosedAndClosesTwice) {
  StoreConnection connection;
  EXPECT_FALSE(connection.is_open());
  connection.close();
  connection.close();
  EXPECT_FALSE(connection.is_open());
  StoreLock lock(connection);
  EXPECT_EQ(lock.handle(), nullptr);
  EXPECT_EQ(store_error_text(lock.handle(), "bus"), "bus: database is not open");
}

TEST_F(StoreConnectionTest, OpenMissingFolderFailsWithLabel) {
  StoreConnection connection;
  std::string error;
  EXPECT_FALSE(
      connection.open((dir_ / "no" / "such" / "x.sqlite").string(), "open bus", {kSchema}, &error));
  EXPECT_FALSE(connection.is_open());
  EXPECT_EQ(error, "open bus: unable to open database file");
}

TEST_F(StoreConnectionTest, ExistingOnlyModeNeverCreatesTheFile) {
  StoreConnection connection;
  std::string error;
  EXPECT_FALSE(connection.open(db_path(), "open index", {}, &error, StoreOpenMode::existing_only));
  EXPECT_EQ(error, "open index: unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(db_path()));
  ASSERT_TRUE(connection.open(db_path(), "open", {kSchema}, nullptr));
  EXPECT_TRUE(connection.open(db_path(), "open", {}, nullptr, StoreOpenMode::existing_only));
  EXPECT_TRUE(connection.is_open());
}

TEST_F(StoreConnectionTest, OpenStopsAtFirstFailingSetupText) {
  StoreConnection connection;
  std::string error = "old";
  EXPECT_FALSE(connection.open(db_path(), "open", {kSchema, "CREATE TABLE t (x);"}, &error));
  EXPECT_FALSE(connection.is_open());
  EXPECT_EQ(error, "table t already exists");
}

TEST_F(StoreConnectionTest, SetupRunsOnTheNewHandleAndItsFailureCloses) {
  StoreConnection connection;
  std::string error;
  EXPECT_FALSE(connection.open_with_setup(
      db_path(), "open",
      [](sqlite3* handle, std::string* setup_error) {
        return exec_store_sql(handle, kSchema, setup_error) &&
               exec_store_sql(handle, "INSERT INTO nope VALUES (1);", setup_error);
      },
      &error));
  EXPECT_FALSE(connection.is_open());
  EXPECT_EQ(error, "no such table: nope");
  ASSERT_TRUE(connection.open_with_setup(
      db_path(), "open",
      [](sqlite3* handle, std::string* setup_error) {
        if (!exec_store_sql(handle, "CREATE TABLE r (v REAL);", setup_error)) return false;
        StoreStatement insert(handle, "INSERT INTO r (v) VALUES (?1);", setup_error);
        return insert.bind_double(1, 1437.9669) == 0 && insert.run(setup_error);
      },
      &error))
      << error;
  StoreLock lock(connection);
  StoreStatement select(lock.handle(), "SELECT v, typeof(v) FROM r;", nullptr);
  ASSERT_EQ(select.step(nullptr), StoreStep::row);
  EXPECT_DOUBLE_EQ(select.column_double(0), 1437.9669);
  EXPECT_EQ(select.column_text(1), "real");
}

TEST_F(StoreConnectionTest, PrepareErrorAndExecError) {
  StoreConnection connection;
  ASSERT_TRUE(connection.open(db_path(), "open", {kSchema}, nullptr));
  StoreLock lock(connection);
  std::string error;
  StoreStatement bad(lock.handle(), "SELEC 1", &error);
  EXPECT_FALSE(bad.is_prepared());
  EXPECT_EQ(error, "SQL prepare failed: near \"SELEC\": syntax error");
  EXPECT_FALSE(exec_store_sql(lock.handle(), "INSERT INTO nope VALUES (1);", &error));
  EXPECT_EQ(error, "no such table: nope");
  // No error place: nothing to store, still false.
  EXPECT_FALSE(exec_store_sql(lock.handle(), "INSERT INTO nope VALUES (1);", nullptr));
}

TEST_F(StoreConnectionTest, BindStepAndColumns) {
  StoreConnection connection;
  ASSERT_TRUE(connection.open(db_path(), "open", {kSchema}, nullptr));
  StoreLock lock(connection);
  std::string error;
  {
    StoreStatement insert(lock.handle(), "INSERT INTO t (k, v) VALUES (?1, ?2);", &error);
    ASSERT_TRUE(insert.is_prepared());
    const std::string with_nul("a\0b'; DROP TABLE t;--", 21);
    EXPECT_EQ(bind_store_text(insert, 1, with_nul), 0);
    EXPECT_EQ(insert.bind_null(2), 0);
    EXPECT_TRUE(insert.run(&error)) << error;
    EXPECT_EQ(store_changes(lock.handle()), 1);
  }
  StoreStatement select(lock.handle(), "SELECT k, v, length(k) FROM t;", &error);
  ASSERT_EQ(select.step(&error), StoreStep::row);
  EXPECT_EQ(column_store_text(select, 0).size(), 21u);
  EXPECT_EQ(column_store_text(select, 1), "");
  EXPECT_TRUE(select.column_is_null(1));
  EXPECT_EQ(select.step(&error), StoreStep::done);
}

#ifndef NDEBUG
// Another program's write since the read began would make the insert fail
// "database is locked" at once, so the check stops every write outside a
// transaction while a read is stepped; reset, or inside one, it passes.
TEST_F(StoreConnectionTest, WriteWhileAnotherStatementIsSteppedStopsTheProcess) {
  StoreConnection connection;
  ASSERT_TRUE(
      connection.open(db_path(), "open", {kSchema, "INSERT INTO t VALUES ('a', '1');"}, nullptr));
  StoreLock lock(connection);
  StoreStatement read(lock.handle(), "SELECT k FROM t;", nullptr);
  ASSERT_EQ(read.step(nullptr), StoreStep::row);
  StoreStatement insert(lock.handle(), "INSERT INTO t VALUES ('b', '2');", nullptr);
  EXPECT_DEATH((void)insert.run(nullptr), "held: SELECT k FROM t;");
  EXPECT_DEATH((void)exec_store_sql(lock.handle(), "DELETE FROM t;", nullptr),
               "write: DELETE FROM t;");
  EXPECT_DEATH((void)exec_store_sql(lock.handle(), "BEGIN IMMEDIATE;", nullptr), "write: BEGIN");
  EXPECT_EQ(read.reset(), 0);
  EXPECT_TRUE(insert.run(nullptr));
  // Inside a transaction the write lock is held already.
  StoreTransaction transaction(lock.handle(), nullptr);
  ASSERT_TRUE(transaction.is_active());
  ASSERT_EQ(read.step(nullptr), StoreStep::row);
  EXPECT_TRUE(exec_store_sql(lock.handle(), "DELETE FROM t;", nullptr));
  ASSERT_EQ(read.reset(), 0);
  EXPECT_TRUE(transaction.commit(nullptr));
}
#endif

TEST_F(StoreConnectionTest, TransactionRollsBackUnlessCommitted) {
  StoreConnection connection;
  ASSERT_TRUE(connection.open(db_path(), "open", {kSchema}, nullptr));
  StoreLock lock(connection);
  {
    StoreTransaction tx(lock.handle(), nullptr);
    ASSERT_TRUE(tx.is_active());
    ASSERT_TRUE(exec_store_sql(lock.handle(), "INSERT INTO t VALUES ('a', '1');", nullptr));
  }
  {
    StoreTransaction tx(lock.handle(), nullptr);
    ASSERT_TRUE(exec_store_sql(lock.handle(), "INSERT INTO t VALUES ('b', '2');", nullptr));
    ASSERT_TRUE(tx.commit(nullptr));
    EXPECT_FALSE(tx.is_active());
  }
  StoreStatement select(lock.handle(), "SELECT group_concat(k) FROM t;", nullptr);
  ASSERT_EQ(select.step(nullptr), StoreStep::row);
  EXPECT_EQ(select.column_text(0), "b");
}

// A kept statement is the same prepared statement on each use, comes back
// with no bindings, and a second use of one text inside one span gets its
// own; reopening the connection drops them all.
TEST_F(StoreConnectionTest, KeptStatementsAreReusedResetAndNeverShared) {
  StoreConnection connection;
  ASSERT_TRUE(connection.open(db_path(), "open", {kSchema}, nullptr));
  constexpr std::string_view kInsert = "INSERT INTO t VALUES (?1, ?2);";
  sqlite3_stmt* first = nullptr;
  {
    StoreLock lock(connection);
    StoreStatement insert(lock, kInsert, nullptr);
    ASSERT_TRUE(insert.is_prepared());
    first = insert.get();
    ASSERT_TRUE(insert.bind_all_text({"a", "1"}));
    ASSERT_EQ(insert.step(nullptr), StoreStep::done);
  }
  {
    StoreLock lock(connection);
    StoreStatement insert(lock, kInsert, nullptr);
    EXPECT_EQ(insert.get(), first);
    insert.bind_text(1, "b");  // ?2 was cleared: NULL
    ASSERT_EQ(insert.step(nullptr), StoreStep::done);
    StoreStatement nested(lock, kInsert, nullptr);
    ASSERT_TRUE(nested.is_prepared());
    EXPECT_NE(nested.get(), first);
    ASSERT_TRUE(nested.bind_all_text({"c", "3"}));
    ASSERT_EQ(nested.step(nullptr), StoreStep::done);
    std::string error;
    StoreStatement broken(lock, "SELECT k FROM nowhere;", &error);
    EXPECT_FALSE(broken.is_prepared());
    EXPECT_NE(error.find("no such table"), std::string::npos) << error;
  }
  {
    StoreLock lock(connection);
    StoreStatement select(lock, "SELECT group_concat(k || '=' || ifnull(v, 'null')) FROM t;",
                          nullptr);
    ASSERT_EQ(select.step(nullptr), StoreStep::row);
    EXPECT_EQ(select.column_text(0), "a=1,b=null,c=3");
  }
  ASSERT_TRUE(connection.open(db_path(), "open", {}, nullptr));
  StoreLock lock(connection);
  StoreStatement insert(lock, kInsert, nullptr);
  ASSERT_TRUE(insert.bind_all_text({"d", "4"}));
  EXPECT_EQ(insert.step(nullptr), StoreStep::done);
}

// A second program holding the new file while this one switches it to WAL:
// the switch waits for the holder instead of failing at once.
TEST_F(StoreConnectionTest, WalSwitchWaitsForAnotherConnectionsLock) {
  StoreConnection holder;
  ASSERT_TRUE(holder.open(db_path(), "open", {kSchema}, nullptr));
  StoreConnection other;
  ASSERT_TRUE(other.open(db_path(), "open", {}, nullptr));
  StoreLock holder_lock(holder);
  ASSERT_TRUE(exec_store_sql(holder_lock.handle(), "BEGIN EXCLUSIVE;", nullptr));
  StoreLock other_lock(other);
  std::string error;
  EXPECT_FALSE(switch_store_to_wal(other_lock.handle(), std::chrono::milliseconds(0), &error));
  EXPECT_EQ(error, "database is locked");

  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    (void)exec_store_sql(holder_lock.handle(), "COMMIT;", nullptr);
  });
  EXPECT_TRUE(switch_store_to_wal(other_lock.handle(), std::chrono::seconds(5), &error)) << error;
  release.join();
  StoreStatement mode(other_lock.handle(), "PRAGMA journal_mode;", nullptr);
  ASSERT_EQ(mode.step(nullptr), StoreStep::row);
  EXPECT_EQ(mode.column_text(0), "wal");
}

// A path that names a FIFO, a device (a node made in the test's folder, so
// no system device is at stake) or another user's file keeps its mode when
// a database is opened there; only this user's regular files are narrowed.
TEST_F(StoreConnectionTest, OpeningChangesNoModeButThisUsersRegularFiles) {
  struct Case {
    std::string name;
    unsigned mode;
  };
  std::vector<Case> cases = {{"fifo", 0666}, {"mine.sqlite", 0600}};
  const mode_t old_mask = ::umask(0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0666), 0);
  ASSERT_TRUE(platform::files::write_file((dir_ / "mine.sqlite").string(), "", nullptr, 0644));
  if (::geteuid() == 0) {
    ASSERT_EQ(::mknod((dir_ / "zero").c_str(), S_IFCHR | 0666, ::makedev(1, 5)), 0);
    ASSERT_TRUE(platform::files::write_file((dir_ / "theirs.sqlite").string(), "", nullptr, 0644));
    ASSERT_EQ(::chown((dir_ / "theirs.sqlite").c_str(), 4242, 4242), 0);
    cases.insert(cases.end(), {{"zero", 0666}, {"theirs.sqlite", 0644}});
  }
  ::umask(old_mask);
  for (const Case& c : cases) {
    StoreConnection connection;
    std::string error;
    const bool is_open =
        connection.open((dir_ / c.name).string(), "open", {}, &error, StoreOpenMode::existing_only);
    // A device or FIFO is no database: refused before SQLite touches it.
    if (c.name == "fifo" || c.name == "zero") {
      EXPECT_FALSE(is_open) << c.name;
      EXPECT_EQ(error, "open: " + (dir_ / c.name).string() + " is not a regular file") << c.name;
      EXPECT_FALSE(std::filesystem::exists(dir_ / (c.name + "-journal"))) << c.name;
    }
    connection.close();
    struct stat info;
    ASSERT_EQ(::stat((dir_ / c.name).c_str(), &info), 0) << c.name;
    EXPECT_EQ(info.st_mode & 07777, c.mode) << c.name;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "device and other users' files need root";
}

// What is no database file of this user, or is reached through a link, is
// refused before SQLite opens anything: nothing made, removed or narrowed,
// here or where a link points. A regular file of this user (also one with
// a second name, as a hard-link copy of the directory has), and one still
// to be made, open.
TEST_F(StoreConnectionTest, OpensOnlyThisUsersOwnRegularFiles) {
  for (const auto& c : platform::files::testing::make_refused_file_cases(dir_ / "cases")) {
    const auto before = platform::files::testing::describe_tree(c.folder);
    StoreConnection connection;
    std::string error;
    EXPECT_FALSE(connection.open(c.database.string(), "open", {kSchema}, &error)) << c.name;
    EXPECT_FALSE(connection.is_open()) << c.name;
    EXPECT_EQ(error, "open: " + c.refusal) << c.name;
    EXPECT_EQ(platform::files::testing::describe_tree(c.folder), before) << c.name;
  }
  for (const auto& c : platform::files::testing::make_taken_file_cases(dir_ / "taken")) {
    StoreConnection connection;
    std::string error;
    EXPECT_TRUE(connection.open(c.database.string(), "open", {kSchema}, &error))
        << c.name << ": " << error;
  }
  ASSERT_TRUE(platform::files::write_file(db_path(), ""));
  for (const std::string& path : {db_path(), (dir_ / "new.sqlite").string()}) {
    StoreConnection connection;
    std::string error;
    EXPECT_TRUE(connection.open(path, "open", {kSchema}, &error)) << path << ": " << error;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "devices and other users' files need root";
}

TEST_F(StoreConnectionTest, AFullDiskNamesTheDatabase) {
  const std::string disk = (dir_ / "disk").string();
  std::filesystem::create_directories(disk);
  const std::optional<bool> passed = platform::files::testing::run_on_tiny_disk(disk, 96, [&disk] {
    StoreConnection connection;
    const std::string path = disk + "/full.sqlite";
    std::string error;
    if (!connection.open(path, "open", {kSchema}, &error)) return false;
    StoreLock lock(connection);
    for (int i = 0; i < 1000; ++i) {
      StoreStatement insert(lock.handle(), "INSERT INTO t VALUES(?1, zeroblob(4096));", &error);
      if (insert.bind_int64(1, i) != 0) return false;
      if (!insert.run(&error)) break;
    }
    const std::string expected =
        "SQL step failed: database or disk is full (disk full: " + path + ")";
    if (error != expected) std::fprintf(stderr, "got \"%s\"\n", error.c_str());
    return error == expected;
  });
  if (!passed) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_TRUE(*passed);
}

}  // namespace
}  // namespace base
