#pragma once
// One SQLite connection shared by many threads, the mutex that serialises
// every use of it, and the statement and error-text helpers its stores use.
// Nothing here throws: failures come back as false or an empty result, with
// a text stored in the caller's error place when one is given.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/sync/mutex.h"
#include "platform/sync/thread_annotations.h"

struct sqlite3;
struct sqlite3_stmt;

namespace base {

// Stores `text` in `error` when a place is given (replacing what it held).
void set_store_error(std::string* error, std::string_view text);

// SQLite's current message for `handle`, or "database is not open" when
// there is no handle. A full disk adds store_disk_full_note(handle).
std::string store_error_message(sqlite3* handle);
// " (disk full: <database path>)" when the last failure on `handle` came
// from a full disk or quota: SQLite's "database or disk is full", or an I/O
// error ("disk I/O error") whose cause in the system was no space; else "".
std::string store_disk_full_note(sqlite3* handle);
// `label`, ": " and store_error_message(handle).
std::string store_error_text(sqlite3* handle, std::string_view label);

// A statement left on a row keeps its read snapshot open. A write of the
// same connection outside a transaction then cannot wait for the write lock:
// SQLite answers "database is locked" at once whenever another program wrote
// since the snapshot began, so callers read what they need and reset first.
// Builds with assertions stop the process at the first write through
// `handle` (the statement `writer`, or the text `sql` when `writer` is null)
// while another of its statements is stepped, naming both.
void check_no_held_read(sqlite3* handle, sqlite3_stmt* writer, std::string_view sql);
// The same check for `statement` of `handle` before it is stepped, when its
// step starts a write. Transaction statements count as read-only; they run
// through exec_store_sql, which checks for itself. Nothing in release builds.
void check_statement_write(sqlite3* handle, sqlite3_stmt* statement);

// Runs one or more statements without a row callback. On failure the error
// is SQLite's own message, else `store_error_text(handle, "SQL execution failed")`.
[[nodiscard]] bool exec_store_sql(sqlite3* handle, std::string_view sql, std::string* error);

// Puts the database of `handle` in WAL mode. The switch needs the file to
// itself and SQLite answers "database is locked" at once, without calling
// the busy handler, while another connection holds it (programs starting
// together on one directory), so it is tried again until `patience` ends.
[[nodiscard]] bool switch_store_to_wal(sqlite3* handle, std::chrono::milliseconds patience,
                                       std::string* error);

// How `StoreConnection::open` treats a missing database file.
enum class StoreOpenMode { create, existing_only };

// Number of rows the last INSERT, UPDATE or DELETE on `handle` changed.
std::int64_t store_changes(sqlite3* handle);

// Work on a freshly opened handle, run under the connection's mutex before
// anyone else can use it: pragmas, schema, migrations. False fails the open;
// the setup has stored its error text.
using StoreSetup = std::function<bool(sqlite3* handle, std::string* error)>;

// The connection and its mutex. Members guarded by `mutex_`; any thread.
// A store operation takes a `StoreLock` for its whole span and works on the
// handle the lock gives it.
class StoreConnection {
 public:
  StoreConnection() = default;
  ~StoreConnection();
  StoreConnection(const StoreConnection&) = delete;
  StoreConnection& operator=(const StoreConnection&) = delete;

  // Under the mutex: closes any open handle, opens `path` (UTF-8) read-write
  // with full-mutex flags (and create unless `mode` says otherwise), then
  // runs `setup_sql` (pragmas and schema) one text after the other. On
  // failure the error reads "<label>: <SQLite message>" for the open, or
  // "<label>: " and the refusal of check_database_files (a device, FIFO,
  // folder, link or another user's file at `path` or its -wal, -shm or
  // -journal name, refused before SQLite touches anything), or the failing
  // text's error, and the connection is left closed. True only when every
  // step passed.
  [[nodiscard]] bool open(std::string_view path, std::string_view label,
                          std::initializer_list<std::string_view> setup_sql, std::string* error,
                          StoreOpenMode mode = StoreOpenMode::create);
  // The same open, with `setup` in place of the setup texts: it runs on the
  // new handle while the mutex is still held, and a false from it closes the
  // handle again.
  [[nodiscard]] bool open_with_setup(std::string_view path, std::string_view label,
                                     const StoreSetup& setup, std::string* error,
                                     StoreOpenMode mode = StoreOpenMode::create);
  // Closes the handle if any; harmless when already closed.
  void close();
  // Reads a flag without the mutex, so it never waits behind a busy statement.
  bool is_open() const { return is_open_.load(); }

 private:
  friend class StoreLock;
  friend class StoreStatement;
  // Statements kept prepared for the life of the handle (see StoreStatement).
  struct Kept {
    sqlite3_stmt* statement = nullptr;
    bool in_use = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  void finalize_kept() REQUIRES(mutex_);

  platform::Mutex mutex_;
  sqlite3* handle_ GUARDED_BY(mutex_) = nullptr;
  std::unordered_map<std::string, Kept, TextHash, std::equal_to<>> kept_ GUARDED_BY(mutex_);
  std::atomic<bool> is_open_{false};  // mirrors handle_ != nullptr
};

// Holds the connection's mutex from the first SQLite call of an operation to
// its last. `handle()` is null when the connection is closed.
class SCOPED_CAPABILITY StoreLock {
 public:
  explicit StoreLock(StoreConnection& connection) ACQUIRE(connection.mutex_);
  ~StoreLock() RELEASE();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  sqlite3* handle() const { return handle_; }

 private:
  friend class StoreStatement;
  platform::MutexLock lock_;
  StoreConnection& connection_;
  sqlite3* handle_;
};

enum class StoreStep { row, done, error };

// One prepared statement, finalized when destroyed. Lives only inside one
// operation, under the connection's mutex.
class StoreStatement {
 public:
  // Prepares the whole of `sql`; on failure stores
  // `store_error_text(handle, "SQL prepare failed")` and holds no statement.
  StoreStatement(sqlite3* handle, std::string_view sql, std::string* error);
  // The same statement kept prepared by the lock's connection for the life
  // of its handle, for the hot paths: prepared on first use, reset with its
  // bindings cleared when this object ends. A text already in use in this
  // span gets a statement of its own.
  StoreStatement(StoreLock& lock, std::string_view sql, std::string* error);
  ~StoreStatement();
  StoreStatement(const StoreStatement&) = delete;
  StoreStatement& operator=(const StoreStatement&) = delete;

  bool is_prepared() const { return statement_ != nullptr; }
  sqlite3* handle() const { return handle_; }
  sqlite3_stmt* get() const { return statement_; }

  // Parameter indexes start at 1. Each returns SQLite's result code (0 = OK).
  int bind_text(int index, std::string_view text);
  int bind_int64(int index, std::int64_t value);
  int bind_double(int index, double value);
  int bind_null(int index);
  // Binds the text, or NULL when there is none.
  int bind_optional_text(int index, const std::optional<std::string>& text);
  // True when every bind returned OK; for a chain of binds.
  [[nodiscard]] bool bind_all_text(std::initializer_list<std::string_view> texts);

  // Steps once; on error stores `store_error_text(handle, "SQL step failed")`.
  StoreStep step(std::string* error);
  // Steps to the end; true when it reached done without an error.
  [[nodiscard]] bool run(std::string* error);
  // Rewinds for another step; bindings stay. SQLite's result code (0 = OK,
  // else the error of the last step).
  int reset();

  std::string column_text(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  bool column_is_null(int column) const;
  // Columns of the result; 0 without a statement.
  int column_count() const;

 private:
  sqlite3* handle_;
  sqlite3_stmt* statement_ = nullptr;
  StoreConnection::Kept* kept_ = nullptr;  // set when the connection keeps it
};

// Binds `text` with its byte length; SQLite takes its own copy.
int bind_store_text(StoreStatement& statement, int index, std::string_view text);
// The column's text, or the empty text for NULL.
std::string column_store_text(const StoreStatement& statement, int column);

// "BEGIN IMMEDIATE;" at construction; "ROLLBACK;" at destruction unless
// `commit` succeeded. Use inside one StoreLock span.
class StoreTransaction {
 public:
  StoreTransaction(sqlite3* handle, std::string* error);
  ~StoreTransaction();
  StoreTransaction(const StoreTransaction&) = delete;
  StoreTransaction& operator=(const StoreTransaction&) = delete;

  // False when BEGIN failed (the error is already stored).
  bool is_active() const { return is_active_; }
  // "COMMIT;"; on failure the transaction is rolled back at destruction.
  [[nodiscard]] bool commit(std::string* error);

 private:
  sqlite3* handle_;
  bool is_active_ = false;
};

}  // namespace base
