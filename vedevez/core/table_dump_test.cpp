#include "vedevez/core/table_dump.h"

#include <gtest/gtest.h>

#include <sstream>

#include "vedevez/core/sqlite.h"

namespace vedevez {
namespace {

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

}  // namespace
}  // namespace vedevez
