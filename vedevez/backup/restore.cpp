// Restore and identity recovery.
//
// restore_backup reads the sealed members straight from the archive, each
// from the place the ZIP check found, and writes their plaintext into
// ".restore-staging-<tag>-work-<hex>" beside the target folder, which
// becomes the target by one rename only when every check has passed; the
// tag names the performing node's directory. A holder archive's inner
// backup is first written to the staging folder
// ".restore-extracted-work-<hex>" in the performing node's directory, which
// always goes. Restores of one node directory hold a lock, under which
// each removes such folders left by a killed restore of that directory:
// beside the target only those with its tag, since restores of other
// directories may be writing theirs into the same folder.
// apply_restore restores into ".retired-node-restore-<hex>" and then
// renames: an existing "retired_node" to
// "retired_node.previous-restore-<hex>", the new folder to "retired_node".
// When the second rename fails the first is undone, so "retired_node"
// always holds a whole identity, the old or the new one.

#include "vedevez/backup/restore.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "platform/archive/archive.h"
#include "platform/files/files.h"
#include "platform/proc/proc.h"
#include "vedevez/backup/archive_tools.h"
#include "vedevez/backup/backup_format.h"
#include "vedevez/backup/backup_internal.h"
#include "vedevez/backup/backup_sealing_internal.h"
#include "vedevez/backup/backup_zip_reader.h"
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

// Bytes of a member read, opened and written at a time.
constexpr std::size_t kPiece = 1 << 18;

// One sealed member of the backup ZIP. Its label, output and refusal are
// made only when it is opened: a backup may hold thousands of pictures.
struct Opening {
  enum class Kind { database, node_file, picture, audit_copy };
  std::string stored_name;
  Kind kind;
  std::string name;  // the file it becomes, without ".crypt" or ".backup"
  std::uint64_t size = 0;
  platform::archive::ZipMemberPlace place;

  std::string label() const {
    switch (kind) {
      case Kind::database:
        return recovery_database_label();
      case Kind::node_file:
        return node_file_label(name);
      case Kind::picture:
        return picture_label(name);
      case Kind::audit_copy:
        break;
    }
    return audit_label(name);
  }
  fs::path output(const fs::path& target) const {
    if (kind == Kind::database) return target / kVedevezDatabaseFile;
    if (kind == Kind::picture) return target / kPictureFolder / name;
    return target / name;
  }
  // The refusal when the key does not open it.
  std::string failure() const {
    switch (kind) {
      case Kind::database:
        return wrong_password_message(kRecoveryDatabase);
      case Kind::node_file:
        return wrong_password_message(name);
      case Kind::picture:
        return "thumbnail recovery failed: " + name;
      case Kind::audit_copy:
        break;
    }
    return "internal key cannot open audit log";
  }
};

// Opens a sealed member piece by piece, from the archive into its output
// file in `target`, so no member is ever held whole; a failure leaves the
// output to the target folder's removal.
void open_member(const std::string& zip, std::string_view key, const Opening& opening,
                 const fs::path& target) {
  // Each helper thread keeps its buffer for the members it opens.
  thread_local const std::unique_ptr<char[]> buffer(new char[kPiece]);
  const std::span<char> piece(buffer.get(), kPiece);
  std::string error;
  std::optional<platform::archive::ZipMemberReader> reader =
      platform::archive::ZipMemberReader::open(zip, opening.stored_name, opening.place, &error);
  if (!reader) fail(error);
  std::optional<std::size_t> size = reader->read(piece, &error);
  if (!size) fail(error);
  const std::string_view head(piece.data(), *size);
  const std::optional<std::string> key_text = opening_key_text(head, key);
  std::optional<SealedOpening> sealed =
      key_text ? SealedOpening::begin(head, *key_text, opening.label()) : std::nullopt;
  if (!sealed) fail(opening.failure());

  const std::string output = opening.output(target).string();
  std::optional<platform::files::FileWriter> out =
      platform::files::FileWriter::create(output, &error, kOwnerOnly);
  if (!out) fail(cannot_write_message(output, error));
  for (std::size_t skip = sealed_prefix_size(); *size > 0; skip = 0) {
    const std::span<char> plain = piece.first(*size).subspan(skip);
    sealed->open_piece(plain);
    const bool is_written = out->write(std::string_view(plain.data(), plain.size()), &error);
    std::fill(plain.begin(), plain.end(), '\0');
    if (!is_written) fail(cannot_write_message(output, error));
    if (*size < kPiece) break;
    size = reader->read(piece, &error);
    if (!size) fail(error);
  }
  if (!out->close(&error)) fail(cannot_write_message(output, error));
  if (!sealed->finish()) fail(opening.failure());
}

// The sealed members of the backup `members` for `owner`, in the order in
// which their failures are reported: the database, the node files, the
// pictures, then (when `with_audit`) the audit copies.
std::vector<Opening> sealed_members(const std::vector<CheckedZipMember>& members,
                                    std::string_view owner, bool with_audit) {
  const std::string recovery = std::string(kRecoveryFolder) + "/";
  const std::string pictures = recovery + std::string(kPictureFolder) + "/";
  const std::string audit = std::string(kAuditFolder) + "/";
  const std::string database_path =
      recovery + std::string(kRecoveryDatabase) + std::string(kSealedSuffix);
  std::vector<Opening> database, node_files, picture_files, audit_copies;
  picture_files.reserve(members.size());
  for (const CheckedZipMember& member : members) {
    const ZipPath name = normalize_zip_name(member.stored_name);
    if (name.is_directory || !is_backup_layout_member(member.stored_name, owner)) continue;
    const std::string& path = name.path;
    const auto add = [&](std::vector<Opening>& to, Opening::Kind kind, std::size_t folder,
                         std::size_t suffix) {
      to.push_back({member.stored_name, kind, path.substr(folder, path.size() - folder - suffix),
                    member.size, member_place(member)});
    };
    if (path.starts_with(pictures)) {
      add(picture_files, Opening::Kind::picture, pictures.size(), kSealedSuffix.size());
    } else if (path == database_path) {
      add(database, Opening::Kind::database, recovery.size(), kSealedSuffix.size());
    } else if (path.starts_with(recovery)) {
      add(node_files, Opening::Kind::node_file, recovery.size(), kSealedSuffix.size());
    } else if (with_audit && path.starts_with(audit)) {
      add(audit_copies, Opening::Kind::audit_copy, audit.size(), kAuditSuffix.size());
    }
  }
  // The node files in the order they are sealed.
  std::stable_sort(node_files.begin(), node_files.end(), [](const Opening& a, const Opening& b) {
    const auto rank = [](const Opening& opening) {
      return std::find(kNodeFiles.begin(), kNodeFiles.end(), opening.name) - kNodeFiles.begin();
    };
    return rank(a) < rank(b);
  });
  std::vector<Opening> openings = std::move(database);
  openings.reserve(openings.size() + node_files.size() + picture_files.size() +
                   audit_copies.size());
  for (std::vector<Opening>* group : {&node_files, &picture_files, &audit_copies}) {
    std::move(group->begin(), group->end(), std::back_inserter(openings));
  }
  return openings;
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

// Identity and integrity checks of the restored database, then its new
// node directory; gives its picture paths, which name files of other
// members. Runs while those are still being opened: a failure here counts
// only after theirs, and any failure takes the whole target folder.
std::vector<std::string> check_restored_database(const fs::path& target, std::string_view owner,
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
  std::vector<std::string> pictures;
  Statement select(db.get(), kSelectPicturePaths);
  while (select.step_row()) pictures.push_back(select.column_text(0));
  return pictures;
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

constexpr std::string_view kBuildingPrefix = ".restore-staging-";
constexpr std::string_view kExtractedPrefix = ".restore-extracted-";
constexpr std::string_view kFreshPrefix = ".retired-node-";

// The performing node's directory as the restore lock knows it.
std::string restoring_directory(const VedevezEngine& engine) {
  return fs::weakly_canonical(engine.node_directory()).string();
}

// Restores of one node directory run one after the other, so each may take
// away what a restore of that directory killed midway left behind. The
// lock file stays in that directory, among the restoring user's own files.
platform::proc::LockFile lock_restores(VedevezEngine& engine) {
  std::string error;
  std::optional<platform::proc::LockFile> lock = platform::proc::LockFile::lock(
      (fs::path(restoring_directory(engine)) / kRestoreLockFile).string(),
      platform::proc::kNoTimeout, &error);
  if (!lock) fail(error);
  return std::move(*lock);
}

// How the staging folders beside a target that restores of this node
// directory make begin: the lock of those restores covers exactly them.
std::string own_building_prefix(const VedevezEngine& engine) {
  return std::string(kBuildingPrefix) + sha256_hex(restoring_directory(engine)).substr(0, 16) + "-";
}

// Removes what restores killed midway left in `folder`: the entries whose
// names begin with one of `prefixes`. Errors are ignored.
void remove_left_over(const fs::path& folder, std::initializer_list<std::string_view> prefixes) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (std::any_of(prefixes.begin(), prefixes.end(),
                    [&name](std::string_view prefix) { return name.starts_with(prefix); })) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

// restore_backup under the restore lock. Every member goes into a folder
// beside the target, which becomes the target by one rename once every
// check has passed: a restore killed at any point leaves either no target
// or the whole restored directory.
std::string restore_locked(VedevezEngine& engine, const std::string& zip_path,
                           std::string_view owner, std::string_view password,
                           const std::string& target_folder,
                           const std::string& node_directory_value, bool password_required) {
  const fs::path target(target_folder);
  if (fs::exists(fs::symlink_status(target))) fail("restore staging directory already exists");
  const fs::path beside = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string building_prefix = own_building_prefix(engine);
  remove_left_over(engine.node_directory(), {kExtractedPrefix});
  remove_left_over(beside, {building_prefix});
  const fs::path staging =
      engine.node_directory() / (std::string(kExtractedPrefix) + random_hex_id("work"));
  const fs::path building = beside / (building_prefix + random_hex_id("work"));
  FolderGuard staging_guard(staging);
  FolderGuard building_guard(building);

  const PlainBackup plain = unwrap_holder_archive(engine, zip_path, staging.string(), owner, true);
  const std::string& backup = plain.zip;
  const std::vector<CheckedZipMember>& members = plain.members;
  const std::string& manifest = plain.manifest;
  create_private_folder(building);
  fs::create_directory(building / kPictureFolder);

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
  // The check requires the database as a file under exactly its name; a
  // backup without it is no backup.
  const CheckedZipMember* database =
      find_zip_member(members, std::string(kRecoveryFolder) + "/" + std::string(kRecoveryDatabase) +
                                   std::string(kSealedSuffix));
  if (database == nullptr) fail("incomplete or ambiguous backup ZIP");

  // Each member costs a key derivation, so they are opened side by side,
  // the largest first so that none of them is left to the end, and the
  // database is checked while the rest are opened. A failure is reported as
  // the first one in the order of sealed_members would be, then the
  // credential's, then the database's, and the target folder goes with it.
  // Copies sealed with the owner's external key stay behind.
  const std::vector<Opening> openings = sealed_members(
      members, owner, json_string_field(manifest, "audit_encryption") == kInternalEncryption);
  // A member shorter than any sealed value never opens: refused before any
  // key derivation.
  for (const Opening& opening : openings) {
    if (opening.size < sealed_size(0)) fail(opening.failure());
  }
  std::vector<std::size_t> order(openings.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&openings](std::size_t a, std::size_t b) {
    return openings[a].size > openings[b].size;
  });
  std::vector<std::string> pictures;
  std::exception_ptr database_failure;
  // After the first member that does not open, the members not yet begun
  // are left alone.
  std::atomic<bool> has_failed{false};
  const std::vector<std::exception_ptr> failures_in_order =
      run_side_by_side(order.size(), [&](std::size_t index) {
        if (has_failed.load()) return;
        const Opening& opening = openings[order[index]];
        try {
          open_member(backup, key, opening, building);
        } catch (...) {
          has_failed = true;
          throw;
        }
        if (opening.stored_name != database->stored_name) return;
        try {
          pictures = check_restored_database(building, owner, node_directory_value);
        } catch (...) {
          database_failure = std::current_exception();
        }
      });
  std::vector<std::exception_ptr> failures(openings.size());
  for (std::size_t i = 0; i < order.size(); ++i) failures[order[i]] = failures_in_order[i];
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }

  if (read_credential_node_id(building) != owner) fail("recovered credential has another node_id");
  if (database_failure) std::rethrow_exception(database_failure);
  for (const std::string& stored : pictures) {
    if (!is_restored_picture(building, stored))
      fail("recovered thumbnail path is invalid: " + stored);
  }
  std::string error;
  if (!platform::files::move_no_replace(building.string(), target.string(), &error)) {
    fail(error == "exists" ? std::string("restore staging directory already exists") : error);
  }
  return target.string();
}

}  // namespace

std::string restore_backup(VedevezEngine& engine, const std::string& zip_path,
                           std::string_view owner, std::string_view password,
                           const std::string& target_folder,
                           const std::string& node_directory_value, bool password_required) {
  const platform::proc::LockFile lock = lock_restores(engine);
  return restore_locked(engine, zip_path, owner, password, target_folder, node_directory_value,
                        password_required);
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
    fail(std::string(kNoBackupFoundMessage));
  }
  if (!expected_sha256.empty() &&
      sha256_hex(read_whole_file(chosen->path.string())) != expected_sha256) {
    fail("Backup changed; refresh the list and review again");
  }

  const platform::proc::LockFile lock = lock_restores(engine);
  remove_left_over(node_directory, {kFreshPrefix});
  const fs::path fresh = node_directory / (std::string(kFreshPrefix) + random_hex_id("restore"));
  FolderGuard fresh_guard(fresh);
  restore_locked(engine, chosen->path.string(), chosen->owner, password, fresh.string(),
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
