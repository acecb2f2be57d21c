// Live games in the chess store: creation from the contract, the link to
// the offer, the committed event chain with its snapshot, and loading.
//
// A game's live rows (games, game_replicas, game_clocks) come into being
// together in create_game, gain one game_events row per committed event
// and one game_snapshots row, and leave together when the event with a
// result is stored: store_committed_event moves the game whole into
// archived_games and archived_game_events in the same transaction. The
// chain is enforced here and only here: an event is stored when its
// sequence is the next one and its base hash the stored state hash; the
// same event again is a harmless repeat, a different one a conflict.

#include "chess/model/canonical_text.h"
#include "chess/model/chess_defaults.h"
#include "chess/model/chess_store.h"
#include "chess/model/chess_store_internal.h"
#include "chess/model/event_codec.h"
#include "chess/model/start_position.h"

namespace chess {
namespace {

using internal::run_sql;
using internal::SqlValue;

constexpr std::string_view kStakeLine = "\nstake_coins=";

constexpr std::string_view kInsertGame = R"sql(
INSERT INTO games (
  game_id, arbiter_node_id, white_player_id, black_player_id, ruleset_id, ruleset_version,
  initial_time_ms, increment_ms, spectator_policy, broadcast_delay_ms, contract_text,
  contract_hash, status, created_at, canonical_sequence, canonical_state_hash)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 0, ?15)
ON CONFLICT (game_id) DO NOTHING;
)sql";

constexpr std::string_view kUpsertReplica = R"sql(
INSERT INTO game_replicas (game_id, local_role, authority_node_id, last_state_hash, last_sync_at)
VALUES (?1, ?2, ?3, ?4, ?5)
ON CONFLICT (game_id) DO UPDATE SET local_role = excluded.local_role,
  authority_node_id = excluded.authority_node_id, last_sync_at = excluded.last_sync_at;
)sql";

constexpr std::string_view kInsertClock = R"sql(
INSERT INTO game_clocks (
  game_id, white_remaining_ms, black_remaining_ms, active_color, clock_start_policy, updated_at)
VALUES (?1, ?2, ?2, 'white', 'after_each_players_first_move', ?3)
ON CONFLICT (game_id) DO NOTHING;
)sql";

constexpr std::string_view kInsertEvent = R"sql(
INSERT INTO game_events (
  game_id, sequence, event_id, event_type, actor_player_id, payload, previous_state_hash,
  resulting_state_hash, committed_at, arbiter_node_id)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10);
)sql";

// ?4 and ?5 are NULL when the snapshot carries no result or reason.
constexpr std::string_view kAdvanceGame = R"sql(
UPDATE games SET canonical_sequence = ?2, canonical_state_hash = ?3,
  status = CASE WHEN ?4 IS NULL THEN status ELSE 'finished' END,
  result = COALESCE(?4, result),
  finished_at = CASE WHEN ?4 IS NULL THEN finished_at ELSE ?6 END,
  termination_reason = COALESCE(?5, termination_reason)
WHERE game_id = ?1;
)sql";

constexpr std::string_view kUpsertSnapshot = R"sql(
INSERT INTO game_snapshots (
  game_id, sequence, position_text, side_to_move, white_time_ms, black_time_ms,
  white_clock_started, black_clock_started, state_hash, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)
ON CONFLICT (game_id) DO UPDATE SET sequence = excluded.sequence,
  position_text = excluded.position_text, side_to_move = excluded.side_to_move,
  white_time_ms = excluded.white_time_ms, black_time_ms = excluded.black_time_ms,
  white_clock_started = excluded.white_clock_started,
  black_clock_started = excluded.black_clock_started, state_hash = excluded.state_hash,
  created_at = excluded.created_at
WHERE excluded.sequence >= game_snapshots.sequence;
)sql";

constexpr std::string_view kAdvanceReplica = R"sql(
UPDATE game_replicas SET last_received_sequence = ?2, last_verified_sequence = ?2,
  last_state_hash = ?3, sync_status = 'current', last_sync_at = ?4
WHERE game_id = ?1;
)sql";

// The arbiter's clock stands after every event until the side to move
// acknowledges it; a replica's clock runs from the moment it stores it.
constexpr std::string_view kAdvanceClock = R"sql(
UPDATE game_clocks SET authoritative_sequence = ?2, white_remaining_ms = ?3,
  black_remaining_ms = ?4, active_color = ?5, white_started = ?6, black_started = ?7,
  last_started_at = CASE WHEN EXISTS (SELECT 1 FROM game_replicas r
                                       WHERE r.game_id = ?1 AND r.local_role = 'arbiter')
                         THEN NULL ELSE ?8 END,
  updated_at = ?9,
  first_move_deadline_at = CASE WHEN ?2 = 1 THEN ?10 WHEN ?2 >= 2 THEN NULL
                                ELSE first_move_deadline_at END
WHERE game_id = ?1;
)sql";

// Follows kArchivedGameInsert: the finished game with its replica and snapshot.
constexpr std::string_view kArchiveGameSelect = R"sql(
SELECT g.game_id, g.offer_id, g.arbiter_node_id, g.white_player_id, g.black_player_id,
  g.tournament_id, g.ruleset_id, g.ruleset_version, g.initial_time_ms, g.increment_ms,
  g.clock_start_policy, g.spectator_policy, g.broadcast_delay_ms, g.contract_text,
  g.contract_hash, r.local_role, r.authority_node_id, g.result, g.termination_reason,
  g.canonical_sequence, g.canonical_state_hash, s.position_text, s.side_to_move,
  s.white_time_ms, s.black_time_ms, s.white_clock_started, s.black_clock_started,
  g.created_at, g.finished_at, ?2
FROM games g
JOIN game_replicas r ON r.game_id = g.game_id
JOIN game_snapshots s ON s.game_id = g.game_id
WHERE g.game_id = ?1 AND g.status = 'finished';
)sql";

// Each bound to the game id alone, run in this order once the archived row
// exists.
constexpr std::string_view kArchiveSteps[] = {
    "INSERT OR IGNORE INTO archived_game_events (game_id, sequence, payload) "
    "SELECT game_id, sequence, payload FROM game_events WHERE game_id = ?1;",
    "INSERT OR IGNORE INTO game_finish_delivery (game_id, recipient) "
    "SELECT game_id, white_player_id FROM archived_games "
    "WHERE game_id = ?1 AND local_role = 'arbiter';",
    "INSERT OR IGNORE INTO game_finish_delivery (game_id, recipient) "
    "SELECT game_id, black_player_id FROM archived_games "
    "WHERE game_id = ?1 AND local_role = 'arbiter';",
};

// Whether `sql` bound to `key` gives a row; no value when it cannot run.
std::optional<bool> has_row(sqlite3* handle, std::string_view sql, std::string_view key,
                            std::string* error) {
  base::StoreStatement query(handle, sql, error);
  if (!query.is_prepared() || !internal::bind_values(query, {key})) return std::nullopt;
  const base::StoreStep step = query.step(nullptr);
  if (step == base::StoreStep::error) return std::nullopt;
  return step == base::StoreStep::row;
}

// A contract's columns, as load_game_contract reads them.
constexpr std::string_view kContractColumns =
    "game_id, arbiter_node_id, white_player_id, black_player_id, ruleset_id, ruleset_version, "
    "initial_time_ms, increment_ms, spectator_policy, broadcast_delay_ms, contract_text, "
    "contract_hash";

// The stake of a stored contract text: 0 without a stake line, else 1..100;
// no value for anything else.
std::optional<std::int32_t> stored_stake(std::string_view contract_text) {
  if (contract_text.size() < kStakeLine.size()) return 0;
  const std::size_t at = contract_text.find(kStakeLine);
  if (at == std::string_view::npos) return 0;
  std::string_view value = contract_text.substr(at + kStakeLine.size());
  value = value.substr(0, value.find('\n'));
  const std::optional<std::int64_t> stake = parse_int64_text(value);
  if (!stake || *stake < 1 || *stake > 100) return std::nullopt;
  return static_cast<std::int32_t>(*stake);
}

}  // namespace

bool ChessStore::create_game(const GameContract& contract, GameRole role, std::string* error) {
  std::string code;
  if (!validate_contract(contract, &code)) {
    base::set_store_error(error, "invalid game contract: " + code);
    return false;
  }
  const std::int64_t now = now_ms() / 1000;
  const std::string text = serialize_contract(contract);
  const std::string hash = contract_hash(contract);
  const GameState initial = init_game_from_contract(contract);
  const std::string_view role_word = role_name(role);

  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  internal::WriteTransaction transaction(db, error, "game creation failed");
  if (!transaction.is_active()) return transaction.fail();

  // The cancellation and archive checks run inside the transaction, so no
  // other run can cancel or archive the game between check and insert.
  const std::optional<bool> cancelled =
      has_row(db, "SELECT 1 FROM game_cancellations WHERE game_id = ?1;", contract.game_id,
              transaction.slot());
  if (!cancelled) return transaction.fail();
  if (*cancelled) return transaction.fail_with("game was cancelled by its arbiter");
  {
    base::StoreStatement archived(
        db, "SELECT contract_hash, local_role FROM archived_games WHERE game_id = ?1;",
        transaction.slot());
    if (!archived.is_prepared() || !internal::bind_values(archived, {contract.game_id})) {
      return transaction.fail();
    }
    const std::optional<bool> found = internal::step_row(archived, nullptr, {});
    if (!found) return transaction.fail();
    if (*found) {
      if (archived.column_text(0) == hash && archived.column_text(1) == role_word) return true;
      return transaction.fail_with("archived game_id already uses a different contract or role");
    }
  }

  const std::string_view status = initial.phase == GamePhase::placement ? "placement" : "playing";
  if (!run_sql(db, kInsertGame,
               {contract.game_id, contract.arbiter_node_id, contract.white_node_id,
                contract.black_node_id, contract.variant,
                static_cast<std::int64_t>(contract.rules_version), contract.initial_time_ms,
                contract.increment_ms, contract.spectator_policy, contract.broadcast_delay_ms, text,
                hash, status, now, initial.state_hash},
               transaction.slot())) {
    return transaction.fail();
  }
  {
    base::StoreStatement stored(db, "SELECT contract_hash FROM games WHERE game_id = ?1;",
                                transaction.slot());
    if (!stored.is_prepared() || !internal::bind_values(stored, {contract.game_id})) {
      return transaction.fail();
    }
    const std::optional<bool> found = internal::step_row(stored, nullptr, {});
    if (!found) return transaction.fail();
    if (!*found || stored.column_text(0) != hash) {
      return transaction.fail_with("game_id already uses a different contract");
    }
  }
  if (!run_sql(db, kUpsertReplica,
               {contract.game_id, role_word, contract.arbiter_node_id, initial.state_hash, now},
               transaction.slot()) ||
      !run_sql(db, kInsertClock, {contract.game_id, contract.initial_time_ms, now},
               transaction.slot())) {
    return transaction.fail();
  }
  const std::optional<bool> has_clock = has_row(db, "SELECT 1 FROM game_clocks WHERE game_id = ?1;",
                                                contract.game_id, transaction.slot());
  if (!has_clock) return transaction.fail();
  if (!*has_clock) return transaction.fail_with("game clock was not created");
  return transaction.commit();
}

bool ChessStore::link_game_to_offer(std::string_view game_id, std::string_view offer_id,
                                    std::int64_t accepted_at, std::int64_t first_move_deadline_at,
                                    std::string* error) {
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  internal::WriteTransaction transaction(db, error, "game offer link failed");
  if (!transaction.is_active()) return transaction.fail();
  // Any failure after the begin reads the same: the link did not happen.
  std::string ignored;
  const bool linked =
      run_sql(db, "UPDATE games SET offer_id = ?2, accepted_at = ?3 WHERE game_id = ?1;",
              {game_id, offer_id, accepted_at}, &ignored) &&
      base::store_changes(db) == 1 &&
      run_sql(db,
              "UPDATE game_clocks SET first_move_deadline_at = ?2, updated_at = ?3 "
              "WHERE game_id = ?1;",
              {game_id, first_move_deadline_at, accepted_at}, &ignored) &&
      base::store_changes(db) == 1 && transaction.commit();
  if (!linked) base::set_store_error(error, "game offer link failed");
  return linked;
}

bool ChessStore::store_committed_event(const GameEvent& event, const GameSnapshot& snapshot,
                                       std::string* error) {
  const GameAction& action = event.action;
  if (snapshot.game_id != action.game_id || snapshot.sequence != action.sequence ||
      snapshot.state_hash != event.resulting_state_hash) {
    base::set_store_error(error, "snapshot does not describe the committed event");
    return false;
  }
  if (event.format_version >= 4 && (snapshot.white_time_ms != event.white_remaining_ms ||
                                    snapshot.black_time_ms != event.black_remaining_ms ||
                                    snapshot.white_clock_started != event.white_clock_started ||
                                    snapshot.black_clock_started != event.black_clock_started ||
                                    snapshot.created_at != event.created_at)) {
    base::set_store_error(error, "snapshot clock does not match the committed event");
    return false;
  }
  const std::string payload = build_event(event);
  std::string reason;
  if (!parse_event(payload, &reason)) {
    base::set_store_error(error, "invalid committed event: " + reason);
    return false;
  }
  const std::int64_t now_millis = now_ms();
  const std::int64_t now = now_millis / 1000;
  const std::string& game_id = action.game_id;

  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  internal::WriteTransaction transaction(db, error, "event append failed");
  if (!transaction.is_active()) return transaction.fail();
  auto broken_chain = [&] {
    return transaction.fail_with("event does not continue the stored canonical chain");
  };

  std::int64_t stored_sequence = 0;
  std::string stored_hash;
  {
    base::StoreStatement game(
        db,
        "SELECT arbiter_node_id, canonical_sequence, canonical_state_hash FROM games "
        "WHERE game_id = ?1;",
        transaction.slot());
    if (!game.is_prepared() || !internal::bind_values(game, {game_id})) return transaction.fail();
    const std::optional<bool> found = internal::step_row(game, nullptr, {});
    if (!found) return transaction.fail();
    if (!*found || game.column_text(0) != event.arbiter_node_id) return broken_chain();
    stored_sequence = game.column_int64(1);
    stored_hash = game.column_text(2);
  }
  if (stored_sequence == action.sequence) {
    // A repeat is harmless only when it is the same event to the byte.
    base::StoreStatement stored(
        db, "SELECT payload FROM game_events WHERE game_id = ?1 AND sequence = ?2;",
        transaction.slot());
    if (!stored.is_prepared() || !internal::bind_values(stored, {game_id, action.sequence})) {
      return transaction.fail();
    }
    const std::optional<bool> found = internal::step_row(stored, nullptr, {});
    if (!found) return transaction.fail();
    if (*found && stored.column_text(0) == payload) return transaction.commit();
    return transaction.fail_with("conflicting duplicate event");
  }
  if (stored_sequence != action.sequence - 1 || stored_hash != action.base_state_hash) {
    return broken_chain();
  }

  const SqlValue result =
      snapshot.result.empty() ? SqlValue(nullptr) : SqlValue(std::string_view(snapshot.result));
  const SqlValue termination = snapshot.termination_reason.empty()
                                   ? SqlValue(nullptr)
                                   : SqlValue(std::string_view(snapshot.termination_reason));
  const auto flag = [](bool value) { return static_cast<std::int64_t>(value ? 1 : 0); };
  const auto changed_one = [db] { return base::store_changes(db) == 1; };
  std::string* slot = transaction.slot();
  if (!run_sql(db, kInsertEvent,
               {game_id, action.sequence, action.event_id, action_type_name(action.action_type),
                action.actor_node_id, payload, action.base_state_hash, event.resulting_state_hash,
                now, event.arbiter_node_id},
               slot) ||
      !run_sql(db, kAdvanceGame,
               {game_id, action.sequence, event.resulting_state_hash, result, termination, now},
               slot) ||
      !run_sql(db, kUpsertSnapshot,
               {game_id, snapshot.sequence, snapshot.position_text, snapshot.side_to_move,
                snapshot.white_time_ms, snapshot.black_time_ms, flag(snapshot.white_clock_started),
                flag(snapshot.black_clock_started), snapshot.state_hash, snapshot.created_at},
               slot) ||
      !run_sql(db, kAdvanceReplica,
               {game_id, action.sequence, event.resulting_state_hash, snapshot.created_at}, slot) ||
      !changed_one() ||
      !run_sql(db, kAdvanceClock,
               {game_id, snapshot.sequence, snapshot.white_time_ms, snapshot.black_time_ms,
                snapshot.side_to_move, flag(snapshot.white_clock_started),
                flag(snapshot.black_clock_started), now_millis, snapshot.created_at, now + 30},
               slot) ||
      !changed_one()) {
    return transaction.fail();
  }
  if (!snapshot.result.empty()) {
    const std::string archive =
        std::string(internal::kArchivedGameInsert) + std::string(kArchiveGameSelect);
    if (!run_sql(db, archive, {game_id, now}, transaction.slot())) return transaction.fail();
    const std::optional<bool> archived = has_row(
        db, "SELECT 1 FROM archived_games WHERE game_id = ?1;", game_id, transaction.slot());
    if (!archived || !*archived) return transaction.fail();
    for (std::string_view step : kArchiveSteps) {
      if (!run_sql(db, step, {game_id}, transaction.slot())) return transaction.fail();
    }
    if (!internal::clear_live_game_rows(db, game_id, transaction.slot())) {
      return transaction.fail();
    }
  }
  return transaction.commit();
}

std::vector<GameEvent> ChessStore::load_game_events(std::string_view game_id, std::string* error) {
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  base::StoreStatement query(db,
                             "SELECT payload, sequence, 0 AS archived FROM game_events "
                             "WHERE game_id = ?1 "
                             "UNION ALL SELECT payload, sequence, 1 FROM archived_game_events "
                             "WHERE game_id = ?1 ORDER BY 2, 3;",
                             error);
  if (!query.is_prepared() || !internal::bind_values(query, {game_id})) return {};
  std::vector<GameEvent> events;
  for (;;) {
    switch (query.step(nullptr)) {
      case base::StoreStep::row: {
        std::string reason;
        std::optional<GameEvent> event = parse_event(query.column_text(0), &reason);
        if (!event) {
          base::set_store_error(error, "stored event cannot be parsed: " + reason);
          return {};
        }
        events.push_back(std::move(*event));
        continue;
      }
      case base::StoreStep::done:
        return events;
      case base::StoreStep::error:
        base::set_store_error(error, base::store_error_text(db, "game event load failed"));
        return {};
    }
  }
}

std::optional<GameContract> ChessStore::load_game_contract(std::string_view game_id,
                                                           std::string* error) {
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  const std::string sql = "SELECT " + std::string(kContractColumns) +
                          ", 0 AS archived FROM games WHERE game_id = ?1 UNION ALL SELECT " +
                          std::string(kContractColumns) +
                          ", 1 FROM archived_games WHERE game_id = ?1 ORDER BY 13 LIMIT 1;";
  base::StoreStatement query(db, sql, error);
  if (!query.is_prepared() || !internal::bind_values(query, {game_id})) return std::nullopt;
  const std::optional<bool> found = internal::step_row(query, error, "game contract load failed");
  if (!found || !*found) return std::nullopt;
  GameContract contract;
  contract.game_id = query.column_text(0);
  contract.arbiter_node_id = query.column_text(1);
  contract.white_node_id = query.column_text(2);
  contract.black_node_id = query.column_text(3);
  contract.variant = query.column_text(4);
  contract.rules_version = static_cast<std::int32_t>(query.column_int64(5));
  contract.initial_time_ms = query.column_int64(6);
  contract.increment_ms = query.column_int64(7);
  contract.spectator_policy = query.column_text(8);
  contract.broadcast_delay_ms = query.column_int64(9);
  const std::optional<std::int32_t> stake = stored_stake(query.column_text(10));
  if (!stake) {
    base::set_store_error(error, "invalid stored stake");
    return std::nullopt;
  }
  contract.stake_coins = *stake;
  contract.settlement_version = *stake > 0 ? 1 : 0;
  if (contract_hash(contract) != query.column_text(11)) {
    base::set_store_error(error, "stored game contract hash mismatch");
    return std::nullopt;
  }
  return contract;
}

std::optional<GameSnapshot> ChessStore::load_game_snapshot(std::string_view game_id,
                                                           std::string* error) {
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  base::StoreStatement query(
      db,
      "SELECT sequence, position_text, side_to_move, white_time_ms, black_time_ms, "
      "white_clock_started, black_clock_started, state_hash, created_at, 0 AS archived "
      "FROM game_snapshots WHERE game_id = ?1 "
      "UNION ALL SELECT canonical_sequence, position_text, side_to_move, white_time_ms, "
      "black_time_ms, white_clock_started, black_clock_started, canonical_state_hash, "
      "finished_at, 1 FROM archived_games WHERE game_id = ?1 ORDER BY 10 LIMIT 1;",
      error);
  if (!query.is_prepared() || !internal::bind_values(query, {game_id})) return std::nullopt;
  const std::optional<bool> found = internal::step_row(query, error, "game snapshot load failed");
  if (!found || !*found) return std::nullopt;
  GameSnapshot snapshot;
  snapshot.game_id = std::string(game_id);
  snapshot.sequence = query.column_int64(0);
  snapshot.position_text = query.column_text(1);
  snapshot.side_to_move = query.column_text(2);
  snapshot.white_time_ms = query.column_int64(3);
  snapshot.black_time_ms = query.column_int64(4);
  snapshot.white_clock_started = query.column_int64(5) != 0;
  snapshot.black_clock_started = query.column_int64(6) != 0;
  snapshot.state_hash = query.column_text(7);
  snapshot.created_at = query.column_int64(8);
  return snapshot;
}

}  // namespace chess
