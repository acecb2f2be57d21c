// The backup container exchange: acceptance, dispatch by type, errors from
// peers, and the protocol that moves one archive.

#include "vedevez/backup/backup_exchange.h"

#include <filesystem>
#include <stdexcept>

#include "vedevez/backup/archive_tools.h"
#include "vedevez/backup/audit_import.h"
#include "vedevez/backup/backup_format.h"
#include "vedevez/backup/backup_stream.h"
#include "vedevez/backup/backup_transfer_internal.h"
#include "vedevez/backup/backup_zip_reader.h"
#include "vedevez/backup/holder_archive.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/json_field.h"
#include "vedevez/core/operation_journal.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/core/whole_file.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReasonBytes = 240;
constexpr std::int64_t kLargestFutureStamp = 300;

constexpr char kFailSendingRow[] =
    "UPDATE backup_sessions SET state='failed' WHERE id=? AND peer=? AND direction='send' AND "
    "state='active';";
constexpr char kFailPendingRequest[] =
    "UPDATE backup_requests SET status='failed' WHERE id=? AND peer=? AND status='pending';";
constexpr char kSelectDownloadRequest[] =
    "SELECT 1 FROM backup_requests WHERE id=? AND peer=? AND owner=? AND kind='download' AND "
    "created>?;";
constexpr char kSelectSessionForBegin[] =
    "SELECT peer,owner,purpose,hash,bytes,chunks,next,state,direction FROM backup_sessions WHERE "
    "id=?;";
constexpr char kSelectActiveReceive[] =
    "SELECT 1 FROM backup_sessions WHERE owner=? AND direction='receive' AND purpose=? AND "
    "state='active';";
constexpr char kInsertReceivingRow[] =
    "INSERT INTO backup_sessions(id,peer,owner,direction,purpose,hash,bytes,chunks,next,created,"
    "transport) VALUES(?,?,?,'receive',?,?,?,?,0,?,'stream');";
constexpr char kSelectStreamSession[] =
    "SELECT owner,direction,purpose,hash,bytes,chunks,next,state FROM backup_sessions WHERE id=? "
    "AND peer=? AND transport='stream';";
constexpr char kUpdateAcknowledged[] =
    "UPDATE backup_sessions SET next=?,sent=0,state=? WHERE id=?;";
constexpr char kSelectInventorySession[] =
    "SELECT 1 FROM backup_inventory WHERE owner=? AND session=?;";
constexpr char kUpsertInventory[] =
    "INSERT INTO backup_inventory(owner,session,hash,bytes,created) VALUES(?,?,?,?,?) ON "
    "CONFLICT(owner) DO UPDATE SET session=excluded.session,hash=excluded.hash,bytes=excluded."
    "bytes,created=excluded.created;";
constexpr char kCompleteDownloadRequest[] =
    "UPDATE backup_requests SET status='complete',hash=? WHERE id=?;";
constexpr char kCompleteReceivingRow[] =
    "UPDATE backup_sessions SET state='complete',next=chunks+1 WHERE id=?;";

struct SessionRow {
  std::string owner;
  std::string direction;
  std::string purpose;
  std::string hash;
  std::int64_t bytes = 0;
  std::int64_t chunks = 0;
  std::int64_t next = 0;
  std::string state;
};

bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void run_with_id_and_peer(VedevezEngine& engine, const char* sql, const std::string& id,
                          const std::string& peer) {
  Statement update(engine.db(), sql);
  update.bind_text(1, id);
  update.bind_text(2, peer);
  update.step_done();
}

void handle_backup_error(VedevezEngine& engine, const Container& container,
                         const std::string& sender, const std::string& backup_id) {
  const std::string& reason = required_field(container, "reason");
  const std::string details = reason.substr(0, kReasonBytes);
  if (reason.find("locked") != std::string::npos || reason.find("busy") != std::string::npos) {
    record_vedevez_event(engine, "BACKUP_RETRY", backup_id, details);
    return;
  }
  run_with_id_and_peer(engine, kFailSendingRow, backup_id, sender);
  run_with_id_and_peer(engine, kFailPendingRequest, backup_id, sender);
  record_vedevez_event(engine, "BACKUP_REMOTE_ERROR", backup_id, details);
}

void handle_backup_begin(VedevezEngine& engine, const Container& container,
                         const std::string& sender, const std::string& backup_id) {
  const std::string& owner = required_field(container, "owner");
  const std::string& purpose = required_field(container, "purpose");
  const std::string& sha256 = required_field(container, "sha256");
  const std::int64_t bytes = integer_field(container, "bytes");
  const std::int64_t chunks = integer_field(container, "chunks");
  if (!container.fields.contains("transport") ||
      required_field(container, "transport") != "stream") {
    throw std::runtime_error(
        "backup requires stream-capable Node and Vedevez on both peers; update and start a new "
        "backup");
  }
  if (!is_plain_id(owner) || !is_lower_hex_digest(sha256) || bytes < 1 ||
      bytes > static_cast<std::int64_t>(kLargestBackupArchive) || chunks != 1) {
    throw std::runtime_error("invalid backup metadata");
  }
  const std::int64_t now = now_seconds();
  if (purpose == "upload") {
    if (owner != sender || !is_holder_mode(engine)) {
      throw std::runtime_error("unauthorized backup upload");
    }
  } else if (purpose == "download") {
    Statement request(engine.db(), kSelectDownloadRequest);
    request.bind_text(1, backup_id);
    request.bind_text(2, sender);
    request.bind_text(3, owner);
    request.bind_int64(4, now - kBackupMessageAge);
    if (!request.step_row()) throw std::runtime_error("unsolicited backup download");
  } else {
    throw std::runtime_error("invalid backup purpose");
  }

  const std::string base = engine.node_directory().string();
  const fs::path folder = transfer_folder(engine, backup_id);
  {
    Statement session(engine.db(), kSelectSessionForBegin);
    session.bind_text(1, backup_id);
    if (session.step_row()) {  // a repeated BACKUP_BEGIN
      const std::string state = session.column_text(7);
      if (session.column_text(0) != sender || session.column_text(1) != owner ||
          session.column_text(2) != purpose || session.column_text(3) != sha256 ||
          session.column_int64(4) != bytes || session.column_int64(5) != 1 ||
          state == "expired" || session.column_text(8) != "receive") {
        throw std::runtime_error("backup session collision or expiry");
      }
      if (state != "active" && state != "complete") {
        throw std::runtime_error("backup session is no longer active");
      }
      const std::int64_t next = session.column_int64(6);
      session.reset();  // read before the answer is written
      if (purpose == "download" && state == "active" &&
          !fs::exists(fs::symlink_status(folder / kStreamReady))) {
        write_stream_note(base, backup_id, sender, kStreamGet);
      }
      send_backup_ack(engine, sender, backup_id, next);
      return;
    }
  }
  {
    Statement active(engine.db(), kSelectActiveReceive);
    active.bind_text(1, owner);
    active.bind_text(2, purpose);
    if (active.step_row()) throw std::runtime_error("another backup for this owner is active");
  }
  check_backup_limits(engine, static_cast<std::uint64_t>(bytes));
  fs::create_directories(folder);
  write_whole_file((folder / kStreamExpected).string(),
                   "peer=" + sender + "\nhash=" + sha256 + "\nsize=" + std::to_string(bytes) +
                       "\nexpires=" + std::to_string(now + kStreamNoteLifetime) + "\n");
  {
    Statement insert(engine.db(), kInsertReceivingRow);
    insert.bind_text(1, backup_id);
    insert.bind_text(2, sender);
    insert.bind_text(3, owner);
    insert.bind_text(4, purpose);
    insert.bind_text(5, sha256);
    insert.bind_int64(6, bytes);
    insert.bind_int64(7, 1);
    insert.bind_int64(8, now);
    insert.step_done();
  }
  if (purpose == "download") write_stream_note(base, backup_id, sender, kStreamGet);
  send_backup_ack(engine, sender, backup_id, 0);
}

void handle_backup_ack(VedevezEngine& engine, const Container& container,
                       const std::string& sender, const std::string& backup_id,
                       const SessionRow& row) {
  const std::int64_t next = integer_field(container, "next");
  const auto transport = container.fields.find("transport");
  if (row.direction != "send" || transport == container.fields.end() ||
      transport->second != "stream" || (next != 0 && next != 2)) {
    throw std::runtime_error("invalid backup acknowledgement");
  }
  if (next <= row.next) return;  // a repeated acknowledgement
  const bool is_complete = next == row.chunks + 1;
  {
    Statement update(engine.db(), kUpdateAcknowledged);
    update.bind_int64(1, next);
    update.bind_text(2, is_complete ? "complete" : "active");
    update.bind_text(3, backup_id);
    update.step_done();
  }
  if (next == 0 && row.purpose == "upload") {
    write_stream_note(engine.node_directory().string(), backup_id, sender, kStreamSend);
  }
  if (is_complete) {
    remove_folder_quietly(transfer_folder(engine, backup_id));
    append_operation(engine, "backup.upload", sender, "", 0, backup_id, "", "complete",
                     "sha256=" + row.hash, "mail", engine.node_id());
  }
}

// Copies `source` over `target` through `target`.new, atomically.
void install_copy(const fs::path& source, const fs::path& target) {
  const fs::path staged = target.string() + ".new";
  fs::copy_file(source, staged, fs::copy_options::overwrite_existing);
  publish_atomically(staged.string(), target.string());
}

void store_received_archive(VedevezEngine& engine, const std::string& sender,
                            const std::string& backup_id, const SessionRow& row,
                            const fs::path& folder) {
  const fs::path archive = folder / kStreamArchive;
  std::error_code size_error;
  const std::uintmax_t size = fs::file_size(archive, size_error);
  if (size_error || static_cast<std::int64_t>(size) != row.bytes ||
      file_sha256(archive) != row.hash) {
    throw std::runtime_error("backup archive checksum mismatch");
  }
  read_backup_zip(archive.string(), "");
  const fs::path validated = folder / "validated";
  fs::remove_all(validated);
  const std::string& owner = row.owner;
  extract_checked_zip(archive.string(), validated.string(), "",
                      [&owner](const std::string& name) {
                        return is_backup_layout_member(name, owner);
                      });
  const std::string manifest = read_whole_file((validated / kManifestFile).string());
  const std::optional<std::string> format = json_string_field(manifest, "format");
  const bool is_owner_backup = format == kBackupFormat;
  const bool is_holder_backup = format == kHolderFormat && row.purpose == "download" &&
                                json_string_field(manifest, "holder") == sender;
  if (json_string_field(manifest, "node_id") != owner || (!is_owner_backup && !is_holder_backup)) {
    throw std::runtime_error("backup manifest owner mismatch");
  }
  if (is_owner_backup) {
    const fs::path payload = validated / kRecoveryFolder /
                             (std::string(kRecoveryDatabase) + std::string(kSealedSuffix));
    if (!fs::is_regular_file(fs::symlink_status(payload))) {
      throw std::runtime_error("owner backup payload missing");
    }
  } else if (!fs::is_regular_file(fs::symlink_status(validated / kHolderPayloadFile))) {
    throw std::runtime_error("holder backup payload missing");
  }

  const bool is_upload = row.purpose == "upload";
  const fs::path keep =
      is_upload ? fs::path(write_holder_archive(engine, archive.string(), owner,
                                                (folder / "holder-wrapper").string()))
                : archive;
  const std::string kept_hash = file_sha256(keep);
  const fs::path destination =
      engine.node_directory() / "Backup" / (is_upload ? "held" : "downloads");
  fs::create_directories(destination);
  const fs::path dest = destination / (owner + ".zip");
  bool is_installed = false;
  if (is_upload) {
    Statement held(engine.db(), kSelectInventorySession);
    held.bind_text(1, owner);
    held.bind_text(2, backup_id);
    is_installed = held.step_row() && fs::exists(dest);
  }
  if (!is_installed && (!fs::exists(dest) || file_sha256(dest) != kept_hash)) {
    if (fs::exists(dest)) install_copy(dest, destination / (owner + ".previous.zip"));
    install_copy(keep, dest);
  }

  if (is_upload) {
    if (json_string_field(manifest, "audit_encryption") != kInternalEncryption) {
      try {
        import_audit_logs(engine, owner, backup_id, validated.string());
      } catch (const std::exception& e) {
        record_vedevez_event(engine, "BACKUP_AUDIT_DEFERRED", backup_id, e.what());
      }
    }
    Statement inventory(engine.db(), kUpsertInventory);
    inventory.bind_text(1, owner);
    inventory.bind_text(2, backup_id);
    inventory.bind_text(3, file_sha256(dest));
    inventory.bind_int64(4, static_cast<std::int64_t>(fs::file_size(dest)));
    inventory.bind_int64(5, now_seconds());
    inventory.step_done();
  } else {
    Statement request(engine.db(), kCompleteDownloadRequest);
    request.bind_text(1, row.hash);
    request.bind_text(2, backup_id);
    request.step_done();
  }
  {
    Statement complete(engine.db(), kCompleteReceivingRow);
    complete.bind_text(1, backup_id);
    complete.step_done();
  }
  remove_folder_quietly(folder);
  send_backup_ack(engine, sender, backup_id, row.chunks + 1);
  append_operation(engine, "backup.receive", owner, "", 0, backup_id, "", "complete",
                   "sha256=" + row.hash, "mail", engine.node_id());
}

void handle_transfer_message(VedevezEngine& engine, const Container& container,
                             const std::string& sender, const std::string& backup_id) {
  SessionRow row;
  {
    Statement session(engine.db(), kSelectStreamSession);
    session.bind_text(1, backup_id);
    session.bind_text(2, sender);
    if (!session.step_row()) throw std::runtime_error("unknown stream backup session");
    row = {session.column_text(0),  session.column_text(1),  session.column_text(2),
           session.column_text(3),  session.column_int64(4), session.column_int64(5),
           session.column_int64(6), session.column_text(7)};
  }
  if (row.state == "expired") throw std::runtime_error("expired backup session");
  if (container.type == "BACKUP_ACK") {
    handle_backup_ack(engine, container, sender, backup_id, row);
    return;
  }
  if (row.direction != "receive") throw std::runtime_error("invalid backup direction");
  if (row.state == "complete") {
    send_backup_ack(engine, sender, backup_id, row.chunks + 1);
    return;
  }
  if (container.type == "BACKUP_CHUNK") {
    throw std::runtime_error("backup ZIP must use Rerur STREAM transport");
  }
  if (container.type != "BACKUP_COMMIT") throw std::runtime_error("unknown backup message");
  const fs::path folder = transfer_folder(engine, backup_id);
  if (!fs::exists(fs::symlink_status(folder / kStreamReady))) {
    send_backup_ack(engine, sender, backup_id, row.next);
    return;
  }
  store_received_archive(engine, sender, backup_id, row, folder);
}

}  // namespace

void send_backup_ack(VedevezEngine& engine, std::string_view peer, std::string_view backup_id,
                     std::int64_t next) {
  send_backup_container(engine, "BACKUP_ACK", peer,
                        {{"backup_id", std::string(backup_id)},
                         {"next", std::to_string(next)},
                         {"transport", "stream"}});
}

void handle_backup_container(VedevezEngine& engine, const Container& container,
                             const std::string& sender) {
  if (container.from_node != sender || container.to_node != engine.node_id() ||
      !is_plain_id(sender)) {
    throw std::runtime_error("backup sender mismatch");
  }
  const std::string& backup_id = required_field(container, "backup_id");
  if (!is_plain_id(backup_id)) throw std::runtime_error("invalid backup ID");
  const std::int64_t now = now_seconds();
  if (container.created_at < now - kBackupMessageAge ||
      container.created_at > now + kLargestFutureStamp) {
    throw std::runtime_error("expired backup message");
  }
  const std::string& type = container.type;
  if (type == "BACKUP_ERROR") return handle_backup_error(engine, container, sender, backup_id);
  if (type == "BACKUP_KEY_REQUEST" || type == "BACKUP_KEY" || type == "BACKUP_LOOKUP" ||
      type == "BACKUP_DOWNLOAD" || type == "BACKUP_FOUND") {
    return handle_backup_request_container(engine, container, sender, backup_id);
  }
  if (type == "BACKUP_BEGIN") return handle_backup_begin(engine, container, sender, backup_id);
  handle_transfer_message(engine, container, sender, backup_id);
}

void handle_backup_container_for_peer(VedevezEngine& engine, const Container& container,
                                      const std::string& sender) {
  try {
    handle_backup_container(engine, container, sender);
  } catch (const SqliteError&) {
    throw;
  } catch (const RetryLater&) {
    throw;
  } catch (const std::exception& e) {
    const std::string text = peer_safe_reason(engine, e.what());
    if (text == e.what()) throw;
    throw std::runtime_error(text);
  }
}

bool is_holder_mode(const VedevezEngine& engine) {
  return fs::exists(engine.node_directory() / std::string(kHolderFlagFile));
}

fs::path transfer_folder(const VedevezEngine& engine, std::string_view transfer_id) {
  return backup_stream_dir(engine.node_directory().string(), transfer_id);
}

void send_backup_container(VedevezEngine& engine, std::string_view type, std::string_view peer,
                           std::map<std::string, std::string> fields) {
  Container container = new_outbound_container(engine, type, peer);
  container.fields = std::move(fields);
  submit_outbound_container(engine, container, "");
}

std::string file_sha256(const fs::path& path) { return sha256_hex(read_whole_file(path.string())); }

void remove_folder_quietly(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

std::string peer_safe_reason(const VedevezEngine& engine, std::string_view text) {
  std::string reason(text);
  if (reason.starts_with("filesystem error:")) {
    const std::size_t path = reason.find(" [");
    if (path != std::string::npos) reason.erase(path);
  }
  const std::string base = engine.node_directory().string() + "/";
  for (std::size_t at = reason.find(base); at != std::string::npos; at = reason.find(base, at)) {
    reason.erase(at, base.size());
  }
  return reason;
}

}  // namespace vedevez
