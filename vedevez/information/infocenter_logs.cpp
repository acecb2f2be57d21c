// Node log archives on request: the asked node packs its own log files,
// seals them with its external key and leaves the archive in its node's
// stream spool (Backup/network/<transfer id>); the nodes carry it and the
// requester's node writes stream.ready. The finance side writes only the
// archive and the marker files; every marker is replaced atomically.

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "vedevez/backup/archive_tools.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/operation_journal.h"
#include "vedevez/core/sealed_file.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/core/whole_file.h"
#include "vedevez/information/infocenter.h"
#include "vedevez/information/infocenter_internal.h"
#include "vedevez/information/information_folders.h"
#include "vedevez/information/information_internal.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;

constexpr char kLogArchiveWord[] = "kiv-ic-log-archive";
constexpr std::uintmax_t kMaxLogBytes = 536870912;
constexpr std::uintmax_t kMaxLogZipBytes = 67107840;
constexpr std::int64_t kMarkerLifetimeSeconds = 86400;
constexpr std::int64_t kStreamPassSeconds = 5;
constexpr std::int64_t kStreamRetrySeconds = 10;

std::string expiry_text() { return std::to_string(now_seconds() + kMarkerLifetimeSeconds); }

// Copies the node's own log files (regular files "<own id>.*.log" directly
// in the node directory, never through a link) into `staging`.
void collect_own_logs(VedevezEngine& engine, const fs::path& base, const fs::path& staging) {
  const std::string prefix = engine.node_id() + ".";
  std::uintmax_t total = 0;
  int count = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(base)) {
    if (entry.is_symlink()) continue;
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || !name.starts_with(prefix) ||
        entry.path().extension() != ".log") {
      continue;
    }
    total += entry.file_size();
    if (total > kMaxLogBytes) {
      ic_refuse("Logs exceed 512 MiB before compression / Журналы превышают 512 MiB до сжатия");
    }
    fs::copy_file(entry.path(), staging / name);
    ++count;
  }
  if (count == 0) ic_refuse("No node logs found / Журналы ноды не найдены");
}

// The Import file of a stream row: directly in Import, not a link.
fs::path checked_import_path(VedevezEngine& engine, const std::string& path_text) {
  const fs::path import_folder = prepare_information_folder(engine, InformationFolder::import_folder);
  const fs::path path(path_text);
  if (path.parent_path().lexically_normal() != import_folder.lexically_normal() ||
      path.filename().empty() || is_link(path)) {
    ic_refuse("Invalid log import path");
  }
  return path;
}

struct StreamRow {
  std::string id;
  std::string peer;
  std::string direction;
  std::string path;
  std::string hash;
  std::int64_t bytes = 0;
  std::string state;
};

void take_arrived_archive(VedevezEngine& engine, const StreamRow& row, const fs::path& dir) {
  const fs::path archive = dir / "archive.zip";
  if (!fs::is_regular_file(status_without_links(archive)) ||
      fs::file_size(archive) != static_cast<std::uintmax_t>(row.bytes) ||
      sha256_hex(read_whole_file(archive.string())) != row.hash) {
    ic_refuse("Invalid log stream hash or size");
  }
  const fs::path target = checked_import_path(engine, row.path);
  fs::copy_file(archive, target, fs::copy_options::overwrite_existing);
  sqlite3* db = engine.db();
  in_immediate_transaction(db, [&] {
    Statement complete(db, "UPDATE ic_streams SET state='complete' WHERE id=?;");
    complete.bind_text(1, row.id);
    complete.step_done();
    Statement received(db,
                       "UPDATE ic_logs SET state='received' WHERE transfer_id=? AND "
                       "direction='out';");
    received.bind_text(1, row.id);
    received.step_done();
    Container done = ic_container(engine, "IC_LOG_DONE", row.peer, "log-done");
    done.fields["transfer"] = row.id;
    queue_ic_outbox(engine, done);
    append_operation(engine, "infocenter.logs_received", engine.node_id(), "", 0, row.id, "",
                     "received", row.path, "mail", row.peer);
  });
}

void pump_stream_row(VedevezEngine& engine, const StreamRow& row) {
  const fs::path dir = ic_stream_dir(engine, row.id);
  fs::create_directories(dir);
  const std::string expires = expiry_text();
  if (row.direction == "send") {
    write_file_atomically(dir / "stream.offer", "from=" + engine.node_id() + "\nhash=" + row.hash +
                                                    "\nsize=" + std::to_string(row.bytes) +
                                                    "\nexpires=" + expires + "\n");
    if (row.state == "active") {
      write_file_atomically(dir / "stream.send", "peer=" + row.peer + "\nexpires=" + expires + "\n");
    }
  } else {
    write_file_atomically(dir / "stream.expected", "peer=" + row.peer + "\nhash=" + row.hash +
                                                       "\nsize=" + std::to_string(row.bytes) +
                                                       "\nexpires=" + expires + "\n");
    if (is_present(dir / "stream.ready")) take_arrived_archive(engine, row, dir);
  }
}

void set_stream_next_attempt(sqlite3* db, const std::string& id, std::int64_t when) {
  Statement later(db, "UPDATE ic_streams SET next_attempt=? WHERE id=?;");
  later.bind_int64(1, when);
  later.bind_text(2, id);
  later.step_done();
}

}  // namespace

fs::path ic_stream_dir(const VedevezEngine& engine, std::string_view transfer_id) {
  if (!is_plain_id(transfer_id)) ic_refuse("invalid backup ID");
  return engine.node_directory() / "Backup" / "network" / std::string(transfer_id);
}

std::string log_archive_label(std::string_view sender, std::string_view receiver,
                              std::string_view transfer_id) {
  return std::string(kLogArchiveWord) + "|" + std::string(sender) + "|" + std::string(receiver) +
         "|" + std::string(transfer_id);
}

void mark_log_request_queued(sqlite3* db, std::string_view request_id,
                             std::string_view transfer_id) {
  Statement queued(db,
                   "UPDATE ic_logs SET state='stream_queued',transfer_id=?,info_id=? WHERE id=?;");
  queued.bind_text(1, transfer_id);
  queued.bind_text(2, transfer_id);
  queued.bind_text(3, request_id);
  queued.step_done();
}

bool is_receiving_ic_stream(VedevezEngine& engine, std::string_view id) {
  return !query_text(engine.db(), "SELECT 1 FROM ic_streams WHERE id=? AND direction='receive';",
                     id)
              .empty();
}

std::string request_infocenter_logs(VedevezEngine& engine, std::string_view peer) {
  require_other_peer(engine, peer, kChoosePartner.data());
  const std::string id = random_hex_id("logs");
  const Container request = ic_container(engine, "IC_LOG_GET", peer, "", id);
  sqlite3* db = engine.db();
  in_immediate_transaction(db, [&] {
    Statement insert(db,
                     "INSERT INTO ic_logs(id,peer,direction,state,created) "
                     "VALUES(?,?,'out','requested',?);");
    insert.bind_text(1, id);
    insert.bind_text(2, peer);
    insert.bind_int64(3, request.created_at);
    insert.step_done();
    queue_ic_outbox(engine, request);
    append_operation(engine, "infocenter.logs_request", peer, "", 0, id, "", "queued", "",
                     "local", engine.node_id());
  });
  pump_ic_outbox(engine);
  return id;
}

std::string send_infocenter_logs(VedevezEngine& engine, std::string_view request_id) {
  sqlite3* db = engine.db();
  std::string peer;
  {
    Statement request(db,
                      "SELECT peer,state,transfer_id FROM ic_logs WHERE id=? AND direction='in';");
    request.bind_text(1, request_id);
    if (!request.step_row()) {
      ic_refuse("Select an incoming log request / Выберите входящий запрос журналов");
    }
    peer = request.column_text(0);
    const std::string transfer = request.column_text(2);
    if (!transfer.empty()) return transfer;
  }
  const std::string key = current_node_key(engine, engine.node_id(), kKeyKindExternal);
  if (key.empty()) ic_refuse("Create an external key in K / Создайте внешний ключ в K");

  const fs::path base = fs::canonical(engine.node_directory());
  const fs::path archives = base / "LogArchives";
  if (is_link(archives)) ic_refuse("LogArchives is a link");
  fs::create_directories(archives);
  const std::string transfer = random_hex_id("ic-log");
  const fs::path staging = archives / random_hex_id("staging");
  const fs::path zip = archives / (transfer + ".zip");
  fs::create_directory(staging);
  try {
    collect_own_logs(engine, base, staging);
    pack_folder_zip(staging.string(), zip.string());
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    throw;
  }
  fs::remove_all(staging);
  if (fs::file_size(zip) > kMaxLogZipBytes) {
    ic_refuse(
        "Compressed logs exceed the 64 MiB stream limit / Сжатые журналы превышают лимит stream "
        "64 MiB");
  }
  const std::string sealed = seal_backup(read_whole_file(zip.string()), key,
                                         log_archive_label(engine.node_id(), peer, transfer));
  const std::string hash = sha256_hex(sealed);
  const fs::path export_copy =
      allocate_information_path(engine, InformationFolder::export_folder, peer);
  write_information_file(export_copy, sealed);
  const fs::path spool = ic_stream_dir(engine, transfer);
  fs::create_directories(spool);
  write_information_file(spool / "archive.zip", sealed);

  const std::int64_t now = now_seconds();
  in_immediate_transaction(db, [&] {
    Statement stream(db,
                     "INSERT INTO ic_streams(id,peer,direction,request_id,path,hash,bytes,state,"
                     "created) VALUES(?,?,'send',?,?,?,?,'waiting',?);");
    stream.bind_text(1, transfer);
    stream.bind_text(2, peer);
    stream.bind_text(3, request_id);
    stream.bind_text(4, export_copy.string());
    stream.bind_text(5, hash);
    stream.bind_int64(6, static_cast<std::int64_t>(sealed.size()));
    stream.bind_int64(7, now);
    stream.step_done();
    Statement record(db,
                     "INSERT INTO information_records(info_id,owner_node_id,source_node_id,"
                     "data_kind,decryption_state,plaintext,source_type,source_reference,"
                     "created_at,updated_at) VALUES(?,?,?,'log','fully_decrypted',?,'local_file',"
                     "?,?,?);");
    record.bind_text(1, transfer);
    record.bind_text(2, engine.node_id());
    record.bind_text(3, engine.node_id());
    record.bind_text(4, zip.string());
    record.bind_text(5, peer);
    record.bind_int64(6, now);
    record.bind_int64(7, now);
    record.step_done();
    mark_log_request_queued(db, request_id, transfer);
    Container begin = ic_container(engine, "IC_LOG_BEGIN", peer, "log-begin");
    begin.fields = {{"request", std::string(request_id)},
                    {"transfer", transfer},
                    {"hash", hash},
                    {"bytes", std::to_string(sealed.size())}};
    queue_ic_outbox(engine, begin);
    append_operation(engine, "infocenter.logs_send", peer, "", 0, request_id, transfer,
                     "stream_queued", zip.string(), "local", engine.node_id());
  });
  pump_ic_outbox(engine);
  return transfer;
}

void pump_ic_streams(VedevezEngine& engine) {
  sqlite3* db = engine.db();
  std::vector<StreamRow> rows;
  {
    Statement due(db,
                  "SELECT id,peer,direction,path,hash,bytes,state FROM ic_streams WHERE state NOT "
                  "IN('complete','decrypted') AND next_attempt<=?;");
    due.bind_int64(1, now_seconds());
    while (due.step_row()) {
      rows.push_back({due.column_text(0), due.column_text(1), due.column_text(2),
                      due.column_text(3), due.column_text(4), due.column_int64(5),
                      due.column_text(6)});
    }
  }
  for (const StreamRow& row : rows) {
    try {
      pump_stream_row(engine, row);
      set_stream_next_attempt(db, row.id, now_seconds() + kStreamPassSeconds);
    } catch (const std::exception& e) {
      set_stream_next_attempt(db, row.id, now_seconds() + kStreamRetrySeconds);
      record_vedevez_event(engine, "INFOCENTER_STREAM_RETRY", row.id, e.what());
    }
  }
}

std::string decrypt_log_archive(VedevezEngine& engine, std::string_view stream_id) {
  sqlite3* db = engine.db();
  std::string peer, path_text, state;
  {
    Statement stream(db,
                     "SELECT peer,path,state FROM ic_streams WHERE id=? AND direction='receive';");
    stream.bind_text(1, stream_id);
    if (!stream.step_row()) ic_refuse("Unknown log archive / Неизвестный архив журналов");
    peer = stream.column_text(0);
    path_text = stream.column_text(1);
    state = stream.column_text(2);
  }
  const std::string native = read_information_native_path(engine, stream_id);
  if (state == "decrypted" && !native.empty() && fs::is_directory(status_without_links(native))) {
    return native;
  }
  if (state != "complete" && state != "decrypted") {
    ic_refuse("Stream is still pending / Stream ещё не завершён");
  }
  const fs::path import_copy = checked_import_path(engine, path_text);
  const std::string sealed = read_whole_file((ic_stream_dir(engine, stream_id) / "archive.zip").string());
  const std::string label = log_archive_label(peer, engine.node_id(), stream_id);
  std::optional<std::string> opened;
  {
    Statement keys(db,
                   "SELECT key_value FROM node_keys WHERE node_id=? AND key_kind='external' ORDER "
                   "BY is_current DESC,valid_from DESC;");
    keys.bind_text(1, peer);
    while (!opened && keys.step_row()) opened = open_sealed_backup(sealed, keys.column_text(0), label);
  }
  if (!opened) {
    ic_refuse(
        "Sender external key is missing or incorrect / Нет подходящего внешнего ключа "
        "отправителя");
  }
  const fs::path native_folder = information_native_folder(engine);
  const fs::path staging = native_folder / (".extract-" + random_hex_id("tmp"));
  const fs::path target =
      native_folder / (import_copy.stem().string() + "-" + random_hex_id("logs"));
  fs::create_directory(staging);
  const fs::path zip = staging / "logs.zip";
  write_whole_file(zip.string(), *opened, 0600);
  extract_checked_zip(zip.string(), (staging / "files").string(), lowercase_utf8(peer));
  fs::rename(staging / "files", target);
  fs::remove(zip);
  fs::remove(staging);

  const std::string folder = target.string();
  in_immediate_transaction(db, [&] {
    store_information_native_path(engine, stream_id, target);
    Statement decrypted(db, "UPDATE ic_streams SET state='decrypted' WHERE id=?;");
    decrypted.bind_text(1, stream_id);
    decrypted.step_done();
    Statement record(db,
                     "UPDATE information_records SET decryption_state='fully_decrypted',"
                     "plaintext=?,updated_at=? WHERE info_id=?;");
    record.bind_text(1, folder);
    record.bind_int64(2, now_seconds());
    record.bind_text(3, stream_id);
    record.step_done();
    append_operation(engine, "infocenter.logs_decrypt", engine.node_id(), "", 0, stream_id, "",
                     "decrypted", folder, "local", engine.node_id());
  });
  return folder;
}

}  // namespace vedevez
