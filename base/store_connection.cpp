// The store connection: one SQLite handle behind one mutex.

#include "base/store_connection.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/owner_only.h"
#include "platform/files/files.h"

namespace base {

void set_store_error(std::string* error, std::string_view text) {
  if (error != nullptr) error->assign(text);
}

std::string store_error_message(sqlite3* handle) {
  if (handle == nullptr) return "database is not open";
  return sqlite3_errmsg(handle) + store_disk_full_note(handle);
}

std::string store_disk_full_note(sqlite3* handle) {
  if (handle == nullptr) return {};
  // SQLite's own text leaves open which disk and whether it is the disk: a
  // write to the shared-memory or log file that finds no space reads as
  // "disk I/O error".
  const int code = sqlite3_extended_errcode(handle) & 0xff;
  if (code != SQLITE_FULL && !(code == SQLITE_IOERR &&
                               platform::files::is_disk_full_errno(sqlite3_system_errno(handle)))) {
    return {};
  }
  const char* file = sqlite3_db_filename(handle, "main");
  return std::string(" (disk full: ") +
         (file != nullptr && *file != '\0' ? file : "in-memory database") + ")";
}

std::string store_error_text(sqlite3* handle, std::string_view label) {
  std::string text(label);
  text += ": ";
  text += store_error_message(handle);
  return text;
}

void check_no_held_read(sqlite3* handle, sqlite3_stmt* writer, std::string_view sql) {
#ifndef NDEBUG
  if (handle == nullptr || sqlite3_get_autocommit(handle) == 0) return;  // lock held already
  for (sqlite3_stmt* held = sqlite3_next_stmt(handle, nullptr); held != nullptr;
       held = sqlite3_next_stmt(handle, held)) {
    if (held == writer || sqlite3_stmt_busy(held) == 0) continue;
    std::fprintf(stderr, "statement kept stepped across a write:\n  held: %s\n  write: %.*s\n",
                 sqlite3_sql(held), static_cast<int>(sql.size()), sql.data());
    std::abort();
  }
#else
  static_cast<void>(handle);
  static_cast<void>(writer);
  static_cast<void>(sql);
#endif
}

void check_statement_write(sqlite3* handle, sqlite3_stmt* statement) {
#ifndef NDEBUG
  if (sqlite3_stmt_busy(statement) != 0 || sqlite3_stmt_readonly(statement) != 0) return;
  const char* sql = sqlite3_sql(statement);
  check_no_held_read(handle, statement, sql != nullptr ? sql : "");
#else
  static_cast<void>(handle);
  static_cast<void>(statement);
#endif
}

bool exec_store_sql(sqlite3* handle, std::string_view sql, std::string* error) {
  if (handle == nullptr) {
    set_store_error(error, store_error_text(handle, "SQL execution failed"));
    return false;
  }
  check_no_held_read(handle, nullptr, sql);
  std::string text(sql);  // sqlite3_exec needs a terminated text
  char* message = nullptr;
  const int rc = sqlite3_exec(handle, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) {
    sqlite3_free(message);
    return true;
  }
  if (message != nullptr) {
    set_store_error(error, message + store_disk_full_note(handle));
  } else {
    set_store_error(error, store_error_text(handle, "SQL execution failed"));
  }
  sqlite3_free(message);
  return false;
}

bool switch_store_to_wal(sqlite3* handle, std::chrono::milliseconds patience, std::string* error) {
  constexpr std::chrono::milliseconds kRetry{20};
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (handle == nullptr) {
      set_store_error(error, store_error_text(handle, "journal mode switch failed"));
      return false;
    }
    char* message = nullptr;
    const int rc = sqlite3_exec(handle, "PRAGMA journal_mode=WAL;", nullptr, nullptr, &message);
    if (rc == SQLITE_OK) {
      sqlite3_free(message);
      return true;
    }
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
      set_store_error(error, message != nullptr
                                 ? message + store_disk_full_note(handle)
                                 : store_error_text(handle, "journal mode switch failed"));
      sqlite3_free(message);
      return false;
    }
    sqlite3_free(message);
    std::this_thread::sleep_for(kRetry);
  }
}

std::int64_t store_changes(sqlite3* handle) {
  return handle == nullptr ? 0 : sqlite3_changes64(handle);
}

namespace {

void close_handle(sqlite3*& handle) {
  if (handle != nullptr) {
    sqlite3_close_v2(handle);
    handle = nullptr;
  }
}

}  // namespace

StoreConnection::~StoreConnection() { close(); }

void StoreConnection::finalize_kept() {
  for (auto& [sql, kept] : kept_) sqlite3_finalize(kept.statement);
  kept_.clear();
}

bool StoreConnection::open(std::string_view path, std::string_view label,
                           std::initializer_list<std::string_view> setup_sql, std::string* error,
                           StoreOpenMode mode) {
  return open_with_setup(
      path, label,
      [setup_sql](sqlite3* handle, std::string* setup_error) {
        for (std::string_view sql : setup_sql) {
          if (!exec_store_sql(handle, sql, setup_error)) return false;
        }
        return true;
      },
      error, mode);
}

bool StoreConnection::open_with_setup(std::string_view path, std::string_view label,
                                      const StoreSetup& setup, std::string* error,
                                      StoreOpenMode mode) {
  platform::MutexLock lock(mutex_);
  finalize_kept();
  close_handle(handle_);
  is_open_ = false;
  const std::string file(path);
  std::string refusal;
  if (!check_database_files(file, &refusal)) {
    set_store_error(error, std::string(label) + ": " + refusal);
    return false;
  }
  narrow_database_files(file);
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
  if (mode == StoreOpenMode::create) flags |= SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2(file.c_str(), &handle_, flags, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 hands back a handle even on failure, for its message.
    set_store_error(error, store_error_text(handle_, label));
    close_handle(handle_);
    return false;
  }
  if (setup && !setup(handle_, error)) {
    close_handle(handle_);
    return false;
  }
  is_open_ = true;
  return true;
}

void StoreConnection::close() {
  platform::MutexLock lock(mutex_);
  finalize_kept();
  close_handle(handle_);
  is_open_ = false;
}

StoreLock::StoreLock(StoreConnection& connection)
    : lock_(connection.mutex_), connection_(connection), handle_(connection.handle_) {}

StoreLock::~StoreLock() = default;

namespace {

sqlite3_stmt* prepare_store_statement(sqlite3* handle, std::string_view sql, unsigned flags,
                                      std::string* error) {
  sqlite3_stmt* statement = nullptr;
  if (handle == nullptr || sqlite3_prepare_v3(handle, sql.data(), static_cast<int>(sql.size()),
                                              flags, &statement, nullptr) != SQLITE_OK) {
    set_store_error(error, store_error_text(handle, "SQL prepare failed"));
    if (statement != nullptr) sqlite3_finalize(statement);
    return nullptr;
  }
  return statement;
}

}  // namespace

StoreStatement::StoreStatement(sqlite3* handle, std::string_view sql, std::string* error)
    : handle_(handle), statement_(prepare_store_statement(handle, sql, 0, error)) {}

// The lock holds the connection's mutex for the whole life of this object.
StoreStatement::StoreStatement(StoreLock& lock, std::string_view sql,
                               std::string* error) NO_THREAD_SAFETY_ANALYSIS
    : handle_(lock.handle()) {
  StoreConnection& connection = lock.connection_;
  auto found = connection.kept_.find(sql);
  if (found != connection.kept_.end() && found->second.in_use) {
    statement_ = prepare_store_statement(handle_, sql, 0, error);
    return;
  }
  if (found == connection.kept_.end()) {
    sqlite3_stmt* prepared =
        prepare_store_statement(handle_, sql, SQLITE_PREPARE_PERSISTENT, error);
    if (prepared == nullptr) return;
    found =
        connection.kept_.emplace(std::string(sql), StoreConnection::Kept{prepared, false}).first;
  }
  kept_ = &found->second;
  kept_->in_use = true;
  statement_ = kept_->statement;
}

StoreStatement::~StoreStatement() {
  if (statement_ == nullptr) return;
  if (kept_ != nullptr) {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    kept_->in_use = false;
    return;
  }
  sqlite3_finalize(statement_);
}

int StoreStatement::bind_text(int index, std::string_view text) {
  if (statement_ == nullptr) return SQLITE_MISUSE;
  // A non-null pointer keeps an empty text from binding as NULL.
  return sqlite3_bind_text64(statement_, index, text.empty() ? "" : text.data(), text.size(),
                             SQLITE_TRANSIENT, SQLITE_UTF8);
}

int StoreStatement::bind_int64(int index, std::int64_t value) {
  if (statement_ == nullptr) return SQLITE_MISUSE;
  return sqlite3_bind_int64(statement_, index, value);
}

int StoreStatement::bind_double(int index, double value) {
  if (statement_ == nullptr) return SQLITE_MISUSE;
  return sqlite3_bind_double(statement_, index, value);
}

int StoreStatement::bind_null(int index) {
  if (statement_ == nullptr) return SQLITE_MISUSE;
  return sqlite3_bind_null(statement_, index);
}

int StoreStatement::bind_optional_text(int index, const std::optional<std::string>& text) {
  return text ? bind_text(index, *text) : bind_null(index);
}

bool StoreStatement::bind_all_text(std::initializer_list<std::string_view> texts) {
  int index = 1;
  for (std::string_view text : texts) {
    if (bind_text(index++, text) != SQLITE_OK) return false;
  }
  return true;
}

StoreStep StoreStatement::step(std::string* error) {
  if (statement_ == nullptr) {
    set_store_error(error, store_error_text(handle_, "SQL step failed"));
    return StoreStep::error;
  }
  check_statement_write(handle_, statement_);
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return StoreStep::row;
  if (rc == SQLITE_DONE) return StoreStep::done;
  set_store_error(error, store_error_text(handle_, "SQL step failed"));
  return StoreStep::error;
}

bool StoreStatement::run(std::string* error) {
  for (;;) {
    switch (step(error)) {
      case StoreStep::row:
        continue;
      case StoreStep::done:
        return true;
      case StoreStep::error:
        return false;
    }
  }
}

int StoreStatement::reset() {
  if (statement_ == nullptr) return SQLITE_MISUSE;
  return sqlite3_reset(statement_);
}

std::string StoreStatement::column_text(int column) const {
  if (statement_ == nullptr) return {};
  const unsigned char* text = sqlite3_column_text(statement_, column);
  if (text == nullptr) return {};
  const int size = sqlite3_column_bytes(statement_, column);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::int64_t StoreStatement::column_int64(int column) const {
  if (statement_ == nullptr) return 0;
  return sqlite3_column_int64(statement_, column);
}

double StoreStatement::column_double(int column) const {
  if (statement_ == nullptr) return 0.0;
  return sqlite3_column_double(statement_, column);
}

int StoreStatement::column_count() const {
  return statement_ == nullptr ? 0 : sqlite3_column_count(statement_);
}

bool StoreStatement::column_is_null(int column) const {
  if (statement_ == nullptr) return true;
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

int bind_store_text(StoreStatement& statement, int index, std::string_view text) {
  return statement.bind_text(index, text);
}

std::string column_store_text(const StoreStatement& statement, int column) {
  return statement.column_text(column);
}

StoreTransaction::StoreTransaction(sqlite3* handle, std::string* error) : handle_(handle) {
  is_active_ = exec_store_sql(handle, "BEGIN IMMEDIATE;", error);
}

StoreTransaction::~StoreTransaction() {
  if (is_active_) {
    // Nothing to report from a destructor: a failed rollback leaves SQLite
    // to roll back when the connection closes.
    (void)exec_store_sql(handle_, "ROLLBACK;", nullptr);
  }
}

bool StoreTransaction::commit(std::string* error) {
  if (!is_active_) {
    set_store_error(error, store_error_text(handle_, "SQL execution failed"));
    return false;
  }
  if (!exec_store_sql(handle_, "COMMIT;", error)) return false;
  is_active_ = false;
  return true;
}

}  // namespace base
