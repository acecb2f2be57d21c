// Exchange folders, the file-name clock and the legacy folder migration.
// The migration plans every move as a row of information_path_moves before
// it touches a file, then carries the rows out one by one: rename the file
// (when it is still there), then rewrite the stored paths and drop the row
// in one transaction. A run that stops half-way resumes from the remaining
// rows at the next start. Starts that find files to move take the
// directory's migration lock first and decide again under it, so two
// programs never move the same file.

#include "vedevez/information/information_folders.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files/files.h"
#include "platform/proc/proc.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/core/whole_file.h"
#include "vedevez/information/information_internal.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;

constexpr char kMigrationLockFile[] = ".information-migration.lock";
constexpr auto kMigrationLockWait = std::chrono::minutes(1);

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

// Creates `path` when missing and checks that it is a real folder that
// resolves to itself.
fs::path prepare_folder(const fs::path& path, const char* link_message,
                        const char* invalid_message) {
  if (is_link(path)) throw std::runtime_error(link_message);
  fs::create_directories(path);
  if (fs::canonical(path) != path) throw std::runtime_error(invalid_message);
  return path;
}

void plan_legacy_files(sqlite3* db, const fs::path& legacy, const fs::path& current) {
  if (is_link(legacy)) throw std::runtime_error("Legacy information folder is a link");
  if (!is_present(legacy)) return;
  for (const fs::directory_entry& entry : fs::directory_iterator(legacy)) {
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    const std::string old_path = entry.path().string();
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
    insert.bind_text(2, target.string());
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
          moves.emplace_back(path.string(),
                             (directory / folder.current / path.filename()).string());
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

void migrate(sqlite3* db, const fs::path& directory) {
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

// Files may have to move: a legacy folder (or something in its place) is
// there, or an earlier run left planned moves.
bool may_move_files(sqlite3* db, const fs::path& directory) {
  for (const LegacyFolder& folder : kLegacyFolders) {
    if (is_present(directory / folder.legacy)) return true;
  }
  Statement pending(db, "SELECT 1 FROM information_path_moves LIMIT 1;");
  return pending.step_row();
}

std::int64_t next_stamp(sqlite3* db) {
  ImmediateTransaction transaction(db);
  std::int64_t stamp = now_milliseconds();
  {
    Statement last(db, "SELECT stamp FROM information_clock WHERE singleton=1;");
    if (last.step_row()) stamp = std::max(stamp, last.column_int64(0) + 1);
  }
  Statement store(db,
                  "INSERT INTO information_clock VALUES(1,?) ON CONFLICT(singleton) DO UPDATE "
                  "SET stamp=excluded.stamp;");
  store.bind_int64(1, stamp);
  store.step_done();
  transaction.commit();
  return stamp;
}

}  // namespace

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

fs::path allocate_information_path(VedevezEngine& engine, InformationFolder folder,
                                   std::string_view word) {
  const fs::path target = prepare_information_folder(engine, folder);
  for (;;) {
    const std::string stamp = std::to_string(next_stamp(engine.db()));
    const std::string name = folder == InformationFolder::export_folder
                                 ? std::string(word) + "-" + stamp + ".txt"
                                 : stamp + "-" + std::string(word) + ".txt";
    fs::path path = target / name;
    if (!is_present(path)) return path;
  }
}

std::string read_information_native_path(VedevezEngine& engine, std::string_view info_id) {
  Statement select(engine.db(), "SELECT path FROM information_native WHERE info_id=?;");
  select.bind_text(1, info_id);
  return select.step_row() ? select.column_text(0) : std::string();
}

void store_information_native_path(VedevezEngine& engine, std::string_view info_id,
                                   const fs::path& path) {
  Statement insert(engine.db(), "INSERT OR REPLACE INTO information_native VALUES(?,?);");
  insert.bind_text(1, info_id);
  insert.bind_text(2, path.string());
  insert.step_done();
}

void migrate_information_folders(VedevezEngine& engine) {
  sqlite3* db = engine.db();
  const fs::path directory = fs::canonical(engine.node_directory());
  if (!may_move_files(db, directory)) {
    // Only stored paths into folders that are gone can remain: rewriting
    // them twice changes nothing, so no lock is needed.
    migrate(db, directory);
    return;
  }
  std::string error;
  const std::optional<platform::proc::LockFile> lock = platform::proc::LockFile::lock(
      (directory / kMigrationLockFile).string(),
      std::chrono::duration_cast<platform::proc::Millis>(kMigrationLockWait), &error);
  if (!lock) throw std::runtime_error("cannot lock the information folder migration: " + error);
  migrate(db, directory);
}

void write_file_atomically(const fs::path& path, std::string_view bytes) {
  const std::string fresh = path.string() + ".new";
  write_whole_file(fresh, bytes);
  publish_atomically(fresh, path.string());
}

void write_information_file(const fs::path& path, std::string_view bytes) {
  const fs::path temp =
      path.parent_path() / ("." + path.filename().string() + "." + random_hex_id("tmp") + ".tmp");
  std::optional<platform::files::DurableWriter> writer =
      platform::files::DurableWriter::create(path.string(), temp.string());
  if (!writer || !writer->write(bytes) || !writer->commit()) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

}  // namespace vedevez
