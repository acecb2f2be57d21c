// The operation journal and its one-time migration from the legacy
// "KIV-OPERATION/1" lines (tag, id, time, ...) to the current form (time,
// id, ...). The migration keeps a copy of the log as it was before its
// first attempt, writes the new text beside the log and moves it over; a
// log that holds no legacy line is left untouched.

#include "vedevez/core/operation_journal.h"

#include <filesystem>
#include <fstream>
#include <sstream>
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

bool is_legacy_line(std::string_view line) {
  return line.size() > 15 && line.substr(0, kLegacyTag.size()) == kLegacyTag;
}

// Lines split at LF; a last line without LF counts, the empty tail after a
// final LF does not.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::optional<std::string> read_binary(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

void migrate_log_file(const std::filesystem::path& log) {
  const std::optional<std::string> original = read_binary(log);
  if (!original) throw std::runtime_error("cannot migrate operation log");
  const std::vector<std::string> lines = split_lines(*original);
  bool has_legacy = false;
  for (const std::string& line : lines) has_legacy = has_legacy || is_legacy_line(line);
  if (!has_legacy) return;

  std::filesystem::path backup = log;
  backup += ".pre-time-first.bak";
  if (!file_exists(backup)) std::filesystem::copy_file(log, backup);

  std::filesystem::path migrating = log;
  migrating += ".migrating";
  {
    std::ofstream out(migrating, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot migrate operation log");
    for (const std::string& line : lines) out << rewrite_operation_line(line) << '\n';
    out.close();
    if (!out) throw std::runtime_error("cannot write migrated operation log");
  }
  if (platform::files::move_replace(migrating.string(), log.string())) return;
  // The move failed: copy the migrated text over the log instead, and put the
  // original back when that fails too.
  const std::optional<std::string> migrated = read_binary(migrating);
  bool copied = false;
  if (migrated) {
    std::ofstream out(log, std::ios::binary | std::ios::trunc);
    out << *migrated;
    out.close();
    copied = static_cast<bool>(out);
  }
  if (!copied) {
    std::error_code ignored;
    std::filesystem::copy_file(backup, log, std::filesystem::copy_options::overwrite_existing,
                               ignored);
    throw std::runtime_error(
        "cannot replace migrated operation log; original restored from backup");
  }
  std::error_code ignored;
  std::filesystem::remove(migrating, ignored);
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
  if (updates.empty()) return;
  ImmediateTransaction transaction(db);
  Statement update(db, "UPDATE operations SET canonical_line = ?1 WHERE operation_id = ?2;");
  for (const auto& [operation_id, line] : updates) {
    update.reset();
    update.bind_text(1, line);
    update.bind_text(2, operation_id);
    update.step_done();
  }
  transaction.commit();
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
    std::ofstream out(operation_log_path(engine), std::ios::binary | std::ios::app);
    if (out) out << record.canonical_line << '\n';
    out.close();
    if (!out) throw std::runtime_error("cannot append operation log");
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
  if (file_exists(legacy) && !file_exists(log)) {
    std::error_code error;
    std::filesystem::rename(legacy, log, error);
    if (error) {
      throw std::runtime_error("cannot rename legacy Vedevez operation log: " + error.message());
    }
  }
  if (file_exists(log)) migrate_log_file(log);
  migrate_canonical_lines(engine.db());
}

}  // namespace vedevez
