// The operation journal and its one-time migration from the legacy
// "KIV-OPERATION/1" lines (tag, id, time, ...) to the current form (time,
// id, ...). The migration keeps a copy of the log as it was before its
// first attempt, writes the new text beside the log and moves it over; a
// log that holds no legacy line is left untouched.

#include "vedevez/core/operation_journal.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "platform/files/files.h"
#include "platform/sync/mutex.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/file_status_internal.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

constexpr std::string_view kLegacyTag = "KIV-OPERATION/1\t";

platform::Mutex& operation_log_mutex() {
  static platform::Mutex mutex;
  return mutex;
}

constexpr std::size_t kScanChunk = 1 << 16;

// True when some line of the log begins with the legacy tag (and so is
// longer than 15 bytes). Reads line by line: a long log costs its reading
// time at every start, but never its size in memory.
bool log_has_legacy_line(const std::filesystem::path& log) {
  std::ifstream in(log, std::ios::binary);
  if (!in) throw std::runtime_error("cannot migrate operation log");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(kLegacyTag)) return true;
  }
  if (in.bad()) throw std::runtime_error("cannot migrate operation log");
  return false;
}

// Writes every line of `log`, rewritten, through the ".migrating" file and
// moves it over the log; the log is either untouched or the whole result.
void rewrite_log_file(const std::filesystem::path& log) {
  std::filesystem::path migrating = log;
  migrating += ".migrating";
  // A ".migrating" file is left only by a crash, and the caller holds the
  // database's write lock, which every migrating program takes first.
  platform::files::remove_file(migrating.string());
  std::ifstream in(log, std::ios::binary);
  std::optional<platform::files::DurableWriter> out =
      platform::files::DurableWriter::create(log.string(), migrating.string(), nullptr, 0600);
  if (!in || !out) throw std::runtime_error("cannot migrate operation log");
  std::string buffer;
  for (std::string line; std::getline(in, line);) {
    buffer += rewrite_operation_line(line);
    buffer += '\n';
    if (buffer.size() >= kScanChunk) {
      if (!out->write(buffer)) throw std::runtime_error("cannot write migrated operation log");
      buffer.clear();
    }
  }
  if (in.bad() || !out->write(buffer)) {
    throw std::runtime_error("cannot write migrated operation log");
  }
  std::string error;
  if (!out->commit(&error)) {
    throw std::runtime_error(error.rfind("rename", 0) == 0 ? "cannot replace migrated operation log"
                                                           : "cannot write migrated operation log");
  }
}

void migrate_log_file(const std::filesystem::path& log) {
  if (!log_has_legacy_line(log)) return;
  std::filesystem::path backup = log;
  backup += ".pre-time-first.bak";
  if (!file_exists(backup)) {
    // Through a name of its own, flushed and renamed: a copy cut short by a
    // kill would otherwise stay as "the original" for every later start.
    std::string error;
    if (!platform::files::durable_copy_via(log.string(), backup.string(),
                                           backup.string() + "." + random_hex_id("copy") + ".tmp",
                                           &error, 0600)) {
      throw std::runtime_error("cannot copy operation log: " + error);
    }
  }
  rewrite_log_file(log);
}

void migrate_canonical_lines(sqlite3* db) {
  std::vector<std::pair<std::string, std::string>> updates;
  {
    Statement select(db,
                     "SELECT operation_id, canonical_line FROM operations "
                     "WHERE substr(canonical_line, 1, 16) = ?1;");
    select.bind_text(1, kLegacyTag);
    while (select.step_row()) {
      updates.emplace_back(select.column_text(0), rewrite_operation_line(select.column_text(1)));
    }
  }
  Statement update(db, "UPDATE operations SET canonical_line = ?1 WHERE operation_id = ?2;");
  for (const auto& [operation_id, line] : updates) {
    update.reset();
    update.bind_text(1, line);
    update.bind_text(2, operation_id);
    update.step_done();
  }
}

bool has_legacy_rows(sqlite3* db) {
  Statement select(db,
                   "SELECT 1 FROM operations WHERE substr(canonical_line, 1, 16) = ?1 LIMIT 1;");
  select.bind_text(1, kLegacyTag);
  return select.step_row();
}

}  // namespace

std::string operation_canonical_line(const OperationRecord& record) {
  std::string line = std::to_string(record.operation_time);
  for (const std::string* field : {&record.operation_id, &record.kind, &record.node_sender,
                                   &record.node_receiver, &record.currency_id}) {
    line += '\t';
    line += *field;
  }
  line += '\t';
  line += format_minor_amount(record.amount_atoms);
  line += '\t';
  line += record.order_id;
  line += '\t';
  line += record.connected_operation_id;
  line += "\t0\t0\t";
  line += record.status;
  line += '\t';
  line += base::percent_encode(record.payload);
  return line;
}

std::string operation_log_path(const VedevezEngine& engine) {
  return engine.file(engine.node_id() + ".vedevez.operation.log");
}

std::string append_operation(VedevezEngine& engine, std::string_view kind,
                             std::string_view node_receiver, std::string_view currency_id,
                             std::int64_t amount_atoms, std::string_view order_id,
                             std::string_view connected_operation_id, std::string_view status,
                             std::string_view payload, std::string_view source,
                             std::string_view node_sender) {
  OperationRecord record;
  record.operation_id = random_hex_id("op");
  record.operation_time = now_seconds();
  record.kind = kind;
  record.node_sender = node_sender.empty() ? engine.node_id() : std::string(node_sender);
  record.node_receiver = node_receiver;
  record.currency_id = currency_id;
  record.amount_atoms = amount_atoms;
  record.order_id = order_id;
  record.connected_operation_id = connected_operation_id;
  record.status = status;
  record.payload = payload;
  record.source = source;
  record.canonical_line = operation_canonical_line(record);

  Statement insert(engine.db(),
                   "INSERT INTO operations(operation_id, operation_time, kind, node_sender, "
                   "node_receiver, currency_id, amount_atoms, order_id, connected_operation_id, "
                   "has_protection_key, protection_time, status, payload, canonical_line, source) "
                   "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, 0, ?10, ?11, ?12, ?13);");
  insert.bind_text(1, record.operation_id);
  insert.bind_int64(2, record.operation_time);
  insert.bind_text(3, record.kind);
  insert.bind_text(4, record.node_sender);
  insert.bind_text(5, record.node_receiver);
  insert.bind_text(6, record.currency_id);
  insert.bind_int64(7, record.amount_atoms);
  insert.bind_text(8, record.order_id);
  insert.bind_text(9, record.connected_operation_id);
  insert.bind_text(10, record.status);
  insert.bind_text(11, record.payload);
  insert.bind_text(12, record.canonical_line);
  insert.bind_text(13, record.source);
  insert.step_done();

  {
    platform::MutexLock lock(operation_log_mutex());
    if (!platform::files::append_file(operation_log_path(engine), record.canonical_line + "\n",
                                      nullptr, 0600)) {
      throw std::runtime_error("cannot append operation log");
    }
  }
  return record.operation_id;
}

std::string rewrite_operation_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 16 || line.substr(0, kLegacyTag.size()) != kLegacyTag) {
    return std::string(line);
  }
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (fields.size() < 14) return std::string(line);
  std::string result(fields[2]);
  result += '\t';
  result += fields[1];
  for (std::size_t i = 3; i < fields.size(); ++i) {
    result += '\t';
    result += fields[i];
  }
  return result;
}

void migrate_operation_log(VedevezEngine& engine) {
  const std::filesystem::path log = operation_log_path(engine);
  const std::filesystem::path legacy = engine.file(engine.node_id() + ".operation.log");
  // Almost every start finds nothing to do, and tells so without a lock.
  // Otherwise the work runs under the database's write lock, which every
  // program migrating this directory takes first, and is decided again
  // there: another program may have done it meanwhile.
  const bool may_rename = file_exists(legacy) && !file_exists(log);
  const bool may_rewrite = !may_rename && file_exists(log) && log_has_legacy_line(log);
  if (!may_rename && !may_rewrite && !has_legacy_rows(engine.db())) return;

  ImmediateTransaction transaction(engine.db());
  if (file_exists(legacy) && !file_exists(log)) {
    std::error_code error;
    std::filesystem::rename(legacy, log, error);
    if (error) {
      throw std::runtime_error("cannot rename legacy Vedevez operation log: " + error.message());
    }
  }
  if (file_exists(log)) migrate_log_file(log);
  migrate_canonical_lines(engine.db());
  transaction.commit();
}

}  // namespace vedevez
