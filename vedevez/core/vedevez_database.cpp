// The core's schema texts and the start-up migrations of vedevez_v2.sqlite.
// Versions only grow: 2 comes with the main schema, 3 and 4 with their
// migrations, and the presence of a version's schema_info row is the only
// test of whether it ran.

#include "vedevez/core/vedevez_database.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/program_bus_schema.h"
#include "vedevez/core/file_status_internal.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

constexpr char kCoreSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS schema_info (
  schema_version INTEGER PRIMARY KEY,
  applied_at INTEGER NOT NULL,
  description TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS local_identity (
  singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
  node_id TEXT NOT NULL UNIQUE,
  credential_filename TEXT NOT NULL,
  node_directory TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS peer_relationships (
  node_id TEXT PRIMARY KEY,
  local_status TEXT NOT NULL DEFAULT ''
    CHECK(local_status IN ('', 'passend', 'passgot', 'limitok')),
  partner_status TEXT NOT NULL DEFAULT ''
    CHECK(partner_status IN ('', 'passgot', 'passproved', 'limitput')),
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS network_contacts_cache (
  source_file TEXT NOT NULL,
  node_id TEXT NOT NULL,
  endpoint TEXT NOT NULL,
  native_metadata TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(source_file, node_id, endpoint)
);
CREATE TABLE IF NOT EXISTS activity_log_entries (
  entry_id TEXT PRIMARY KEY,
  entry_kind TEXT NOT NULL CHECK(entry_kind IN ('transaction', 'container')),
  related_id TEXT NOT NULL,
  direction TEXT NOT NULL CHECK(direction IN ('local', 'inbound', 'outbound')),
  envelope_text TEXT NOT NULL UNIQUE,
  logged_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS containers (
  container_id TEXT PRIMARY KEY,
  direction TEXT NOT NULL CHECK(direction IN ('inbound', 'outbound')),
  container_type TEXT NOT NULL,
  from_node_id TEXT NOT NULL,
  to_node_id TEXT NOT NULL,
  transport_name TEXT NOT NULL,
  transport_message_id TEXT NOT NULL,
  plaintext TEXT NOT NULL,
  status TEXT NOT NULL,
  status_reason TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  processed_at INTEGER
);
CREATE TABLE IF NOT EXISTS mail_inbox_state (
  mail_id TEXT PRIMARY KEY,
  container_id TEXT NOT NULL DEFAULT '',
  from_node_id TEXT NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('waiting', 'processed', 'failed')),
  status_reason TEXT NOT NULL DEFAULT '',
  first_seen_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS vedevez_events (
  event_id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_type TEXT NOT NULL,
  related_id TEXT NOT NULL DEFAULT '',
  details TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS node_keys (
  key_id TEXT PRIMARY KEY,
  node_id TEXT NOT NULL,
  key_kind TEXT NOT NULL CHECK(key_kind IN ('internal', 'external')),
  key_value TEXT NOT NULL,
  valid_from INTEGER NOT NULL,
  valid_to INTEGER,
  is_current INTEGER NOT NULL CHECK(is_current IN (0, 1)),
  received_from_node_id TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS node_keys_current_idx
  ON node_keys(node_id, key_kind) WHERE is_current = 1;
CREATE TABLE IF NOT EXISTS external_key_deliveries (
  recipient_node_id TEXT PRIMARY KEY,
  key_value TEXT NOT NULL,
  sent_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS operations (
  operation_id TEXT PRIMARY KEY,
  operation_time INTEGER NOT NULL,
  kind TEXT NOT NULL,
  node_sender TEXT NOT NULL,
  node_receiver TEXT NOT NULL DEFAULT '',
  currency_id TEXT NOT NULL DEFAULT '',
  amount_atoms INTEGER NOT NULL DEFAULT 0,
  order_id TEXT NOT NULL DEFAULT '',
  connected_operation_id TEXT NOT NULL DEFAULT '',
  has_protection_key INTEGER NOT NULL DEFAULT 0 CHECK(has_protection_key IN (0, 1)),
  protection_time INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  payload TEXT NOT NULL DEFAULT '',
  canonical_line TEXT NOT NULL UNIQUE,
  source TEXT NOT NULL DEFAULT 'local'
);
CREATE TABLE IF NOT EXISTS envelope_store (
  envelope_id TEXT PRIMARY KEY,
  sender_node_id TEXT NOT NULL,
  envelope_time INTEGER NOT NULL,
  layer_count INTEGER NOT NULL DEFAULT 1,
  decryption_state TEXT NOT NULL,
  raw_envelope TEXT NOT NULL UNIQUE,
  extracted_payload TEXT NOT NULL DEFAULT '',
  source_type TEXT NOT NULL,
  source_reference TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
)sql";

constexpr char kCoreSchemaTail[] = R"sql(
CREATE INDEX IF NOT EXISTS containers_status_idx ON containers(direction, status, created_at);
CREATE INDEX IF NOT EXISTS operations_time_idx ON operations(operation_time, operation_id);
INSERT OR IGNORE INTO schema_info(schema_version, applied_at, description)
  VALUES(2, CAST(strftime('%s','now') AS INTEGER), 'Kiv Vedevez console V2 schema');
)sql";

struct LateColumn {
  const char* table;
  const char* column;
  const char* definition;
};

constexpr LateColumn kLateColumns[] = {
    {"transaction_rows", "local_balance_after", "TEXT NOT NULL DEFAULT ''"},
    {"catalog_items", "thumbnail_image_b64", "TEXT NOT NULL DEFAULT ''"},
    {"catalog_shops", "catalog_revision", "INTEGER NOT NULL DEFAULT 0"},
    {"marketplace_results", "payment_mode", "TEXT NOT NULL DEFAULT 'native_only'"},
    {"marketplace_results", "product_type", "TEXT NOT NULL DEFAULT 'physical'"},
    {"marketplace_results", "fulfillment_type", "TEXT NOT NULL DEFAULT 'physical_address'"},
    {"marketplace_results", "fulfillment_details", "TEXT NOT NULL DEFAULT ''"},
    {"marketplace_searches", "scope", "TEXT NOT NULL DEFAULT 'both'"},
    {"orders", "delivery_information", "TEXT NOT NULL DEFAULT ''"},
};

constexpr char kNodeScopeRates[] = R"sql(
CREATE TABLE exchange_rates_node_scope (
  shop_id TEXT NOT NULL DEFAULT '',
  payment_issuer_node_id TEXT PRIMARY KEY,
  rate_numerator INTEGER NOT NULL CHECK(rate_numerator > 0),
  rate_denominator INTEGER NOT NULL CHECK(rate_denominator > 0),
  payment_limit_minor INTEGER NOT NULL DEFAULT 0 CHECK(payment_limit_minor >= 0),
  enabled INTEGER NOT NULL DEFAULT 1 CHECK(enabled IN (0, 1)),
  note TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL
);
INSERT OR REPLACE INTO exchange_rates_node_scope(shop_id, payment_issuer_node_id,
    rate_numerator, rate_denominator, payment_limit_minor, enabled, note, updated_at)
  SELECT shop_id, payment_issuer_node_id, rate_numerator, rate_denominator,
         payment_limit_minor, enabled, note, updated_at
  FROM exchange_rates ORDER BY updated_at, shop_id;
DROP TABLE exchange_rates;
ALTER TABLE exchange_rates_node_scope RENAME TO exchange_rates;
)sql";

constexpr char kNodeScopeReceivedRates[] = R"sql(
CREATE TABLE received_exchange_rates_node_scope (
  provider_node_id TEXT NOT NULL,
  shop_id TEXT NOT NULL DEFAULT '',
  payment_issuer_node_id TEXT NOT NULL,
  rate_numerator INTEGER NOT NULL CHECK(rate_numerator > 0),
  rate_denominator INTEGER NOT NULL CHECK(rate_denominator > 0),
  payment_limit_minor INTEGER NOT NULL DEFAULT 0 CHECK(payment_limit_minor >= 0),
  enabled INTEGER NOT NULL DEFAULT 1 CHECK(enabled IN (0, 1)),
  note TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL,
  PRIMARY KEY(provider_node_id, payment_issuer_node_id)
);
INSERT OR REPLACE INTO received_exchange_rates_node_scope(provider_node_id, shop_id,
    payment_issuer_node_id, rate_numerator, rate_denominator, payment_limit_minor, enabled,
    note, updated_at)
  SELECT provider_node_id, shop_id, payment_issuer_node_id, rate_numerator, rate_denominator,
         payment_limit_minor, enabled, note, updated_at
  FROM received_exchange_rates
  WHERE payment_issuer_node_id = (SELECT node_id FROM local_identity WHERE singleton = 1)
  ORDER BY updated_at, provider_node_id, shop_id;
DROP TABLE received_exchange_rates;
ALTER TABLE received_exchange_rates_node_scope RENAME TO received_exchange_rates;
)sql";

constexpr char kOperationsUnrestricted[] = R"sql(
CREATE TABLE operations_unrestricted (
  operation_id TEXT PRIMARY KEY,
  operation_time INTEGER NOT NULL,
  kind TEXT NOT NULL,
  node_sender TEXT NOT NULL,
  node_receiver TEXT NOT NULL DEFAULT '',
  currency_id TEXT NOT NULL DEFAULT '',
  amount_atoms INTEGER NOT NULL DEFAULT 0,
  order_id TEXT NOT NULL DEFAULT '',
  connected_operation_id TEXT NOT NULL DEFAULT '',
  has_protection_key INTEGER NOT NULL DEFAULT 0 CHECK(has_protection_key IN (0, 1)),
  protection_time INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  payload TEXT NOT NULL DEFAULT '',
  canonical_line TEXT NOT NULL UNIQUE,
  source TEXT NOT NULL DEFAULT 'local'
);
INSERT INTO operations_unrestricted(operation_id, operation_time, kind, node_sender,
    node_receiver, currency_id, amount_atoms, order_id, connected_operation_id,
    has_protection_key, protection_time, status, payload, canonical_line, source)
  SELECT operation_id, operation_time, kind, node_sender, node_receiver, currency_id,
         amount_atoms, order_id, connected_operation_id, has_protection_key, protection_time,
         status, payload, canonical_line, source
  FROM operations;
DROP TABLE operations;
ALTER TABLE operations_unrestricted RENAME TO operations;
)sql";

bool has_schema_version(sqlite3* db, std::int64_t version) {
  Statement statement(db, "SELECT 1 FROM schema_info WHERE schema_version = ?1;");
  statement.bind_int64(1, version);
  return statement.step_row();
}

void record_schema_version(sqlite3* db, std::int64_t version, std::string_view description) {
  Statement statement(db,
                      "INSERT INTO schema_info(schema_version, applied_at, description) "
                      "VALUES(?1, CAST(strftime('%s','now') AS INTEGER), ?2);");
  statement.bind_int64(1, version);
  statement.bind_text(2, description);
  statement.step_done();
}

}  // namespace

std::string_view core_schema_text() { return kCoreSchema; }
std::string_view core_schema_tail_text() { return kCoreSchemaTail; }
std::string program_bus_schema_text() {
  return std::string(base::kBusMessagesSchema) + std::string(base::kBusProgramTablesSchema);
}

bool table_exists(sqlite3* db, std::string_view table) {
  Statement statement(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1;");
  statement.bind_text(1, table);
  return statement.step_row();
}

void add_missing_column(sqlite3* db, std::string_view table, std::string_view column,
                        std::string_view definition) {
  ImmediateTransaction transaction(db);
  if (!table_exists(db, table) || column_exists(db, table, column)) return;
  exec_sql(db, "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
                   std::string(definition) + ";");
  transaction.commit();
}

void add_late_columns(VedevezEngine& engine) {
  for (const LateColumn& late : kLateColumns) {
    add_missing_column(engine.db(), late.table, late.column, late.definition);
  }
}

bool is_schema_current(sqlite3* db) {
  if (!table_exists(db, "schema_info") || !has_schema_version(db, 3) ||
      !has_schema_version(db, 4)) {
    return false;
  }
  for (const LateColumn& late : kLateColumns) {
    if (table_exists(db, late.table) && !column_exists(db, late.table, late.column)) return false;
  }
  return true;
}

// The version test runs under the write lock, so of several programs
// starting at once exactly one migrates and the others find it done.
void migrate_schema_v3(VedevezEngine& engine) {
  sqlite3* db = engine.db();
  ImmediateTransaction transaction(db);
  if (has_schema_version(db, 3)) return;
  if (table_exists(db, "exchange_rates")) exec_sql(db, kNodeScopeRates);
  if (table_exists(db, "received_exchange_rates")) exec_sql(db, kNodeScopeReceivedRates);
  if (table_exists(db, "rate_requests")) {
    exec_sql(db, "DELETE FROM rate_requests WHERE payment_issuer_node_id <> requester_node_id;");
  }
  record_schema_version(db, 3, "Node-wide rates; shop_id is optional context");
  transaction.commit();
}

void migrate_schema_v4(VedevezEngine& engine) {
  sqlite3* db = engine.db();
  ImmediateTransaction transaction(db);
  if (has_schema_version(db, 4)) return;
  exec_sql(db, kOperationsUnrestricted);
  record_schema_version(db, 4, "Extensible operation kinds and node-named logs");
  transaction.commit();
}

std::string vedevez_log_path(const VedevezEngine& engine) {
  return engine.file(engine.node_id() + ".vedevez.kiv.log");
}

void rename_legacy_activity_log(VedevezEngine& engine) {
  const std::filesystem::path current = vedevez_log_path(engine);
  if (file_exists(current)) return;
  const std::vector<std::filesystem::path> older = {
      engine.node_directory() / (engine.node_id() + ".kiv.log"),
      engine.node_directory() / "vedevez_transactions.kiv.log",
  };
  for (const auto& candidate : older) {
    if (!file_exists(candidate)) continue;
    std::error_code error;
    std::filesystem::rename(candidate, current, error);
    // Another program starting at the same time may have moved it first.
    if (error && !file_exists(current)) {
      throw std::runtime_error("cannot rename legacy Vedevez transaction log: " + error.message());
    }
    return;
  }
}

}  // namespace vedevez
