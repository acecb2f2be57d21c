// The finance SQLite layer: every failure becomes a SqliteError with
// SQLite's text.

#include "vedevez/core/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/encoding.h"
#include "base/owner_only.h"
#include "base/store_connection.h"
#include "platform/proc/proc.h"
#include "vedevez/core/value_reader.h"

namespace vedevez {
namespace {

constexpr int kBusyTimeoutMs = 5000;
// The bytes of a database file whose record locks SQLite's connections
// share while they read and take whole for writing (SHARED_FIRST and
// SHARED_SIZE of its Unix file layer, past its lock byte at 1 GiB). A
// connection holds its share as long as it has a database in WAL mode open.
constexpr std::int64_t kSqliteSharedFirst = (std::int64_t{1} << 30) + 2;
constexpr std::int64_t kSqliteSharedSize = 510;
constexpr char kConnectionPragmas[] = "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;";

std::string connection_error(sqlite3* db) {
  return db != nullptr ? base::store_error_message(db) : "unknown SQLite error";
}

bool is_plain_table_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// One checkpoint of `mode` that waits at most `wait` for other connections
// instead of the busy timeout.
bool checkpoint_within(sqlite3* db, int mode, std::chrono::milliseconds wait) noexcept {
  sqlite3_busy_timeout(db, static_cast<int>(wait.count()));
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, mode, nullptr, nullptr);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return rc == SQLITE_OK;
}

// A new connection to `name` (a path, or a URI with SQLITE_OPEN_URI).
sqlite3* open_connection(const std::string& name, int flags) {
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(name.c_str(), &handle, flags, nullptr) != SQLITE_OK) {
    if (handle == nullptr) throw SqliteError("cannot open SQLite database");
    const std::string message = connection_error(handle);
    sqlite3_close_v2(handle);
    throw SqliteError(message);
  }
  return handle;
}

void switch_to_wal(sqlite3* db) {
  std::string error;
  if (!base::switch_store_to_wal(db, std::chrono::milliseconds(kBusyTimeoutMs), &error)) {
    throw SqliteError(error);
  }
}

}  // namespace

Database::Database() = default;

Database::~Database() { close(); }

Database::Database(Database&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      others_kept_out_(std::move(other.others_kept_out_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    others_kept_out_ = std::move(other.others_kept_out_);
  }
  return *this;
}

void Database::close() {
  if (handle_ != nullptr) {
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
  }
  others_kept_out_.reset();
}

void open_database(Database& db, const std::string& path) {
  db.close();
  std::string refusal;
  if (!base::check_database_files(path, &refusal)) {
    throw DatabaseRefused(std::move(refusal));
  }
  base::narrow_database_files(path);
  sqlite3* handle =
      open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
  db.handle_ = handle;
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  try {
    switch_to_wal(handle);
    exec_sql(handle, kConnectionPragmas);
  } catch (...) {
    db.close();
    throw;
  }
}

ReadOnlyOpen open_database_read_only(Database& db, const std::string& path) {
  db.close();
  namespace fs = std::filesystem;
  std::error_code error;
  // The same check as every open, and the file must be there: a reader
  // creates nothing.
  std::string refusal;
  if (!base::check_database_files(path, &refusal)) {
    throw DatabaseRefused(std::move(refusal));
  }
  if (!fs::is_regular_file(fs::symlink_status(path, error))) {
    throw SqliteError("not a regular database file: " + path);
  }
  // Every connection that has the file open keeps its -wal beside it.
  const auto has_log = [&] {
    return fs::symlink_status(path + "-wal", error).type() != fs::file_type::not_found;
  };
  std::unique_ptr<platform::proc::RangeLock> kept_out;
  if (!has_log()) {
    // A connection that opens it from now on waits for this lock; one that
    // came before holds a lock that refuses it. Looked at again under it.
    std::optional<platform::proc::RangeLock> lock =
        platform::proc::RangeLock::try_lock(path, kSqliteSharedFirst, kSqliteSharedSize);
    if (!lock || has_log()) return ReadOnlyOpen::in_use;
    kept_out = std::make_unique<platform::proc::RangeLock>(std::move(*lock));
  }
  const ReadOnlyOpen how = kept_out ? ReadOnlyOpen::as_it_lies : ReadOnlyOpen::through_log;
  // Every byte of the path but the unreserved ones goes escaped, "/" too.
  const std::string uri =
      "file:" + base::percent_encode(path) + (kept_out ? "?mode=ro&immutable=1" : "?mode=ro");
  sqlite3* handle =
      open_connection(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  db.handle_ = handle;
  db.others_kept_out_ = std::move(kept_out);
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return how;
}

void close_database(Database& db) { db.close(); }

void exec_sql(sqlite3* db, std::string_view sql) {
  base::check_no_held_read(db, nullptr, sql);
  const std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return;
  std::string error =
      message != nullptr ? message + base::store_disk_full_note(db) : connection_error(db);
  sqlite3_free(message);
  throw SqliteError(error);
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) throw SqliteError("SQL text too long");
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    fail();
  }
  if (stmt_ == nullptr) throw SqliteError("empty SQL statement");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::fail() const { throw SqliteError(connection_error(db_)); }

void Statement::bind_text(int index, std::string_view text) {
  // SQLite takes the length as an int; a longer text must not wrap.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) throw SqliteError("string or blob too big");
  const char* data = text.data() != nullptr ? text.data() : "";
  if (sqlite3_bind_text(stmt_, index, data, static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    fail();
  }
}

void Statement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail();
}

void Statement::check_write() const { base::check_statement_write(db_, stmt_); }

bool Statement::step_row() {
  check_write();
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail();
}

void Statement::step_done() {
  check_write();
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_DONE) return;
  if (rc == SQLITE_ROW) {
    sqlite3_reset(stmt_);  // the unread row must not hold the read open
    throw SqliteError("statement returned a row where none was expected");
  }
  fail();
}

std::string Statement::column_text(int index) const {
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text));
}

std::string_view Statement::column_view(int index) const {
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  return text == nullptr ? std::string_view()
                         : std::string_view(reinterpret_cast<const char*>(text));
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : "";
}

void Statement::reset() { sqlite3_reset(stmt_); }

void begin_immediate(sqlite3* db) { exec_sql(db, "BEGIN IMMEDIATE;"); }

void commit_transaction(sqlite3* db) { exec_sql(db, "COMMIT;"); }

void rollback_quietly(sqlite3* db) noexcept {
  if (db != nullptr) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
}

ImmediateTransaction::ImmediateTransaction(sqlite3* db) : db_(db) { begin_immediate(db); }

ImmediateTransaction::~ImmediateTransaction() {
  if (!is_done_) rollback_quietly(db_);
}

void ImmediateTransaction::commit() {
  commit_transaction(db_);
  is_done_ = true;
}

bool restart_write_ahead_log(sqlite3* db, std::chrono::milliseconds wait) noexcept {
  return checkpoint_within(db, SQLITE_CHECKPOINT_RESTART, wait);
}

bool empty_write_ahead_log(sqlite3* db, std::chrono::milliseconds wait) noexcept {
  return checkpoint_within(db, SQLITE_CHECKPOINT_TRUNCATE, wait);
}

bool checkpoint_write_ahead_log(sqlite3* db) noexcept {
  return sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) ==
         SQLITE_OK;
}

LogCheckpointLimit::LogCheckpointLimit(sqlite3* db, std::size_t log_bytes) : db_(db) {
  std::int64_t page_bytes = 0;
  {
    Statement current(db, "PRAGMA wal_autocheckpoint;");
    if (current.step_row()) previous_pages_ = current.column_int64(0);
  }
  {
    Statement page_size(db, "PRAGMA page_size;");
    if (page_size.step_row()) page_bytes = page_size.column_int64(0);
  }
  std::int64_t pages = 0;
  if (log_bytes > 0) {
    pages = std::max<std::int64_t>(
        static_cast<std::int64_t>(log_bytes) / std::max<std::int64_t>(page_bytes, 1), 1);
    // A setting of zero or less had turned the checkpoints off.
    if (previous_pages_ > 0) pages = std::min(pages, previous_pages_);
  }
  sqlite3_wal_autocheckpoint(db, static_cast<int>(std::min<std::int64_t>(pages, INT_MAX)));
}

LogCheckpointLimit::~LogCheckpointLimit() {
  sqlite3_wal_autocheckpoint(
      db_, static_cast<int>(std::clamp<std::int64_t>(previous_pages_, 0, INT_MAX)));
}

UnzeroedFrees::UnzeroedFrees(sqlite3* db) : db_(db) {
  {
    Statement current(db, "PRAGMA secure_delete;");
    if (current.step_row()) previous_ = current.column_int64(0);
  }
  // "fast" still zeroes what it can without writing one page more.
  exec_sql(db, "PRAGMA secure_delete=FAST;");
}

UnzeroedFrees::~UnzeroedFrees() {
  try {
    exec_sql(db_, "PRAGMA secure_delete=" + std::to_string(previous_) + ";");
  } catch (const std::exception& e) {
    std::cerr << "SQLite warning: " << e.what() << '\n';
  }
}

StatementTrace::StatementTrace(sqlite3* db, std::function<void(std::string_view sql)> observer)
    : db_(db), observer_(std::move(observer)) {
  const auto callback = [](unsigned, void* context, void*, void* text) -> int {
    const auto* trace = static_cast<StatementTrace*>(context);
    if (text != nullptr) trace->observer_(static_cast<const char*>(text));
    return 0;
  };
  if (sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, callback, this) != SQLITE_OK) {
    throw SqliteError(connection_error(db_));
  }
}

StatementTrace::~StatementTrace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }

ValueReader::ValueReader(sqlite3* db, const char* table, const char* column, std::int64_t rowid)
    : db_(db) {
  if (sqlite3_blob_open(db, "main", table, column, rowid, 0, &blob_) != SQLITE_OK) {
    const std::string message = connection_error(db);
    sqlite3_blob_close(blob_);
    throw SqliteError(message);
  }
}

ValueReader::~ValueReader() { sqlite3_blob_close(blob_); }

std::size_t ValueReader::size() const {
  return static_cast<std::size_t>(sqlite3_blob_bytes(blob_));
}

std::string ValueReader::read(std::size_t offset, std::size_t length) const {
  const std::size_t total = size();
  if (offset >= total) return {};
  std::string bytes(std::min(length, total - offset), '\0');
  if (sqlite3_blob_read(blob_, bytes.data(), static_cast<int>(bytes.size()),
                        static_cast<int>(offset)) != SQLITE_OK) {
    throw SqliteError(connection_error(db_));
  }
  return bytes;
}

void copy_whole_database(sqlite3* source, sqlite3* destination,
                         const std::string& failure_message) {
  sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
  if (backup == nullptr) throw SqliteError(connection_error(destination));
  const int step = sqlite3_backup_step(backup, -1);
  const int finish = sqlite3_backup_finish(backup);
  if ((step != SQLITE_DONE && step != SQLITE_OK) || finish != SQLITE_OK) {
    // The finish leaves the failure on the destination.
    throw SqliteError(failure_message + base::store_disk_full_note(destination));
  }
}

std::int64_t changes(sqlite3* db) { return sqlite3_changes64(db); }

bool is_busy_error(const std::exception& error) {
  const std::string_view text = error.what();
  if (text.size() > 5 && text.find("locked") != std::string_view::npos) return true;
  return text.size() >= 4 && text.find("busy") != std::string_view::npos;
}

bool column_exists(sqlite3* db, std::string_view table, std::string_view column) {
  // The name goes into the SQL text, so only plain names may pass.
  if (!is_plain_table_name(table)) throw SqliteError("invalid table name");
  Statement statement(db, "PRAGMA table_info(" + std::string(table) + ");");
  while (statement.step_row()) {
    if (statement.column_text(1) == column) return true;
  }
  return false;
}

}  // namespace vedevez
