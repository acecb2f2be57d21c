#pragma once
// The finance programs' access to SQLite: a connection holder, prepared
// statements, the transaction statements, and the two exceptions of the
// finance core. Every failing SQLite call throws `SqliteError` with
// SQLite's own text ("database is locked").

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace platform::proc {
class RangeLock;
}

namespace vedevez {

// A database call failed; what() is SQLite's error text.
struct SqliteError : std::runtime_error {
  explicit SqliteError(const char* message) : std::runtime_error(message) {}
  explicit SqliteError(const std::string& message) : std::runtime_error(message) {}
};

// A database file refused before SQLite opened anything (a link, a device
// or FIFO, another user's file); what() is "cannot open database: " and
// refusal(), base::check_database_files's text, for a text in another
// language.
class DatabaseRefused : public SqliteError {
 public:
  explicit DatabaseRefused(std::string refusal)
      : SqliteError("cannot open database: " + refusal), refusal_(std::move(refusal)) {}
  const std::string& refusal() const { return refusal_; }

 private:
  std::string refusal_;
};

// The work cannot be done yet and waits for a later pass; what() says what
// is awaited.
struct RetryLater : std::runtime_error {
  explicit RetryLater(const char* message) : std::runtime_error(message) {}
  explicit RetryLater(const std::string& message) : std::runtime_error(message) {}
};

// How open_database_read_only reads a database.
enum class ReadOnlyOpen {
  through_log,  // its -wal was there: read through it and the shared memory
  as_it_lies,   // no -wal, so no connection had it open: read with every other kept out
  in_use,       // no -wal, yet another connection holds it: not opened
};

// Owns one connection, empty or open; closing ignores SQLite's result.
// One thread at a time.
class Database {
 public:
  Database();
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* get() const { return handle_; }
  bool is_open() const { return handle_ != nullptr; }
  void close();

 private:
  friend void open_database(Database& db, const std::string& path);
  friend ReadOnlyOpen open_database_read_only(Database& db, const std::string& path);
  sqlite3* handle_ = nullptr;
  // A file read as it lies: SQLite's exclusive lock of it, let go after the
  // connection closed.
  std::unique_ptr<platform::proc::RangeLock> others_kept_out_;
};

// Closes what `db` held, then opens `path` (UTF-8) read-write, creating it,
// in serialized mode; sets a 5000 ms busy timeout, WAL, synchronous=NORMAL
// and foreign keys. Throws `SqliteError`; `db` is left closed on failure.
// A path that base::check_database_files refuses (a device, FIFO, folder,
// link or another user's file, also at its -wal, -shm or -journal name) is
// refused before SQLite opens anything: `DatabaseRefused`.
// Failures on a full disk end in " (disk full: <path>)".
void open_database(Database& db, const std::string& path);

// Closes what `db` held, then opens the existing regular file `path`
// (UTF-8) for reading alone, without SQLite's own mutex (the connection is
// one thread's): nothing is created, changed or synced beside it, and
// closing checkpoints nothing. A file read as it lies is held under the
// exclusive lock that SQLite's connections ask of each other, so until
// `db` closes no other connection opens it (theirs wait in their busy
// time-out) and nothing changes under the reader; `in_use`, with `db`
// closed, when another process holds a lock of it (or the lock cannot be
// had). Throws `SqliteError` (also for a missing path, a link or anything
// but a regular file); `db` is left closed on failure.
[[nodiscard]] ReadOnlyOpen open_database_read_only(Database& db, const std::string& path);
void close_database(Database& db);

// Runs one or more statements. Throws `SqliteError` with the text the exec
// call returned, or the connection's text when it returned none.
void exec_sql(sqlite3* db, std::string_view sql);

// A prepared statement on a borrowed connection, finalized when destroyed.
// One thread at a time.
class Statement {
 public:
  // Throws `SqliteError` with the connection's text.
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1. SQLite copies the text, so `text` may change
  // after the call.
  void bind_text(int index, std::string_view text);
  void bind_int64(int index, std::int64_t value);
  // True when a row is ready, false when the statement is done.
  [[nodiscard]] bool step_row();
  // Throws unless the statement ran to its end without a row.
  void step_done();
  // Columns count from 0. NULL reads as the empty text; text stops at its
  // first NUL byte.
  std::string column_text(int index) const;
  // column_text without the copy: valid until the statement steps, resets
  // or reads the column as another type.
  std::string_view column_view(int index) const;
  std::int64_t column_int64(int index) const;
  bool column_is_null(int index) const;
  int column_count() const;
  std::string column_name(int index) const;
  // Makes the statement ready to step again; bindings stay.
  void reset();

 private:
  [[noreturn]] void fail() const;
  // Stops a write that another stepped statement of the connection would
  // make fail busy (in builds with assertions).
  void check_write() const;
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// "BEGIN IMMEDIATE;", "COMMIT;" (as exec_sql) and "ROLLBACK;", whose every
// failure is swallowed so it can run while another exception is in flight.
void begin_immediate(sqlite3* db);
void commit_transaction(sqlite3* db);
void rollback_quietly(sqlite3* db) noexcept;

// Holds one immediate transaction; rolls it back quietly unless committed.
class ImmediateTransaction {
 public:
  explicit ImmediateTransaction(sqlite3* db);  // throws as begin_immediate
  ~ImmediateTransaction();
  ImmediateTransaction(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;
  void commit();

 private:
  sqlite3* db_;
  bool is_done_ = false;
};

// Until destroyed, pages the connection frees are not overwritten with
// zeros: for deleting a value of tens of MiB whose bytes a file keeps
// anyway, where zeroing would write the whole value once more. One thread,
// the connection's. Throws `SqliteError` when the setting cannot be read.
class UnzeroedFrees {
 public:
  explicit UnzeroedFrees(sqlite3* db);
  ~UnzeroedFrees();
  UnzeroedFrees(const UnzeroedFrees&) = delete;
  UnzeroedFrees& operator=(const UnzeroedFrees&) = delete;

 private:
  sqlite3* db_;
  std::int64_t previous_ = 0;
};

// Calls `observer` with the SQL text of every statement the connection
// starts running, until destroyed; tests use it to stop a process between
// two statements. The observer may end the process but must not throw.
// One thread, the connection's.
class StatementTrace {
 public:
  StatementTrace(sqlite3* db, std::function<void(std::string_view sql)> observer);
  ~StatementTrace();
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

 private:
  sqlite3* db_;
  std::function<void(std::string_view sql)> observer_;
};

// Copies every page of the main database of `source` over the main database
// of `destination` in one step of the online backup, so the copy is one
// consistent state even while other connections write. Throws `SqliteError`
// with the destination's text when the copy cannot start, and with
// `failure_message` when the step or its finish fails (and the disk-full
// note of base::store_disk_full_note when the disk was full).
void copy_whole_database(sqlite3* source, sqlite3* destination, const std::string& failure_message);

// Copies the write-ahead log into the database and has the next write start
// the log from its beginning, waiting at most `wait` for other connections
// to finish with it (instead of the busy timeout). False when they did
// not, or on any other failure; the log then simply goes on growing.
bool restart_write_ahead_log(sqlite3* db, std::chrono::milliseconds wait) noexcept;
// The same, and the log's file is cut to nothing, so its length tells
// what was written after it alone.
bool empty_write_ahead_log(sqlite3* db, std::chrono::milliseconds wait) noexcept;
// Copies what it can of the write-ahead log into the database without
// waiting for anyone; once all of it is copied, the next write starts the
// log again unless another connection still reads an older state. False
// when another connection is checkpointing, or on any other failure.
bool checkpoint_write_ahead_log(sqlite3* db) noexcept;

// Until destroyed, every commit that leaves the write-ahead log holding
// `log_bytes` or more (in whole pages: at least one, and no more than a
// positive number set before) copies the log into the database, so that
// the next write starts it again: the log's file then grows no longer than
// that and one transaction, unless another connection still reads an older
// state. A `log_bytes` of 0 turns these checkpoints off, for a caller that
// checkpoints itself. One thread, the connection's. Throws `SqliteError`
// when the settings cannot be read.
class LogCheckpointLimit {
 public:
  LogCheckpointLimit(sqlite3* db, std::size_t log_bytes);
  ~LogCheckpointLimit();
  LogCheckpointLimit(const LogCheckpointLimit&) = delete;
  LogCheckpointLimit& operator=(const LogCheckpointLimit&) = delete;

 private:
  sqlite3* db_;
  std::int64_t previous_pages_ = 0;
};

// Number of rows the last INSERT, UPDATE or DELETE changed.
std::int64_t changes(sqlite3* db);

// True when what() signals lock contention: a text longer than 5 bytes
// holding "locked", or one of at least 4 bytes holding "busy"
// (case-sensitive).
bool is_busy_error(const std::exception& error);

// True when `table` has a column named exactly `column`; false for a table
// that does not exist. `table` is placed into the SQL unquoted: pass fixed
// names only.
bool column_exists(sqlite3* db, std::string_view table, std::string_view column);

}  // namespace vedevez
