// The backup tables.

#include "vedevez/backup/backup_schema.h"

#include "vedevez/backup/backup_exchange.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_database.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

constexpr char kBackupSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS backup_sessions (
  id TEXT PRIMARY KEY,
  peer TEXT NOT NULL,
  owner TEXT NOT NULL,
  direction TEXT NOT NULL,
  purpose TEXT NOT NULL,
  hash TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  chunks INTEGER NOT NULL,
  next INTEGER NOT NULL DEFAULT -1,
  state TEXT NOT NULL DEFAULT 'active',
  created INTEGER NOT NULL,
  sent INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS backup_requests (
  id TEXT PRIMARY KEY,
  peer TEXT NOT NULL,
  owner TEXT NOT NULL,
  kind TEXT NOT NULL,
  created INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  hash TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS backup_inventory (
  owner TEXT PRIMARY KEY,
  session TEXT NOT NULL,
  hash TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS backup_recovery_claims (
  requester TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS backup_holder_keys (
  holder TEXT NOT NULL,
  key_ref TEXT NOT NULL,
  key_value TEXT NOT NULL,
  PRIMARY KEY(holder, key_ref)
);
)sql";

// Every node this one served a download to may recover that download's
// owner; the oldest download decides, and a binding never changes.
constexpr char kBindServedRequesters[] =
    "INSERT OR IGNORE INTO backup_recovery_claims(requester,owner,created) "
    "SELECT peer,owner,created FROM backup_sessions WHERE direction='send' AND "
    "purpose='download' AND peer<>owner ORDER BY created,id;";
// Transfers of the old chunked mail transport cannot go on.
constexpr char kSupersedeMailChunks[] =
    "UPDATE backup_sessions SET state='superseded' WHERE transport='mail-chunks' AND "
    "state='active';";

}  // namespace

void create_backup_schema(VedevezEngine& engine) {
  sqlite3* db = engine.db();
  exec_sql(db, kBackupSchema);
  // Columns that came later; older files get them here.
  add_missing_column(db, "backup_sessions", "transport", "TEXT NOT NULL DEFAULT 'mail-chunks'");
  add_missing_column(db, "backup_requests", "sent", "INTEGER NOT NULL DEFAULT 0");
  exec_sql(db, kBindServedRequesters);
  exec_sql(db, kSupersedeMailChunks);
}

void add_backup_startup(EngineStartup& startup) {
  startup.create_backup_schema = create_backup_schema;
  startup.handlers.backup = handle_backup_container_for_peer;
}

}  // namespace vedevez
