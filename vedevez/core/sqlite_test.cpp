#include "vedevez/core/sqlite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/files/files.h"
#include "platform/files/refused_file_cases_test_support.h"
#include "vedevez/core/temp_folder_internal.h"
#include "vedevez/core/value_reader.h"

namespace vedevez {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("test.sqlite");
    open_database(db_, path_);
    exec_sql(db_.get(), "CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER, note TEXT);");
  }
  void TearDown() override { db_.close(); }
  TempFolder dir_;
  std::string path_;
  Database db_;
};

TEST_F(SqliteTest, BindsStepsAndReadsColumns) {
  {
    Statement insert(db_.get(), "INSERT INTO t (id, n, note) VALUES (?, ?, ?);");
    std::string id = "a";
    insert.bind_text(1, id);
    id = "changed";  // the binding was copied
    insert.bind_int64(2, INT64_MIN);
    insert.bind_text(3, std::string_view("x\0y", 3));
    insert.step_done();
  }
  exec_sql(db_.get(), "INSERT INTO t (id) VALUES ('b');");
  Statement select(db_.get(), "SELECT id, n, note FROM t ORDER BY id;");
  ASSERT_TRUE(select.step_row());
  EXPECT_EQ(select.column_text(0), "a");
  EXPECT_EQ(select.column_int64(1), INT64_MIN);
  EXPECT_EQ(select.column_text(2), "x");  // up to the first NUL
  ASSERT_TRUE(select.step_row());
  EXPECT_EQ(select.column_text(2), "");  // NULL reads as empty
  EXPECT_TRUE(select.column_is_null(2));
  EXPECT_FALSE(select.step_row());
}

TEST_F(SqliteTest, FailuresCarrySqliteText) {
  try {
    exec_sql(db_.get(), "INSERT INTO missing VALUES (1);");
    FAIL();
  } catch (const SqliteError& e) {
    EXPECT_STREQ(e.what(), "no such table: missing");
  }
  EXPECT_THROW(Statement(db_.get(), "SELEKT 1;"), SqliteError);
  Statement select(db_.get(), "SELECT 1;");
  EXPECT_THROW(select.step_done(), SqliteError);  // a row where none was expected
  exec_sql(db_.get(), "INSERT INTO t (id) VALUES ('dup');");
  Statement dup(db_.get(), "INSERT INTO t (id) VALUES ('dup');");
  try {
    dup.step_done();
    FAIL();
  } catch (const SqliteError& e) {
    EXPECT_NE(std::string(e.what()).find("UNIQUE"), std::string::npos);
  }
}

// The finance database, the program bus of the finance programs and every
// other file this layer opens: what is no database file of this user, or
// is reached through a link, is refused before SQLite opens anything, and
// nothing is made, removed, narrowed or written, there or where a link
// points. A regular file of this user opens.
TEST_F(SqliteTest, OpensOnlyThisUsersOwnRegularFiles) {
  for (const auto& c : platform::files::testing::make_refused_file_cases(dir_.path() / "cases")) {
    const auto before = platform::files::testing::describe_tree(c.folder);
    Database db;
    try {
      open_database(db, c.database.string());
      ADD_FAILURE() << "opened " << c.name;
    } catch (const SqliteError& e) {
      EXPECT_EQ(e.what(), "cannot open database: " + c.refusal) << c.name;
    }
    EXPECT_FALSE(db.is_open()) << c.name;
    EXPECT_EQ(platform::files::testing::describe_tree(c.folder), before) << c.name;
  }
  const std::string regular = dir_.file("regular.sqlite");
  ASSERT_TRUE(platform::files::write_file(regular, ""));
  Database db;
  open_database(db, regular);
  exec_sql(db.get(), "CREATE TABLE t (id TEXT);");
  // A file of this user with a second name (a hard-link copy) is its own.
  for (const auto& c : platform::files::testing::make_taken_file_cases(dir_.path() / "taken")) {
    Database taken;
    EXPECT_NO_THROW(open_database(taken, c.database.string())) << c.name;
    EXPECT_TRUE(taken.is_open()) << c.name;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "devices and other users' files need root";
}

TEST_F(SqliteTest, OpenFailsInMissingDirectory) {
  Database other;
  try {
    open_database(other, dir_.file("no/such/db.sqlite"));
    FAIL();
  } catch (const SqliteError& e) {
    EXPECT_STREQ(e.what(), "unable to open database file");
  }
  EXPECT_FALSE(other.is_open());
}

TEST_F(SqliteTest, TransactionGuardRollsBackUnlessCommitted) {
  {
    ImmediateTransaction tx(db_.get());
    exec_sql(db_.get(), "INSERT INTO t (id) VALUES ('gone');");
  }
  {
    ImmediateTransaction tx(db_.get());
    exec_sql(db_.get(), "INSERT INTO t (id) VALUES ('kept');");
    tx.commit();
  }
  rollback_quietly(db_.get());  // nothing open: no effect, no throw
  Statement count(db_.get(), "SELECT group_concat(id) FROM t;");
  ASSERT_TRUE(count.step_row());
  EXPECT_EQ(count.column_text(0), "kept");
}

TEST_F(SqliteTest, SecondWriterIsBusyAndRecognised) {
  Database other;
  open_database(other, path_);
  exec_sql(other.get(), "PRAGMA busy_timeout=0;");
  begin_immediate(db_.get());
  try {
    begin_immediate(other.get());
    FAIL();
  } catch (const SqliteError& e) {
    EXPECT_STREQ(e.what(), "database is locked");
    EXPECT_TRUE(is_busy_error(e));
  }
  commit_transaction(db_.get());
}

// Bytes of the connection's write-ahead log file.
std::uintmax_t log_bytes(const std::string& path) {
  return std::filesystem::file_size(path + "-wal");
}

TEST_F(SqliteTest, LargeDeletesWithoutZerosAndLogRestarts) {
  exec_sql(db_.get(), "PRAGMA secure_delete=1;");
  const std::string value(2 << 20, 'v');
  for (const char* id : {"a", "b"}) {
    Statement insert(db_.get(), "INSERT INTO t (id, note) VALUES (?, ?);");
    insert.bind_text(1, id);
    insert.bind_text(2, value);
    insert.step_done();
  }
  ASSERT_TRUE(restart_write_ahead_log(db_.get(), std::chrono::milliseconds(100)));
  // The next write starts the log again from its beginning.
  exec_sql(db_.get(), "DELETE FROM t WHERE id='a';");
  const std::uintmax_t zeroed = log_bytes(path_);
  EXPECT_GT(zeroed, value.size());  // the freed pages were written as zeros
  ASSERT_TRUE(restart_write_ahead_log(db_.get(), std::chrono::milliseconds(100)));
  exec_sql(db_.get(), "PRAGMA wal_checkpoint(TRUNCATE);");
  {
    const UnzeroedFrees unzeroed(db_.get());
    exec_sql(db_.get(), "DELETE FROM t WHERE id='b';");
  }
  EXPECT_LT(log_bytes(path_), std::uintmax_t{64} << 10);
  {
    Statement setting(db_.get(), "PRAGMA secure_delete;");
    ASSERT_TRUE(setting.step_row());
    EXPECT_EQ(setting.column_int64(0), 1);
  }

  // A reader in the log makes the restart give up after its wait.
  Database other;
  open_database(other, path_);
  exec_sql(other.get(), "BEGIN; SELECT count(*) FROM t;");
  exec_sql(db_.get(), "INSERT INTO t (id) VALUES ('c');");
  EXPECT_FALSE(restart_write_ahead_log(db_.get(), std::chrono::milliseconds(50)));
  exec_sql(other.get(), "COMMIT;");
  EXPECT_TRUE(restart_write_ahead_log(db_.get(), std::chrono::milliseconds(50)));
}

TEST_F(SqliteTest, CheckpointLimitKeepsTheLogShortUntilItEnds) {
  const std::string value(64 << 10, 'v');
  int next_id = 0;
  const auto write_values = [&](int count) {
    for (int i = 0; i < count; ++i) {
      Statement insert(db_.get(), "INSERT INTO t (id, note) VALUES (?, ?);");
      insert.bind_text(1, std::to_string(next_id++));
      insert.bind_text(2, value);
      insert.step_done();
    }
  };
  write_values(1);
  ASSERT_TRUE(empty_write_ahead_log(db_.get(), std::chrono::milliseconds(100)));
  EXPECT_EQ(log_bytes(path_), 0u);
  {
    const LogCheckpointLimit limit(db_.get(), 256 << 10);
    write_values(40);
    // The limit and one commit's pages (about 74 KiB), with their frame
    // headers.
    EXPECT_LT(log_bytes(path_), std::uintmax_t{384} << 10);
  }
  ASSERT_TRUE(empty_write_ahead_log(db_.get(), std::chrono::milliseconds(100)));
  {
    // None at all: SQLite's own checkpoint at 1000 pages would keep the
    // file near 4 MiB.
    const LogCheckpointLimit none(db_.get(), 0);
    write_values(100);
    EXPECT_GT(log_bytes(path_), std::uintmax_t{6} << 20);
  }
  Statement setting(db_.get(), "PRAGMA wal_autocheckpoint;");
  ASSERT_TRUE(setting.step_row());
  EXPECT_EQ(setting.column_int64(0), 1000);
}

TEST(SqliteBusy, RecognisesLockContentionByText) {
  const struct {
    const char* text;
    bool is_busy;
  } cases[] = {
      {"database is locked", true},
      {"database table is locked", true},
      {"locked", true},
      {"busy", true},
      {"Locked", false},
      {"Busy", false},
      {"lock", false},
      {"", false},
      {"bus", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_busy_error(SqliteError(c.text)), c.is_busy) << c.text;
  }
  EXPECT_TRUE(is_busy_error(RetryLater("server busy")));
  EXPECT_TRUE(is_busy_error(std::runtime_error("database is locked")));
}

TEST_F(SqliteTest, ValueReaderReadsPiecesOfOneValue) {
  std::string note;
  for (int i = 0; i < 300000; ++i) note += static_cast<char>('a' + i % 26);
  {
    Statement insert(db_.get(), "INSERT INTO t (id, n, note) VALUES ('big', 1, ?);");
    insert.bind_text(1, note);
    insert.step_done();
  }
  const ValueReader reader(db_.get(), "t", "note", 1);
  EXPECT_EQ(reader.size(), note.size());
  EXPECT_EQ(reader.read(0, 5), "abcde");
  EXPECT_EQ(reader.read(299990, 100), note.substr(299990));  // cut at the end
  EXPECT_EQ(reader.read(131072, 65536), note.substr(131072, 65536));
  EXPECT_EQ(reader.read(note.size(), 1), "");
  EXPECT_THROW(ValueReader(db_.get(), "t", "note", 2), SqliteError);
}

TEST_F(SqliteTest, ColumnExists) {
  EXPECT_TRUE(column_exists(db_.get(), "t", "note"));
  EXPECT_FALSE(column_exists(db_.get(), "t", "Note"));
  EXPECT_FALSE(column_exists(db_.get(), "missing", "id"));
  EXPECT_THROW(column_exists(db_.get(), "t); DROP TABLE t; --", "id"), SqliteError);
}

TEST_F(SqliteTest, WholeCopyTakesOneCommittedState) {
  exec_sql(db_.get(), "INSERT INTO t (id) VALUES ('kept');");
  Database writer;
  open_database(writer, path_);
  exec_sql(writer.get(), "BEGIN IMMEDIATE; INSERT INTO t (id) VALUES ('uncommitted');");
  Database copy;
  open_database(copy, dir_.file("copy.sqlite"));
  copy_whole_database(db_.get(), copy.get(), "copy failed");
  rollback_quietly(writer.get());
  {
    Statement select(copy.get(), "SELECT group_concat(id) FROM t;");
    ASSERT_TRUE(select.step_row());
    EXPECT_EQ(select.column_text(0), "kept");
    // A destination in use by a statement of its own cannot be written.
    try {
      copy_whole_database(db_.get(), copy.get(), "copy failed");
      FAIL() << "copied over a destination in use";
    } catch (const SqliteError& e) {
      EXPECT_STREQ(e.what(), "destination database is in use");
    }
  }
}

}  // namespace
}  // namespace vedevez
