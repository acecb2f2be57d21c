#include "vedevez/core/table_dump.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "vedevez/core/sqlite.h"
#include "vedevez/test_support/test_node.h"

namespace vedevez {
namespace {

// What dump_table_read_only wrote, or nullopt when it wrote nothing.
std::optional<std::string> read_only_text(const std::filesystem::path& database,
                                          std::string_view name) {
  std::ostringstream out;
  if (!dump_table_read_only(database, name, {}, out)) {
    EXPECT_EQ(out.str(), "");
    return std::nullopt;
  }
  return out.str();
}

class TableDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    open_database(db_, ":memory:");
    exec_sql(db_.get(),
             "CREATE TABLE exchange_rates (payment_issuer_node_id TEXT, rate_numerator INTEGER,"
             " rate_denominator INTEGER, note TEXT);"
             "CREATE TABLE asset_balances (issuer_node_id TEXT, balance_minor INTEGER);");
  }
  Database db_;
};

TEST_F(TableDumpTest, PrintsAmountsRatesNullsAndEmptyTables) {
  exec_sql(db_.get(), "INSERT INTO exchange_rates VALUES ('i', 250000000, 3, NULL);");
  std::ostringstream out;
  print_table(db_.get(), "exchange_rates", out);
  print_table(db_.get(), "asset_balances", out);
  EXPECT_EQ(out.str(),
            "\n=== exchange_rates ===\n"
            "payment_issuer_node_id | rate_numerator | rate_denominator | note\n"
            "i | 2.50000000 | 1 | NULL\n"
            "\n=== asset_balances ===\n"
            "issuer_node_id | balance_minor\n"
            "(empty)\n");
}

TEST_F(TableDumpTest, MasksTheKeyValuesOfTheNamedOwnerOnly) {
  exec_sql(db_.get(),
           "CREATE TABLE node_keys (node_id TEXT, key_kind TEXT, key_value TEXT);"
           "INSERT INTO node_keys VALUES ('own', 'internal', 'secret-1'), "
           "('peer', 'external', 'external-2');");
  std::ostringstream masked;
  dump_table(db_.get(), "node_keys", masked, "own");
  EXPECT_EQ(masked.str(),
            "\n=== node_keys ===\n"
            "node_id | key_kind | key_value\n"
            "own | internal | ********\n"
            "peer | external | external-2\n");
  std::ostringstream shown;
  dump_table(db_.get(), "node_keys", shown);
  EXPECT_NE(shown.str().find("own | internal | secret-1\n"), std::string::npos);
}

TEST_F(TableDumpTest, RefusesUnknownNames) {
  std::ostringstream out;
  for (const char* name : {"ALL", "shops; DROP TABLE x", "exchange_rates "}) {
    try {
      dump_table(db_.get(), name, out);
      FAIL() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), std::string("unknown table: ") + name);
    }
  }
  EXPECT_THROW(print_table(db_.get(), "sqlite_master", out), std::runtime_error);
  EXPECT_EQ(known_tables().size(), 49u);
  // A known table missing from this database is a database error.
  EXPECT_THROW(dump_table(db_.get(), "all", out), SqliteError);
}

// A finance database of one asset balance with the schema an engine's
// start leaves, closed.
void write_small_database(const std::filesystem::path& file) {
  Database db;
  open_database(db, file.string());
  exec_sql(db.get(),
           "CREATE TABLE schema_info (schema_version INTEGER PRIMARY KEY);"
           "INSERT INTO schema_info VALUES (3), (4);"
           "CREATE TABLE asset_balances (issuer_node_id TEXT, balance_minor INTEGER);"
           "INSERT INTO asset_balances VALUES ('i', 150000000);");
}

// Runs `sql` on `file` in a child process whose connection waits for no
// lock: the SQLite result code.
int run_in_child_without_waiting(const std::filesystem::path& file, const char* sql) {
  const pid_t child = ::fork();
  if (child == 0) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open(file.c_str(), &db);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ::_exit(rc);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A database in a folder whose name a URI would misread, read without an
// engine: what it prints, and the cases that need the engine's start.
TEST(TableDumpReadOnly, ReadsTheFileAsItLiesAndLeavesNothingBeside) {
  const test_support::TestNode node;
  const std::filesystem::path folder = node.path() / "odd ?#% name";
  std::filesystem::create_directory(folder);
  const std::filesystem::path file = folder / "vedevez_v2.sqlite";
  write_small_database(file);
  const auto written = std::filesystem::last_write_time(file);
  EXPECT_EQ(read_only_text(file, "asset_balances"),
            "\n=== asset_balances ===\nissuer_node_id | balance_minor\ni | 1.50000000\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_EQ(std::filesystem::last_write_time(file), written);
  EXPECT_THROW(read_only_text(file, "bogus"), std::runtime_error);
  EXPECT_EQ(read_only_text(file, "shops"), std::nullopt);  // not made yet
  EXPECT_EQ(read_only_text(folder / "missing.sqlite", "asset_balances"), std::nullopt);
  {
    std::ofstream journal(folder / "vedevez_v2.sqlite-journal");
  }
  EXPECT_EQ(read_only_text(file, "asset_balances"), std::nullopt);  // to be recovered
  std::filesystem::remove(folder / "vedevez_v2.sqlite-journal");
  const std::filesystem::path link = folder / "link.sqlite";
  std::filesystem::create_symlink(file, link);
  EXPECT_THROW(read_only_text(link, "asset_balances"), SqliteError);
  {
    Database db;
    open_database(db, file.string());
    exec_sql(db.get(), "DELETE FROM schema_info WHERE schema_version = 4;");
  }
  EXPECT_EQ(read_only_text(file, "asset_balances"), std::nullopt);  // to be migrated
}

// Read as it lies, the file stays as it is while the dump runs: a writer
// that comes meanwhile waits for the reader, and a file another process
// holds open is left to the engine's start.
TEST(TableDumpReadOnly, NoOtherConnectionChangesTheFileWhileItIsReadAsItLies) {
  const test_support::TestNode node;
  const std::filesystem::path file = node.path() / "vedevez_v2.sqlite";
  write_small_database(file);
  constexpr char kInsert[] = "INSERT INTO asset_balances VALUES ('j', 1);";
  {
    Database reader;
    ASSERT_EQ(open_database_read_only(reader, file.string()), ReadOnlyOpen::as_it_lies);
    EXPECT_EQ(run_in_child_without_waiting(file, kInsert), SQLITE_BUSY);
    EXPECT_EQ(run_in_child_without_waiting(file, "SELECT * FROM asset_balances;"), SQLITE_BUSY);
  }
  EXPECT_EQ(run_in_child_without_waiting(file, kInsert), SQLITE_OK);
  EXPECT_EQ(read_only_text(file, "asset_balances"),
            "\n=== asset_balances ===\nissuer_node_id | balance_minor\n"
            "i | 1.50000000\nj | 0.00000001\n");

  // A reader in another process, its database in rollback mode (no -wal).
  {
    Database db;
    open_database(db, file.string());
    exec_sql(db.get(), "PRAGMA journal_mode=DELETE;");
  }
  ASSERT_FALSE(std::filesystem::exists(file.string() + "-wal"));
  int ready[2];
  int go_on[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go_on), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    ::close(go_on[1]);
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    (void)sqlite3_open(file.c_str(), &db);
    (void)sqlite3_prepare_v2(db, "SELECT * FROM asset_balances;", -1, &statement, nullptr);
    const char held = sqlite3_step(statement) == SQLITE_ROW ? 'y' : 'n';
    (void)::write(ready[1], &held, 1);
    char ignored = 0;
    (void)::read(go_on[0], &ignored, 1);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go_on[0]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  EXPECT_EQ(held, 'y');
  EXPECT_EQ(read_only_text(file, "asset_balances"), std::nullopt);
  ::close(go_on[1]);
  int status = 0;
  EXPECT_EQ(::waitpid(holder, &status, 0), holder);
  ::close(ready[0]);
  EXPECT_NE(read_only_text(file, "asset_balances"), std::nullopt);
}

}  // namespace
}  // namespace vedevez
