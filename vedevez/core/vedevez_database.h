#pragma once
// The core's tables of vedevez_v2.sqlite, the program bus tables the
// finance programs create when the node has not, and the start-up
// migrations of the finance database. Every schema statement is safe to
// repeat; every failure throws `SqliteError`.

#include <string_view>

#include "vedevez/core/sqlite.h"

namespace vedevez {

class VedevezEngine;

inline constexpr char kVedevezDatabaseFile[] = "vedevez_v2.sqlite";
inline constexpr char kProgramBusFile[] = "program_bus.sqlite";

// schema_info, local_identity, peer_relationships, network_contacts_cache
// and the core's own tables (containers, mail intake, journals, keys,
// envelopes, activity log), each only when missing.
std::string_view core_schema_text();
// The core's indexes and the schema_info row of version 2; run after every
// folder's main schema text.
std::string_view core_schema_tail_text();
// bus_messages with bus_pending_idx, program_runtime and program_services.
std::string program_bus_schema_text();

// True when `table` exists in the main database of `db`.
bool table_exists(sqlite3* db, std::string_view table);

// Adds `column` with `definition` to `table` when the table exists and lacks
// it. The test and the change are one immediate transaction, so programs
// starting at once add it once. `table` and `column` enter the SQL text:
// pass fixed names only.
void add_missing_column(sqlite3* db, std::string_view table, std::string_view column,
                        std::string_view definition);
// Adds each missing late column of the finance tables; a table that does
// not exist is left to the folder that creates it.
void add_late_columns(VedevezEngine& engine);
// Node-wide exchange rates; recorded as schema version 3. One immediate
// transaction, rolled back and rethrown on failure.
void migrate_schema_v3(VedevezEngine& engine);
// `operations` without a check on its kind; schema version 4.
void migrate_schema_v4(VedevezEngine& engine);
// True when the start-up's migrations would change nothing of `db`'s
// tables: versions 3 and 4 are recorded and every late column is there.
// Only reads; throws `SqliteError`.
bool is_schema_current(sqlite3* db);
// Moves the older activity log (<node id>.kiv.log, then
// vedevez_transactions.kiv.log) to <node id>.vedevez.kiv.log when that is
// missing. Throws std::runtime_error "cannot rename legacy Vedevez
// transaction log: " and the system's text.
void rename_legacy_activity_log(VedevezEngine& engine);

// <node id>.vedevez.kiv.log in the node directory (UTF-8).
std::string vedevez_log_path(const VedevezEngine& engine);

}  // namespace vedevez
