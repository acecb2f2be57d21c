// Backup limits and the notes of the stream spool.

#include "vedevez/backup/backup_stream.h"

#include <filesystem>
#include <stdexcept>

#include "vedevez/core/clock.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/core/whole_file.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;

constexpr char kCountSessions[] =
    "SELECT COUNT(*),COALESCE(SUM(CASE WHEN state='active' THEN bytes ELSE 0 END),0) FROM "
    "backup_sessions;";

// The regular files under `folder` at any depth; a missing folder is 0.
std::uint64_t stored_bytes(const fs::path& folder) {
  std::error_code status_error;
  if (!fs::exists(fs::symlink_status(folder, status_error))) {
    if (status_error && status_error != std::errc::no_such_file_or_directory) {
      throw fs::filesystem_error("exists", folder, status_error);
    }
    return 0;
  }
  std::uint64_t total = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (fs::is_regular_file(entry.symlink_status())) total += entry.file_size();
  }
  return total;
}

}  // namespace

void check_backup_limits(VedevezEngine& engine, std::uint64_t size) {
  if (size < 1 || size > kLargestBackupArchive) {
    throw std::runtime_error("backup size must be 1 byte to 64 MiB");
  }
  Statement count(engine.db(), kCountSessions);
  if (!count.step_row()) throw SqliteError("backup session count returned no row");
  const std::int64_t rows = count.column_int64(0);
  const std::int64_t active_bytes = count.column_int64(1);
  if (rows >= kBackupSessionLimit) throw std::runtime_error("backup session limit reached");
  const std::uint64_t used = stored_bytes(engine.node_directory() / "Backup") +
                             static_cast<std::uint64_t>(active_bytes > 0 ? active_bytes : 0);
  if (used + size > kBackupStorageQuota) {
    throw std::runtime_error("backup storage quota of 512 MiB reached");
  }
}

std::string backup_stream_dir(const std::string& base, std::string_view transfer_id) {
  if (!is_plain_id(transfer_id)) throw std::runtime_error("invalid backup ID");
  return (fs::path(base) / "Backup" / "network" / std::string(transfer_id)).string();
}

void write_stream_note(const std::string& base, std::string_view transfer_id,
                       std::string_view peer, std::string_view name) {
  const fs::path note = fs::path(backup_stream_dir(base, transfer_id)) / std::string(name);
  std::error_code status_error;
  const fs::file_status status = fs::symlink_status(note, status_error);
  if (status_error && status_error != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("exists", note, status_error);
  }
  if (fs::exists(status)) return;  // the first note of a name wins
  const std::string text = "peer=" + std::string(peer) + "\nexpires=" +
                           std::to_string(now_seconds() + kStreamNoteLifetime) + "\n";
  const std::string staged = note.string() + ".new";
  write_whole_file(staged, text);
  publish_atomically(staged, note.string());
}

}  // namespace vedevez
