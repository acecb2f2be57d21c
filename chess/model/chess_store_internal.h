#pragma once
// Shared by the chess store's and the chess bus's files only: opening a
// connection with the chess program's settings, the schema version, and
// small statement helpers. No other folder includes this header.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/store_connection.h"

namespace chess::internal {

inline constexpr int kBusyTimeoutMs = 15000;

// Opens `path` read-write (created when missing) under the connection's
// mutex, runs `first_sql` when given, applies the connection settings (busy
// timeout, foreign keys, WAL, synchronous NORMAL), then runs `setup` still
// under the mutex. A failed open reads "database open failed: <SQLite
// message>"; any failure leaves the connection closed.
[[nodiscard]] bool open_store_handle(base::StoreConnection& connection, std::string_view path,
                                     const base::StoreSetup& setup, std::string* error,
                                     std::string_view first_sql = {});

// The connection settings, in order: busy timeout 15000 ms, foreign keys
// on, WAL unless "PRAGMA journal_mode;" already answers it, synchronous
// NORMAL.
[[nodiscard]] bool configure_connection(sqlite3* handle, std::string* error);

// "PRAGMA user_version;", or -1 when it cannot be read.
std::int32_t query_user_version(sqlite3* handle, std::string* error);

struct ColumnCheck {
  bool found = false;
  bool succeeded = false;
};
// Whether `table` has a column named exactly `column`.
ColumnCheck table_has_column(sqlite3* handle, std::string_view table, std::string_view column,
                             std::string* error);

// Adds the clock row of every live game that has none (or of `game_id`
// alone), rebuilt from the game and its snapshot. "clock projection repair
// failed: ..." when the insert does not run to its end.
[[nodiscard]] bool repair_clock_projection(sqlite3* handle, std::optional<std::string_view> game_id,
                                           std::int64_t now_seconds, std::string* error);

// Detaches the game's tournament pairing and deletes its live rows,
// children first: spectator subscriptions, replica, clock, snapshot,
// events, then the games row. False at the first statement that fails.
[[nodiscard]] bool clear_live_game_rows(sqlite3* handle, std::string_view game_id,
                                        std::string* error);

// A value bound to one statement parameter; nullptr binds NULL.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string_view>;

// Binds `values` to parameters 1, 2, ... in order; false when a bind failed.
bool bind_values(base::StoreStatement& statement, std::initializer_list<SqlValue> values);

// Prepares `sql`, binds `values` and steps it to its end. A statement that
// cannot be prepared writes "SQL prepare failed: ..." into `error`; a step
// that fails writes nothing, so the caller names the failure.
[[nodiscard]] bool run_sql(sqlite3* handle, std::string_view sql,
                           std::initializer_list<SqlValue> values, std::string* error);

// The first message of an operation: later failures keep it.
class FirstError {
 public:
  // Keeps `message` unless one is held already; returns false for chaining.
  bool set(std::string message) {
    if (message_.empty()) message_ = std::move(message);
    return false;
  }
  bool has_message() const { return !message_.empty(); }
  std::string* slot() { return has_message() ? &spare_ : &message_; }
  // Writes the held message (or `fallback` when none) into `error`.
  bool report(std::string* error, std::string fallback) {
    base::set_store_error(error, has_message() ? message_ : fallback);
    return false;
  }

 private:
  std::string message_;
  std::string spare_;
};

// The immediate transaction of one store operation and its first failure:
// "BEGIN IMMEDIATE;" at construction, "ROLLBACK;" at destruction unless
// committed. A failed begin is reported by fail() with its own message.
class WriteTransaction {
 public:
  WriteTransaction(sqlite3* handle, std::string* error, std::string_view failure_label)
      : handle_(handle),
        error_(error),
        failure_label_(failure_label),
        transaction_(handle, failure_.slot()) {}

  bool is_active() const { return transaction_.is_active(); }
  // Where a step writes its message.
  std::string* slot() { return failure_.slot(); }
  // Reports the first message, else "<failure label>: <SQLite message>".
  // Always false.
  bool fail() { return failure_.report(error_, base::store_error_text(handle_, failure_label_)); }
  bool fail_with(std::string message) {
    failure_.set(std::move(message));
    return fail();
  }
  // "COMMIT;"; a failed commit is reported as fail() reports.
  bool commit() { return transaction_.commit(failure_.slot()) || fail(); }
  // "COMMIT;"; a failed commit is reported as `message` (unless a message
  // is held already).
  bool commit_or_fail_with(std::string message) {
    std::string ignored;
    return transaction_.commit(&ignored) || fail_with(std::move(message));
  }

 private:
  sqlite3* handle_;
  std::string* error_;
  std::string failure_label_;
  FirstError failure_;
  base::StoreTransaction transaction_;
};

// Steps `query` once: true with a row, false at its end. No value when the
// step fails, with "<failure label>: <SQLite message>" in `error` (SQLite's
// message alone for an empty label).
std::optional<bool> step_row(base::StoreStatement& query, std::string* error,
                             std::string_view failure_label);

// The column list of an insert into archived_games, in table order.
inline constexpr std::string_view kArchivedGameInsert = R"sql(
INSERT OR IGNORE INTO archived_games (
  game_id, offer_id, arbiter_node_id, white_player_id, black_player_id, tournament_id,
  ruleset_id, ruleset_version, initial_time_ms, increment_ms, clock_start_policy,
  spectator_policy, broadcast_delay_ms, contract_text, contract_hash, local_role,
  authority_node_id, result, termination_reason, canonical_sequence, canonical_state_hash,
  position_text, side_to_move, white_time_ms, black_time_ms, white_clock_started,
  black_clock_started, created_at, finished_at, archived_at)
)sql";

}  // namespace chess::internal
