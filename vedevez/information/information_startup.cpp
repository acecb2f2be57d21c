// Information's schema texts, exchange folders and the legacy folder
// migration. The migration plans every move as a row of
// information_path_moves before it touches a file, then carries the rows
// out one by one: rename the file (when it is still there), then rewrite
// the stored paths and drop the row in one transaction. A run that stops
// half-way resumes from the remaining rows at the next start.

#include "vedevez/information/information_startup.h"

#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "vedevez/core/crypto.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;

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
)sql";

constexpr char kStoredFilePaths[] =
    "SELECT path FROM information_incoming UNION SELECT path FROM information_outgoing "
    "UNION SELECT plaintext FROM information_records WHERE source_type='local_file' OR info_id "
    "IN(SELECT info_id FROM information_content WHERE content_type='file');";

struct LegacyFolder {
  const char* legacy;
  const char* current;
};
// Planned in this order; emptied folders are removed in the reverse one.
constexpr LegacyFolder kLegacyFolders[] = {{"Импорт", "Import"}, {"Экспорт", "Export"}};

fs::file_status status_without_links(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("symlink_status", path, error);
  }
  return status;
}

bool is_link(const fs::path& path) { return fs::is_symlink(status_without_links(path)); }
bool is_present(const fs::path& path) { return fs::exists(status_without_links(path)); }

// Creates `path` when missing and checks that it is a real folder that
// resolves to itself.
fs::path prepare_folder(const fs::path& path, const char* link_message,
                        const char* invalid_message) {
  if (is_link(path)) throw std::runtime_error(link_message);
  fs::create_directories(path);
  if (fs::canonical(path) != path) throw std::runtime_error(invalid_message);
  return path;
}

std::string utf8(const fs::path& path) { return path.string(); }

void plan_legacy_files(sqlite3* db, const fs::path& legacy, const fs::path& current) {
  if (is_link(legacy)) throw std::runtime_error("Legacy information folder is a link");
  if (!is_present(legacy)) return;
  for (const fs::directory_entry& entry : fs::directory_iterator(legacy)) {
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    const std::string old_path = utf8(entry.path());
    {
      Statement planned(db, "SELECT 1 FROM information_path_moves WHERE old_path=?;");
      planned.bind_text(1, old_path);
      if (planned.step_row()) continue;
    }
    fs::path target = current / entry.path().filename();
    if (is_present(target)) {
      target = current / (entry.path().stem().string() + "-" + random_hex_id("legacy") +
                          entry.path().extension().string());
    }
    Statement insert(db, "INSERT INTO information_path_moves VALUES(?,?);");
    insert.bind_text(1, old_path);
    insert.bind_text(2, utf8(target));
    insert.step_done();
  }
}

void plan_stored_paths(sqlite3* db, const fs::path& directory) {
  std::vector<std::pair<std::string, std::string>> moves;
  {
    Statement stored(db, kStoredFilePaths);
    while (stored.step_row()) {
      const fs::path path(stored.column_text(0));
      for (const LegacyFolder& folder : kLegacyFolders) {
        if (path.parent_path() == directory / folder.legacy) {
          moves.emplace_back(utf8(path), utf8(directory / folder.current / path.filename()));
        }
      }
    }
  }
  for (const auto& [old_path, new_path] : moves) {
    Statement insert(db, "INSERT OR IGNORE INTO information_path_moves VALUES(?,?);");
    insert.bind_text(1, old_path);
    insert.bind_text(2, new_path);
    insert.step_done();
  }
}

void rewrite_stored_path(sqlite3* db, const std::string& old_path, const std::string& new_path) {
  ImmediateTransaction transaction(db);
  for (const char* sql :
       {"UPDATE information_outgoing SET path=? WHERE path=?;",
        "UPDATE information_incoming SET path=? WHERE path=?;",
        "UPDATE information_records SET plaintext=? WHERE plaintext=? AND "
        "(source_type='local_file' OR info_id IN(SELECT info_id FROM information_content "
        "WHERE content_type='file'));"}) {
    Statement update(db, sql);
    update.bind_text(1, new_path);
    update.bind_text(2, old_path);
    update.step_done();
  }
  Statement remove(db, "DELETE FROM information_path_moves WHERE old_path=?;");
  remove.bind_text(1, old_path);
  remove.step_done();
  transaction.commit();
}

void carry_out_moves(sqlite3* db, const fs::path& directory) {
  std::vector<std::pair<std::string, std::string>> moves;
  {
    Statement planned(db, "SELECT old_path,new_path FROM information_path_moves;");
    while (planned.step_row()) moves.emplace_back(planned.column_text(0), planned.column_text(1));
  }
  for (const auto& [old_text, new_text] : moves) {
    const fs::path old_path(old_text);
    const fs::path new_path(new_text);
    if (old_path.parent_path().parent_path() != directory ||
        new_path.parent_path().parent_path() != directory) {
      throw std::runtime_error("Invalid information migration path");
    }
    if (is_link(old_path) || is_link(new_path)) {
      throw std::runtime_error("Information migration refuses links");
    }
    if (is_present(old_path)) {
      if (is_present(new_path)) {
        throw std::runtime_error("Information migration destination already exists");
      }
      // The new folder may not exist yet on a first start; a link in its
      // place is refused like a linked file.
      const fs::path new_folder = new_path.parent_path();
      if (is_link(new_folder)) throw std::runtime_error("Information migration refuses links");
      fs::create_directories(new_folder);
      fs::rename(old_path, new_path);
    }
    rewrite_stored_path(db, old_text, new_text);
  }
}

}  // namespace

std::string_view information_main_schema_text() { return kInformationMainSchema; }
std::string_view information_schema_text() { return kInformationSchema; }
std::string_view information_path_moves_schema_text() { return kInformationPathMovesSchema; }
std::string_view infocenter_work_schema_text() { return kInfocenterWorkSchema; }
std::string_view infocenter_schema_text() { return kInfocenterSchema; }

fs::path prepare_information_folder(VedevezEngine& engine, InformationFolder folder) {
  const fs::path path = fs::canonical(engine.node_directory()) /
                        (folder == InformationFolder::export_folder ? "Export" : "Import");
  return prepare_folder(path, "Information folder is a link / Папка обмена является ссылкой",
                        "Invalid information folder / Неверная папка обмена");
}

fs::path information_native_folder(VedevezEngine& engine) {
  const fs::path path =
      prepare_information_folder(engine, InformationFolder::import_folder) / "native";
  return prepare_folder(path, "Import/native must not be a link", "Invalid native folder");
}

void migrate_information_folders(VedevezEngine& engine) {
  sqlite3* db = engine.db();
  const fs::path directory = fs::canonical(engine.node_directory());
  for (const LegacyFolder& folder : kLegacyFolders) {
    plan_legacy_files(db, directory / folder.legacy, directory / folder.current);
  }
  plan_stored_paths(db, directory);
  carry_out_moves(db, directory);
  for (const char* legacy : {"Экспорт", "Импорт"}) {
    const fs::path path = directory / legacy;
    if (!is_link(path) && fs::is_directory(status_without_links(path)) && fs::is_empty(path)) {
      fs::remove(path);
    }
  }
}

void add_information_startup(EngineStartup& startup) {
  startup.information_main_schema = information_main_schema_text();
  startup.information_schema = information_schema_text();
  startup.information_path_moves_schema = information_path_moves_schema_text();
  startup.migrate_information_folders = migrate_information_folders;
  startup.prepare_information_folders = [](VedevezEngine& engine) {
    prepare_information_folder(engine, InformationFolder::export_folder);
    prepare_information_folder(engine, InformationFolder::import_folder);
    information_native_folder(engine);
  };
  startup.infocenter_work_schema = infocenter_work_schema_text();
  startup.infocenter_schema = infocenter_schema_text();
}

}  // namespace vedevez
