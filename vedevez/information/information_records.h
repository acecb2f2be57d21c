#pragma once
// Information records of this node: typed texts and files kept in
// information_records (files also in information_content), read back one
// by one or dumped into a text file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;

// The listed kinds, exact and case-sensitive.
inline constexpr std::string_view kInformationKinds[] = {"info",  "note",   "contract", "identity",
                                                         "claim", "thanks", "pass",     "log"};

// A row of information_records.
struct InformationRecord {
  std::string info_id;
  std::string owner_node_id;
  std::string source_node_id;
  std::string data_kind;
  std::string decryption_state;  // "fully_decrypted" or "encrypted"
  std::string plaintext;         // the text, or the path of a file record
  std::string container_text;    // whole INFO text, or the assembled envelope
  std::string source_type;       // "local", "local_file" or "mail"
  std::string source_reference;  // recipients, or the container or transfer id
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

bool is_information_kind(std::string_view word);

// A "fully_decrypted" local record of `text` (1 to 16 MiB bytes), then an
// "info.create" operation. Gives the new "info-" id. Throws "Выберите тип
// из списка и введите текст до 16 MiB / Select a listed type and enter text
// up to 16 MiB", `SqliteError` (nothing stored), or "cannot append
// operation log" (the record stays).
std::string create_information_record(VedevezEngine& engine, std::string_view data_kind,
                                      std::string_view text);

// A "local_file" record of the file at `path` (at most 16 MiB), its bytes
// copied into information_content and an "info.prepare_file" operation, in
// one transaction. Gives the new id. Throws "Выберите тип из списка /
// Select a listed information type", "Выберите файл до 16 MiB / Select a
// file up to 16 MiB" (missing, no regular file, too large), "File too large
// / Файл слишком большой" (grew while read), "cannot read <path>", a
// filesystem error or `SqliteError`; nothing is stored then.
std::string prepare_information_file(VedevezEngine& engine, std::string_view data_kind,
                                     const std::filesystem::path& path);

// Writes to `output` (truncated, in place) one line per record of
// `owner_node_id` (every record when empty), oldest first: its container
// text, or its plaintext when that is empty, and a line feed. Gives the
// number of records. Throws "cannot create export file", "cannot write
// export file" or `SqliteError`; the file may then be partly written.
std::int64_t export_information_records(VedevezEngine& engine, const std::filesystem::path& output,
                                        std::string_view owner_node_id);

// The record `info_id`, or nullopt. Throws `SqliteError`.
std::optional<InformationRecord> read_information_record(VedevezEngine& engine,
                                                         std::string_view info_id);

}  // namespace vedevez
