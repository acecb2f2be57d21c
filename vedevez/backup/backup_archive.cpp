// The backup builder.
//
// Files of one build, all under <node dir>/Backup:
//   .build.lock                 held for the whole build, so two builds of
//                               the node never share the names below
//   .staging-<backup id>/       the tree that becomes the archive; removed
//                               when the build ends either way, or by the
//                               next build after a crash
//   <node id>.zip.new           the new archive while it is made and checked
//                               (a leftover is removed by the next build)
//   <node id>.previous.zip.new  the copy of the current archive on its way to
//   <node id>.previous.zip      the archive before the last good build
//   <node id>.zip               the current archive
// Until the staging tree is packed nothing outside it changes; then the old
// current archive is published as the previous one and the new one as
// current, each by one rename. A crash between the two renames leaves the
// previous archive equal to the current one, never a half-written file.

#include "vedevez/backup/backup_archive.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "platform/files/files.h"
#include "platform/proc/proc.h"
#include "vedevez/backup/archive_tools.h"
#include "vedevez/backup/backup_format.h"
#include "vedevez/backup/backup_internal.h"
#include "vedevez/backup/backup_zip_reader.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/operation_journal.h"
#include "vedevez/core/sealed_file.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_database.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/core/whole_file.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;

constexpr char kBuildLockFile[] = ".build.lock";
constexpr auto kBuildLockWait = std::chrono::minutes(5);

// What peers send again, emptied in the recovery copy.
constexpr char kEmptyFetchableTables[] = R"sql(
PRAGMA foreign_keys=OFF; BEGIN IMMEDIATE; DELETE FROM catalog_shops; DELETE FROM catalog_items;
DELETE FROM catalog_payment_options; DELETE FROM marketplace_searches;
DELETE FROM marketplace_results; DELETE FROM marketplace_payment_options;
DELETE FROM network_contacts_cache; DELETE FROM activity_log_entries; DELETE FROM containers;
DELETE FROM mail_inbox_state; DELETE FROM information_records; DELETE FROM information_content;
DELETE FROM information_incoming; DELETE FROM information_outgoing; DELETE FROM information_parts;
DELETE FROM envelope_store; DELETE FROM vedevez_events; COMMIT; VACUUM;
)sql";
constexpr char kEmptyTransferTables[] =
    "DELETE FROM backup_sessions; DELETE FROM backup_requests; DELETE FROM backup_inventory; "
    "VACUUM;";
constexpr const char* kPictureTables[] = {"shop_items", "work_items", "record_images"};

platform::proc::LockFile lock_builds(const fs::path& backup_folder) {
  std::string error;
  auto lock = platform::proc::LockFile::lock(
      (backup_folder / kBuildLockFile).string(),
      std::chrono::duration_cast<platform::proc::Millis>(kBuildLockWait), &error);
  if (!lock) throw std::runtime_error("another backup build of this node is running: " + error);
  return std::move(*lock);
}

// Under the build lock every staging tree is a crashed build's, holding a
// plain copy of the database: it goes.
void remove_stale_staging(const fs::path& backup_folder) {
  for (const fs::directory_entry& entry : fs::directory_iterator(backup_folder)) {
    if (entry.path().filename().string().starts_with(".staging-")) {
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
  }
}

bool is_regular(const fs::path& path) { return fs::is_regular_file(path); }

// A file name that the archive's reader takes as the last component of
// "recovery/IMG/<name>.crypt": bytes it refuses become "_", and a device
// name gets a "_" in front. Ordinary names stay as they are.
std::string archive_picture_name(std::string name) {
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("*<>?|:\\").find(c) != std::string_view::npos) {
      c = '_';
    }
  }
  return is_reserved_zip_component(name) ? "_" + name : name;
}

// Seals the pictures the copy's items point to into recovery/IMG and points
// the rows at their places in the archive; a picture that is not a regular
// file leaves its rows empty. The rows of every table are rewritten in one
// statement from their old values, since a new value ("IMG/pic.jpg") may
// equal another picture's old one.
void pack_pictures(sqlite3* copy, const fs::path& node_directory, const fs::path& picture_folder,
                   const std::string& password) {
  std::vector<std::string> stored_paths;
  {
    Statement select(copy, kSelectPicturePaths);
    while (select.step_row()) stored_paths.push_back(select.column_text(0));
  }
  exec_sql(copy, "CREATE TEMP TABLE picture_moves(old TEXT PRIMARY KEY, new TEXT NOT NULL);");
  Statement move(copy, "INSERT INTO picture_moves(old,new) VALUES(?,?);");
  // Names compare without case, as the archive's reader compares them.
  std::unordered_set<std::string> taken;
  int clashes = 0;
  for (const std::string& stored : stored_paths) {
    std::string portable = stored;
    std::replace(portable.begin(), portable.end(), '\\', '/');
    fs::path resolved(portable);
    if (!resolved.is_absolute()) resolved = node_directory / resolved;
    std::string value;
    if (is_regular(resolved)) {
      const std::string name = archive_picture_name(resolved.filename().string());
      std::string candidate = name;
      while (taken.contains(zip_path_key(candidate))) {
        candidate = std::to_string(++clashes) + "-" + name;
      }
      taken.insert(zip_path_key(candidate));
      value = std::string(kPictureFolder) + "/" + candidate;
      write_whole_file(
          (picture_folder / (candidate + std::string(kSealedSuffix))).string(),
          seal_backup(read_whole_file(resolved.string()), password, picture_label(candidate)));
    }
    move.reset();
    move.bind_text(1, stored);
    move.bind_text(2, value);
    move.step_done();
  }
  for (const char* table : kPictureTables) {
    exec_sql(copy, std::string("UPDATE ") + table +
                       " SET thumbnail_image_path=(SELECT new FROM picture_moves WHERE "
                       "old=thumbnail_image_path) WHERE thumbnail_image_path IN (SELECT old FROM "
                       "picture_moves);");
  }
}

// The recovery copy of the finance database, sealed into `recovery`.
void seal_recovery_copy(VedevezEngine& engine, const fs::path& recovery,
                        const std::string& password) {
  const fs::path plain = recovery / kRecoveryDatabase;
  {
    Database copy;
    open_database(copy, plain.string());
    copy_whole_database(engine.db(), copy.get(), "cannot create consistent Vedevez snapshot");
    close_database(copy);
    open_database(copy, plain.string());
    exec_sql(copy.get(), kEmptyFetchableTables);
    exec_sql(copy.get(), kEmptyTransferTables);
    pack_pictures(copy.get(), engine.node_directory(), recovery / kPictureFolder, password);
  }
  write_whole_file(
      plain.string() + std::string(kSealedSuffix),
      seal_backup(read_whole_file(plain.string()), password, recovery_database_label()));
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(plain.string() + suffix);
}

}  // namespace

std::string build_backup(VedevezEngine& engine) {
  const std::string& node_id = engine.node_id();
  // Sealing with the public node id would let anyone open the archive.
  const std::string password = current_node_key(engine, node_id, kKeyKindInternal);
  if (password.empty()) throw std::runtime_error(std::string(kNoInternalKeyMessage));

  const fs::path backup_folder = engine.node_directory() / "Backup";
  fs::create_directories(backup_folder);
  const platform::proc::LockFile lock = lock_builds(backup_folder);
  remove_stale_staging(backup_folder);
  const std::string backup_id = random_hex_id("backup");
  const fs::path staging = backup_folder / (".staging-" + backup_id);
  create_private_folder(staging);
  FolderGuard staging_guard(staging);
  const fs::path recovery = staging / kRecoveryFolder;
  fs::create_directories(recovery / kPictureFolder);
  fs::create_directory(staging / kAuditFolder);

  seal_recovery_copy(engine, recovery, password);
  for (std::string_view name : kNodeFiles) {
    const fs::path file = engine.node_directory() / name;
    if (!is_regular(file)) continue;
    write_whole_file((recovery / (std::string(name) + std::string(kSealedSuffix))).string(),
                     seal_backup(read_whole_file(file.string()), password, node_file_label(name)));
  }
  for (const std::string& log : {operation_log_path(engine), vedevez_log_path(engine)}) {
    if (!is_regular(log)) continue;
    const std::string name = fs::path(log).filename().string();
    write_whole_file((staging / kAuditFolder / (name + std::string(kAuditSuffix))).string(),
                     seal_backup(read_whole_file(log), password, audit_label(name)));
  }
  write_whole_file(
      (staging / kManifestFile).string(),
      write_backup_manifest({std::string(kKeyModeInternal), node_id, backup_id, now_seconds()}));

  const std::string current = (backup_folder / (node_id + ".zip")).string();
  const std::string fresh = current + ".new";
  fs::remove(fresh);
  pack_folder_zip(staging.string(), fresh);
  read_backup_zip(fresh, "");

  if (fs::exists(current)) {
    const std::string previous = (backup_folder / (node_id + ".previous.zip")).string();
    fs::copy_file(current, previous + ".new", fs::copy_options::overwrite_existing);
    publish_atomically(previous + ".new", previous);
  }
  publish_atomically(fresh, current);

  fs::remove_all(staging);
  staging_guard.keep();
  append_operation(engine, "backup.create", node_id, "", 0, backup_id, "", "complete",
                   "path=" + node_id + ".zip", "local", node_id);
  return current;
}

}  // namespace vedevez
