// The chess database's schema, its opening with migrations and one-time
// repairs, and the helpers every store file shares.
//
// Versions move forward only: 0 (new file) gets the whole schema at once;
// 1 -> 2 -> 5, 3 -> 5, 4 -> 5, then 5 -> 6; 7 is set back to 6; 8 and above
// are refused and the file is left as it is. Each step is one transaction,
// so a crash leaves the file at the last version a step committed and the
// next opening goes on from there.

#include "chess/model/chess_store.h"

#include <cctype>
#include <chrono>

#include "chess/model/chess_store_internal.h"

namespace chess {
namespace {

using internal::FirstError;
using internal::run_sql;

constexpr std::string_view kSchemaVersionKey = "schema_version";
constexpr std::string_view kOrphanRepairKey = "orphaned_game_rows_repaired_20261025";

// Every table and index of the versioned schema but the archive, the offer
// exclusions and the rating results, which migrations create on their own.
constexpr std::string_view kCoreTables = R"sql(
CREATE TABLE IF NOT EXISTS schema_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS players (
  player_id TEXT PRIMARY KEY,
  source_node_id TEXT NOT NULL,
  display_name TEXT NOT NULL,
  country TEXT NOT NULL DEFAULT '',
  city TEXT NOT NULL DEFAULT '',
  about TEXT NOT NULL DEFAULT '',
  fide_id TEXT NOT NULL DEFAULT '',
  profile_revision INTEGER NOT NULL CHECK (profile_revision > 0),
  profile_hash TEXT NOT NULL,
  profile_signature TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS player_rerur (
  player_id TEXT NOT NULL REFERENCES players (player_id),
  node_id TEXT NOT NULL,
  valid_from INTEGER NOT NULL,
  valid_until INTEGER,
  signature TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (player_id, node_id, valid_from)
);
CREATE TABLE IF NOT EXISTS player_profile_fields (
  player_id TEXT NOT NULL REFERENCES players (player_id),
  field_name TEXT NOT NULL,
  field_value TEXT NOT NULL,
  visibility TEXT NOT NULL CHECK (visibility IN ('private', 'opponents', 'arbiters', 'public')),
  profile_revision INTEGER NOT NULL,
  field_signature TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (player_id, field_name)
);
CREATE TABLE IF NOT EXISTS player_ratings (
  player_id TEXT NOT NULL,
  rating_system_id TEXT NOT NULL,
  issuer_id TEXT NOT NULL,
  value REAL NOT NULL,
  games_played INTEGER NOT NULL DEFAULT 0,
  wins INTEGER NOT NULL DEFAULT 0,
  draws INTEGER NOT NULL DEFAULT 0,
  losses INTEGER NOT NULL DEFAULT 0,
  calculated_at INTEGER NOT NULL,
  source_event_id TEXT NOT NULL DEFAULT '',
  signature TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (player_id, rating_system_id, issuer_id)
);
CREATE TABLE IF NOT EXISTS tournaments (
  tournament_id TEXT PRIMARY KEY,
  organizer_player_id TEXT NOT NULL,
  arbiter_node_id TEXT NOT NULL,
  local_code TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  ruleset_id TEXT NOT NULL,
  ruleset_version INTEGER NOT NULL,
  variant_parameters TEXT NOT NULL DEFAULT '',
  time_control_type TEXT NOT NULL,
  base_time_ms INTEGER NOT NULL,
  increment_ms INTEGER NOT NULL,
  delay_ms INTEGER NOT NULL DEFAULT 0,
  clock_start_policy TEXT NOT NULL,
  first_move_timeout_ms INTEGER NOT NULL DEFAULT 0,
  registration_opens_at INTEGER,
  registration_closes_at INTEGER,
  starts_at INTEGER,
  finishes_at INTEGER,
  pairing_system TEXT NOT NULL DEFAULT '',
  rated INTEGER NOT NULL DEFAULT 0 CHECK (rated IN (0, 1)),
  rating_system_id TEXT NOT NULL DEFAULT '',
  reward_policy_id TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  descriptor_hash TEXT NOT NULL,
  arbiter_signature TEXT NOT NULL DEFAULT '',
  spectator_policy TEXT NOT NULL DEFAULT 'public'
    CHECK (spectator_policy IN ('public', 'invite', 'closed')),
  broadcast_delay_ms INTEGER NOT NULL DEFAULT 0 CHECK (broadcast_delay_ms >= 0),
  created_at INTEGER NOT NULL,
  UNIQUE (arbiter_node_id, local_code)
);
CREATE TABLE IF NOT EXISTS tournament_participants (
  tournament_id TEXT NOT NULL REFERENCES tournaments (tournament_id),
  player_id TEXT NOT NULL,
  registration_status TEXT NOT NULL,
  seed INTEGER,
  rating_at_registration REAL,
  registered_at INTEGER NOT NULL,
  withdrawn_at INTEGER,
  PRIMARY KEY (tournament_id, player_id)
);
CREATE TABLE IF NOT EXISTS game_offers (
  offer_id TEXT PRIMARY KEY,
  arbiter_node_id TEXT NOT NULL,
  creator_player_id TEXT NOT NULL,
  preferred_color TEXT NOT NULL,
  ruleset_id TEXT NOT NULL,
  ruleset_version INTEGER NOT NULL,
  variant_parameters TEXT NOT NULL DEFAULT '',
  time_control_type TEXT NOT NULL,
  base_time_ms INTEGER NOT NULL CHECK (base_time_ms >= 0),
  increment_ms INTEGER NOT NULL CHECK (increment_ms >= 0),
  delay_ms INTEGER NOT NULL DEFAULT 0 CHECK (delay_ms >= 0),
  clock_start_policy TEXT NOT NULL,
  spectator_policy TEXT NOT NULL DEFAULT 'public'
    CHECK (spectator_policy IN ('public', 'invite', 'closed')),
  broadcast_delay_ms INTEGER NOT NULL DEFAULT 0 CHECK (broadcast_delay_ms >= 0),
  rated INTEGER NOT NULL DEFAULT 0 CHECK (rated IN (0, 1)),
  rating_system_id TEXT NOT NULL DEFAULT '',
  financial_terms_id TEXT NOT NULL DEFAULT '',
  tournament_id TEXT,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  accepted_by_player_id TEXT,
  accepted_at INTEGER
);
CREATE INDEX IF NOT EXISTS game_offers_open_idx ON game_offers (status, expires_at, created_at);
CREATE TABLE IF NOT EXISTS games (
  game_id TEXT PRIMARY KEY,
  offer_id TEXT REFERENCES game_offers (offer_id),
  arbiter_node_id TEXT NOT NULL,
  white_player_id TEXT NOT NULL,
  black_player_id TEXT NOT NULL,
  tournament_id TEXT REFERENCES tournaments (tournament_id),
  ruleset_id TEXT NOT NULL,
  ruleset_version INTEGER NOT NULL,
  initial_time_ms INTEGER NOT NULL,
  increment_ms INTEGER NOT NULL,
  clock_start_policy TEXT NOT NULL DEFAULT 'after_each_players_first_move',
  spectator_policy TEXT NOT NULL DEFAULT 'public'
    CHECK (spectator_policy IN ('public', 'invite', 'closed')),
  broadcast_delay_ms INTEGER NOT NULL DEFAULT 0 CHECK (broadcast_delay_ms >= 0),
  contract_text TEXT NOT NULL,
  contract_hash TEXT NOT NULL,
  status TEXT NOT NULL,
  rated INTEGER NOT NULL DEFAULT 0 CHECK (rated IN (0, 1)),
  rating_system_id TEXT NOT NULL DEFAULT '',
  financial_terms_id TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  accepted_at INTEGER,
  started_at INTEGER,
  finished_at INTEGER,
  result TEXT NOT NULL DEFAULT '',
  termination_reason TEXT NOT NULL DEFAULT '',
  canonical_sequence INTEGER NOT NULL DEFAULT 0,
  canonical_state_hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS game_events (
  game_id TEXT NOT NULL REFERENCES games (game_id),
  sequence INTEGER NOT NULL,
  event_id TEXT NOT NULL UNIQUE,
  event_type TEXT NOT NULL,
  actor_player_id TEXT NOT NULL,
  payload TEXT NOT NULL,
  previous_state_hash TEXT NOT NULL,
  resulting_state_hash TEXT NOT NULL,
  committed_at INTEGER NOT NULL,
  arbiter_node_id TEXT NOT NULL,
  arbiter_signature TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (game_id, sequence)
);
CREATE TABLE IF NOT EXISTS game_snapshots (
  game_id TEXT PRIMARY KEY REFERENCES games (game_id),
  sequence INTEGER NOT NULL,
  position_text TEXT NOT NULL,
  side_to_move TEXT NOT NULL,
  white_time_ms INTEGER NOT NULL,
  black_time_ms INTEGER NOT NULL,
  white_clock_started INTEGER NOT NULL CHECK (white_clock_started IN (0, 1)),
  black_clock_started INTEGER NOT NULL CHECK (black_clock_started IN (0, 1)),
  state_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS game_clocks (
  game_id TEXT PRIMARY KEY REFERENCES games (game_id),
  authoritative_sequence INTEGER NOT NULL DEFAULT 0,
  white_remaining_ms INTEGER NOT NULL,
  black_remaining_ms INTEGER NOT NULL,
  active_color TEXT NOT NULL,
  white_started INTEGER NOT NULL DEFAULT 0 CHECK (white_started IN (0, 1)),
  black_started INTEGER NOT NULL DEFAULT 0 CHECK (black_started IN (0, 1)),
  last_started_at INTEGER,
  clock_start_policy TEXT NOT NULL,
  first_move_deadline_at INTEGER,
  updated_at INTEGER NOT NULL,
  arbiter_signature TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS game_replicas (
  game_id TEXT PRIMARY KEY REFERENCES games (game_id),
  local_role TEXT NOT NULL CHECK (local_role IN ('arbiter', 'white', 'black', 'spectator')),
  authority_node_id TEXT NOT NULL,
  last_received_sequence INTEGER NOT NULL DEFAULT 0,
  last_verified_sequence INTEGER NOT NULL DEFAULT 0,
  last_state_hash TEXT NOT NULL,
  sync_status TEXT NOT NULL DEFAULT 'current',
  last_sync_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS spectator_subscriptions (
  game_id TEXT NOT NULL REFERENCES games (game_id),
  spectator_node_id TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'watching',
  subscribed_at INTEGER NOT NULL,
  last_delivered_sequence INTEGER NOT NULL DEFAULT 0,
  last_seen_at INTEGER NOT NULL,
  PRIMARY KEY (game_id, spectator_node_id)
);
CREATE TABLE IF NOT EXISTS tournament_pairings (
  tournament_id TEXT NOT NULL REFERENCES tournaments (tournament_id),
  round_number INTEGER NOT NULL,
  board_number INTEGER NOT NULL,
  white_player_id TEXT NOT NULL,
  black_player_id TEXT NOT NULL,
  game_id TEXT REFERENCES games (game_id),
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (tournament_id, round_number, board_number)
);
CREATE TABLE IF NOT EXISTS financial_transactions (
  transaction_id TEXT PRIMARY KEY,
  transaction_type TEXT NOT NULL,
  game_id TEXT,
  tournament_id TEXT,
  asset_id TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  committed_at INTEGER,
  authority_node_id TEXT NOT NULL,
  transaction_hash TEXT NOT NULL,
  authority_signature TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS financial_entries (
  transaction_id TEXT NOT NULL REFERENCES financial_transactions (transaction_id),
  entry_number INTEGER NOT NULL,
  account_id TEXT NOT NULL,
  amount_minor INTEGER NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (transaction_id, entry_number)
);
)sql";

constexpr std::string_view kArchiveTables = R"sql(
CREATE TABLE IF NOT EXISTS archived_games (
  game_id TEXT PRIMARY KEY,
  offer_id TEXT,
  arbiter_node_id TEXT NOT NULL,
  white_player_id TEXT NOT NULL,
  black_player_id TEXT NOT NULL,
  tournament_id TEXT,
  ruleset_id TEXT NOT NULL,
  ruleset_version INTEGER NOT NULL,
  initial_time_ms INTEGER NOT NULL,
  increment_ms INTEGER NOT NULL,
  clock_start_policy TEXT NOT NULL,
  spectator_policy TEXT NOT NULL,
  broadcast_delay_ms INTEGER NOT NULL,
  contract_text TEXT NOT NULL,
  contract_hash TEXT NOT NULL,
  local_role TEXT NOT NULL,
  authority_node_id TEXT NOT NULL,
  result TEXT NOT NULL,
  termination_reason TEXT NOT NULL,
  canonical_sequence INTEGER NOT NULL,
  canonical_state_hash TEXT NOT NULL,
  position_text TEXT NOT NULL,
  side_to_move TEXT NOT NULL,
  white_time_ms INTEGER NOT NULL,
  black_time_ms INTEGER NOT NULL,
  white_clock_started INTEGER NOT NULL,
  black_clock_started INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  finished_at INTEGER NOT NULL,
  archived_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS archived_games_search_idx
  ON archived_games (white_player_id, black_player_id, ruleset_id, finished_at DESC);
CREATE TABLE IF NOT EXISTS archived_game_events (
  game_id TEXT NOT NULL REFERENCES archived_games (game_id) ON DELETE CASCADE,
  sequence INTEGER NOT NULL,
  payload TEXT NOT NULL,
  PRIMARY KEY (game_id, sequence)
);
)sql";

constexpr std::string_view kOfferExclusionsTable = R"sql(
CREATE TABLE IF NOT EXISTS offer_exclusions (
  offer_id TEXT NOT NULL REFERENCES game_offers (offer_id) ON DELETE CASCADE,
  player_id TEXT NOT NULL,
  excluded_at INTEGER NOT NULL,
  reason TEXT NOT NULL DEFAULT 'first_move_timeout',
  PRIMARY KEY (offer_id, player_id)
);
)sql";

constexpr std::string_view kQrbResultsTable = R"sql(
CREATE TABLE IF NOT EXISTS qrb_results (
  game_id TEXT PRIMARY KEY,
  arbiter_node_id TEXT NOT NULL,
  white_player_id TEXT NOT NULL,
  black_player_id TEXT NOT NULL,
  white_before REAL NOT NULL,
  white_after REAL NOT NULL,
  black_before REAL NOT NULL,
  black_after REAL NOT NULL,
  k_factor REAL NOT NULL,
  result TEXT NOT NULL,
  calculated_at INTEGER NOT NULL
);
)sql";

// Outside the versioned schema: made on every opening, one statement each.
constexpr std::string_view kOpeningTables[] = {
    R"sql(CREATE TABLE IF NOT EXISTS game_cancellations (
  game_id TEXT PRIMARY KEY,
  arbiter_node_id TEXT NOT NULL,
  white_player_id TEXT NOT NULL,
  black_player_id TEXT NOT NULL,
  payload TEXT NOT NULL,
  created_at INTEGER NOT NULL
);)sql",
    R"sql(CREATE TABLE IF NOT EXISTS game_finish_delivery (
  game_id TEXT NOT NULL,
  recipient TEXT NOT NULL,
  last_queued_at INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  ack_at INTEGER,
  PRIMARY KEY (game_id, recipient)
);)sql",
    R"sql(CREATE TABLE IF NOT EXISTS arbiter_decisions (
  game_id TEXT PRIMARY KEY,
  arbiter_node_id TEXT NOT NULL,
  payload TEXT NOT NULL,
  received_at INTEGER NOT NULL
);)sql",
};

// Finished live games move into the archive (databases before version 5).
// Follows kArchivedGameInsert.
constexpr std::string_view kArchiveFinishedGames = R"sql(
SELECT g.game_id, g.offer_id, g.arbiter_node_id, g.white_player_id, g.black_player_id,
  g.tournament_id, g.ruleset_id, g.ruleset_version, g.initial_time_ms, g.increment_ms,
  g.clock_start_policy, g.spectator_policy, g.broadcast_delay_ms, g.contract_text,
  g.contract_hash, COALESCE(r.local_role, 'spectator'),
  COALESCE(r.authority_node_id, g.arbiter_node_id), g.result, g.termination_reason,
  g.canonical_sequence, g.canonical_state_hash, COALESCE(s.position_text, ''),
  COALESCE(s.side_to_move, 'finished'), COALESCE(s.white_time_ms, g.initial_time_ms),
  COALESCE(s.black_time_ms, g.initial_time_ms), COALESCE(s.white_clock_started, 0),
  COALESCE(s.black_clock_started, 0), g.created_at,
  COALESCE(g.finished_at, CAST(strftime('%s', 'now') AS INTEGER)),
  CAST(strftime('%s', 'now') AS INTEGER)
FROM games g
LEFT JOIN game_replicas r ON r.game_id = g.game_id
LEFT JOIN game_snapshots s ON s.game_id = g.game_id
WHERE g.status = 'finished';
INSERT OR IGNORE INTO archived_game_events (game_id, sequence, payload)
SELECT e.game_id, e.sequence, e.payload FROM game_events e
WHERE e.game_id IN (SELECT game_id FROM games WHERE status = 'finished');
UPDATE tournament_pairings SET game_id = NULL
WHERE game_id IN (SELECT game_id FROM games WHERE status = 'finished');
DELETE FROM spectator_subscriptions
WHERE game_id IN (SELECT game_id FROM games WHERE status = 'finished');
DELETE FROM game_replicas WHERE game_id IN (SELECT game_id FROM games WHERE status = 'finished');
DELETE FROM game_clocks WHERE game_id IN (SELECT game_id FROM games WHERE status = 'finished');
DELETE FROM game_snapshots WHERE game_id IN (SELECT game_id FROM games WHERE status = 'finished');
DELETE FROM game_events WHERE game_id IN (SELECT game_id FROM games WHERE status = 'finished');
DELETE FROM games WHERE status = 'finished';
)sql";

constexpr std::string_view kRepairOrphanedRows = R"sql(
BEGIN IMMEDIATE;
UPDATE tournament_pairings SET game_id = NULL
WHERE game_id IS NOT NULL AND game_id NOT IN (SELECT game_id FROM games);
DELETE FROM spectator_subscriptions WHERE game_id NOT IN (SELECT game_id FROM games);
DELETE FROM game_clocks WHERE game_id NOT IN (SELECT game_id FROM games);
DELETE FROM game_snapshots WHERE game_id NOT IN (SELECT game_id FROM games);
DELETE FROM game_replicas WHERE game_id NOT IN (SELECT game_id FROM games);
DELETE FROM game_events WHERE game_id NOT IN (SELECT game_id FROM games);
DELETE FROM offer_exclusions WHERE offer_id NOT IN (SELECT offer_id FROM game_offers);
DELETE FROM player_rerur WHERE player_id NOT IN (SELECT player_id FROM players);
DELETE FROM player_profile_fields WHERE player_id NOT IN (SELECT player_id FROM players);
DELETE FROM financial_entries
WHERE transaction_id NOT IN (SELECT transaction_id FROM financial_transactions);
COMMIT;
)sql";

// Adds a clock row for every live game without one (?1 and ?2 NULL), or
// for game ?2 alone; ?3 is now in Unix seconds.
constexpr std::string_view kRepairClockProjection = R"sql(
INSERT INTO game_clocks (
  game_id, authoritative_sequence, white_remaining_ms, black_remaining_ms, active_color,
  white_started, black_started, last_started_at, clock_start_policy, first_move_deadline_at,
  updated_at)
SELECT g.game_id, g.canonical_sequence,
  COALESCE(s.white_time_ms, g.initial_time_ms), COALESCE(s.black_time_ms, g.initial_time_ms),
  CASE WHEN s.side_to_move IN ('white', 'black') THEN s.side_to_move
       WHEN g.canonical_sequence % 2 = 0 THEN 'white' ELSE 'black' END,
  COALESCE(s.white_clock_started, 0), COALESCE(s.black_clock_started, 0), NULL,
  g.clock_start_policy,
  CASE WHEN g.canonical_sequence = 0 AND g.accepted_at IS NOT NULL THEN g.accepted_at + 90
       WHEN g.canonical_sequence = 1 THEN COALESCE(
         (SELECT e.committed_at FROM game_events e
          WHERE e.game_id = g.game_id AND e.sequence = 1), ?3) + 30
       ELSE NULL END,
  COALESCE(s.created_at, g.accepted_at, g.created_at)
FROM games g
LEFT JOIN game_snapshots s ON s.game_id = g.game_id
WHERE NOT EXISTS (SELECT 1 FROM game_clocks c WHERE c.game_id = g.game_id)
  AND (?1 IS NULL OR g.game_id = ?2);
)sql";

// "BEGIN IMMEDIATE;", `body`, the schema version key and user_version set
// to `version`, "COMMIT;": one batch.
std::string versioned_script(std::string_view body, int version) {
  const std::string number = std::to_string(version);
  std::string script = "BEGIN IMMEDIATE;\n";
  script += body;
  script += "INSERT INTO schema_meta (key, value) VALUES ('";
  script += kSchemaVersionKey;
  script += "', '" + number + "') ON CONFLICT (key) DO UPDATE SET value = excluded.value;\n";
  script += "PRAGMA user_version=" + number + ";\nCOMMIT;\n";
  return script;
}

// Runs one migration batch; a failure rolls back and keeps the batch's message.
bool run_script(sqlite3* handle, const std::string& script, std::string* error) {
  if (base::exec_store_sql(handle, script, error)) return true;
  (void)base::exec_store_sql(handle, "ROLLBACK;", nullptr);
  return false;
}

std::string archive_script() {
  std::string body(kArchiveTables);
  body += internal::kArchivedGameInsert;
  body += kArchiveFinishedGames;
  body += kOfferExclusionsTable;
  body += kQrbResultsTable;
  return versioned_script(body, 5);
}

std::string full_script() {
  std::string body(kCoreTables);
  body += kArchiveTables;
  body += kOfferExclusionsTable;
  body += kQrbResultsTable;
  return versioned_script(body, kChessSchemaVersion);
}

// Version 5 to 6: every player gets a source node, its own id when none.
bool migrate_players_source_node(sqlite3* handle, std::string* error) {
  if (!base::exec_store_sql(handle, "BEGIN IMMEDIATE;", error)) return false;
  auto roll_back = [handle] {
    (void)base::exec_store_sql(handle, "ROLLBACK;", nullptr);
    return false;
  };
  std::string check_error;
  const auto [found, succeeded] =
      internal::table_has_column(handle, "players", "source_node_id", &check_error);
  if (!succeeded) {
    base::set_store_error(error, check_error);
    return roll_back();
  }
  if (!found &&
      !base::exec_store_sql(
          handle, "ALTER TABLE players ADD COLUMN source_node_id TEXT NOT NULL DEFAULT '';",
          error)) {
    return roll_back();
  }
  const std::string rest =
      "UPDATE players SET source_node_id = player_id WHERE source_node_id = '';\n"
      "INSERT INTO schema_meta (key, value) VALUES ('schema_version', '6') "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value;\n"
      "PRAGMA user_version=6;\nCOMMIT;";
  if (!base::exec_store_sql(handle, rest, error)) return roll_back();
  return true;
}

bool migrate_chess_schema(sqlite3* handle, std::string* error) {
  for (;;) {
    const std::int32_t version = internal::query_user_version(handle, error);
    switch (version) {
      case 0:
        return run_script(handle, full_script(), error);
      case 1:
        if (!run_script(handle, versioned_script("", 2), error)) return false;
        if (!run_script(handle, archive_script(), error)) return false;
        break;
      case 2:
        if (!run_script(handle, archive_script(), error)) return false;
        break;
      case 3:
        if (!run_script(handle,
                        versioned_script(
                            std::string(kOfferExclusionsTable) + std::string(kQrbResultsTable), 5),
                        error)) {
          return false;
        }
        break;
      case 4:
        if (!run_script(handle, versioned_script(kQrbResultsTable, 5), error)) return false;
        break;
      case 5:
        if (!migrate_players_source_node(handle, error)) return false;
        break;
      case 6:
        return true;
      case 7:
        return run_script(
            handle, versioned_script("UPDATE game_clocks SET last_started_at = NULL;\n", 6), error);
      default:
        // Below 0 the version could not be read; the reader wrote why.
        if (version > 7) {
          base::set_store_error(error, "chess database schema is newer than this application");
        }
        return false;
    }
  }
}

// "PRAGMA foreign_key_check;": whether no row is violated, or no value when
// the check cannot run to an answer.
std::optional<bool> foreign_keys_are_clean(sqlite3* handle, std::string* error) {
  base::StoreStatement check(handle, "PRAGMA foreign_key_check;", error);
  if (!check.is_prepared()) return std::nullopt;
  const std::optional<bool> violated =
      internal::step_row(check, error, "foreign key integrity check failed");
  if (!violated) return std::nullopt;
  return !*violated;
}

bool write_repair_marker(sqlite3* handle, std::string* error) {
  FirstError failure;
  if (run_sql(handle,
              "INSERT INTO schema_meta (key, value) VALUES (?1, '1') "
              "ON CONFLICT (key) DO UPDATE SET value = '1';",
              {kOrphanRepairKey}, failure.slot())) {
    return true;
  }
  return failure.report(error, base::store_error_text(handle, "SQL execution failed"));
}

// Rows whose game, offer, player or transaction is gone: at most once per
// database, marked by kOrphanRepairKey.
bool repair_orphaned_rows(sqlite3* handle, std::string* error) {
  {
    base::StoreStatement marker(handle, "SELECT 1 FROM schema_meta WHERE key = ?1;", error);
    if (!marker.is_prepared() || !internal::bind_values(marker, {kOrphanRepairKey})) return false;
    const base::StoreStep step = marker.step(nullptr);
    if (step == base::StoreStep::row) return true;
    if (step == base::StoreStep::error) {
      base::set_store_error(error, base::store_error_text(handle, "SQL step failed"));
      return false;
    }
  }
  std::optional<bool> clean = foreign_keys_are_clean(handle, error);
  if (!clean) return false;
  if (*clean) return write_repair_marker(handle, error);
  if (!run_script(handle, std::string(kRepairOrphanedRows), error)) return false;
  clean = foreign_keys_are_clean(handle, error);
  if (!clean) return false;
  if (!*clean) {
    base::set_store_error(error, "unrepairable chess database foreign-key violation");
    return false;
  }
  return write_repair_marker(handle, error);
}

bool open_database(sqlite3* handle, std::int64_t now_seconds, std::string* error) {
  if (!migrate_chess_schema(handle, error)) return false;
  for (std::string_view table : kOpeningTables) {
    if (!base::exec_store_sql(handle, table, error)) return false;
  }
  return repair_orphaned_rows(handle, error) &&
         internal::repair_clock_projection(handle, std::nullopt, now_seconds, error);
}

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace internal {

bool open_store_handle(base::StoreConnection& connection, std::string_view path,
                       const base::StoreSetup& setup, std::string* error,
                       std::string_view first_sql) {
  return connection.open_with_setup(
      path, "database open failed",
      [&setup, first_sql](sqlite3* handle, std::string* setup_error) {
        return (first_sql.empty() || base::exec_store_sql(handle, first_sql, setup_error)) &&
               configure_connection(handle, setup_error) && (!setup || setup(handle, setup_error));
      },
      error);
}

bool configure_connection(sqlite3* handle, std::string* error) {
  if (!base::exec_store_sql(handle, "PRAGMA busy_timeout=" + std::to_string(kBusyTimeoutMs) + ";",
                            nullptr)) {
    base::set_store_error(error, base::store_error_text(handle, "busy timeout setup failed"));
    return false;
  }
  if (!base::exec_store_sql(handle, "PRAGMA foreign_keys=ON;", error)) return false;
  std::string mode;
  {
    base::StoreStatement query(handle, "PRAGMA journal_mode;", nullptr);
    if (!query.is_prepared() || query.step(nullptr) != base::StoreStep::row) {
      base::set_store_error(error, base::store_error_text(handle, "journal mode query failed"));
      return false;
    }
    mode = query.column_text(0);
  }
  for (char& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (mode != "wal" &&
      !base::switch_store_to_wal(handle, std::chrono::milliseconds(kBusyTimeoutMs), error)) {
    return false;
  }
  return base::exec_store_sql(handle, "PRAGMA synchronous=NORMAL;", error);
}

std::int32_t query_user_version(sqlite3* handle, std::string* error) {
  base::StoreStatement query(handle, "PRAGMA user_version;", error);
  if (!query.is_prepared()) return -1;
  if (query.step(nullptr) != base::StoreStep::row) {
    base::set_store_error(error, base::store_error_text(handle, "SQL step failed"));
    return -1;
  }
  return static_cast<std::int32_t>(query.column_int64(0));
}

ColumnCheck table_has_column(sqlite3* handle, std::string_view table, std::string_view column,
                             std::string* error) {
  // The table-valued form binds the name instead of writing it into the SQL.
  base::StoreStatement query(handle, "SELECT name FROM pragma_table_info(?1);", error);
  if (!query.is_prepared() || !bind_values(query, {table})) return {false, false};
  for (;;) {
    switch (query.step(nullptr)) {
      case base::StoreStep::row:
        if (query.column_text(0) == column) return {true, true};
        continue;
      case base::StoreStep::done:
        return {false, true};
      case base::StoreStep::error:
        base::set_store_error(error, base::store_error_text(handle, "table schema query failed"));
        return {false, false};
    }
  }
}

bool repair_clock_projection(sqlite3* handle, std::optional<std::string_view> game_id,
                             std::int64_t now_seconds, std::string* error) {
  const SqlValue id = game_id ? SqlValue(*game_id) : SqlValue(nullptr);
  base::StoreStatement insert(handle, kRepairClockProjection, error);
  if (!insert.is_prepared()) return false;
  if (!bind_values(insert, {id, id, now_seconds}) || !insert.run(nullptr)) {
    base::set_store_error(error, base::store_error_text(handle, "clock projection repair failed"));
    return false;
  }
  return true;
}

bool bind_values(base::StoreStatement& statement, std::initializer_list<SqlValue> values) {
  int index = 1;
  for (const SqlValue& value : values) {
    int rc = 0;
    if (const auto* text = std::get_if<std::string_view>(&value)) {
      rc = statement.bind_text(index, *text);
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
      rc = statement.bind_int64(index, *number);
    } else if (const auto* real = std::get_if<double>(&value)) {
      rc = statement.bind_double(index, *real);
    } else {
      rc = statement.bind_null(index);
    }
    if (rc != 0) return false;
    ++index;
  }
  return true;
}

bool run_sql(sqlite3* handle, std::string_view sql, std::initializer_list<SqlValue> values,
             std::string* error) {
  base::StoreStatement statement(handle, sql, error);
  return statement.is_prepared() && bind_values(statement, values) && statement.run(nullptr);
}

std::optional<bool> step_row(base::StoreStatement& query, std::string* error,
                             std::string_view failure_label) {
  switch (query.step(nullptr)) {
    case base::StoreStep::row:
      return true;
    case base::StoreStep::done:
      return false;
    case base::StoreStep::error:
      break;
  }
  base::set_store_error(error, failure_label.empty()
                                   ? base::store_error_message(query.handle())
                                   : base::store_error_text(query.handle(), failure_label));
  return std::nullopt;
}

bool clear_live_game_rows(sqlite3* handle, std::string_view game_id, std::string* error) {
  static constexpr std::string_view kSteps[] = {
      "UPDATE tournament_pairings SET game_id = NULL WHERE game_id = ?1;",
      "DELETE FROM spectator_subscriptions WHERE game_id = ?1;",
      "DELETE FROM game_replicas WHERE game_id = ?1;",
      "DELETE FROM game_clocks WHERE game_id = ?1;",
      "DELETE FROM game_snapshots WHERE game_id = ?1;",
      "DELETE FROM game_events WHERE game_id = ?1;",
      "DELETE FROM games WHERE game_id = ?1;",
  };
  for (std::string_view step : kSteps) {
    if (!run_sql(handle, step, {game_id}, error)) return false;
  }
  return true;
}

}  // namespace internal

std::string_view role_name(GameRole role) {
  switch (role) {
    case GameRole::arbiter:
      return "arbiter";
    case GameRole::white:
      return "white";
    case GameRole::black:
      return "black";
    default:
      return "spectator";
  }
}

std::optional<GameRole> parse_role(std::string_view text) {
  for (GameRole role : {GameRole::arbiter, GameRole::white, GameRole::black, GameRole::spectator}) {
    if (text == role_name(role)) return role;
  }
  return std::nullopt;
}

ChessStore::ChessStore(Clock now_ms) : clock_(std::move(now_ms)) {}

std::int64_t ChessStore::now_ms() const { return clock_ ? clock_() : system_now_ms(); }

bool ChessStore::open_chess_database(std::string_view path, std::string* error) {
  const std::int64_t now_seconds = now_ms() / 1000;
  return internal::open_store_handle(
      connection_, path,
      [now_seconds](sqlite3* handle, std::string* setup_error) {
        return open_database(handle, now_seconds, setup_error);
      },
      error);
}

std::int32_t ChessStore::read_user_version() {
  base::StoreLock lock(connection_);
  const std::int32_t version = internal::query_user_version(lock.handle(), nullptr);
  return version < 0 ? 0 : version;
}

void ChessStore::close_store_connection() { (void)close_sqlite_handle(connection_); }

bool close_sqlite_handle(base::StoreConnection& connection) {
  connection.close();
  return !connection.is_open();
}

}  // namespace chess
