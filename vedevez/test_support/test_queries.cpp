// Test read-backs.

#include "vedevez/test_support/test_queries.h"

#include <fstream>
#include <sstream>

#include "vedevez/core/sqlite.h"

namespace vedevez::test_support {

std::string query_text(sqlite3* db, const std::string& sql) {
  Statement statement(db, sql);
  std::string text;
  while (statement.step_row()) {
    for (int i = 0; i < statement.column_count(); ++i) {
      text += statement.column_is_null(i) ? "NULL" : statement.column_text(i);
      text += "|";
    }
    text += "\n";
  }
  return text;
}

std::int64_t query_number(sqlite3* db, const std::string& sql) {
  Statement statement(db, sql);
  return statement.step_row() ? statement.column_int64(0) : 0;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vedevez::test_support
