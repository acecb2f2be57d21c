// The arbiter's game clocks and this node's replica progress in the chess
// store.
//
// On the arbiter a game's clock is either stopped (last_started_at NULL),
// which every stored event makes it, or running, which the first matching
// receipt for the current authoritative_sequence makes it
// (apply_clock_receipt). A receipt matches when it comes from the side to
// move, that side's clock has started (its first move is behind it), and it
// names the last event's sequence and state hash; anything else is stale.

#include "chess/model/chess_store.h"
#include "chess/model/chess_store_internal.h"

namespace chess {
namespace {

constexpr std::string_view kLoadClock = R"sql(
SELECT c.game_id, c.authoritative_sequence, c.white_remaining_ms, c.black_remaining_ms,
  c.active_color, c.white_started, c.black_started, c.last_started_at,
  COALESCE(s.state_hash, ''), g.white_player_id, g.black_player_id
FROM game_clocks c
JOIN games g ON g.game_id = c.game_id
LEFT JOIN game_snapshots s ON s.game_id = c.game_id
WHERE c.game_id = ?1;
)sql";

constexpr std::string_view kLoadReplica = R"sql(
SELECT local_role, authority_node_id, last_received_sequence, last_verified_sequence,
  last_state_hash, sync_status, last_sync_at, 0 AS archived
FROM game_replicas WHERE game_id = ?1
UNION ALL
SELECT local_role, authority_node_id, canonical_sequence, canonical_sequence,
  canonical_state_hash, 'archived', archived_at, 1
FROM archived_games WHERE game_id = ?1
ORDER BY 8 LIMIT 1;
)sql";

enum class ClockRead { found, missing, failed };

struct ClockRow {
  ClockRead status = ClockRead::failed;
  AuthoritativeClock clock;
};

ClockRow read_clock(sqlite3* handle, std::string_view game_id, std::string* error) {
  ClockRow row;
  base::StoreStatement query(handle, kLoadClock, error);
  if (!query.is_prepared() || !internal::bind_values(query, {game_id})) return row;
  const std::optional<bool> found =
      internal::step_row(query, error, "authoritative clock load failed");
  if (!found) return row;
  if (!*found) {
    row.status = ClockRead::missing;
    return row;
  }
  AuthoritativeClock* clock = &row.clock;
  clock->game_id = query.column_text(0);
  clock->authoritative_sequence = query.column_int64(1);
  clock->white_remaining_ms = query.column_int64(2);
  clock->black_remaining_ms = query.column_int64(3);
  clock->active_color = query.column_text(4);
  clock->white_started = query.column_int64(5) != 0;
  clock->black_started = query.column_int64(6) != 0;
  if (!query.column_is_null(7)) clock->last_started_at = query.column_int64(7);
  clock->state_hash = query.column_text(8);
  clock->white_player_id = query.column_text(9);
  clock->black_player_id = query.column_text(10);
  row.status = ClockRead::found;
  return row;
}

}  // namespace

std::optional<AuthoritativeClock> ChessStore::load_authoritative_clock(std::string_view game_id,
                                                                       std::string* error) {
  const std::int64_t now = now_ms() / 1000;
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  ClockRow row = read_clock(db, game_id, error);
  if (row.status == ClockRead::missing) {
    if (!internal::repair_clock_projection(db, game_id, now, error)) return std::nullopt;
    row = read_clock(db, game_id, error);
  }
  if (row.status != ClockRead::found) return std::nullopt;
  return row.clock;
}

bool ChessStore::apply_clock_receipt(const ClockReceipt& receipt, std::int64_t now_ms,
                                     std::string* error) {
  if (receipt.game_id.empty() || receipt.state_hash.empty() || receipt.player_node_id.empty() ||
      now_ms <= 0) {
    base::set_store_error(error, "invalid Chess clock receipt values");
    return false;
  }
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  internal::WriteTransaction transaction(db, error, "clock receipt failed");
  if (!transaction.is_active()) return transaction.fail();
  auto stale = [&] { return transaction.fail_with("stale or mismatched Chess clock receipt"); };

  bool is_running = false;
  {
    const ClockRow row = read_clock(db, receipt.game_id, nullptr);
    if (row.status != ClockRead::found) return stale();
    const AuthoritativeClock& clock = row.clock;
    const bool is_side_to_move = (clock.active_color == "white" && clock.white_started &&
                                  receipt.player_node_id == clock.white_player_id) ||
                                 (clock.active_color == "black" && clock.black_started &&
                                  receipt.player_node_id == clock.black_player_id);
    if (!is_side_to_move || receipt.sequence != clock.authoritative_sequence ||
        receipt.state_hash != clock.state_hash) {
      return stale();
    }
    is_running = clock.last_started_at.has_value();
  }
  // A clock already running stays as it is: the receipt is a repeat.
  if (!is_running) {
    if (!internal::run_sql(db,
                           "UPDATE game_clocks SET last_started_at = ?3, updated_at = ?3 "
                           "WHERE game_id = ?1 AND authoritative_sequence = ?2 "
                           "AND last_started_at IS NULL;",
                           {receipt.game_id, receipt.sequence, now_ms}, transaction.slot()) ||
        base::store_changes(db) != 1) {
      return transaction.fail();
    }
  }
  return transaction.commit();
}

std::optional<GameReplica> ChessStore::load_game_replica(std::string_view game_id,
                                                         std::string* error) {
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  base::StoreStatement query(db, kLoadReplica, error);
  if (!query.is_prepared() || !internal::bind_values(query, {game_id})) return std::nullopt;
  const std::optional<bool> found = internal::step_row(query, error, "game replica load failed");
  if (!found || !*found) return std::nullopt;
  const std::optional<GameRole> role = parse_role(query.column_text(0));
  if (!role) return std::nullopt;
  GameReplica replica;
  replica.game_id = std::string(game_id);
  replica.local_role = *role;
  replica.authority_node_id = query.column_text(1);
  replica.last_received_sequence = query.column_int64(2);
  replica.last_verified_sequence = query.column_int64(3);
  replica.last_state_hash = query.column_text(4);
  replica.sync_status = query.column_text(5);
  replica.last_sync_at = query.column_int64(6);
  return replica;
}

}  // namespace chess
