// Decrypting received information records into Import/native.

#include "vedevez/information/information_decrypt.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/files/files.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/envelope.h"
#include "vedevez/core/operation_journal.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/core/whole_file.h"
#include "vedevez/information/infocenter.h"
#include "vedevez/information/information_folders.h"
#include "vedevez/information/information_internal.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxExtensionLength = 16;

constexpr char kIdentityMismatch[] =
    "Information identity mismatch / Реквизиты контейнера не совпадают";
constexpr char kInvalidContent[] = "Invalid information content / Неверное содержимое контейнера";

struct Received {
  std::string state;
  std::string plaintext;
  std::string envelope;
  std::string sender;
  std::string kind;
  std::string mode;
  std::string parcel_path;
  std::string transfer_id;
};

[[noreturn]] void refuse(const char* message) { throw std::runtime_error(message); }

std::optional<Received> read_received(sqlite3* db, std::string_view info_id) {
  Statement select(db,
                   "SELECT r.decryption_state,r.plaintext,r.container_text,i.peer,i.kind,i.mode,"
                   "i.path,i.transfer_id FROM information_records r JOIN information_incoming i "
                   "ON i.id=r.info_id WHERE r.info_id=? AND i.ready=1;");
  select.bind_text(1, info_id);
  if (!select.step_row()) return std::nullopt;
  return Received{select.column_text(0), select.column_text(1), select.column_text(2),
                  select.column_text(3), select.column_text(4), select.column_text(5),
                  select.column_text(6), select.column_text(7)};
}

// The sender's keys of `kind`, current first, then newest first.
std::vector<std::string> sender_keys(sqlite3* db, const std::string& sender,
                                     std::string_view kind) {
  Statement select(db, kind == "external"
                           ? "SELECT key_value FROM node_keys WHERE node_id=? AND "
                             "key_kind='external' ORDER BY is_current DESC,valid_from DESC;"
                           : "SELECT key_value FROM node_keys WHERE node_id=? AND "
                             "key_kind='internal' ORDER BY is_current DESC,valid_from DESC;");
  select.bind_text(1, sender);
  std::vector<std::string> keys;
  while (select.step_row()) keys.push_back(select.column_text(0));
  return keys;
}

std::optional<std::string> open_with_any(const Envelope& envelope,
                                         const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    if (std::optional<std::string> opened = open_envelope(envelope, key)) return opened;
  }
  return std::nullopt;
}

bool is_extension_character(char c) {
  return c == '.' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// ".txt" for text; the sent name's extension when it is short and plain,
// else ".bin".
std::string native_extension(std::string_view content_type, std::string_view filename) {
  if (content_type == "text") return ".txt";
  const std::size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return ".bin";
  const std::string_view extension = filename.substr(dot);
  if (extension.size() > kMaxExtensionLength) return ".bin";
  for (char c : extension) {
    if (!is_extension_character(c)) return ".bin";
  }
  return std::string(extension);
}

// Writes through a temporary name of this call alone and moves it over
// `target`; the temporary file goes on failure.
void publish_native_file(const fs::path& target, std::string_view bytes) {
  const std::string temp = (target.parent_path() / (".decrypt-" + random_hex_id("tmp"))).string();
  try {
    write_whole_file(temp, bytes);
    publish_atomically(temp, target.string());
  } catch (const std::exception&) {
    platform::files::remove_file(temp);
    throw;
  }
}

}  // namespace

OuterEnvelopeCheck check_outer_envelope(VedevezEngine& engine, std::string_view text,
                                        const std::string& sender, std::string_view mode) {
  const std::optional<Envelope> outer = parse_envelope(text);
  if (!outer || outer->node_id != sender) return OuterEnvelopeCheck::damaged;
  const std::optional<std::string> blob = base64_decode(outer->payload);
  if (!blob || blob->size() < kGcmBlobOverhead ||
      static_cast<std::uint8_t>(blob->front()) != kGcmBlobVersion) {
    return OuterEnvelopeCheck::damaged;
  }
  const bool is_first = mode == "first";
  const std::vector<std::string> keys =
      is_first ? std::vector<std::string>{sender} : sender_keys(engine.db(), sender, "external");
  if (keys.empty()) return OuterEnvelopeCheck::unverified;
  if (open_with_any(*outer, keys)) return OuterEnvelopeCheck::opens;
  return is_first ? OuterEnvelopeCheck::damaged : OuterEnvelopeCheck::no_key_opens;
}

std::string decrypt_information_record(VedevezEngine& engine, std::string_view info_id) {
  if (is_receiving_ic_stream(engine, info_id)) return decrypt_log_archive(engine, info_id);
  sqlite3* db = engine.db();
  const std::optional<Received> record = read_received(db, info_id);
  if (!record) refuse("Контейнер ещё не получен целиком / Container has not fully arrived");
  const std::string native_path = read_information_native_path(engine, info_id);
  if (record->state == "fully_decrypted" && !native_path.empty() &&
      fs::is_regular_file(status_without_links(native_path))) {
    return record->plaintext;
  }

  const std::optional<Envelope> outer = parse_envelope(record->envelope);
  if (!outer || outer->node_id != record->sender) refuse("Invalid information envelope");
  std::optional<std::string> opened =
      open_with_any(*outer, record->mode == "first" ? std::vector<std::string>{record->sender}
                                                    : sender_keys(db, record->sender, "external"));
  if (!opened) refuse(kNoMatchingExternalKey);
  if (record->mode == "double") {
    const std::optional<Envelope> inner = parse_envelope(*opened);
    if (!inner || inner->node_id != record->sender) refuse("Invalid inner envelope");
    opened = open_with_any(*inner, sender_keys(db, record->sender, "internal"));
    if (!opened) refuse("Нужен внутренний ключ отправителя / Sender internal key is also required");
  }

  const std::optional<Container> content = parse_container(*opened);
  opened.reset();
  if (!content || content->type != kContentType || content->container_id != record->transfer_id ||
      content->from_node != record->sender || content->to_node != engine.node_id() ||
      required_field(*content, "data_kind") != record->kind) {
    refuse(kIdentityMismatch);
  }
  const std::string& content_type = required_field(*content, "content_type");
  const auto encoded = content->fields.find("bytes_b64");
  if (encoded == content->fields.end()) throw std::runtime_error("missing field: bytes_b64");
  const auto filename_field = content->fields.find("filename");
  const std::string filename =
      filename_field == content->fields.end() ? std::string() : filename_field->second;
  // An empty file is sent with an empty bytes_b64 and decrypts to an empty file.
  const std::optional<std::string> bytes = base64_decode(encoded->second);
  if ((content_type != "text" && content_type != "file") || !bytes ||
      bytes->size() > kMaxInformationContentBytes) {
    refuse(kInvalidContent);
  }

  const fs::path target =
      information_native_folder(engine) /
      (fs::path(record->parcel_path).stem().string() + native_extension(content_type, filename));
  if (is_link(target)) refuse("Invalid native file");
  publish_native_file(target, *bytes);
  const std::string plaintext = content_type == "text" ? *bytes : target.string();

  ImmediateTransaction transaction(db);
  store_information_native_path(engine, info_id, target);
  {
    Statement insert(db, "INSERT OR REPLACE INTO information_content VALUES(?,?,?,?);");
    insert.bind_text(1, info_id);
    insert.bind_text(2, content_type);
    insert.bind_text(3, filename);
    insert.bind_text(4, base64_encode(*bytes));
    insert.step_done();
  }
  {
    Statement update(db,
                     "UPDATE information_records SET decryption_state='fully_decrypted',"
                     "plaintext=?,updated_at=? WHERE info_id=?;");
    update.bind_text(1, plaintext);
    update.bind_int64(2, now_seconds());
    update.bind_text(3, info_id);
    update.step_done();
  }
  append_operation(engine, "info.decrypt", engine.node_id(), "", 0, info_id, record->transfer_id,
                   "complete", "path=" + target.string(), "local", record->sender);
  transaction.commit();
  return plaintext;
}

}  // namespace vedevez
