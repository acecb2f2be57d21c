// Local information records: texts, files copied into the database, and
// the dump of records into one text file.

#include "vedevez/information/information_records.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "vedevez/core/clock.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/operation_journal.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/core/whole_file.h"
#include "vedevez/information/information_internal.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;

constexpr char kTextRefused[] =
    "Выберите тип из списка и введите текст до 16 MiB / Select a listed type and enter text up to "
    "16 MiB";
constexpr char kKindRefused[] = "Выберите тип из списка / Select a listed information type";
constexpr char kFileRefused[] = "Выберите файл до 16 MiB / Select a file up to 16 MiB";
constexpr char kFileGrew[] = "File too large / Файл слишком большой";

constexpr char kInsertText[] =
    "INSERT INTO information_records(info_id,owner_node_id,source_node_id,\n"
    "data_kind,decryption_state,plaintext,container_text,source_type,created_at,updated_at)\n"
    "VALUES(?,?,?,?,'fully_decrypted',?,'','local',?,?);";
constexpr char kInsertFile[] =
    "INSERT INTO information_records(info_id,owner_node_id,source_node_id,data_kind,"
    "decryption_state,plaintext,source_type,created_at,updated_at) "
    "VALUES(?,?,?,?,'fully_decrypted',?,'local_file',?,?);";

// Binds id, own node id twice, kind, plaintext and now twice.
void insert_local_record(VedevezEngine& engine, const char* sql, const std::string& info_id,
                         std::string_view data_kind, std::string_view plaintext, std::int64_t now) {
  Statement insert(engine.db(), sql);
  insert.bind_text(1, info_id);
  insert.bind_text(2, engine.node_id());
  insert.bind_text(3, engine.node_id());
  insert.bind_text(4, data_kind);
  insert.bind_text(5, plaintext);
  insert.bind_int64(6, now);
  insert.bind_int64(7, now);
  insert.step_done();
}

}  // namespace

bool is_information_kind(std::string_view word) {
  return std::find(std::begin(kInformationKinds), std::end(kInformationKinds), word) !=
         std::end(kInformationKinds);
}

std::string create_information_record(VedevezEngine& engine, std::string_view data_kind,
                                      std::string_view text) {
  if (!is_information_kind(data_kind) || text.empty() ||
      text.size() > kMaxInformationContentBytes) {
    throw std::runtime_error(kTextRefused);
  }
  const std::string info_id = random_hex_id("info");
  insert_local_record(engine, kInsertText, info_id, data_kind, text, now_seconds());
  append_operation(engine, "info.create", "", "", 0, info_id, "", "active",
                   "kind=" + std::string(data_kind), "local", engine.node_id());
  return info_id;
}

std::string prepare_information_file(VedevezEngine& engine, std::string_view data_kind,
                                     const fs::path& path) {
  if (!is_information_kind(data_kind)) throw std::runtime_error(kKindRefused);
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("status", path, error);
  }
  if (!fs::is_regular_file(status) || fs::file_size(path) > kMaxInformationContentBytes) {
    throw std::runtime_error(kFileRefused);
  }
  const std::string bytes = read_whole_file(path.string());
  if (bytes.size() > kMaxInformationContentBytes) throw std::runtime_error(kFileGrew);

  const std::string info_id = random_hex_id("info");
  const std::string absolute = fs::absolute(path).string();
  const std::int64_t now = now_seconds();
  ImmediateTransaction transaction(engine.db());
  insert_local_record(engine, kInsertFile, info_id, data_kind, absolute, now);
  Statement content(engine.db(), "INSERT INTO information_content VALUES(?,'file',?,?);");
  content.bind_text(1, info_id);
  content.bind_text(2, path.filename().string());
  content.bind_text(3, base64_encode(bytes));
  content.step_done();
  append_operation(engine, "info.prepare_file", "", "", 0, info_id, "", "prepared",
                   "kind=" + std::string(data_kind) + "; path=" + absolute, "local",
                   engine.node_id());
  transaction.commit();
  return info_id;
}

std::int64_t export_information_records(VedevezEngine& engine, const fs::path& output,
                                        std::string_view owner_node_id) {
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error("cannot create export file");
  Statement select(engine.db(),
                   owner_node_id.empty()
                       ? "SELECT container_text,plaintext FROM information_records ORDER BY "
                         "created_at,info_id;"
                       : "SELECT container_text,plaintext FROM information_records WHERE "
                         "owner_node_id=? ORDER BY created_at,info_id;");
  if (!owner_node_id.empty()) select.bind_text(1, owner_node_id);
  std::int64_t count = 0;
  while (select.step_row()) {
    std::string line = select.column_text(0);
    if (line.empty()) line = select.column_text(1);
    line += '\n';
    file.write(line.data(), static_cast<std::streamsize>(line.size()));
    ++count;
  }
  if (!file.flush()) throw std::runtime_error("cannot write export file");
  return count;
}

std::optional<InformationRecord> read_information_record(VedevezEngine& engine,
                                                         std::string_view info_id) {
  Statement select(engine.db(),
                   "SELECT info_id,owner_node_id,source_node_id,data_kind,decryption_state,"
                   "plaintext,container_text,source_type,source_reference,created_at,updated_at "
                   "FROM information_records WHERE info_id=?;");
  select.bind_text(1, info_id);
  if (!select.step_row()) return std::nullopt;
  InformationRecord record;
  record.info_id = select.column_text(0);
  record.owner_node_id = select.column_text(1);
  record.source_node_id = select.column_text(2);
  record.data_kind = select.column_text(3);
  record.decryption_state = select.column_text(4);
  record.plaintext = select.column_text(5);
  record.container_text = select.column_text(6);
  record.source_type = select.column_text(7);
  record.source_reference = select.column_text(8);
  record.created_at = select.column_int64(9);
  record.updated_at = select.column_int64(10);
  return record;
}

}  // namespace vedevez
