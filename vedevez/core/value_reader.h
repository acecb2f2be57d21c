#pragma once
// One TEXT or BLOB value of one row, read in pieces without loading it
// whole (SQLite's incremental value reading); in the finance SQLite
// layer, sqlite.cpp.

#include <cstddef>
#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_blob;

namespace vedevez {

// Reading near the end of a long value walks its pages once, not its bytes.
// The handle keeps a read of the row open until destroyed. One thread at a
// time.
class ValueReader {
 public:
  // Opens column `column` of the row `rowid` of `table` (fixed names)
  // read-only. Throws `SqliteError` with the connection's text.
  ValueReader(sqlite3* db, const char* table, const char* column, std::int64_t rowid);
  ~ValueReader();
  ValueReader(const ValueReader&) = delete;
  ValueReader& operator=(const ValueReader&) = delete;

  std::size_t size() const;
  // The bytes [offset, offset + length), cut at the end of the value.
  // Throws `SqliteError`.
  std::string read(std::size_t offset, std::size_t length) const;

 private:
  sqlite3* db_;
  sqlite3_blob* blob_ = nullptr;
};

}  // namespace vedevez
