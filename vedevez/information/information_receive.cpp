// Receiving information records whole or in parts, and importing parcel
// files.
//
// A transfer received in parts ("received-<sender>-<transfer id>"):
//   first part      handle_info_part: information_incoming row (ready 0),
//                   an "encrypted" record without envelope, one part row;
//   more parts      more part rows in any order, duplicates ignored; each
//                   new one renews the record's updated_at;
//   complete        the part that completes the set assembles the envelope,
//                   writes the parcel to Import, sets container_text and
//                   ready 1 and deletes the part rows, in the same
//                   transaction as its own part row;
//   expired         expire_incomplete_transfers: no new part for the
//                   lifetime, so rows, parts and record go.
// Each part is one immediate transaction, so a crash leaves a transfer as
// it was before the part or with the part fully applied. A parcel import
// checks that its cipher is one whole envelope of its sender, then stores
// all its parts in one transaction: it completes the transfer or leaves it
// as it was. A complete transfer whose envelope never opened with the keys
// at hand (a parcel imported before any key of its sender was known) takes
// a later copy of the same transfer: a parcel that opens, or the sender's
// own mail parts, collected beside it until they are all in.

#include "vedevez/information/information_receive.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/sync/mutex.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/envelope.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/operation_journal.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/core/whole_file.h"
#include "vedevez/information/information_folders.h"
#include "vedevez/information/information_internal.h"
#include "vedevez/information/information_records.h"
#include "vedevez/information/information_send.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxTransferIdLength = 100;
// Twice the largest outer envelope, for its percent-encoding.
constexpr std::uintmax_t kMaxParcelFileBytes = 100663296;

constexpr char kInsertWholeRecord[] =
    "INSERT INTO information_records(info_id,owner_node_id,source_node_id,\n"
    "data_kind,decryption_state,plaintext,container_text,source_type,source_reference,created_at,"
    "updated_at)\n"
    "VALUES(?,?,?,?,'fully_decrypted',?,?,'mail',?,?,?) ON CONFLICT(info_id) DO NOTHING;";

struct Part {
  std::string transfer_id;
  std::string kind;
  std::string mode;
  std::string data;
  std::int64_t parts = 0;
  std::int64_t part = 0;
};

struct Incoming {
  std::string path;
  std::string peer;
  std::string kind;
  std::string mode;
  std::int64_t parts = 0;
  std::int64_t created = 0;
  bool is_ready = false;
};

[[noreturn]] void refuse(const char* message) { throw std::runtime_error(message); }

// True when `text` is one whole envelope whose node id is `sender`.
bool is_envelope_of(std::string_view text, const std::string& sender) {
  const std::optional<std::string_view> node_id = envelope_node_id(text);
  return node_id && *node_id == sender;
}

Part read_part(VedevezEngine& engine, const Container& container, const std::string& sender) {
  Part part;
  part.transfer_id = required_field(container, "transfer_id");
  part.kind = required_field(container, "data_kind");
  part.mode = required_field(container, "mode");
  part.data = required_field(container, "data");
  part.parts = integer_field(container, "parts");
  part.part = integer_field(container, "part");
  const bool is_last = part.part == part.parts - 1;
  if (!is_hex_node_id(sender) || container.from_node != sender ||
      container.to_node != engine.node_id() ||
      !is_identifier(part.transfer_id, kMaxTransferIdLength) || !is_information_kind(part.kind) ||
      !is_information_mode(part.mode) || part.parts < 1 || part.parts > kMaxInformationParts ||
      part.part < 0 || part.part >= part.parts || part.data.size() > kInformationPartBytes ||
      (!is_last && part.data.size() != kInformationPartBytes)) {
    refuse("Invalid information part");
  }
  return part;
}

std::optional<Incoming> read_incoming(sqlite3* db, const std::string& record_id) {
  Statement select(db,
                   "SELECT path,peer,kind,mode,parts,created,ready FROM information_incoming "
                   "WHERE id=?;");
  select.bind_text(1, record_id);
  if (!select.step_row()) return std::nullopt;
  Incoming row;
  row.path = select.column_text(0);
  row.peer = select.column_text(1);
  row.kind = select.column_text(2);
  row.mode = select.column_text(3);
  row.parts = select.column_int64(4);
  row.created = select.column_int64(5);
  row.is_ready = select.column_int64(6) == 1;
  return row;
}

void require_same_metadata(const Incoming& row, const Part& part, const std::string& sender,
                           std::int64_t created) {
  if (row.peer != sender || row.kind != part.kind || row.mode != part.mode ||
      row.parts != part.parts || row.created != created) {
    refuse("Conflicting information metadata");
  }
}

// The record under a receiving id must be the sender's own mail record:
// an INFO container of another peer may have taken the id first.
void require_receiving_record(sqlite3* db, const std::string& record_id,
                              const std::string& sender) {
  Statement select(db,
                   "SELECT owner_node_id,source_type,decryption_state FROM information_records "
                   "WHERE info_id=?;");
  select.bind_text(1, record_id);
  if (!select.step_row() || select.column_text(0) != sender || select.column_text(1) != "mail" ||
      select.column_text(2) != "encrypted") {
    refuse("Conflicting information metadata");
  }
}

// Refuses a new transfer that would take the sender over its bound of
// incomplete ones (this transfer's row included).
void require_room_for_transfer(sqlite3* db, const std::string& sender) {
  Statement select(db,
                   "SELECT count(*),coalesce(sum(parts),0) FROM information_incoming WHERE "
                   "peer=? AND ready=0;");
  select.bind_text(1, sender);
  if (!select.step_row()) return;
  const std::int64_t count = select.column_int64(0);
  const std::int64_t announced = select.column_int64(1) * std::int64_t{kInformationPartBytes};
  if (count > kMaxIncompleteTransfersPerSender || announced > kMaxIncompleteBytesPerSender) {
    refuse("Too many incomplete information transfers from this sender");
  }
}

void run(sqlite3* db, const char* sql, std::string_view text) {
  Statement statement(db, sql);
  statement.bind_text(1, text);
  statement.step_done();
}

void set_container_text(sqlite3* db, const std::string& record_id, std::string_view envelope,
                        std::int64_t now) {
  Statement update(db,
                   "UPDATE information_records SET container_text=?,updated_at=? WHERE "
                   "info_id=?;");
  update.bind_text(1, envelope);
  update.bind_int64(2, now);
  update.bind_text(3, record_id);
  update.step_done();
}

// Where a part of `record_id` goes: the incoming row's parcel path, or a
// new one for a transfer not seen yet (allocated in a transaction of its
// own). Empty when the transfer is complete already.
std::optional<std::string> part_path(VedevezEngine& engine, const Part& part,
                                     const std::string& record_id, const std::string& sender,
                                     std::int64_t created, bool& is_new) {
  const std::optional<Incoming> first_look = read_incoming(engine.db(), record_id);
  is_new = !first_look;
  if (first_look) {
    require_same_metadata(*first_look, part, sender, created);
    if (first_look->is_ready) return std::nullopt;
    return first_look->path;
  }
  return allocate_information_path(engine, InformationFolder::import_folder, sender).string();
}

// Stores `part` of `record_id`; false when the same part is there already.
// Throws "Conflicting information part" when a different one is.
bool add_part(sqlite3* db, const std::string& record_id, const Part& part) {
  {
    Statement stored(db, "SELECT data FROM information_parts WHERE id=? AND part=?;");
    stored.bind_text(1, record_id);
    stored.bind_int64(2, part.part);
    if (stored.step_row()) {
      if (stored.column_text(0) != part.data) refuse("Conflicting information part");
      return false;
    }
  }
  Statement insert(db, "INSERT OR IGNORE INTO information_parts VALUES(?,?,?);");
  insert.bind_text(1, record_id);
  insert.bind_int64(2, part.part);
  insert.bind_text(3, part.data);
  insert.step_done();
  return true;
}

// The stored parts of `record_id` joined in order once all `parts` are in.
std::optional<std::string> assembled_parts(sqlite3* db, const std::string& record_id,
                                           std::int64_t parts) {
  {
    Statement count(db, "SELECT count(*) FROM information_parts WHERE id=?;");
    count.bind_text(1, record_id);
    if (!count.step_row() || count.column_int64(0) != parts) return std::nullopt;
  }
  std::string assembled;
  assembled.reserve(static_cast<std::size_t>(parts) * kInformationPartBytes);
  Statement slices(db, "SELECT data FROM information_parts WHERE id=? ORDER BY part;");
  slices.bind_text(1, record_id);
  while (slices.step_row()) assembled += slices.column_text(0);
  return assembled;
}

// A parcel path of a transfer lies right in Import and is no link.
void require_import_path(VedevezEngine& engine, const fs::path& parcel_path) {
  if (parcel_path.parent_path() !=
          prepare_information_folder(engine, InformationFolder::import_folder) ||
      is_link(parcel_path)) {
    refuse("Invalid import path");
  }
}

// Stores one part inside the caller's immediate transaction and, when it
// is the last one missing, assembles the transfer. `is_bounded`: a new
// transfer must fit the sender's bound. False when the transfer turned out
// to be complete already, so nothing was stored.
bool store_part(VedevezEngine& engine, const Part& part, const std::string& record_id,
                const std::string& sender, std::int64_t created, std::string path, bool is_new,
                bool is_bounded) {
  sqlite3* db = engine.db();
  const std::int64_t now = now_seconds();
  if (is_new) expire_incomplete_transfers(engine, now);
  {
    Statement insert(db, "INSERT OR IGNORE INTO information_incoming VALUES(?,?,?,?,?,?,?,?,0);");
    insert.bind_text(1, record_id);
    insert.bind_text(2, part.transfer_id);
    insert.bind_text(3, sender);
    insert.bind_text(4, part.kind);
    insert.bind_text(5, part.mode);
    insert.bind_int64(6, part.parts);
    insert.bind_int64(7, created);
    insert.bind_text(8, path);
    insert.step_done();
  }
  if (changes(db) == 1 && is_bounded) require_room_for_transfer(db, sender);
  // Another program may have started or finished the transfer since the
  // first look; its row holds.
  const Incoming row = *read_incoming(db, record_id);
  require_same_metadata(row, part, sender, created);
  if (row.is_ready) return false;
  path = row.path;
  {
    Statement insert(db,
                     "INSERT OR IGNORE INTO information_records(info_id,owner_node_id,"
                     "source_node_id,data_kind,decryption_state,source_type,source_reference,"
                     "created_at,updated_at) VALUES(?,?,?,?,'encrypted','mail',?,?,?);");
    insert.bind_text(1, record_id);
    insert.bind_text(2, sender);
    insert.bind_text(3, sender);
    insert.bind_text(4, part.kind);
    insert.bind_text(5, part.transfer_id);
    insert.bind_int64(6, created);
    insert.bind_int64(7, now);
    insert.step_done();
  }
  require_receiving_record(db, record_id, sender);
  if (!add_part(db, record_id, part)) return true;
  {
    Statement renew(db, "UPDATE information_records SET updated_at=? WHERE info_id=?;");
    renew.bind_int64(1, now);
    renew.bind_text(2, record_id);
    renew.step_done();
  }
  std::optional<std::string> whole = assembled_parts(db, record_id, part.parts);
  if (!whole) return true;
  std::string assembled = std::move(*whole);
  if (!is_envelope_of(assembled, sender)) refuse("Invalid assembled envelope");
  const fs::path parcel_path(path);
  require_import_path(engine, parcel_path);
  write_information_parcel(
      {sender, engine.node_id(), created, part.transfer_id, part.kind, part.mode}, assembled,
      parcel_path);

  set_container_text(db, record_id, assembled, now);
  run(db, "UPDATE information_incoming SET ready=1 WHERE id=?;", record_id);
  {
    // The record and the parcel file keep the parts' bytes, so their freed
    // pages need no zeros.
    const UnzeroedFrees unzeroed(db);
    run(db, "DELETE FROM information_parts WHERE id=?;", record_id);
  }
  append_operation(engine, "info.receive", engine.node_id(), "", 0, record_id, part.transfer_id,
                   "encrypted", "kind=" + part.kind + "; path=" + path, "kiv_mail", sender);
  return true;
}

// The envelope of a received record that was never decrypted; empty for
// any other record.
std::string never_decrypted_envelope(sqlite3* db, const std::string& record_id) {
  Statement select(db,
                   "SELECT container_text FROM information_records WHERE info_id=? AND "
                   "decryption_state='encrypted' AND source_type='mail';");
  select.bind_text(1, record_id);
  return select.step_row() ? select.column_text(0) : std::string();
}

// A complete transfer whose envelope never opened with the keys known now
// (and never decrypted) takes `cipher`, a copy of the same transfer that
// opens: its record, its parcel file and its part count. False when there
// is no such transfer, so the import goes on as usual.
bool replace_unopened_envelope(VedevezEngine& engine, const PartHeader& header,
                               const std::string& record_id, std::string cipher) {
  sqlite3* db = engine.db();
  ImmediateTransaction transaction(db);
  const std::optional<Incoming> row = read_incoming(db, record_id);
  if (!row || !row->is_ready || row->peer != header.from_node || row->kind != header.kind ||
      row->mode != header.mode || row->created != header.created_at) {
    return false;
  }
  const std::string stored = never_decrypted_envelope(db, record_id);
  if (stored.empty() || stored == cipher ||
      check_outer_envelope(engine, stored, row->peer, row->mode) == OuterEnvelopeCheck::opens) {
    return false;
  }
  const fs::path parcel_path(row->path);
  require_import_path(engine, parcel_path);
  {
    Statement update(db, "UPDATE information_incoming SET parts=? WHERE id=?;");
    update.bind_int64(1, static_cast<std::int64_t>(information_part_count(cipher.size())));
    update.bind_text(2, record_id);
    update.step_done();
  }
  set_container_text(db, record_id, cipher, now_seconds());
  write_information_parcel(header, cipher, parcel_path);
  transaction.commit();
  return true;
}

// Whether a stored envelope opened with the keys known at its last look,
// by node directory and record id. An envelope that opened always opens,
// so that answer is kept; one that did not is looked at again once the
// sender has more keys or the record holds another envelope. Spares each
// late part the opening of up to 48 MiB.
struct EnvelopeLook {
  std::int64_t sender_keys = 0;
  std::size_t envelope_bytes = 0;
  bool opens = false;
};
struct OpenedEnvelopes {
  platform::Mutex mutex;
  std::map<std::string, EnvelopeLook> by_record GUARDED_BY(mutex);
};

bool stored_envelope_opens(VedevezEngine& engine, const std::string& record_id,
                           const std::string& stored, const std::string& sender,
                           std::string_view mode) {
  static OpenedEnvelopes cache;
  Statement count(engine.db(), "SELECT count(*) FROM node_keys WHERE node_id=?;");
  count.bind_text(1, sender);
  const std::int64_t keys = count.step_row() ? count.column_int64(0) : 0;
  count.reset();
  const std::string key = engine.node_directory().string() + "\n" + record_id;
  {
    platform::MutexLock lock(cache.mutex);
    const auto found = cache.by_record.find(key);
    if (found != cache.by_record.end() && found->second.envelope_bytes == stored.size() &&
        (found->second.opens || found->second.sender_keys == keys)) {
      return found->second.opens;
    }
  }
  const bool opens =
      check_outer_envelope(engine, stored, sender, mode) == OuterEnvelopeCheck::opens;
  platform::MutexLock lock(cache.mutex);
  if (cache.by_record.size() > 4096) cache.by_record.clear();
  cache.by_record[key] = EnvelopeLook{keys, stored.size(), opens};
  return opens;
}

// A part from the sender's own mail for a complete transfer whose envelope
// does not open with the keys known now and was never decrypted: the
// stored copy may be a damaged parcel imported before any key was known.
// The parts are collected beside it while it stays as it is, and once they
// are all in, a copy that differs takes its place. False when the transfer
// is no such one.
bool collect_later_copy(VedevezEngine& engine, const Part& part, const std::string& record_id,
                        const std::string& sender, std::int64_t created) {
  sqlite3* db = engine.db();
  const std::optional<Incoming> row = read_incoming(db, record_id);
  if (!row || !row->is_ready || row->peer != sender || row->kind != part.kind ||
      row->mode != part.mode || row->created != created) {
    return false;
  }
  const std::string stored = never_decrypted_envelope(db, record_id);
  if (stored.empty() || stored_envelope_opens(engine, record_id, stored, sender, part.mode)) {
    return false;
  }
  ImmediateTransaction transaction(db);
  if (!add_part(db, record_id, part)) return true;
  std::optional<std::string> whole = assembled_parts(db, record_id, part.parts);
  if (!whole) {
    transaction.commit();
    return true;
  }
  std::string assembled = std::move(*whole);
  if (check_outer_envelope(engine, assembled, sender, part.mode) == OuterEnvelopeCheck::damaged) {
    refuse("Invalid assembled envelope");
  }
  if (assembled != stored) {
    const fs::path parcel_path(row->path);
    require_import_path(engine, parcel_path);
    Statement update(db, "UPDATE information_incoming SET parts=? WHERE id=?;");
    update.bind_int64(1, part.parts);
    update.bind_text(2, record_id);
    update.step_done();
    set_container_text(db, record_id, assembled, now_seconds());
    write_information_parcel(
        {sender, engine.node_id(), created, part.transfer_id, part.kind, part.mode}, assembled,
        parcel_path);
  }
  {
    const UnzeroedFrees unzeroed(db);
    run(db, "DELETE FROM information_parts WHERE id=?;", record_id);
  }
  transaction.commit();
  return true;
}

}  // namespace

void handle_info(VedevezEngine& engine, const Container& container, const std::string& sender) {
  const std::string& info_id = required_field(container, "info_id");
  const std::string& kind = required_field(container, "data_kind");
  const std::string& text = required_field(container, "text");
  sqlite3* db = engine.db();
  ImmediateTransaction transaction(db);
  Statement insert(db, kInsertWholeRecord);
  insert.bind_text(1, info_id);
  insert.bind_text(2, sender);
  insert.bind_text(3, sender);
  insert.bind_text(4, kind);
  insert.bind_text(5, text);
  insert.bind_text(6, write_container(container));
  insert.bind_text(7, container.container_id);
  insert.bind_int64(8, container.created_at);
  insert.bind_int64(9, now_seconds());
  insert.step_done();
  record_vedevez_event(engine, "INFORMATION_RECEIVED", info_id, "kind=" + kind);
  transaction.commit();
}

void handle_info_part(VedevezEngine& engine, const Container& container,
                      const std::string& sender) {
  const Part part = read_part(engine, container, sender);
  const std::string record_id = receiving_record_id(sender, part.transfer_id);
  if (collect_later_copy(engine, part, record_id, sender, container.created_at)) return;
  bool is_new = false;
  const std::optional<std::string> path =
      part_path(engine, part, record_id, sender, container.created_at, is_new);
  if (!path) return;  // a late duplicate of a finished transfer
  ImmediateTransaction transaction(engine.db());
  if (store_part(engine, part, record_id, sender, container.created_at, *path, is_new, true)) {
    transaction.commit();
  }
}

std::string import_information_parcel(VedevezEngine& engine, const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("status", path, error);
  }
  if (!fs::is_regular_file(status) || fs::file_size(path) > kMaxParcelFileBytes) {
    refuse("Invalid container file / Неверный файл контейнера");
  }
  const std::optional<Container> parcel = parse_container(read_whole_file(path.string()));
  if (!parcel || parcel->type != kParcelType || parcel->to_node != engine.node_id()) {
    refuse(
        "Контейнер адресован другой ноде или имеет неверный формат / Wrong recipient or "
        "container format");
  }
  const std::string& cipher = required_field(*parcel, "cipher");
  if (cipher.size() > kMaxInformationCipherBytes) refuse("Invalid ciphertext size");
  const std::string& kind = required_field(*parcel, "data_kind");
  const std::string& mode = required_field(*parcel, "mode");
  // A damaged cipher would complete the transfer with bytes that never
  // open, and the genuine parts would then be dropped as repeats.
  if (!is_envelope_of(cipher, parcel->from_node)) refuse("Invalid information envelope");
  const OuterEnvelopeCheck check = check_outer_envelope(engine, cipher, parcel->from_node, mode);
  if (check == OuterEnvelopeCheck::damaged) refuse("Invalid information envelope");
  if (check == OuterEnvelopeCheck::no_key_opens) refuse(kParcelDoesNotOpen);
  const PartHeader header{
      parcel->from_node, parcel->to_node, parcel->created_at, parcel->container_id, kind, mode};
  const std::size_t parts = information_part_count(cipher.size());
  const std::string record_id = receiving_record_id(parcel->from_node, parcel->container_id);
  if (check == OuterEnvelopeCheck::opens &&
      replace_unopened_envelope(engine, header, record_id, cipher)) {
    return record_id;
  }

  // Every part in one transaction, so a failing import stores nothing.
  Part first = read_part(engine, information_part(header, cipher, 0), parcel->from_node);
  bool is_new = false;
  const std::optional<std::string> parcel_path =
      part_path(engine, first, record_id, parcel->from_node, parcel->created_at, is_new);
  if (!parcel_path) return record_id;
  ImmediateTransaction transaction(engine.db());
  for (std::size_t index = 0; index < parts; ++index) {
    const Part part =
        index == 0 ? std::move(first)
                   : read_part(engine, information_part(header, cipher, index), parcel->from_node);
    if (!store_part(engine, part, record_id, parcel->from_node, parcel->created_at, *parcel_path,
                    is_new && index == 0, false)) {
      break;  // completed meanwhile by another program
    }
  }
  transaction.commit();
  return record_id;
}

void expire_incomplete_transfers(VedevezEngine& engine, std::int64_t now) {
  sqlite3* db = engine.db();
  std::vector<std::string> expired;
  {
    Statement select(db,
                     "SELECT i.id FROM information_incoming i LEFT JOIN information_records r "
                     "ON r.info_id=i.id WHERE i.ready=0 AND (r.info_id IS NULL OR "
                     "r.updated_at<?);");
    select.bind_int64(1, now - kIncompleteTransferLifetimeSeconds);
    while (select.step_row()) expired.push_back(select.column_text(0));
  }
  {
    // Parts collected beside a complete transfer that stopped coming.
    Statement stale(db,
                    "DELETE FROM information_parts WHERE id IN (SELECT i.id FROM "
                    "information_incoming i JOIN information_records r ON r.info_id=i.id WHERE "
                    "i.ready=1 AND r.updated_at<?);");
    stale.bind_int64(1, now - kIncompleteTransferLifetimeSeconds);
    stale.step_done();
  }
  for (const std::string& id : expired) {
    run(db, "DELETE FROM information_parts WHERE id=?;", id);
    run(db, "DELETE FROM information_incoming WHERE id=?;", id);
    run(db,
        "DELETE FROM information_records WHERE info_id=? AND decryption_state='encrypted' AND "
        "container_text='';",
        id);
  }
}

}  // namespace vedevez
