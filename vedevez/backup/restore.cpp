// Restore and identity recovery.
//
// restore_backup works in two folders: the staging folder
// ".restore-extracted-work-<hex>" in the performing node's directory, which
// holds the extracted (still sealed) archive and always goes, and the
// target folder, which receives the plaintext and stays only when every
// check has passed. apply_restore restores into ".retired-node-restore-<hex>"
// and then renames: an existing "retired_node" to
// "retired_node.previous-restore-<hex>", the new folder to "retired_node".
// When the second rename fails the first is undone, so "retired_node"
// always holds a whole identity, the old or the new one.

#include "vedevez/backup/restore.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "vedevez/backup/archive_tools.h"
#include "vedevez/backup/backup_format.h"
#include "vedevez/backup/backup_internal.h"
#include "vedevez/backup/holder_archive.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/json_field.h"
#include "vedevez/core/operation_journal.h"
#include "vedevez/core/sealed_file.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_database.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/core/whole_file.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kOwnerOnly = 0600;
constexpr char kRetiredNode[] = "retired_node";

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

bool is_regular_entry(const fs::directory_entry& entry) {
  return entry.symlink_status().type() == fs::file_type::regular;
}

// Every sealed file of `folder` ending in `suffix`, opened into `output`
// under its name without the suffix.
template <typename LabelOf>
void open_sealed_folder(const fs::path& folder, std::string_view suffix, std::string_view key,
                        const fs::path& output, LabelOf label_of, const std::string& failure_prefix,
                        bool names_member) {
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (!is_regular_entry(entry) || entry.path().extension() != suffix) continue;
    const std::string name = entry.path().stem().string();
    const auto plain =
        open_sealed_backup(read_whole_file(entry.path().string()), key, label_of(name));
    if (!plain) fail(names_member ? failure_prefix + name : failure_prefix);
    write_whole_file((output / name).string(), *plain, kOwnerOnly);
  }
}

// A picture path of the restored database must name a regular file in the
// target's picture folder.
bool is_restored_picture(const fs::path& target, const std::string& stored) {
  if (stored.starts_with("//") || stored.starts_with("\\\\")) return false;
  if (stored.size() >= 2 && stored[1] == ':') return false;
  std::string portable = stored;
  std::replace(portable.begin(), portable.end(), '\\', '/');
  const fs::path relative(portable);
  if (relative.empty() || *relative.begin() != kPictureFolder) return false;
  for (const fs::path& element : relative) {
    if (element == "..") return false;
  }
  return fs::symlink_status(target / relative).type() == fs::file_type::regular;
}

// Identity, integrity and picture checks of the restored database, then its
// new node directory.
void check_restored_database(const fs::path& target, std::string_view owner,
                             const std::string& node_directory_value) {
  Database db;
  open_database(db, (target / kVedevezDatabaseFile).string());
  {
    Statement identity(db.get(), "SELECT node_id FROM local_identity WHERE singleton=1;");
    if (!identity.step_row() || identity.column_text(0) != owner) {
      fail("recovered SQLite identity mismatch");
    }
  }
  {
    Statement integrity(db.get(), "PRAGMA integrity_check;");
    if (!integrity.step_row() || integrity.column_text(0) != "ok") {
      fail("recovered Vedevez database is damaged");
    }
  }
  {
    Statement update(db.get(), "UPDATE local_identity SET node_directory=? WHERE singleton=1;");
    update.bind_text(1, node_directory_value);
    update.step_done();
  }
  Statement pictures(db.get(), kSelectPicturePaths);
  while (pictures.step_row()) {
    const std::string stored = pictures.column_text(0);
    if (!is_restored_picture(target, stored))
      fail("recovered thumbnail path is invalid: " + stored);
  }
}

// A restore folder may be missing; when present it must be a real folder
// where its path says.
void check_restore_folder(const fs::path& folder) {
  const fs::file_status status = fs::symlink_status(folder);
  if (fs::is_symlink(status)) {
    fail("Restore path is a link / Путь восстановления является ссылкой: " + folder.string());
  }
  if (!fs::exists(status)) return;
  if (!fs::is_directory(status) || fs::canonical(folder) != folder) {
    fail("Invalid restore directory / Неверная папка восстановления: " + folder.string());
  }
}

struct Candidate {
  fs::path path;
  std::string owner;
  fs::file_time_type written;
};

// Keeps in `best` the newest backup of `folder` (of `identity` when given);
// equal times go to the greater path.
void scan_candidates(const fs::path& folder, std::string_view identity,
                     std::optional<Candidate>& best) {
  if (!fs::exists(fs::symlink_status(folder))) return;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (!is_regular_entry(entry) || entry.path().extension() != ".zip") continue;
    const std::string owner = entry.path().stem().string();
    if (!is_plain_id(owner) || (!identity.empty() && owner != identity)) continue;
    Candidate candidate{entry.path(), owner, entry.last_write_time()};
    if (!best || candidate.written > best->written ||
        (candidate.written == best->written &&
         candidate.path.generic_string() > best->path.generic_string())) {
      best = std::move(candidate);
    }
  }
}

}  // namespace

void open_recovery_copy(const std::string& staging_folder, std::string_view key,
                        std::string_view member, std::string_view context_label,
                        const std::string& output_path) {
  const fs::path sealed = fs::path(staging_folder) / kRecoveryFolder /
                          (std::string(member) + std::string(kSealedSuffix));
  const auto plain = open_sealed_backup(read_whole_file(sealed.string()), key, context_label);
  if (!plain) {
    fail(
        "Пароль не подходит или данные копии повреждены / Wrong recovery password or damaged "
        "backup: " +
        std::string(member));
  }
  write_whole_file(output_path, *plain, kOwnerOnly);
}

std::string restore_backup(VedevezEngine& engine, const std::string& zip_path,
                           std::string_view owner, std::string_view password,
                           const std::string& target_folder,
                           const std::string& node_directory_value, bool password_required) {
  const fs::path staging =
      engine.node_directory() / (".restore-extracted-" + random_hex_id("work"));
  const fs::path target(target_folder);
  if (fs::exists(fs::symlink_status(target))) fail("restore staging directory already exists");
  FolderGuard staging_guard(staging);
  FolderGuard target_guard(target);

  const std::string owner_text(owner);
  extract_checked_zip(zip_path, staging.string(), "", [&owner_text](const std::string& name) {
    return is_backup_layout_member(name, owner_text);
  });
  open_holder_archive(engine, staging.string(), owner, true);
  create_private_folder(target);
  fs::create_directory(target / kPictureFolder);

  const std::string manifest = read_whole_file((staging / kManifestFile).string());
  if (json_string_field(manifest, "format") != kBackupFormat ||
      json_string_field(manifest, "node_id") != owner) {
    fail("backup manifest does not match this identity");
  }
  if (password_required && password.empty()) fail(std::string(kEnterRecoveryPasswordMessage));
  const bool is_node_id_mode = json_string_field(manifest, "internal_key_mode") == kKeyModeNodeId;
  const std::string key(is_node_id_mode ? owner : password);
  if (password_required && key != password) {
    fail("Пароль не подходит к выбранной копии / Password does not match the selected backup");
  }
  if (key.empty()) {
    fail(
        "this backup requires the owner's internal key; node_id is used only when no internal "
        "key was configured");
  }

  open_recovery_copy(staging.string(), key, kRecoveryDatabase, recovery_database_label(),
                     (target / kVedevezDatabaseFile).string());
  for (std::string_view name : kNodeFiles) {
    const fs::path member =
        staging / kRecoveryFolder / (std::string(name) + std::string(kSealedSuffix));
    if (!fs::exists(fs::symlink_status(member))) continue;
    open_recovery_copy(staging.string(), key, name, node_file_label(name),
                       (target / name).string());
  }
  const fs::path pictures = staging / kRecoveryFolder / kPictureFolder;
  if (fs::is_directory(fs::symlink_status(pictures))) {
    open_sealed_folder(pictures, kSealedSuffix, key, target / kPictureFolder, picture_label,
                       "thumbnail recovery failed: ", true);
  }
  const fs::path audit = staging / kAuditFolder;
  if (json_string_field(manifest, "audit_encryption") == kInternalEncryption &&
      fs::is_directory(fs::symlink_status(audit))) {
    // Copies sealed with the owner's external key stay behind.
    open_sealed_folder(audit, kAuditSuffix, key, target, audit_label,
                       "internal key cannot open audit log", false);
  }

  if (read_credential_node_id(target) != owner) fail("recovered credential has another node_id");
  check_restored_database(target, owner, node_directory_value);
  target_guard.keep();
  return target.string();
}

std::string apply_restore(VedevezEngine& engine, std::string_view password,
                          std::string_view identity, std::string_view expected_sha256) {
  if (password.empty()) fail(std::string(kEnterRecoveryPasswordMessage));
  if (!identity.empty() && !is_plain_id(identity)) fail("Неверный node_id / Invalid node_id");

  const fs::path node_directory = fs::canonical(engine.node_directory());
  const fs::path backups = node_directory / "Backup";
  const fs::path downloads = backups / "downloads";
  const fs::path retired = node_directory / kRetiredNode;
  for (const fs::path& folder : {backups, downloads, retired}) check_restore_folder(folder);

  std::optional<Candidate> chosen;
  scan_candidates(backups, identity, chosen);
  scan_candidates(downloads, identity, chosen);
  if (!chosen) {
    fail(
        "Подходящая локальная или скачанная копия не найдена / No matching local or downloaded "
        "backup found");
  }
  if (!expected_sha256.empty() &&
      sha256_hex(read_whole_file(chosen->path.string())) != expected_sha256) {
    fail("Backup changed; refresh the list and review again");
  }

  const fs::path fresh = node_directory / (".retired-node-" + random_hex_id("restore"));
  FolderGuard fresh_guard(fresh);
  restore_backup(engine, chosen->path.string(), chosen->owner, password, fresh.string(),
                 retired.string(), true);

  fs::path kept;
  if (fs::exists(fs::symlink_status(retired))) {
    kept = node_directory / ("retired_node.previous-" + random_hex_id("restore"));
    fs::rename(retired, kept);
  }
  std::error_code moved;
  fs::rename(fresh, retired, moved);
  if (moved) {
    if (!kept.empty()) {
      std::error_code back;
      fs::rename(kept, retired, back);
      if (back) {
        fail(
            "Не удалось завершить восстановление; прежняя папка сохранена / Could not finish "
            "recovery; previous folder preserved: " +
            kept.string());
      }
    }
    throw fs::filesystem_error("rename", fresh, retired, moved);
  }

  try {
    append_operation(engine, "backup.restore", chosen->owner, "", 0, "", "", "complete",
                     "archive=" + chosen->path.string() + "; destination=" + retired.string() +
                         "; previous=" + kept.string(),
                     "local", "");
  } catch (const std::exception& e) {
    // The identity is restored; only its record is missing.
    std::cerr << "Recovery completed; audit warning: " << e.what() << "\n";
  }
  return retired.string();
}

}  // namespace vedevez
