// Spectators, the finish notices an arbiter owes the players of its
// finished games, the queries of the arbiter's cycle and the command line,
// the stored cancellation and decision texts, and the removal of every live
// game.
//
// A finish notice (game_finish_delivery) is born when the arbiter archives
// a game, is due at once, then after every queueing waits
// min(86400, 60 * 2^attempts) seconds, and is done once the player's
// acknowledgement names the archived final sequence and hash.

#include <algorithm>

#include "chess/model/chess_store.h"
#include "chess/model/chess_store_internal.h"

namespace chess {
namespace {

using internal::run_sql;

constexpr std::size_t kMaxDueNotices = 4;
constexpr std::uint32_t kMaxOverdueGames = 100;
constexpr std::uint32_t kMaxArchiveRows = 100;

constexpr std::string_view kDueNotices = R"sql(
SELECT d.game_id FROM game_finish_delivery d
JOIN archived_games a ON a.game_id = d.game_id
WHERE d.recipient = ?1 AND d.ack_at IS NULL AND a.local_role = 'arbiter'
  AND (?3 <> 0 OR d.last_queued_at <= ?2 - MIN(86400, 60 * (1 << MIN(MAX(d.attempts, 0), 11))))
ORDER BY d.last_queued_at, d.game_id LIMIT ?4;
)sql";

constexpr std::string_view kUnstartedColumns = R"sql(
SELECT g.game_id, COALESCE(g.offer_id, ''), g.arbiter_node_id, g.white_player_id,
  g.black_player_id, COALESCE(o.creator_player_id, ''), COALESCE(o.accepted_by_player_id, ''),
  g.canonical_sequence, c.first_move_deadline_at
FROM games g
JOIN game_clocks c ON c.game_id = g.game_id
LEFT JOIN game_offers o ON o.offer_id = g.offer_id
)sql";

constexpr std::string_view kArchiveSearch = R"sql(
SELECT game_id, white_player_id, black_player_id, ruleset_id, result, termination_reason,
  canonical_sequence, initial_time_ms, increment_ms, finished_at
FROM archived_games
WHERE (?1 = '' OR white_player_id LIKE '%' || ?1 || '%')
  AND (?2 = '' OR black_player_id LIKE '%' || ?2 || '%')
  AND (?3 = '' OR lower(ruleset_id) = lower(?3))
ORDER BY finished_at DESC, game_id LIMIT ?4 OFFSET ?5;
)sql";

UnstartedGame read_unstarted(const base::StoreStatement& query) {
  UnstartedGame game;
  game.game_id = query.column_text(0);
  game.offer_id = query.column_text(1);
  game.arbiter_node_id = query.column_text(2);
  game.white_player_id = query.column_text(3);
  game.black_player_id = query.column_text(4);
  game.creator_player_id = query.column_text(5);
  game.accepted_by_player_id = query.column_text(6);
  game.canonical_sequence = query.column_int64(7);
  game.first_move_deadline_at = query.column_int64(8);
  return game;
}

// Reads every row of `query` with `read`; false when the reading ended in
// a failed step.
template <typename T, typename Read>
bool read_all(base::StoreStatement& query, std::vector<T>& rows, Read read) {
  for (;;) {
    const std::optional<bool> found = internal::step_row(query, nullptr, {});
    if (!found) return false;
    if (!*found) return true;
    rows.push_back(read(query));
  }
}

std::string first_text(const base::StoreStatement& query) { return query.column_text(0); }

}  // namespace

bool ChessStore::register_spectator(std::string_view game_id, std::string_view spectator_node_id,
                                    std::int64_t now, std::string* error) {
  if (game_id.empty() || spectator_node_id.empty()) return false;
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  internal::FirstError failure;
  if (!run_sql(db,
               "INSERT INTO spectator_subscriptions (game_id, spectator_node_id, subscribed_at, "
               "last_seen_at) VALUES (?1, ?2, ?3, ?3) "
               "ON CONFLICT (game_id, spectator_node_id) DO UPDATE SET status = 'watching', "
               "last_seen_at = excluded.last_seen_at;",
               {game_id, spectator_node_id, now}, failure.slot())) {
    return failure.report(error, base::store_error_text(db, "spectator subscription failed"));
  }
  return true;
}

std::vector<std::string> ChessStore::list_watching_spectators(std::string_view game_id,
                                                              std::string* error) {
  base::StoreLock lock(connection_);
  base::StoreStatement query(lock.handle(),
                             "SELECT spectator_node_id FROM spectator_subscriptions "
                             "WHERE game_id = ?1 AND status = 'watching' ORDER BY subscribed_at;",
                             error);
  if (!query.is_prepared() || !internal::bind_values(query, {game_id})) return {};
  std::vector<std::string> spectators;
  (void)read_all(query, spectators, first_text);
  return spectators;
}

std::vector<std::string> ChessStore::list_due_finish_notices(std::string_view recipient,
                                                             std::int64_t now, bool force,
                                                             std::string* error) {
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  base::StoreStatement query(db, kDueNotices, error);
  if (!query.is_prepared() ||
      !internal::bind_values(query, {recipient, now, static_cast<std::int64_t>(force ? 1 : 0),
                                     static_cast<std::int64_t>(kMaxDueNotices)})) {
    return {};
  }
  std::vector<std::string> games;
  if (!read_all(query, games, first_text)) {
    base::set_store_error(error, base::store_error_message(db));
  }
  return games;
}

bool ChessStore::mark_finish_notice_queued(std::string_view game_id, std::string_view recipient,
                                           std::int64_t now, std::string* error) {
  base::StoreLock lock(connection_);
  return run_sql(lock.handle(),
                 "UPDATE game_finish_delivery SET last_queued_at = ?3, attempts = attempts + 1 "
                 "WHERE game_id = ?1 AND recipient = ?2;",
                 {game_id, recipient, now}, error);
}

bool ChessStore::acknowledge_finish_delivery(const ClockReceipt& ack, std::int64_t now,
                                             std::string* error) {
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  internal::FirstError failure;
  if (!run_sql(db,
               "UPDATE game_finish_delivery SET ack_at = ?5 WHERE game_id = ?1 AND recipient = ?2 "
               "AND EXISTS (SELECT 1 FROM archived_games a WHERE a.game_id = ?1 "
               "AND a.local_role = 'arbiter' AND a.canonical_sequence = ?3 "
               "AND a.canonical_state_hash = ?4);",
               {ack.game_id, ack.player_node_id, ack.sequence, ack.state_hash, now},
               failure.slot())) {
    return failure.report(error, base::store_error_message(db));
  }
  return true;
}

std::vector<UnstartedGame> ChessStore::list_first_move_overdue_games(std::int64_t now,
                                                                     std::uint32_t limit,
                                                                     std::string* error) {
  if (limit == 0) return {};
  base::StoreLock lock(connection_);
  base::StoreStatement query(
      lock.handle(),
      std::string(kUnstartedColumns) +
          "JOIN game_replicas r ON r.game_id = g.game_id "
          "WHERE g.canonical_sequence IN (0, 1) AND c.first_move_deadline_at IS NOT NULL "
          "AND c.first_move_deadline_at <= ?1 AND r.local_role = 'arbiter' "
          "ORDER BY c.first_move_deadline_at LIMIT ?2;",
      error);
  if (!query.is_prepared() ||
      !internal::bind_values(query,
                             {now, static_cast<std::int64_t>(std::min(limit, kMaxOverdueGames))})) {
    return {};
  }
  std::vector<UnstartedGame> games;
  (void)read_all(query, games, read_unstarted);
  return games;
}

std::optional<UnstartedGame> ChessStore::load_unstarted_game(std::string_view game_id,
                                                             std::string* error) {
  base::StoreLock lock(connection_);
  base::StoreStatement query(lock.handle(),
                             std::string(kUnstartedColumns) +
                                 "WHERE g.game_id = ?1 AND g.canonical_sequence IN (0, 1) "
                                 "AND c.first_move_deadline_at IS NOT NULL;",
                             error);
  if (!query.is_prepared() || !internal::bind_values(query, {game_id})) return std::nullopt;
  if (query.step(nullptr) != base::StoreStep::row) return std::nullopt;
  return read_unstarted(query);
}

std::vector<ArchivedGameSummary> ChessStore::search_archived_games(
    std::string_view white_filter, std::string_view black_filter, std::string_view ruleset_filter,
    std::uint32_t limit, std::uint32_t offset, std::string* error) {
  if (limit == 0) return {};
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  base::StoreStatement query(db, kArchiveSearch, error);
  if (!query.is_prepared() ||
      !internal::bind_values(query, {white_filter, black_filter, ruleset_filter,
                                     static_cast<std::int64_t>(std::min(limit, kMaxArchiveRows)),
                                     static_cast<std::int64_t>(offset)})) {
    return {};
  }
  std::vector<ArchivedGameSummary> games;
  const bool complete = read_all(query, games, [](const base::StoreStatement& row) {
    ArchivedGameSummary game;
    game.game_id = row.column_text(0);
    game.white_player_id = row.column_text(1);
    game.black_player_id = row.column_text(2);
    game.ruleset_id = row.column_text(3);
    game.result = row.column_text(4);
    game.termination_reason = row.column_text(5);
    game.canonical_sequence = row.column_int64(6);
    game.initial_time_ms = row.column_int64(7);
    game.increment_ms = row.column_int64(8);
    game.finished_at = row.column_int64(9);
    return game;
  });
  if (!complete) {
    base::set_store_error(error, base::store_error_text(db, "archive search failed"));
    return {};
  }
  return games;
}

std::vector<std::string> ChessStore::list_game_ids(std::string* error) {
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  base::StoreStatement query(db, "SELECT game_id FROM games ORDER BY created_at DESC, game_id;",
                             error);
  if (!query.is_prepared()) return {};
  std::vector<std::string> games;
  if (!read_all(query, games, first_text)) {
    base::set_store_error(error, base::store_error_text(db, "game list failed"));
    return {};
  }
  return games;
}

std::optional<std::string> ChessStore::load_cancellation_payload(std::string_view game_id,
                                                                 std::string_view player_node_id,
                                                                 std::string* error,
                                                                 std::string_view arbiter_node_id) {
  base::StoreLock lock(connection_);
  base::StoreStatement query(lock.handle(),
                             "SELECT payload FROM game_cancellations WHERE game_id = ?1 "
                             "AND (white_player_id = ?2 OR black_player_id = ?2) "
                             "AND (?3 = '' OR arbiter_node_id = ?3);",
                             error);
  if (!query.is_prepared() ||
      !internal::bind_values(query, {game_id, player_node_id, arbiter_node_id})) {
    return std::nullopt;
  }
  const std::optional<bool> found = internal::step_row(query, error, {});
  if (!found || !*found) return std::nullopt;
  return query.column_text(0);
}

std::optional<ArbiterDecision> ChessStore::load_decision_payload(std::string_view game_id,
                                                                 std::string* error) {
  std::string payload;
  {
    base::StoreLock lock(connection_);
    base::StoreStatement query(lock.handle(),
                               "SELECT payload FROM arbiter_decisions WHERE game_id = ?1;", error);
    if (!query.is_prepared() || !internal::bind_values(query, {game_id})) return std::nullopt;
    const std::optional<bool> found = internal::step_row(query, error, "decision load failed");
    if (!found || !*found) return std::nullopt;
    payload = query.column_text(0);
  }
  return parse_decision(payload, error);
}

bool ChessStore::clear_live_games(std::int64_t* count, std::string* error) {
  if (count != nullptr) *count = 0;
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  internal::WriteTransaction transaction(db, error, {});
  if (!transaction.is_active()) return transaction.fail();
  auto fail = [&] { return transaction.fail_with("live game cleanup failed"); };
  std::int64_t games = 0;
  {
    base::StoreStatement counted(db, "SELECT COUNT(*) FROM games;", transaction.slot());
    if (!counted.is_prepared() || counted.step(nullptr) != base::StoreStep::row) return fail();
    games = counted.column_int64(0);
  }
  static constexpr std::string_view kSteps[] = {
      "UPDATE tournament_pairings SET game_id = NULL WHERE game_id IN (SELECT game_id FROM games);",
      "UPDATE financial_transactions SET game_id = NULL "
      "WHERE game_id IN (SELECT game_id FROM games);",
      "UPDATE game_offers SET status = 'cancelled' "
      "WHERE offer_id IN (SELECT offer_id FROM games WHERE offer_id IS NOT NULL);",
      "DELETE FROM spectator_subscriptions;",
      "DELETE FROM game_clocks;",
      "DELETE FROM game_snapshots;",
      "DELETE FROM game_replicas;",
      "DELETE FROM game_events;",
      "DELETE FROM games;",
  };
  for (std::string_view step : kSteps) {
    // A failing statement's own message is the one reported.
    if (!base::exec_store_sql(db, step, transaction.slot())) return fail();
  }
  if (!transaction.commit()) return false;
  if (count != nullptr) *count = games;
  return true;
}

}  // namespace chess
