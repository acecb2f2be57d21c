// The chess program's bus client. Rows it touches move
//   pending -> claimed        claim_next_chess_message, claim_bus_message
//   claimed -> completed      complete_bus_message
//   claimed -> pending        requeue_chess_message (new created_at),
//                             recover_stale_claims, recover_expired_refresh_claims
//   pending/completed -> gone run_chess_housekeeping (transient rows only)
// It never writes 'failed'; the node does. A claim is one immediate
// transaction whose update repeats status = 'pending' and must change
// exactly one row, so two processes never claim the same row.

#include "chess/model/chess_bus.h"

#include "base/program_bus_schema.h"
#include "chess/model/chess_defaults.h"
#include "chess/model/chess_store_internal.h"

namespace chess {
namespace {

using internal::FirstError;
using internal::run_sql;

constexpr std::string_view kCancellationsIndex = R"sql(
CREATE INDEX IF NOT EXISTS bus_game_cancellations_idx ON bus_messages (game_id, peer_node_id)
WHERE direction = 'program_to_node' AND kind = 'event' AND program_id = 'org.kivnodes.chess'
  AND command = 'chess' AND substr(payload, 1, 25) = 'VOZUZARU-GAME-CANCELLED/1';
)sql";

constexpr std::string_view kMessageColumns =
    "message_id, direction, kind, program_id, command, correlation_id, peer_node_id, game_id, "
    "payload, status, created_at, attempts";

// The claim rank: contracts, then cancellations and decisions, then other
// events, then requests, responses and acks, list traffic last.
constexpr std::string_view kClaimRank = R"sql(
CASE
  WHEN kind = 'event' AND payload LIKE 'VOZUZARU-CONTRACT/%' THEN 0
  WHEN kind = 'event' AND payload LIKE 'VOZUZARU-FINISH-CONTRACT/%' THEN 0
  WHEN kind = 'event' AND payload LIKE 'VOZUZARU-GAME-CANCELLED/%' THEN 1
  WHEN kind = 'event' AND payload LIKE 'VOZUZARU-SPECTATOR-CONTRACT/%' THEN 0
  WHEN kind = 'event' AND payload LIKE 'VOZUZARU-ARCHIVE-CONTRACT/%' THEN 0
  WHEN kind = 'event' AND payload LIKE 'VOZUZARU-DECISION/%' THEN 1
  WHEN kind = 'event' THEN 3
  WHEN kind = 'request' AND (payload LIKE 'VOZUZARU-OFFER-LIST/%'
                             OR payload LIKE 'VOZUZARU-LIVE-GAMES/%') THEN 5
  WHEN kind = 'response' AND (payload LIKE 'VOZUZARU-OFFERS/%'
                              OR payload LIKE 'VOZUZARU-LIVE-GAMES/%') THEN 5
  ELSE 4
END
)sql";

constexpr std::string_view kOfferListRefresh = "VOZUZARU-OFFER-LIST/1|";
constexpr std::string_view kLiveGamesRefresh = "VOZUZARU-LIVE-GAMES/1|";

constexpr std::string_view kRecoverExpiredRefreshClaims = R"sql(
UPDATE bus_messages SET status = 'pending', claimed_at = NULL, consumer_id = '',
  last_error = 'recovered expired refresh claim'
WHERE direction = 'program_to_node' AND status = 'claimed' AND program_id = 'org.kivnodes.chess'
  AND command = 'chess' AND kind = 'request' AND COALESCE(claimed_at, created_at) <= ?1 - 60
  AND (substr(payload, 1, length(?2)) = ?2 OR substr(payload, 1, length(?3)) = ?3);
)sql";

constexpr std::string_view kInsertMessage = R"sql(
INSERT OR IGNORE INTO bus_messages (
  message_id, direction, kind, program_id, command, correlation_id, peer_node_id, game_id,
  payload, status, created_at)
SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11
WHERE ?12 = 0 OR NOT EXISTS (
  SELECT 1 FROM bus_messages WHERE direction = ?2 AND kind = ?3 AND program_id = ?4
    AND command = ?5 AND peer_node_id = ?7 AND payload = ?9 AND status IN ('pending', 'claimed'));
)sql";

constexpr std::string_view kHousekeepingDelete = R"sql(
DELETE FROM bus_messages WHERE rowid IN (
  SELECT rowid FROM bus_messages
  WHERE program_id = 'org.kivnodes.chess' AND command = 'chess'
    AND status IN ('completed', 'pending') AND created_at < ?1 - ?2
    AND (status = 'pending' OR completed_at < ?1 - ?2)
    AND ((kind = 'request' AND (payload LIKE 'VOZUZARU-OFFER-LIST/1|%'
                                OR payload LIKE 'VOZUZARU-LIVE-GAMES/1|%'))
      OR (kind = 'response' AND (payload LIKE 'VOZUZARU-OFFERS/%'
                                 OR payload LIKE 'VOZUZARU-LIVE-GAMES/%'))
      OR (kind = 'event' AND status = 'completed' AND payload LIKE 'VOZUZARU-PUBLIC-PROFILE/%'))
  LIMIT ?3);
)sql";

bool is_list_refresh_request(const ProgramMessage& message) {
  return message.direction == BusDirection::program_to_node && message.kind == "request" &&
         message.program_id == kChessProgramId && message.command == kChessCommand &&
         (message.payload.starts_with(kOfferListRefresh) ||
          message.payload.starts_with(kLiveGamesRefresh));
}

bool recover_expired_refresh_claims_locked(sqlite3* handle, std::int64_t now, std::int64_t* count,
                                           std::string* error) {
  FirstError failure;
  if (!run_sql(handle, kRecoverExpiredRefreshClaims, {now, kOfferListRefresh, kLiveGamesRefresh},
               failure.slot())) {
    return failure.report(error, base::store_error_text(handle, "refresh claim recovery failed"));
  }
  if (count != nullptr) *count = base::store_changes(handle);
  return true;
}

std::optional<std::string> read_runtime_value_locked(sqlite3* handle, std::string_view key,
                                                     std::string* error) {
  base::StoreStatement query(handle, "SELECT value FROM program_runtime WHERE key = ?1;", error);
  if (!query.is_prepared() || !internal::bind_values(query, {key})) return std::nullopt;
  if (query.step(nullptr) != base::StoreStep::row) return std::nullopt;
  return query.column_text(0);
}

bool publish_runtime_value_locked(sqlite3* handle, std::string_view key, std::string_view value,
                                  std::int64_t now, std::string* error) {
  if (key.empty()) {
    base::set_store_error(error, "invalid runtime key");
    return false;
  }
  FirstError failure;
  if (!run_sql(handle,
               "INSERT INTO program_runtime (key, value, updated_at) VALUES (?1, ?2, ?3) "
               "ON CONFLICT (key) DO UPDATE SET value = excluded.value, "
               "updated_at = excluded.updated_at;",
               {key, value, now}, failure.slot())) {
    return failure.report(error, base::store_error_text(handle, "runtime publish failed"));
  }
  return true;
}

// Claims the first row `select_sql` gives (bound to `values`), all in one
// immediate transaction.
std::optional<ProgramMessage> claim_first(sqlite3* handle, std::string_view select_sql,
                                          std::initializer_list<internal::SqlValue> values,
                                          std::string_view consumer_id, std::int64_t now,
                                          std::string* error) {
  base::StoreTransaction transaction(handle, nullptr);
  if (!transaction.is_active()) return std::nullopt;
  base::StoreStatement select(handle, select_sql, error);
  if (!select.is_prepared() || !internal::bind_values(select, values)) return std::nullopt;
  if (select.step(nullptr) != base::StoreStep::row) {
    // Nothing due (or the read failed): close the empty transaction.
    (void)transaction.commit(nullptr);
    return std::nullopt;
  }
  const std::optional<BusDirection> direction = parse_bus_direction(select.column_text(1));
  if (!direction) {
    base::set_store_error(error, "invalid stored bus direction");
    return std::nullopt;
  }
  ProgramMessage message;
  message.message_id = select.column_text(0);
  message.direction = *direction;
  message.kind = select.column_text(2);
  message.program_id = select.column_text(3);
  message.command = select.column_text(4);
  message.correlation_id = select.column_text(5);
  message.peer_node_id = select.column_text(6);
  message.game_id = select.column_text(7);
  message.payload = select.column_text(8);
  message.status = "claimed";
  message.created_at = select.column_int64(10);
  message.attempts = static_cast<std::int32_t>(select.column_int64(11) + 1);
  std::string ignored;
  if (!run_sql(handle,
               "UPDATE bus_messages SET status = 'claimed', claimed_at = ?2, consumer_id = ?3, "
               "attempts = attempts + 1 WHERE message_id = ?1 AND status = 'pending';",
               {message.message_id, now, consumer_id}, &ignored) ||
      base::store_changes(handle) != 1 || !transaction.commit(&ignored)) {
    return std::nullopt;
  }
  return message;
}

}  // namespace

std::string_view bus_direction_text(BusDirection direction) {
  return direction == BusDirection::program_to_node ? "program_to_node" : "node_to_program";
}

std::optional<BusDirection> parse_bus_direction(std::string_view text) {
  if (text == "node_to_program") return BusDirection::node_to_program;
  if (text == "program_to_node") return BusDirection::program_to_node;
  return std::nullopt;
}

ProgramMessage init_chess_bus_message() { return ProgramMessage{}; }

ProgramMessage make_outgoing_chess_message(std::string message_id, std::string_view kind,
                                           std::string_view peer_node_id, std::string_view game_id,
                                           std::string payload, std::int64_t now) {
  ProgramMessage message = init_chess_bus_message();
  message.message_id = std::move(message_id);
  message.direction = BusDirection::program_to_node;
  message.kind = std::string(kind);
  message.command = std::string(kChessCommand);
  message.peer_node_id = std::string(peer_node_id);
  message.game_id = std::string(game_id);
  message.payload = std::move(payload);
  message.created_at = now;
  return message;
}

bool ChessBusStore::open_bus_database(std::string_view path, std::string* error) {
  return internal::open_store_handle(
      connection_, path,
      [](sqlite3* handle, std::string* setup_error) {
        const std::int32_t version = internal::query_user_version(handle, setup_error);
        if (version < 0) return false;
        if (version == 0) {
          std::string script = "BEGIN IMMEDIATE;\n";
          script += base::kBusMessagesSchema;
          script += kCancellationsIndex;
          script += base::kBusProgramTablesSchema;
          script += "PRAGMA user_version=1;\nCOMMIT;\n";
          if (base::exec_store_sql(handle, script, setup_error)) return true;
          (void)base::exec_store_sql(handle, "ROLLBACK;", nullptr);
          return false;
        }
        if (version == kChessBusSchemaVersion) {
          return base::exec_store_sql(handle, kCancellationsIndex, setup_error) &&
                 base::exec_store_sql(handle, base::kBusProgramTablesSchema, setup_error);
        }
        base::set_store_error(setup_error, "program bus schema is newer than this application");
        return false;
      },
      // Before the switch to WAL writes the first page: after that a new
      // file could only take incremental auto-vacuum through a VACUUM.
      error, "PRAGMA auto_vacuum=INCREMENTAL;");
}

void ChessBusStore::close_bus_database() { connection_.close(); }

bool ChessBusStore::enqueue_bus_message(const ProgramMessage& message, std::string* error) {
  if (message.message_id.empty() || message.kind.empty() || message.program_id.empty() ||
      message.command.empty()) {
    base::set_store_error(error, "invalid bus message");
    return false;
  }
  const bool is_refresh = is_list_refresh_request(message);
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  if (is_refresh &&
      !recover_expired_refresh_claims_locked(db, message.created_at, nullptr, error)) {
    return false;
  }
  FirstError failure;
  if (!run_sql(db, kInsertMessage,
               {message.message_id, bus_direction_text(message.direction), message.kind,
                message.program_id, message.command, message.correlation_id, message.peer_node_id,
                message.game_id, message.payload, message.status, message.created_at,
                static_cast<std::int64_t>(is_refresh ? 1 : 0)},
               failure.slot())) {
    return failure.report(error, base::store_error_text(db, "bus enqueue failed"));
  }
  return true;
}

std::optional<ProgramMessage> ChessBusStore::claim_next_chess_message(BusDirection direction,
                                                                      std::string_view program_id,
                                                                      std::string_view consumer_id,
                                                                      std::int64_t now,
                                                                      std::string* error) {
  // Only the chess program's rows are ever claimed here.
  if (program_id != kChessProgramId || consumer_id.empty()) return std::nullopt;
  const std::string sql = "SELECT " + std::string(kMessageColumns) +
                          " FROM bus_messages WHERE direction = ?1 AND program_id = ?2 "
                          "AND status = 'pending' AND created_at <= ?3 ORDER BY " +
                          std::string(kClaimRank) + ", created_at, rowid LIMIT 1;";
  base::StoreLock lock(connection_);
  return claim_first(lock.handle(), sql, {bus_direction_text(direction), program_id, now},
                     consumer_id, now, error);
}

std::optional<ProgramMessage> ChessBusStore::claim_bus_message(BusDirection direction,
                                                               std::string_view consumer_id,
                                                               std::int64_t now,
                                                               std::string* error) {
  if (consumer_id.empty()) return std::nullopt;
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  if (direction == BusDirection::program_to_node &&
      !recover_expired_refresh_claims_locked(db, now, nullptr, error)) {
    return std::nullopt;
  }
  const std::string sql = "SELECT " + std::string(kMessageColumns) +
                          " FROM bus_messages WHERE direction = ?1 AND program_id = ?2 "
                          "AND status = 'pending' AND created_at <= ?3 "
                          "ORDER BY created_at, rowid LIMIT 1;";
  return claim_first(db, sql, {bus_direction_text(direction), kChessProgramId, now}, consumer_id,
                     now, error);
}

bool ChessBusStore::complete_bus_message(std::string_view message_id, std::int64_t now,
                                         std::string* error) {
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  std::string ignored;
  if (!run_sql(db,
               "UPDATE bus_messages SET status = 'completed', completed_at = ?2 "
               "WHERE message_id = ?1 AND status = 'claimed' AND program_id = ?3;",
               {message_id, now, kChessProgramId}, &ignored) ||
      base::store_changes(db) != 1) {
    base::set_store_error(error, "bus message is not claimed");
    return false;
  }
  return true;
}

bool ChessBusStore::requeue_chess_message(std::string_view message_id, std::int64_t created_at,
                                          std::string_view last_error, std::string* error) {
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  std::string ignored;
  if (!run_sql(db,
               "UPDATE bus_messages SET status = 'pending', created_at = ?2, claimed_at = NULL, "
               "consumer_id = '', last_error = ?3 "
               "WHERE message_id = ?1 AND status = 'claimed' AND program_id = ?4;",
               {message_id, created_at, last_error, kChessProgramId}, &ignored) ||
      base::store_changes(db) != 1) {
    base::set_store_error(error, "bus message is not claimed");
    return false;
  }
  return true;
}

bool ChessBusStore::recover_stale_claims(BusDirection direction, std::string_view program_id,
                                         std::int64_t cutoff, std::string* error) {
  if (program_id != kChessProgramId) return false;
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  FirstError failure;
  if (!run_sql(db,
               "UPDATE bus_messages SET status = 'pending', claimed_at = NULL, consumer_id = '' "
               "WHERE direction = ?1 AND program_id = ?2 AND status = 'claimed' "
               "AND claimed_at IS NOT NULL AND claimed_at <= ?3;",
               {bus_direction_text(direction), program_id, cutoff}, failure.slot())) {
    return failure.report(error, base::store_error_text(db, "stale bus claim recovery failed"));
  }
  return true;
}

bool ChessBusStore::recover_expired_refresh_claims(std::int64_t now, std::int64_t* count,
                                                   std::string* error) {
  if (count != nullptr) *count = 0;
  base::StoreLock lock(connection_);
  return recover_expired_refresh_claims_locked(lock.handle(), now, count, error);
}

bool ChessBusStore::run_chess_housekeeping(std::int64_t now, std::int64_t* count,
                                           std::string* error) {
  if (count != nullptr) *count = 0;
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  std::string read_error;
  const std::optional<std::string> stored =
      read_runtime_value_locked(db, kRuntimeHousekeeping, &read_error);
  if (!read_error.empty()) {
    base::set_store_error(error, read_error);
    return false;
  }
  const std::int64_t last = stored ? parse_int64_text(*stored).value_or(0) : 0;
  // A clock that went backwards runs it at once.
  if (last <= now && now - last < kHousekeepingAgeSeconds) return true;
  std::string ignored;
  if (!run_sql(db, kHousekeepingDelete, {now, kHousekeepingAgeSeconds, kHousekeepingBatch},
               &ignored)) {
    base::set_store_error(error, ignored.empty() ? base::store_error_message(db) : ignored);
    return false;
  }
  const std::int64_t deleted = base::store_changes(db);
  if (count != nullptr) *count = deleted;
  if (deleted < kHousekeepingBatch) {
    if (!publish_runtime_value_locked(db, kRuntimeHousekeeping, std::to_string(now), now, error)) {
      return false;
    }
    (void)base::exec_store_sql(db, "PRAGMA wal_checkpoint(PASSIVE);", nullptr);
    (void)base::exec_store_sql(db, "PRAGMA incremental_vacuum(2048);", nullptr);
  }
  return true;
}

bool ChessBusStore::compact_bus(std::string* error) {
  base::StoreLock lock(connection_);
  return base::exec_store_sql(lock.handle(), "PRAGMA auto_vacuum=INCREMENTAL;", error) &&
         base::exec_store_sql(lock.handle(), "VACUUM;", error);
}

std::optional<std::string> ChessBusStore::read_runtime_value(std::string_view key,
                                                             std::string* error) {
  base::StoreLock lock(connection_);
  return read_runtime_value_locked(lock.handle(), key, error);
}

bool ChessBusStore::publish_runtime_value(std::string_view key, std::string_view value,
                                          std::int64_t now, std::string* error) {
  base::StoreLock lock(connection_);
  return publish_runtime_value_locked(lock.handle(), key, value, now, error);
}

bool ChessBusStore::has_pending_game_input(std::string_view game_id, std::string* error) {
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  base::StoreStatement query(
      db,
      "SELECT 1 FROM bus_messages WHERE direction = 'node_to_program' AND program_id = ?1 "
      "AND game_id = ?2 AND status IN ('pending', 'claimed') "
      "AND (substr(payload, 1, length(?3)) = ?3 OR substr(payload, 1, length(?4)) = ?4 "
      "OR substr(payload, 1, length(?5)) = ?5) LIMIT 1;",
      error);
  if (!query.is_prepared() ||
      !internal::bind_values(query, {kChessProgramId, game_id, "VOZUZARU-PROPOSAL",
                                     "VOZUZARU-CLOCK-ACK/", "VOZUZARU-GAME-CANCEL/"})) {
    return true;
  }
  const std::optional<bool> found = internal::step_row(query, error, {});
  return !found || *found;
}

std::optional<std::string> ChessBusStore::load_sent_cancellation(std::string_view game_id,
                                                                 std::string_view peer_node_id,
                                                                 std::string* error) {
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  // The terms repeat the partial index's own, so the index serves the lookup.
  base::StoreStatement query(
      db,
      "SELECT payload FROM bus_messages WHERE direction = 'program_to_node' AND kind = 'event' "
      "AND program_id = 'org.kivnodes.chess' AND command = 'chess' "
      "AND substr(payload, 1, 25) = 'VOZUZARU-GAME-CANCELLED/1' "
      "AND game_id = ?1 AND peer_node_id = ?2 ORDER BY created_at DESC LIMIT 1;",
      error);
  if (!query.is_prepared() || !internal::bind_values(query, {game_id, peer_node_id})) {
    return std::nullopt;
  }
  const std::optional<bool> found = internal::step_row(query, error, {});
  if (!found || !*found) return std::nullopt;
  return query.column_text(0);
}

}  // namespace chess
