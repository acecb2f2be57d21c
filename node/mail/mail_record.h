#pragma once
// Mail records and their JSON files: the exact text the node writes for a
// mail and a receipt, the small key reader that reads them back (its rules
// are part of the format, since other nodes' texts are read the same way),
// the content hash, and the two ways an attachment's bytes are held.
//
// Paths inside records are relative to the node directory and written with
// "/"; either separator is read. Nothing here locks.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/core/mail_entries.h"

namespace node {

inline constexpr std::string_view kEncodingBase64 = "base64";
inline constexpr std::string_view kEncodingLocalPath = "local_path";
inline constexpr std::string_view kAttachmentKindFile = "file";

struct MailMessage {
  std::string type = "MAIL";
  std::string id;
  std::string from;
  std::string to;
  std::uint64_t created = 0;
  std::int32_t ttl = 20;
  std::int32_t attempts = 0;
  std::uint64_t last_attempt = 0;
  std::string subject;
  std::string body;
  std::vector<MailAttachment> attachments;

  bool operator==(const MailMessage&) const = default;
};

struct MailReceipt {
  std::string type = "MAIL_RECEIPT";
  std::string id{};
  std::string mail_id{};
  std::string from{};
  std::string to{};
  std::uint64_t created = 0;
  std::string status = "received";
  std::string content_hash{};

  bool operator==(const MailReceipt&) const = default;
};

// The JSON texts: "{", one member a line indented by two spaces, "}", LF
// after every line. Keys of a mail: type id from to created ttl attempts
// last_attempt subject body attachments; of an attachment: kind name hash
// size encoding value; of a receipt: type id mail_id from to created
// content_hash status.
std::string write_mail_json(const MailMessage& mail);
std::string write_receipt_json(const MailReceipt& receipt);

// Never fail: missing keys read as empty or 0 (so a missing "ttl" is 0), an
// empty type becomes "MAIL" / "MAIL_RECEIPT".
MailMessage read_mail_fields(std::string_view json);
MailReceipt read_receipt_fields(std::string_view json);

// JSON string escapes: \b \t \n \f \r \" \\, \u00xx for other bytes below
// 0x20; every other byte (also "/", 0x7F and UTF-8) unchanged.
std::string escape_json_text(std::string_view text);
// Reverses escapes, \uXXXX and surrogate pairs to UTF-8; a broken surrogate
// becomes U+FFFD; an unknown escape keeps the byte and drops the backslash.
std::string unescape_json_text(std::string_view collected);

// The value of the first occurrence of "key" anywhere in `json`.
std::string mail_json_string(std::string_view json, std::string_view key);
// Leading digits only, wrapping modulo 2^64; 0 when there is none.
std::uint64_t mail_json_number(std::string_view json, std::string_view key);
// Past space, tab, LF, VT, FF and CR.
std::size_t skip_json_space(std::string_view text, std::size_t position);
// Four hexadecimal digits (either case) at `position`.
std::pair<bool, std::uint32_t> parse_hex4(std::string_view text, std::size_t position);
std::vector<MailAttachment> read_attachment_list(std::string_view json);
// The top-level objects of an array body, each from its "{" to its "}".
std::vector<std::string> split_json_objects(std::string_view body);

// SHA-256 (64 lowercase hex digits) of id, from, to, subject, body and each
// attachment, so that two mails with one id can be told apart; a "local_path"
// attachment counts with the Base64 of its file. Empty when such a file is
// missing or is not one of the node's own attachment files (mail/files/<name>
// under `node_dir`): a path a peer named is never read.
std::string mail_content_hash(const MailMessage& mail, const std::filesystem::path& node_dir);

// The file under `node_dir` that a "local_path" value names, when the value
// is one the node writes itself: "mail/files/" and a safe name (either
// separator). Empty otherwise.
std::filesystem::path own_attachment_file(std::string_view value,
                                          const std::filesystem::path& node_dir);

// Writes inline "file" attachments of a received mail to mail/files and turns
// them into "local_path" entries. Throws std::filesystem::filesystem_error
// ("create_directories") when the folder cannot be made; false when some
// file could not be written (the others are still saved).
[[nodiscard]] bool save_mail_attachments(MailMessage& mail, const std::filesystem::path& node_dir);

// A copy of `attachments` in which "file" attachments named by a path are
// inline Base64. A relative path is taken under `node_dir`; a "local_path"
// entry is read only when it is one of the node's own attachment files.
// Unreadable files leave their entry unchanged.
std::vector<MailAttachment> inline_attachment_files(const std::vector<MailAttachment>& attachments,
                                                    const std::filesystem::path& node_dir);

// Keeps A-Z a-z 0-9 "-" "." "_", turns every other byte into "_"; the empty
// text gives "attachment.bin".
std::string safe_attachment_name(std::string_view text);

// Writes `text` to `target` + ".writing" (created exclusively), commits it to
// disk and moves it over `target`, then commits the folder. False on any
// failure; the target is then untouched. The folder must exist.
[[nodiscard]] bool write_file_via_writing(const std::filesystem::path& target,
                                          std::string_view text);

}  // namespace node
