// The two ways a game ends outside the event flow: a player's node stores
// the arbiter's final decision and archives the game in that final form,
// and the arbiter cancels a game that never got past its first move.
//
// A decided game ends archived exactly as if its final event had been
// stored here, with the decision's snapshot as its final position; the
// stored decision text refuses a second, different one. A cancelled game
// leaves no live rows and one game_cancellations row, which makes
// create_game refuse the id for good. Each runs in one immediate
// transaction, so neither interleaves with an event stored by another run.

#include "chess/model/canonical_text.h"
#include "chess/model/chess_store.h"
#include "chess/model/chess_store_internal.h"
#include "chess/model/event_codec.h"
#include "chess/model/field_codec.h"

namespace chess {
namespace {

using internal::run_sql;

constexpr std::string_view kCancellationTag = "VOZUZARU-GAME-CANCELLED/1";

constexpr std::string_view kLoadDecisionContract = R"sql(
SELECT g.contract_hash, g.arbiter_node_id, r.local_role, 0 AS archived
FROM games g JOIN game_replicas r ON r.game_id = g.game_id WHERE g.game_id = ?1
UNION ALL
SELECT contract_hash, arbiter_node_id, local_role, 1 FROM archived_games WHERE game_id = ?1
ORDER BY 4 LIMIT 1;
)sql";

// Follows kArchivedGameInsert: a placeholder from the live game, filled in
// by kFillDecisionArchive.
constexpr std::string_view kDecisionPlaceholder = R"sql(
SELECT g.game_id, g.offer_id, g.arbiter_node_id, g.white_player_id, g.black_player_id,
  g.tournament_id, g.ruleset_id, g.ruleset_version, g.initial_time_ms, g.increment_ms,
  g.clock_start_policy, g.spectator_policy, g.broadcast_delay_ms, g.contract_text,
  g.contract_hash, r.local_role, r.authority_node_id, '*', '', 0, '', '', 'finished', 0, 0, 0, 0,
  g.created_at, 0, 0
FROM games g JOIN game_replicas r ON r.game_id = g.game_id WHERE g.game_id = ?1;
)sql";

constexpr std::string_view kFillDecisionArchive = R"sql(
UPDATE archived_games SET result = ?2, termination_reason = ?3, canonical_sequence = ?4,
  canonical_state_hash = ?5, position_text = ?6, side_to_move = 'finished', white_time_ms = ?7,
  black_time_ms = ?8, white_clock_started = ?9, black_clock_started = ?10, finished_at = ?11,
  archived_at = ?12
WHERE game_id = ?1;
)sql";

constexpr std::string_view kLoadUnstartedForCancel = R"sql(
SELECT COALESCE(g.offer_id, ''), g.arbiter_node_id, g.white_player_id, g.black_player_id,
  COALESCE(o.creator_player_id, '')
FROM games g LEFT JOIN game_offers o ON o.offer_id = g.offer_id
WHERE g.game_id = ?1 AND g.canonical_sequence IN (0, 1);
)sql";

std::int64_t flag(bool value) { return value ? 1 : 0; }

}  // namespace

bool ChessStore::store_arbiter_decision(const ArbiterDecision& decision,
                                        std::string_view sender_node_id, std::string* error) {
  const std::string text = build_decision(decision);
  const GameContract& contract = decision.contract;
  const GameSnapshot& final_snapshot = decision.final_snapshot;
  if (!parse_decision(text) || sender_node_id != contract.arbiter_node_id ||
      final_snapshot.game_id != contract.game_id) {
    base::set_store_error(error, "arbiter decision authority mismatch");
    return false;
  }
  const std::string hash = contract_hash(contract);
  const std::int64_t now = now_ms() / 1000;
  const std::string& game_id = contract.game_id;

  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  // Every refusal and failure reads exactly as named, without SQLite's text.
  internal::WriteTransaction transaction(db, error, {});
  if (!transaction.is_active()) return transaction.fail();
  {
    base::StoreStatement local(db, kLoadDecisionContract, nullptr);
    if (!local.is_prepared() || !internal::bind_values(local, {game_id})) {
      return transaction.fail_with("cannot load decision contract");
    }
    const std::optional<bool> found = internal::step_row(local, nullptr, {});
    if (!found) return transaction.fail_with("cannot load decision contract");
    if (!*found || local.column_text(0) != hash || local.column_text(1) != sender_node_id ||
        local.column_text(2) == role_name(GameRole::arbiter)) {
      return transaction.fail_with("arbiter decision does not match the local contract");
    }
  }
  {
    base::StoreStatement previous(db, "SELECT payload FROM arbiter_decisions WHERE game_id = ?1;",
                                  nullptr);
    if (!previous.is_prepared() || !internal::bind_values(previous, {game_id})) {
      return transaction.fail_with("cannot load previous decision");
    }
    const std::optional<bool> found = internal::step_row(previous, nullptr, {});
    if (!found) return transaction.fail_with("cannot read previous decision");
    if (*found) {
      if (previous.column_text(0) != text) {
        return transaction.fail_with("conflicting final arbiter decision");
      }
      return transaction.commit_or_fail_with("decision commit failed");
    }
  }
  {
    base::StoreStatement placeholder(
        db, std::string(internal::kArchivedGameInsert) + std::string(kDecisionPlaceholder),
        nullptr);
    if (!placeholder.is_prepared()) return transaction.fail_with("cannot archive decision");
    if (!internal::bind_values(placeholder, {game_id}) || !placeholder.run(nullptr)) {
      return transaction.fail_with("cannot create decision archive");
    }
  }
  {
    base::StoreStatement fill(db, kFillDecisionArchive, nullptr);
    if (!fill.is_prepared()) return transaction.fail_with("cannot prepare decision archive");
    if (!internal::bind_values(
            fill,
            {game_id, final_snapshot.result, final_snapshot.termination_reason,
             final_snapshot.sequence, final_snapshot.state_hash, final_snapshot.position_text,
             final_snapshot.white_time_ms, final_snapshot.black_time_ms,
             flag(final_snapshot.white_clock_started), flag(final_snapshot.black_clock_started),
             final_snapshot.created_at / 1000, now}) ||
        !fill.run(nullptr) || base::store_changes(db) != 1) {
      return transaction.fail_with("decision archive update failed");
    }
  }
  {
    base::StoreStatement store(db, "INSERT INTO arbiter_decisions VALUES (?1, ?2, ?3, ?4);",
                               nullptr);
    if (!store.is_prepared()) return transaction.fail_with("cannot prepare decision storage");
    if (!internal::bind_values(store, {game_id, sender_node_id, text, now}) ||
        !store.run(nullptr)) {
      return transaction.fail_with("decision storage failed");
    }
  }
  {
    base::StoreStatement history(db,
                                 "INSERT OR REPLACE INTO archived_game_events "
                                 "(game_id, sequence, payload) VALUES (?1, ?2, ?3);",
                                 nullptr);
    if (!history.is_prepared()) return transaction.fail_with("cannot prepare decision history");
    for (const std::string& payload : decision.event_payloads) {
      const std::optional<GameEvent> event = parse_event(payload);
      // Events of another game or arbiter, or past the final position, stay out.
      if (!event || event->action.game_id != game_id || event->arbiter_node_id != sender_node_id ||
          event->action.sequence > final_snapshot.sequence) {
        continue;
      }
      history.reset();
      if (!internal::bind_values(history, {game_id, event->action.sequence, payload}) ||
          !history.run(nullptr)) {
        return transaction.fail_with("decision history storage failed");
      }
    }
  }
  std::string ignored;
  if (!run_sql(db,
               "INSERT OR IGNORE INTO archived_game_events (game_id, sequence, payload) "
               "SELECT game_id, sequence, payload FROM game_events WHERE game_id = ?1;",
               {game_id}, &ignored) ||
      !internal::clear_live_game_rows(db, game_id, &ignored)) {
    return transaction.fail_with("decision cleanup failed");
  }
  return transaction.commit_or_fail_with("decision commit failed");
}

bool ChessStore::cancel_unstarted_game(std::string_view game_id, bool reopen_offer,
                                       std::string_view late_player_id, std::string* error,
                                       std::string_view payload) {
  const std::int64_t now = now_ms() / 1000;
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  internal::WriteTransaction transaction(db, error, {});
  if (!transaction.is_active()) return transaction.fail();
  auto fail = [&] { return transaction.fail_with("unstarted game cancellation failed"); };

  std::string offer_id;
  std::vector<std::string> players;  // arbiter, white, black
  std::string creator;
  {
    base::StoreStatement game(db, kLoadUnstartedForCancel, transaction.slot());
    if (!game.is_prepared() || !internal::bind_values(game, {game_id})) return fail();
    const std::optional<bool> found = internal::step_row(game, nullptr, {});
    if (!found || !*found) return fail();
    offer_id = game.column_text(0);
    players = {game.column_text(1), game.column_text(2), game.column_text(3)};
    creator = game.column_text(4);
  }
  const std::string text = !payload.empty()
                               ? std::string(payload)
                               : join_fields({std::string(kCancellationTag), std::string(game_id),
                                              offer_id, reopen_offer ? "1" : "0", creator,
                                              std::string(late_player_id), "game_cancelled"});
  std::string* slot = transaction.slot();
  if (!run_sql(db,
               "INSERT OR IGNORE INTO game_cancellations (game_id, arbiter_node_id, "
               "white_player_id, black_player_id, payload, created_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6);",
               {game_id, players[0], players[1], players[2], text, now}, slot)) {
    return fail();
  }
  if (!offer_id.empty()) {
    if (!run_sql(db,
                 "UPDATE game_offers SET status = ?2, accepted_by_player_id = NULL, "
                 "accepted_at = NULL WHERE offer_id = ?1;",
                 {offer_id, reopen_offer ? "open" : "cancelled"}, slot)) {
      return fail();
    }
    if (reopen_offer && !late_player_id.empty() &&
        !run_sql(
            db,
            "INSERT INTO offer_exclusions (offer_id, player_id, excluded_at, reason) "
            "VALUES (?1, ?2, ?3, 'first_move_timeout') "
            "ON CONFLICT (offer_id, player_id) DO UPDATE SET excluded_at = excluded.excluded_at;",
            {offer_id, late_player_id, now}, slot)) {
      return fail();
    }
  }
  if (!internal::clear_live_game_rows(db, game_id, slot) || !transaction.commit()) return fail();
  return true;
}

}  // namespace chess
