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
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "vedevez/backup/archive_tools.h"
#include "vedevez/backup/backup_format.h"
#include "vedevez/backup/backup_internal.h"
#include "vedevez/backup/backup_sealing_internal.h"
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

std::string wrong_password_message(std::string_view member) {
  return "Пароль не подходит или данные копии повреждены / Wrong recovery password or damaged "
         "backup: " +
         std::string(member);
}

bool is_regular_entry(const fs::directory_entry& entry) {
  return entry.symlink_status().type() == fs::file_type::regular;
}

// One sealed member of the extracted archive and where its plaintext goes.
struct Opening {
  fs::path sealed;
  std::string label;
  fs::path output;
  std::string failure;  // the refusal when the key does not open it
};

void open_member(std::string_view key, const Opening& opening) {
  // Each helper thread keeps its buffer for the members it opens.
  thread_local MemberBuffer buffer;
  const std::span<char> sealed = buffer.read_after(0, opening.sealed.string());
  const std::optional<std::string> key_text =
      opening_key_text(std::string_view(sealed.data(), sealed.size()), key);
  if (!key_text || !open_in_place(sealed, *key_text, opening.label)) fail(opening.failure);
  write_whole_file(opening.output.string(),
                   std::string_view(sealed.data(), sealed.size()).substr(sealed_prefix_size()),
                   kOwnerOnly);
}

// Every sealed file of `folder` ending in `suffix`, to be opened into
// `output` under its name without the suffix.
template <typename LabelOf>
void add_sealed_folder(std::vector<Opening>& openings, const fs::path& folder,
                       std::string_view suffix, const fs::path& output, LabelOf label_of,
                       const std::string& failure_prefix, bool names_member) {
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (!is_regular_entry(entry) || entry.path().extension() != suffix) continue;
    const std::string name = entry.path().stem().string();
    openings.push_back({entry.path(), label_of(name), output / name,
                        names_member ? failure_prefix + name : failure_prefix});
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
  open_member(key, {fs::path(staging_folder) / kRecoveryFolder /
                        (std::string(member) + std::string(kSealedSuffix)),
                    std::string(context_label), output_path, wrong_password_message(member)});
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

  // Each member costs a key derivation, so they are opened side by side; a
  // failure is reported as the first one in the order of the members below
  // would be, and the target folder goes with it.
  const fs::path recovery = staging / kRecoveryFolder;
  const auto sealed_in_recovery = [&recovery](std::string_view name) {
    return recovery / (std::string(name) + std::string(kSealedSuffix));
  };
  std::vector<Opening> openings;
  openings.push_back({sealed_in_recovery(kRecoveryDatabase), recovery_database_label(),
                      target / kVedevezDatabaseFile, wrong_password_message(kRecoveryDatabase)});
  for (std::string_view name : kNodeFiles) {
    const fs::path member = sealed_in_recovery(name);
    if (!fs::exists(fs::symlink_status(member))) continue;
    openings.push_back(
        {member, node_file_label(name), target / name, wrong_password_message(name)});
  }
  const fs::path pictures = staging / kRecoveryFolder / kPictureFolder;
  if (fs::is_directory(fs::symlink_status(pictures))) {
    add_sealed_folder(openings, pictures, kSealedSuffix, target / kPictureFolder, picture_label,
                      "thumbnail recovery failed: ", true);
  }
  const fs::path audit = staging / kAuditFolder;
  if (json_string_field(manifest, "audit_encryption") == kInternalEncryption &&
      fs::is_directory(fs::symlink_status(audit))) {
    // Copies sealed with the owner's external key stay behind.
    add_sealed_folder(openings, audit, kAuditSuffix, target, audit_label,
                      "internal key cannot open audit log", false);
  }
  const std::vector<std::exception_ptr> failures = run_side_by_side(
      openings.size(), [&](std::size_t index) { open_member(key, openings[index]); });
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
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
