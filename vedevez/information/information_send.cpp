// Sending information records: sealing, the parcel file, the transfer row
// and the pump that cuts the outer envelope into parts.
//
// A send commits its information_outgoing row (the transfer, with the
// whole cipher; next_part and next_attempt 0) together with the pump's
// information_outgoing_progress row (next_part 0), so the send's own pump
// pass submits the first parts. The pump stores its progress in that small
// row alone: an update of the transfer row makes SQLite rewrite the whole
// cipher. Each pass reads up to four slices of the cipher in one piece,
// submits them, and stores next_part after each, in the same commit as the
// part's own rows; the pass that submits the last part deletes both rows.
// A failed pass sets the transfer's next_attempt ten seconds ahead (a rare
// write of the whole row). A crash between a submission and the stored
// next_part submits that part again under the same container id, which the
// receiver takes as a duplicate.
//
// The write-ahead log: the send empties it before the transfer row goes in
// and restarts it after (with no checkpoint of the commit's own in
// between), so its file is as long as the cipher and the few pages around
// it. Each pass with due transfers checkpoints before its first write (the
// serve loop may come before the send's restart), and the pump checkpoints
// again once the log holds half the cipher, so that the next commit starts
// the log again. A part's rows take about five times its 32768 bytes (the
// container, and its sealed activity entry twice: in the row and in the
// entry's unique index), so from about ten parts on the pump stays inside
// the file the transfer row made; a shorter cipher checkpoints after every
// part, and the file is one part's rows.

#include "vedevez/information/information_send.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "platform/files/files.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/envelope.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/operation_journal.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/value_reader.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/information/information_folders.h"
#include "vedevez/information/information_internal.h"
#include "vedevez/information/information_records.h"

namespace vedevez {
namespace {

constexpr std::size_t kTransfersPerPass = 4;
constexpr std::size_t kPartsPerTransferPass = 4;
constexpr std::int64_t kRetryDelaySeconds = 10;

struct Outgoing {
  std::int64_t rowid = 0;
  std::string id;
  std::string peer;
  std::string kind;
  std::string mode;
  std::int64_t created = 0;
  std::int64_t next_part = 0;
};

// The due transfers, first four by rowid. A transfer written before the
// pump had a row of its own carries its progress in next_part.
constexpr char kSelectDueTransfers[] = R"sql(
SELECT o.rowid,o.id,o.peer,o.kind,o.mode,o.created,max(o.next_part,coalesce(p.next_part,0))
FROM information_outgoing o LEFT JOIN information_outgoing_progress p ON p.id=o.id
WHERE o.next_attempt<=? ORDER BY o.rowid LIMIT 4;)sql";
// How long a send waits for other connections to leave the write-ahead log
// before it lets the log grow instead.
constexpr std::chrono::milliseconds kLogRestartWait(1000);
constexpr char kStoreNextPart[] =
    "INSERT INTO information_outgoing_progress(id,next_part) VALUES(?,?) "
    "ON CONFLICT(id) DO UPDATE SET next_part=excluded.next_part;";

struct Content {
  std::string type = "text";
  std::string filename;
  std::string bytes_b64;
};

[[noreturn]] void refuse(const char* message) { throw std::runtime_error(message); }

// The record's content, from information_content when it has a row there.
Content record_content(VedevezEngine& engine, std::string_view info_id,
                       const std::string& plaintext) {
  Content content;
  content.bytes_b64 = base64_encode(plaintext);
  Statement select(engine.db(),
                   "SELECT content_type,filename,bytes_b64 FROM information_content WHERE "
                   "info_id=?;");
  select.bind_text(1, info_id);
  if (select.step_row()) {
    content.type = select.column_text(0);
    content.filename = select.column_text(1);
    content.bytes_b64 = select.column_text(2);
  }
  return content;
}

// The record's recipients with `recipient` added once.
std::string add_recipient(const std::string& list, std::string_view recipient) {
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    if (std::string_view(list).substr(start, comma - start) == recipient) return list;
    start = comma + 1;
  }
  return list.empty() ? std::string(recipient) : list + "," + std::string(recipient);
}

void commit_transfer(VedevezEngine& engine, const std::string& transfer_id,
                     std::string_view info_id, std::string_view recipient, const std::string& kind,
                     std::string_view mode, const std::string& cipher, std::int64_t sent_at,
                     const std::string& parcel_path) {
  sqlite3* db = engine.db();
  // The record's row is written anew when its list of recipients grows (a
  // text record with all its text); the new row holds the same text, so
  // the old one's pages need no zeros.
  const UnzeroedFrees unzeroed(db);
  ImmediateTransaction transaction(db);
  {
    Statement insert(db,
                     "INSERT INTO information_outgoing(id,info_id,peer,kind,mode,cipher,created,"
                     "path) VALUES(?,?,?,?,?,?,?,?);");
    insert.bind_text(1, transfer_id);
    insert.bind_text(2, info_id);
    insert.bind_text(3, recipient);
    insert.bind_text(4, kind);
    insert.bind_text(5, mode);
    insert.bind_text(6, cipher);
    insert.bind_int64(7, sent_at);
    insert.bind_text(8, parcel_path);
    insert.step_done();
  }
  {
    Statement progress(db, kStoreNextPart);
    progress.bind_text(1, transfer_id);
    progress.bind_int64(2, 0);
    progress.step_done();
  }
  std::string recipients;
  {
    Statement select(db, "SELECT source_reference FROM information_records WHERE info_id=?;");
    select.bind_text(1, info_id);
    if (select.step_row()) recipients = select.column_text(0);
  }
  Statement update(db,
                   "UPDATE information_records SET source_reference=?,updated_at=? WHERE "
                   "info_id=?;");
  update.bind_text(1, add_recipient(recipients, recipient));
  update.bind_int64(2, sent_at);
  update.bind_text(3, info_id);
  update.step_done();
  append_operation(engine, "info.send", recipient, "", 0, info_id, transfer_id, "queued",
                   "mode=" + std::string(mode) + "; path=" + parcel_path, "local",
                   engine.node_id());
  transaction.commit();
}

std::vector<Outgoing> due_transfers(VedevezEngine& engine, std::int64_t now) {
  Statement select(engine.db(), kSelectDueTransfers);
  select.bind_int64(1, now);
  std::vector<Outgoing> rows;
  while (select.step_row() && rows.size() < kTransfersPerPass) {
    Outgoing row;
    row.rowid = select.column_int64(0);
    row.id = select.column_text(1);
    row.peer = select.column_text(2);
    row.kind = select.column_text(3);
    row.mode = select.column_text(4);
    row.created = select.column_int64(5);
    row.next_part = select.column_int64(6);
    rows.push_back(std::move(row));
  }
  return rows;
}

void store_next_part(VedevezEngine& engine, const Outgoing& row, std::int64_t next_part) {
  Statement store(engine.db(), kStoreNextPart);
  store.bind_text(1, row.id);
  store.bind_int64(2, next_part);
  store.step_done();
}

void finish_transfer(VedevezEngine& engine, const Outgoing& row) {
  // The parcel file keeps the cipher, so its freed pages need no zeros.
  const UnzeroedFrees unzeroed(engine.db());
  ImmediateTransaction transaction(engine.db());
  for (const char* sql : {"DELETE FROM information_outgoing WHERE id=?;",
                          "DELETE FROM information_outgoing_progress WHERE id=?;"}) {
    Statement remove(engine.db(), sql);
    remove.bind_text(1, row.id);
    remove.step_done();
  }
  record_vedevez_event(engine, "INFO_SUBMITTED", row.id, "to=" + row.peer);
  transaction.commit();
}

void pump_transfer(VedevezEngine& engine, const Outgoing& row) {
  std::size_t cipher_bytes = 0;
  std::size_t parts = 0;
  std::string slices;
  {
    // This pass's slices in one read; the handle goes before anything is
    // written.
    const ValueReader cipher(engine.db(), "information_outgoing", "cipher", row.rowid);
    cipher_bytes = cipher.size();
    parts = information_part_count(cipher_bytes);
    const auto first = static_cast<std::size_t>(std::max<std::int64_t>(row.next_part, 0));
    if (first < parts) {
      slices =
          cipher.read(first * kInformationPartBytes, kPartsPerTransferPass * kInformationPartBytes);
    }
  }
  const LogCheckpointLimit log_limit(engine.db(), cipher_bytes / 2);
  const PartHeader header{engine.node_id(), row.peer, row.created, row.id, row.kind, row.mode};
  std::int64_t next_part = row.next_part;
  for (std::size_t sent = 0;
       sent < kPartsPerTransferPass && next_part < static_cast<std::int64_t>(parts); ++sent) {
    const std::string_view slice =
        std::string_view(slices).substr(sent * kInformationPartBytes, kInformationPartBytes);
    // One commit for the part's rows (container, activity entry, progress)
    // instead of one per row; a failed hand-over leaves none of them.
    ImmediateTransaction transaction(engine.db());
    submit_outbound_container(
        engine, information_part(header, parts, static_cast<std::size_t>(next_part), slice),
        engine.node_id());
    ++next_part;
    store_next_part(engine, row, next_part);
    transaction.commit();
  }
  if (next_part >= static_cast<std::int64_t>(parts)) finish_transfer(engine, row);
}

}  // namespace

Container information_part(const PartHeader& header, std::size_t parts, std::size_t index,
                           std::string_view data) {
  Container part = information_container(
      kPartType, std::string(header.transfer_id) + "-" + std::to_string(index), header.from_node,
      header.to_node, header.created_at);
  part.fields["transfer_id"] = header.transfer_id;
  part.fields["data_kind"] = header.kind;
  part.fields["mode"] = header.mode;
  part.fields["parts"] = std::to_string(parts);
  part.fields["part"] = std::to_string(index);
  part.fields["data"] = data;
  return part;
}

Container information_part(const PartHeader& header, std::string_view cipher, std::size_t index) {
  return information_part(header, information_part_count(cipher.size()), index,
                          cipher.substr(index * kInformationPartBytes, kInformationPartBytes));
}

void write_information_parcel(const PartHeader& header, std::string& cipher,
                              const std::filesystem::path& path) {
  Container parcel = information_container(kParcelType, header.transfer_id, header.from_node,
                                           header.to_node, header.created_at);
  parcel.fields["data_kind"] = header.kind;
  parcel.fields["mode"] = header.mode;
  parcel.fields["cipher"] = std::move(cipher);
  const std::string parcel_text = write_container(parcel);
  cipher = std::move(parcel.fields["cipher"]);
  write_information_file(path, parcel_text);
}

bool is_information_mode(std::string_view word) {
  return std::find(std::begin(kInformationModes), std::end(kInformationModes), word) !=
         std::end(kInformationModes);
}

bool is_confidential_mode(std::string_view mode) { return mode != "first"; }

std::string send_information(VedevezEngine& engine, std::string_view recipient,
                             std::string_view info_id, std::string_view mode) {
  sqlite3* db = engine.db();
  {
    Statement stream(db, "SELECT 1 FROM ic_streams WHERE id=?;");
    stream.bind_text(1, info_id);
    if (stream.step_row()) {
      refuse(
          "Send log archives through Infocenter STREAM / Отправляйте архивы журналов через "
          "Infocenter STREAM");
    }
  }
  // A mail to an id no node can have would wait in the outbox for good.
  if (!is_lower_hex_node_id(recipient)) {
    refuse("Неверный node_id получателя / Invalid recipient node_id");
  }
  if (recipient == engine.node_id()) {
    refuse(
        "Получатель — эта же нода; выберите другую / The recipient is this node itself; choose "
        "another node");
  }
  if (!is_information_mode(mode)) refuse("Invalid encryption mode / Неверный режим шифрования");
  std::string kind;
  std::string plaintext;
  {
    Statement select(db,
                     "SELECT data_kind,plaintext,decryption_state,source_reference FROM "
                     "information_records WHERE info_id=?;");
    select.bind_text(1, info_id);
    if (!select.step_row() || select.column_text(2) != "fully_decrypted") {
      refuse("Сначала расшифруйте запись / Decrypt the record first");
    }
    kind = select.column_text(0);
    plaintext = select.column_text(1);
  }
  if (!is_information_kind(kind)) {
    refuse("Unsupported information type / Неподдерживаемый тип записи");
  }
  Content content = record_content(engine, info_id, plaintext);
  plaintext = std::string();

  const std::string transfer_id = random_hex_id("info-send");
  const std::int64_t sent_at = now_seconds();
  const std::string& own = engine.node_id();
  Container inner = information_container(kContentType, transfer_id, own, recipient, sent_at);
  inner.fields["info_id"] = info_id;
  inner.fields["data_kind"] = kind;
  inner.fields["content_type"] = content.type;
  inner.fields["filename"] = content.filename;
  inner.fields["bytes_b64"] = std::move(content.bytes_b64);

  const std::string external_key = current_node_key(engine, own, kKeyKindExternal);
  if (mode != "first" && external_key.empty()) {
    refuse("Создайте внешний ключ в K / Create an external key in K");
  }
  std::string layer = write_container(inner);
  inner.fields.clear();
  if (mode == "double") {
    const std::string internal_key = current_node_key(engine, own, kKeyKindInternal);
    if (internal_key.empty()) refuse("Внутренний ключ не задан / Internal key is missing");
    layer = wrap_envelope(own, sent_at, layer, internal_key);
  }
  std::string cipher =
      wrap_envelope(own, sent_at, layer, mode == "first" ? std::string_view(own) : external_key);
  layer = std::string();
  if (cipher.size() > kMaxInformationCipherBytes) {
    refuse("Information container too large / Контейнер слишком большой");
  }

  const std::string parcel_path =
      allocate_information_path(engine, InformationFolder::export_folder, recipient).string();
  write_information_parcel({own, recipient, sent_at, transfer_id, kind, mode}, cipher, parcel_path);
  // The transfer row holds the whole cipher: the write-ahead log's file
  // takes it from nothing, and the pump's rows after it start the log again
  // inside that file. The restart copies the cipher holding the writer's
  // lock; the commit's own checkpoint would copy it while another program's
  // pump goes on writing behind it.
  empty_write_ahead_log(db, kLogRestartWait);
  try {
    const LogCheckpointLimit restart_only(db, 0);
    commit_transfer(engine, transfer_id, info_id, recipient, kind, mode, cipher, sent_at,
                    parcel_path);
  } catch (const std::exception&) {
    platform::files::remove_file(parcel_path);
    throw;
  }
  restart_write_ahead_log(db, kLogRestartWait);
  pump_information_outgoing(engine);
  return transfer_id;
}

void send_information_record(VedevezEngine& engine, std::string_view recipient,
                             std::string_view info_id, std::string_view mode) {
  send_information(engine, recipient, info_id, mode);
}

void pump_information_outgoing(VedevezEngine& engine) {
  const std::int64_t now = now_seconds();
  const std::vector<Outgoing> rows = due_transfers(engine, now);
  // Another program's send may just have committed a transfer row, the
  // whole cipher, to the log: copied first, the log starts again with this
  // pass's parts instead of growing past the cipher.
  if (!rows.empty()) checkpoint_write_ahead_log(engine.db());
  for (const Outgoing& row : rows) {
    try {
      pump_transfer(engine, row);
    } catch (const std::exception& e) {
      Statement rest(engine.db(), "UPDATE information_outgoing SET next_attempt=? WHERE id=?;");
      rest.bind_int64(1, now + kRetryDelaySeconds);
      rest.bind_text(2, row.id);
      rest.step_done();
      record_vedevez_event(engine, "INFO_RETRY", row.id, e.what());
    }
  }
}

}  // namespace vedevez
