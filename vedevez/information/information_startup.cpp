// Information's and the Infocenter's schema texts, and information's share
// of the engine start-up and of container dispatch.

#include "vedevez/information/information_startup.h"

#include <string>
#include <utility>

#include "vedevez/core/container_dispatch.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/information/infocenter.h"
#include "vedevez/information/information_folders.h"
#include "vedevez/information/information_receive.h"

namespace vedevez {
namespace {

constexpr char kInformationMainSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS information_records (
  info_id TEXT PRIMARY KEY,
  owner_node_id TEXT NOT NULL,
  source_node_id TEXT NOT NULL,
  data_kind TEXT NOT NULL,
  decryption_state TEXT NOT NULL
    CHECK(decryption_state IN ('fully_decrypted', 'partially_decrypted', 'encrypted')),
  plaintext TEXT NOT NULL DEFAULT '',
  container_text TEXT NOT NULL DEFAULT '',
  source_type TEXT NOT NULL,
  source_reference TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS information_owner_idx
  ON information_records(owner_node_id, data_kind, created_at);
)sql";

constexpr char kInformationSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS information_content (
  info_id TEXT PRIMARY KEY,
  content_type TEXT NOT NULL,
  filename TEXT NOT NULL,
  bytes_b64 TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS information_native (
  info_id TEXT PRIMARY KEY,
  path TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS information_clock (
  singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
  stamp INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS information_outgoing (
  id TEXT PRIMARY KEY,
  info_id TEXT NOT NULL,
  peer TEXT NOT NULL,
  kind TEXT NOT NULL,
  mode TEXT NOT NULL,
  cipher TEXT NOT NULL,
  created INTEGER NOT NULL,
  next_part INTEGER NOT NULL DEFAULT 0,
  next_attempt INTEGER NOT NULL DEFAULT 0,
  path TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS information_incoming (
  id TEXT PRIMARY KEY,
  transfer_id TEXT NOT NULL,
  peer TEXT NOT NULL,
  kind TEXT NOT NULL,
  mode TEXT NOT NULL,
  parts INTEGER NOT NULL,
  created INTEGER NOT NULL,
  path TEXT NOT NULL,
  ready INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS information_parts (
  id TEXT NOT NULL,
  part INTEGER NOT NULL,
  data TEXT NOT NULL,
  PRIMARY KEY(id, part)
);
CREATE TABLE IF NOT EXISTS information_outgoing_progress (
  id TEXT PRIMARY KEY,
  next_part INTEGER NOT NULL DEFAULT 0
);
)sql";

constexpr char kInformationPathMovesSchema[] =
    "CREATE TABLE IF NOT EXISTS information_path_moves(old_path TEXT PRIMARY KEY, "
    "new_path TEXT NOT NULL);";

constexpr char kInfocenterWorkSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS ic_work_public (
  request_id TEXT PRIMARY KEY,
  published INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS ic_work_responses (
  search_id TEXT NOT NULL,
  peer TEXT NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY(search_id, peer)
);
CREATE TABLE IF NOT EXISTS ic_work_queries (
  id TEXT PRIMARY KEY,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS ic_work_targets (
  search_id TEXT NOT NULL,
  peer TEXT NOT NULL,
  PRIMARY KEY(search_id, peer)
);
CREATE TABLE IF NOT EXISTS ic_work_results (
  search_id TEXT NOT NULL,
  owner TEXT NOT NULL,
  request_id TEXT NOT NULL,
  work_name TEXT NOT NULL,
  name TEXT NOT NULL,
  details TEXT NOT NULL,
  price INTEGER NOT NULL,
  quantity INTEGER NOT NULL,
  PRIMARY KEY(search_id, owner, request_id)
);
CREATE TABLE IF NOT EXISTS ic_work_threads (
  owner TEXT NOT NULL,
  request_id TEXT NOT NULL,
  peer TEXT NOT NULL,
  name TEXT NOT NULL,
  price INTEGER NOT NULL,
  PRIMARY KEY(owner, request_id, peer)
);
CREATE TABLE IF NOT EXISTS ic_work_message_context (
  message_id TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  request_id TEXT NOT NULL
);
)sql";

constexpr char kInfocenterSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS ic_profiles (
  peer TEXT PRIMARY KEY,
  revision INTEGER NOT NULL,
  updated INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS ic_profile_fields (
  peer TEXT NOT NULL,
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY(peer, name)
);
CREATE TABLE IF NOT EXISTS ic_profile_requests (
  id TEXT PRIMARY KEY,
  peer TEXT NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS ic_messages (
  id TEXT PRIMARY KEY,
  peer TEXT NOT NULL,
  kind TEXT NOT NULL CHECK(kind IN ('chat', 'mail')),
  sender TEXT NOT NULL,
  subject TEXT NOT NULL,
  body TEXT NOT NULL,
  created INTEGER NOT NULL,
  unread INTEGER NOT NULL,
  state TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS ic_messages_peer ON ic_messages(peer, kind, created);
CREATE TABLE IF NOT EXISTS ic_logs (
  id TEXT PRIMARY KEY,
  peer TEXT NOT NULL,
  direction TEXT NOT NULL,
  state TEXT NOT NULL,
  created INTEGER NOT NULL,
  transfer_id TEXT NOT NULL DEFAULT '',
  info_id TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS ic_outbox (
  id TEXT PRIMARY KEY,
  payload TEXT NOT NULL,
  next_attempt INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS ic_received (
  id TEXT NOT NULL,
  peer TEXT NOT NULL,
  PRIMARY KEY(id, peer)
);
CREATE TABLE IF NOT EXISTS ic_contacts (
  peer TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS ic_streams (
  id TEXT PRIMARY KEY,
  peer TEXT NOT NULL,
  direction TEXT NOT NULL,
  request_id TEXT NOT NULL,
  path TEXT NOT NULL,
  hash TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  state TEXT NOT NULL,
  created INTEGER NOT NULL,
  next_attempt INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS ic_outbox_failures (
  id TEXT PRIMARY KEY,
  failures INTEGER NOT NULL,
  reason TEXT NOT NULL
);
)sql";

// The send pump reads columns behind a transfer's cipher and slices near
// its end: through a map of the database file walking the cipher's pages
// costs microseconds, not a read call per page. The setting holds for the
// engine's connection.
constexpr char kMapDatabase[] = "PRAGMA mmap_size=268435456;";

}  // namespace

std::string_view information_main_schema_text() { return kInformationMainSchema; }
std::string_view information_schema_text() { return kInformationSchema; }
std::string_view information_path_moves_schema_text() { return kInformationPathMovesSchema; }
std::string_view infocenter_work_schema_text() { return kInfocenterWorkSchema; }
std::string_view infocenter_schema_text() { return kInfocenterSchema; }

void add_information_startup(EngineStartup& startup) {
  startup.information_main_schema = information_main_schema_text();
  startup.information_schema = information_schema_text();
  startup.information_path_moves_schema = information_path_moves_schema_text();
  startup.migrate_information_folders = migrate_information_folders;
  startup.prepare_information_folders = [](VedevezEngine& engine) {
    prepare_information_folder(engine, InformationFolder::export_folder);
    prepare_information_folder(engine, InformationFolder::import_folder);
    information_native_folder(engine);
    exec_sql(engine.db(), kMapDatabase);
  };
  startup.infocenter_work_schema = infocenter_work_schema_text();
  startup.infocenter_schema = infocenter_schema_text();
  startup.handlers.info = retry_when_busy(handle_info);
  startup.handlers.info_part = retry_when_busy(handle_info_part);
  startup.handlers.infocenter = retry_when_busy(handle_infocenter_container);
}

}  // namespace vedevez
