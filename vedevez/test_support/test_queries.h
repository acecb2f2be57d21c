#pragma once
// Tests only: what a test reads back from a database or a file, as text.

#include <cstdint>
#include <filesystem>
#include <string>

struct sqlite3;

namespace vedevez::test_support {

// Every row of `sql`, each column followed by "|" and each row by a line
// feed; NULL reads "NULL". Throws `SqliteError`.
std::string query_text(sqlite3* db, const std::string& sql);
// The first column of the first row as an integer; 0 without a row.
std::int64_t query_number(sqlite3* db, const std::string& sql);
// Every byte of the file; empty when it cannot be read.
std::string file_text(const std::filesystem::path& path);

}  // namespace vedevez::test_support
