// The backup builder.
//
// Files of one build, all under <node dir>/Backup:
//   .build.lock                 held for the whole build, so two builds of
//                               the node never share the names below
//   .staging-<backup id>/       the plain recovery copy of the database while
//                               it is made; removed when the build ends either
//                               way, or by the next build after a crash
//   <node id>.zip.new           the new archive while it is checked (it grows
//                               as <node id>.zip.new.part; a leftover of either
//                               is removed by the next build)
//   <node id>.previous.zip.new  the former current archive on its way to
//   <node id>.previous.zip      the archive before the last good build
//   <node id>.zip               the current archive
// A build is refused before it takes the lock when what it would hold
// certainly passes the largest archive the reader takes: the sizes of the
// pictures, node files and logs, and a lower bound of the emptied database
// (the rows it keeps). Then the key derivations start on helper threads,
// one per sealed member, while the database is copied; the copy is emptied,
// vacuumed and sealed on a helper thread of its own while the members that
// sort before "recovery/" (the audit copies, the manifest) are sealed and
// written. The members go into the archive one by one in the order of their
// names; the build stops as soon as the sealed members pass the largest
// archive. Until the new archive is checked nothing outside the staging
// tree and the new archive changes; then the old current archive is
// published as the previous one and the new one as current, each by one
// rename. A crash between the two renames leaves the previous archive equal
// to the current one, never a half-written file.

#include "vedevez/backup/backup_archive.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "platform/archive/archive.h"
#include "platform/files/files.h"
#include "platform/proc/proc.h"
#include "vedevez/backup/backup_format.h"
#include "vedevez/backup/backup_internal.h"
#include "vedevez/backup/backup_sealing_internal.h"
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
// The information pump's own rows of the transfers emptied above.
constexpr char kProgressTable[] = "information_outgoing_progress";
// The copy is a scratch file sealed and deleted within the build (a crash
// leaves a staging tree the next build removes), so its writes need no
// flushes and no journal (a failed statement fails the build, and the copy
// goes with it), and VACUUM may build its temporary database in memory.
constexpr char kPrivateCopyPragmas[] =
    "PRAGMA synchronous=OFF; PRAGMA temp_store=MEMORY; PRAGMA journal_mode=OFF;";
// Back to the journal mode of the live database before the copy is closed,
// so the sealed file's header says what the live one says.
constexpr char kSealedCopyJournal[] = "PRAGMA journal_mode=WAL;";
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

// A picture path as a row stores it: either slash, and relative to the node
// directory unless absolute.
fs::path resolve_picture(const std::string& stored, const fs::path& node_directory) {
  std::string portable = stored;
  std::replace(portable.begin(), portable.end(), '\\', '/');
  fs::path resolved(portable);
  return resolved.is_absolute() ? resolved : node_directory / resolved;
}

// One member of the archive, by its name as stored.
struct Member {
  enum class Kind { folder, manifest, sealed, recovery_copy };
  std::string name;
  Kind kind = Kind::folder;
  std::string source;  // sealed: the file whose bytes are sealed
  std::string label;   // sealed: the context label
};

Member sealed_member(std::string name, std::string source, std::string label) {
  return {std::move(name), Member::Kind::sealed, std::move(source), std::move(label)};
}

// The order of a packed folder: by name, a folder before what it holds.
bool by_name(const Member& a, const Member& b) { return a.name < b.name; }

// Picks the archive names of the pictures the copy's items point to and
// points the rows at their places in the archive; a picture that is not a
// regular file leaves its rows empty. The rows of every table are rewritten
// in one statement from their old values, since a new value ("IMG/pic.jpg")
// may equal another picture's old one. Gives the pictures' members.
std::vector<Member> plan_pictures(sqlite3* copy, const fs::path& node_directory) {
  std::vector<std::string> stored_paths;
  {
    Statement select(copy, kSelectPicturePaths);
    while (select.step_row()) stored_paths.push_back(select.column_text(0));
  }
  exec_sql(copy, "CREATE TEMP TABLE picture_moves(old TEXT PRIMARY KEY, new TEXT NOT NULL);");
  Statement move(copy, "INSERT INTO picture_moves(old,new) VALUES(?,?);");
  std::vector<Member> members;
  // Names compare without case, as the archive's reader compares them.
  std::unordered_set<std::string> taken;
  int clashes = 0;
  for (const std::string& stored : stored_paths) {
    const fs::path resolved = resolve_picture(stored, node_directory);
    std::string value;
    if (is_regular(resolved)) {
      const std::string name = archive_picture_name(resolved.filename().string());
      std::string candidate = name;
      while (taken.contains(zip_path_key(candidate))) {
        candidate = std::to_string(++clashes) + "-" + name;
      }
      taken.insert(zip_path_key(candidate));
      value = std::string(kPictureFolder) + "/" + candidate;
      members.push_back(sealed_member(std::string(kRecoveryFolder) + "/" +
                                          std::string(kPictureFolder) + "/" + candidate +
                                          std::string(kSealedSuffix),
                                      resolved.string(), picture_label(candidate)));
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
  return members;
}

// Every table the emptying of the recovery copy deletes, read from its
// scripts.
std::vector<std::string> emptied_tables() {
  constexpr std::string_view kDelete = "DELETE FROM ";
  std::vector<std::string> tables;
  for (const std::string_view script :
       {std::string_view(kEmptyFetchableTables), std::string_view(kEmptyTransferTables)}) {
    for (std::size_t at = script.find(kDelete); at != std::string_view::npos;
         at = script.find(kDelete, at)) {
      at += kDelete.size();
      tables.emplace_back(script.substr(at, script.find(';', at) - at));
    }
  }
  tables.emplace_back(kProgressTable);
  return tables;
}

std::uint64_t database_bytes(sqlite3* db) {
  Statement pages(db, "SELECT page_count*page_size FROM pragma_page_count, pragma_page_size;");
  return pages.step_row() ? static_cast<std::uint64_t>(pages.column_int64(0)) : 0;
}

// Fewest bytes the emptied, vacuumed copy of the database can take: the
// payload of every row and index entry of the tables the emptying keeps.
// VACUUM moves those records as they are, each into bytes of its own. The
// picture tables, whose paths the copy rewrites, and the schema, whose root
// pages VACUUM renumbers, count for nothing. 0 when the library has no
// dbstat (nothing is then refused from it).
std::uint64_t least_recovery_copy_bytes(sqlite3* db) {
  std::vector<std::string> left_out = emptied_tables();
  left_out.insert(left_out.end(), std::begin(kPictureTables), std::end(kPictureTables));
  std::string sql =
      "SELECT COALESCE(SUM(d.payload),0) FROM sqlite_schema AS s JOIN dbstat('main',1) AS d "
      "ON d.name=s.name WHERE s.type IN ('table','index') AND s.tbl_name NOT IN (";
  for (std::size_t i = 0; i < left_out.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ");";
  std::optional<Statement> payload;
  try {
    payload.emplace(db, sql);
  } catch (const SqliteError&) {
    return 0;
  }
  for (std::size_t i = 0; i < left_out.size(); ++i) {
    payload->bind_text(static_cast<int>(i + 1), left_out[i]);
  }
  return payload->step_row() ? static_cast<std::uint64_t>(payload->column_int64(0)) : 0;
}

[[noreturn]] void refuse_oversized() { throw std::runtime_error("backup ZIP exceeds 64 MiB"); }

// The members whose sizes are known before the recovery copy is made: the
// pictures the rows point to, the node files and the logs.
struct KnownMembers {
  std::uint64_t sealed_bytes = 0;  // counting stops once past the largest archive
  std::size_t sealed_count = 0;
};

KnownMembers measure_known_members(VedevezEngine& engine) {
  KnownMembers known;
  const auto add = [&known](const fs::path& file) {
    std::error_code failed;
    if (known.sealed_bytes > kLargestBackupZip || !fs::is_regular_file(file, failed)) return;
    const std::uintmax_t size = fs::file_size(file, failed);
    if (failed) return;
    known.sealed_bytes +=
        size > kLargestBackupZip ? size : sealed_size(static_cast<std::size_t>(size));
    ++known.sealed_count;
  };
  {
    Statement select(engine.db(), kSelectPicturePaths);
    while (select.step_row()) add(resolve_picture(select.column_text(0), engine.node_directory()));
  }
  for (std::string_view name : kNodeFiles) add(engine.node_directory() / name);
  for (const std::string& log : {operation_log_path(engine), vedevez_log_path(engine)}) add(log);
  return known;
}

// Refuses a backup that certainly passes the largest archive: its known
// members alone, or with the least its database can take once emptied. The
// bound is worked out only when the live database would not fit.
void refuse_certainly_oversized(VedevezEngine& engine, const KnownMembers& known) {
  if (known.sealed_bytes > kLargestBackupZip) refuse_oversized();
  const auto fits_with = [&known](std::uint64_t database) {
    return database <= kLargestBackupZip &&
           known.sealed_bytes + sealed_size(static_cast<std::size_t>(database)) <=
               kLargestBackupZip;
  };
  if (fits_with(database_bytes(engine.db()))) return;
  if (!fits_with(least_recovery_copy_bytes(engine.db()))) refuse_oversized();
}

// Copies the live database into the plain recovery copy at `plain` and
// closes the copy again.
void copy_live_database(VedevezEngine& engine, const fs::path& plain) {
  Database copy;
  open_database(copy, plain.string());
  exec_sql(copy.get(), kPrivateCopyPragmas);
  copy_whole_database(engine.db(), copy.get(), "cannot create consistent Vedevez snapshot");
  close_database(copy);
}

// The recovery copy emptied, vacuumed and sealed, and the members of the
// pictures its rows now point to.
struct SealedRecoveryCopy {
  std::vector<Member> pictures;
  MemberBuffer buffer;
  std::span<char> sealed;  // in `buffer`
};

// Empties the plain copy at `plain`, points its picture rows at the
// archive, seals it with `key` and deletes it. Runs on a helper thread of
// its own, beside the sealing of the members before it.
SealedRecoveryCopy seal_recovery_copy(const fs::path& plain, const fs::path& node_directory,
                                      SealingKeys& keys, std::size_t key) {
  SealedRecoveryCopy result;
  {
    Database copy;
    open_database(copy, plain.string());
    exec_sql(copy.get(), kPrivateCopyPragmas);
    exec_sql(copy.get(), kEmptyFetchableTables);
    if (column_exists(copy.get(), kProgressTable, "id")) {
      exec_sql(copy.get(), std::string("DELETE FROM ") + kProgressTable + ";");
    }
    exec_sql(copy.get(), kEmptyTransferTables);
    result.pictures = plan_pictures(copy.get(), node_directory);
    exec_sql(copy.get(), kSealedCopyJournal);
    close_database(copy);
  }
  result.sealed = result.buffer.read_after(sealed_prefix_size(), plain.string());
  seal_in_place(result.sealed, keys.take(key), recovery_database_label());
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(plain.string() + suffix);
  return result;
}

void check_written(bool is_written, const std::string& error) {
  if (!is_written) throw std::runtime_error(error);
}

// Writes members into an archive in the order given, each sealed member
// read whole, sealed with the next key and written before the next is
// read. Refuses as soon as the sealed members pass the largest archive. One
// thread.
class MemberWriter {
 public:
  MemberWriter(platform::archive::ZipWriter& writer, SealingKeys& keys, std::size_t first_key,
               BackupManifest manifest)
      : writer_(writer), keys_(keys), next_key_(first_key), manifest_(std::move(manifest)) {}

  void write(const Member& member) {
    switch (member.kind) {
      case Member::Kind::folder:
        check_written(writer_.add_folder(member.name, &error_), error_);
        break;
      case Member::Kind::manifest: {
        manifest_.created_at = now_seconds();
        check_written(writer_.add_file(member.name, write_backup_manifest(manifest_),
                                       platform::archive::ZipWriter::Compression::deflate,
                                       manifest_.created_at, &error_),
                      error_);
        break;
      }
      case Member::Kind::sealed: {
        const SealingKey key = keys_.take(next_key_++);
        const std::span<char> sealed = buffer_.read_after(sealed_prefix_size(), member.source);
        // A file may have grown since it was measured.
        count(sealed.size());
        seal_in_place(sealed, key, member.label);
        write_sealed(member.name, sealed);
        break;
      }
      case Member::Kind::recovery_copy:
        write_sealed(member.name, recovery_copy_);
        break;
    }
  }

  // The sealed recovery copy, counted at once; it must outlive the writing
  // of its member.
  void set_recovery_copy(std::span<const char> sealed) {
    count(sealed.size());
    recovery_copy_ = sealed;
  }

 private:
  // Adds `bytes` of sealed members to the archive's count; refuses once it
  // passes the largest archive.
  void count(std::uint64_t bytes) {
    sealed_bytes_ += bytes;
    if (sealed_bytes_ > kLargestBackupZip) refuse_oversized();
  }

  // Sealed bytes do not compress, so deflating them only costs time.
  void write_sealed(const std::string& name, std::span<const char> sealed) {
    check_written(
        writer_.add_file(name, std::string_view(sealed.data(), sealed.size()),
                         platform::archive::ZipWriter::Compression::store, now_seconds(), &error_),
        error_);
  }

  platform::archive::ZipWriter& writer_;
  SealingKeys& keys_;
  std::size_t next_key_;
  BackupManifest manifest_;
  MemberBuffer buffer_;
  std::span<const char> recovery_copy_;
  std::uint64_t sealed_bytes_ = 0;
  std::string error_;
};

// Writes the members into a new archive at `zip_path` in order, the
// pictures the copy decides among them; keys from 1 on seal the members,
// key 0 the copy. Everything under "recovery/" sorts after "audit/" and
// "manifest.json", so those are written while `sealed_copy` is made. Stops,
// leaving no archive, as soon as the sealed members pass the largest
// archive the reader takes.
void write_archive(const std::string& zip_path, const std::vector<Member>& members,
                   std::future<SealedRecoveryCopy>& sealed_copy, SealingKeys& keys,
                   const BackupManifest& manifest) {
  std::string error;
  std::optional<platform::archive::ZipWriter> writer =
      platform::archive::ZipWriter::create(zip_path, &error);
  check_written(writer.has_value(), error);
  MemberWriter out(*writer, keys, 1, manifest);
  const std::string recovery_prefix = std::string(kRecoveryFolder) + "/";
  const auto recovery_members =
      std::find_if(members.begin(), members.end(),
                   [&](const Member& member) { return member.name.starts_with(recovery_prefix); });
  for (auto member = members.begin(); member != recovery_members; ++member) out.write(*member);

  SealedRecoveryCopy copy = sealed_copy.get();
  out.set_recovery_copy(copy.sealed);
  std::vector<Member> rest(recovery_members, members.end());
  rest.insert(rest.end(), std::make_move_iterator(copy.pictures.begin()),
              std::make_move_iterator(copy.pictures.end()));
  std::sort(rest.begin(), rest.end(), by_name);
  for (const Member& member : rest) out.write(member);
  check_written(writer->finish(&error), error);
}

// Publishes the current archive at `current` as `previous`. A second name
// for the same file is enough, since archives are only ever replaced,
// never changed; a copy where no second name can be made.
void keep_as_previous(const std::string& current, const std::string& previous) {
  const std::string staged = previous + ".new";
  fs::remove(staged);
  std::error_code linked;
  fs::create_hard_link(current, staged, linked);
  if (linked) fs::copy_file(current, staged, fs::copy_options::overwrite_existing);
  publish_atomically(staged, previous);
  // Renaming one name of a file over another of the same file does nothing.
  fs::remove(staged);
}

}  // namespace

std::string build_backup(VedevezEngine& engine) {
  const std::string& node_id = engine.node_id();
  // Sealing with the public node id would let anyone open the archive.
  const std::string password = current_node_key(engine, node_id, kKeyKindInternal);
  if (password.empty()) throw std::runtime_error(std::string(kNoInternalKeyMessage));

  const fs::path backup_folder = engine.node_directory() / "Backup";
  fs::create_directories(backup_folder);
  // Too large a backup is refused before the build lock, the copy, any key
  // derivation or any sealing.
  const KnownMembers known = measure_known_members(engine);
  refuse_certainly_oversized(engine, known);
  const platform::proc::LockFile lock = lock_builds(backup_folder);
  remove_stale_staging(backup_folder);
  // One key for each known member and one for the copy; pictures only the
  // copy shows get theirs when they are taken.
  SealingKeys keys(password, known.sealed_count + 1);
  const std::string backup_id = random_hex_id("backup");
  const fs::path staging = backup_folder / (".staging-" + backup_id);
  create_private_folder(staging);
  FolderGuard staging_guard(staging);
  const fs::path recovery = staging / kRecoveryFolder;
  fs::create_directory(recovery);

  const std::string recovery_prefix = std::string(kRecoveryFolder) + "/";
  std::vector<Member> members;
  members.push_back({recovery_prefix + std::string(kRecoveryDatabase) + std::string(kSealedSuffix),
                     Member::Kind::recovery_copy, "", ""});
  for (std::string_view name : kNodeFiles) {
    const fs::path file = engine.node_directory() / name;
    if (!is_regular(file)) continue;
    members.push_back(
        sealed_member(recovery_prefix + std::string(name) + std::string(kSealedSuffix),
                      file.string(), node_file_label(name)));
  }
  for (const std::string& log : {operation_log_path(engine), vedevez_log_path(engine)}) {
    if (!is_regular(log)) continue;
    const std::string name = fs::path(log).filename().string();
    members.push_back(
        sealed_member(std::string(kAuditFolder) + "/" + name + std::string(kAuditSuffix), log,
                      audit_label(name)));
  }
  for (const std::string& folder :
       {recovery_prefix, recovery_prefix + std::string(kPictureFolder) + "/",
        std::string(kAuditFolder) + "/"}) {
    members.push_back({folder, Member::Kind::folder, "", ""});
  }
  members.push_back({std::string(kManifestFile), Member::Kind::manifest, "", ""});
  std::sort(members.begin(), members.end(), by_name);

  const fs::path plain = recovery / kRecoveryDatabase;
  copy_live_database(engine, plain);
  // Waited for on every way out, before the staging tree goes.
  std::future<SealedRecoveryCopy> sealed_copy =
      std::async(std::launch::async, seal_recovery_copy, plain, engine.node_directory(),
                 std::ref(keys), std::size_t{0});

  const std::string current = (backup_folder / (node_id + ".zip")).string();
  const std::string fresh = current + ".new";
  fs::remove(fresh);
  write_archive(fresh, members, sealed_copy, keys,
                {std::string(kKeyModeInternal), node_id, backup_id, 0});
  try {
    read_backup_zip(fresh, "");
  } catch (const std::exception&) {
    fs::remove(fresh);
    throw;
  }

  if (fs::exists(current)) {
    keep_as_previous(current, (backup_folder / (node_id + ".previous.zip")).string());
  }
  publish_atomically(fresh, current);

  fs::remove_all(staging);
  staging_guard.keep();
  append_operation(engine, "backup.create", node_id, "", 0, backup_id, "", "complete",
                   "path=" + node_id + ".zip", "local", node_id);
  return current;
}

}  // namespace vedevez
