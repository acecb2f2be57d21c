// Mail records, their JSON text and the content hash.

#include "node/mail/mail_record.h"

#include <fstream>
#include <optional>

#include "base/encoding.h"
#include "platform/files/files.h"

namespace node {
namespace {

constexpr std::string_view kOwnFilesFolder = "mail/files/";

// Writer of the line-per-member layout.
class JsonLines {
 public:
  explicit JsonLines(std::string& out) : out_(out) {}

  void text(int indent, std::string_view key, std::string_view value, bool is_last = false) {
    begin(indent, key);
    out_ += '"';
    out_ += escape_json_text(value);
    out_ += '"';
    end(is_last);
  }
  void number(int indent, std::string_view key, std::string_view digits, bool is_last = false) {
    begin(indent, key);
    out_ += digits;
    end(is_last);
  }
  void begin(int indent, std::string_view key) {
    out_.append(static_cast<std::size_t>(indent), ' ');
    out_ += '"';
    out_ += key;
    out_ += "\": ";
  }
  void end(bool is_last) { out_ += is_last ? "\n" : ",\n"; }

 private:
  std::string& out_;
};

std::size_t find_key(std::string_view json, std::string_view key) {
  std::string quoted;
  quoted.reserve(key.size() + 2);
  quoted += '"';
  quoted += key;
  quoted += '"';
  const std::size_t at = json.find(quoted);
  return at == std::string_view::npos ? at : at + quoted.size();
}

// Position of the value after "key" and its colon, or npos.
std::size_t value_position(std::string_view json, std::string_view key) {
  const std::size_t after_key = find_key(json, key);
  if (after_key == std::string_view::npos) return after_key;
  const std::size_t colon = json.find(':', after_key);
  if (colon == std::string_view::npos) return colon;
  return skip_json_space(json, colon + 1);
}

// Index of the quote that closes the string opening at `quote`, or npos.
// A backslash and the byte after it are one pair, so \" does not close it.
std::size_t closing_quote(std::string_view text, std::size_t quote) {
  std::size_t i = quote + 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
      i += 2;
    } else if (text[i] == '"') {
      return i;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

// Position just after the string that opens at `quote`.
std::size_t skip_json_string(std::string_view text, std::size_t quote) {
  const std::size_t end = closing_quote(text, quote);
  return end == std::string_view::npos ? text.size() : end + 1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The byte that a one-letter escape stands for.
char unescaped_control(char letter) {
  switch (letter) {
    case 'b':
      return '\x08';
    case 'f':
      return '\x0C';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return letter;
  }
}

void append_piece(std::string& canonical, std::string_view piece) {
  canonical += std::to_string(piece.size());
  canonical += ':';
  canonical += piece;
}

bool is_safe_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  // A folder opens as a stream whose end lies at 2^63 - 1, and a pipe would
  // block: only regular files have a length to read.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff length = in.tellg();
  if (length < 0) return std::nullopt;
  in.seekg(0, std::ios::beg);
  std::string bytes(static_cast<std::size_t>(length), '\0');
  if (length > 0 && !in.read(bytes.data(), length)) return std::nullopt;
  return bytes;
}

// Stored paths may come in the Windows form.
std::string with_forward_slashes(std::string_view value) {
  std::string text(value);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

std::filesystem::path under_node_dir(std::string_view value,
                                     const std::filesystem::path& node_dir) {
  const std::filesystem::path path(with_forward_slashes(value));
  return path.is_absolute() ? path : node_dir / path;
}

}  // namespace

std::string escape_json_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::pair<bool, std::uint32_t> parse_hex4(std::string_view text, std::size_t position) {
  if (position > text.size() || text.size() - position < 4) return {false, 0};
  std::uint32_t value = 0;
  for (std::size_t i = position; i < position + 4; ++i) {
    const char c = text[i];
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return {false, 0};
    }
    value = value * 16 + digit;
  }
  return {true, value};
}

std::string unescape_json_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i++];
      continue;
    }
    const char e = s[i + 1];
    if (e != 'u') {
      // \" \/ \\ and unknown escapes all keep the byte after the backslash.
      out += unescaped_control(e);
      i += 2;
      continue;
    }
    const auto [has_hex, first] = parse_hex4(s, i + 2);
    if (!has_hex) {
      ++i;  // drop the backslash; "u" and what follows read normally
      continue;
    }
    i += 6;
    std::uint32_t cp = first;
    if (first >= 0xD800 && first <= 0xDBFF) {
      cp = 0xFFFD;
      if (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
        const auto [has_low, second] = parse_hex4(s, i + 2);
        if (has_low && second >= 0xDC00 && second <= 0xDFFF) {
          cp = 0x10000 + (first - 0xD800) * 0x400 + (second - 0xDC00);
          i += 6;
        }
      }
    } else if (first >= 0xDC00 && first <= 0xDFFF) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
  return out;
}

std::size_t skip_json_space(std::string_view text, std::size_t position) {
  while (position < text.size()) {
    const char c = text[position];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') break;
    ++position;
  }
  return position;
}

std::string mail_json_string(std::string_view json, std::string_view key) {
  const std::size_t at = value_position(json, key);
  if (at == std::string_view::npos || at >= json.size() || json[at] != '"') return {};
  // Without a closing quote the text runs to the end of the input.
  const std::size_t end = closing_quote(json, at);
  const std::string_view collected =
      json.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
  return unescape_json_text(collected);
}

std::uint64_t mail_json_number(std::string_view json, std::string_view key) {
  std::size_t at = value_position(json, key);
  if (at == std::string_view::npos) return 0;
  std::uint64_t value = 0;
  for (; at < json.size() && json[at] >= '0' && json[at] <= '9'; ++at) {
    value = value * 10 + static_cast<std::uint64_t>(json[at] - '0');  // wraps by design
  }
  return value;
}

std::vector<std::string> split_json_objects(std::string_view body) {
  std::vector<std::string> objects;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c == '"') {
      i = skip_json_string(body, i);
      continue;
    }
    if (c == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if (c == '}' && depth > 0) {
      if (--depth == 0) objects.emplace_back(body.substr(start, i - start + 1));
    }
    ++i;
  }
  return objects;
}

std::vector<MailAttachment> read_attachment_list(std::string_view json) {
  const std::size_t after_key = find_key(json, "attachments");
  if (after_key == std::string_view::npos) return {};
  const std::size_t open = json.find('[', after_key);
  if (open == std::string_view::npos) return {};
  int depth = 1;
  std::size_t i = open + 1;
  std::size_t close = std::string_view::npos;
  while (i < json.size()) {
    const char c = json[i];
    if (c == '"') {
      i = skip_json_string(json, i);
      continue;
    }
    if (c == '[') ++depth;
    if (c == ']' && --depth == 0) {
      close = i;
      break;
    }
    ++i;
  }
  if (close == std::string_view::npos) return {};
  std::vector<MailAttachment> list;
  for (const std::string& object : split_json_objects(json.substr(open + 1, close - open - 1))) {
    MailAttachment a;
    a.kind = mail_json_string(object, "kind");
    a.name = mail_json_string(object, "name");
    a.hash = mail_json_string(object, "hash");
    a.encoding = mail_json_string(object, "encoding");
    a.value = mail_json_string(object, "value");
    a.size = mail_json_number(object, "size");
    list.push_back(std::move(a));
  }
  return list;
}

std::string write_mail_json(const MailMessage& mail) {
  std::string out = "{\n";
  JsonLines lines(out);
  lines.text(2, "type", mail.type);
  lines.text(2, "id", mail.id);
  lines.text(2, "from", mail.from);
  lines.text(2, "to", mail.to);
  lines.number(2, "created", std::to_string(mail.created));
  lines.number(2, "ttl", std::to_string(mail.ttl));
  lines.number(2, "attempts", std::to_string(mail.attempts));
  lines.number(2, "last_attempt", std::to_string(mail.last_attempt));
  lines.text(2, "subject", mail.subject);
  lines.text(2, "body", mail.body);
  lines.begin(2, "attachments");
  out += "[\n";
  for (std::size_t n = 0; n < mail.attachments.size(); ++n) {
    const MailAttachment& a = mail.attachments[n];
    out += "    {\n";
    lines.text(6, "kind", a.kind);
    lines.text(6, "name", a.name);
    lines.text(6, "hash", a.hash);
    lines.number(6, "size", std::to_string(a.size));
    lines.text(6, "encoding", a.encoding);
    lines.text(6, "value", a.value, true);
    out += n + 1 < mail.attachments.size() ? "    },\n" : "    }\n";
  }
  out += "  ]\n}\n";
  return out;
}

std::string write_receipt_json(const MailReceipt& receipt) {
  std::string out = "{\n";
  JsonLines lines(out);
  lines.text(2, "type", receipt.type);
  lines.text(2, "id", receipt.id);
  lines.text(2, "mail_id", receipt.mail_id);
  lines.text(2, "from", receipt.from);
  lines.text(2, "to", receipt.to);
  lines.number(2, "created", std::to_string(receipt.created));
  lines.text(2, "content_hash", receipt.content_hash);
  lines.text(2, "status", receipt.status, true);
  out += "}\n";
  return out;
}

MailMessage read_mail_fields(std::string_view json) {
  MailMessage mail;
  mail.type = mail_json_string(json, "type");
  mail.id = mail_json_string(json, "id");
  mail.from = mail_json_string(json, "from");
  mail.to = mail_json_string(json, "to");
  mail.created = mail_json_number(json, "created");
  mail.ttl = static_cast<std::int32_t>(static_cast<std::uint32_t>(mail_json_number(json, "ttl")));
  mail.attempts =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(mail_json_number(json, "attempts")));
  mail.last_attempt = mail_json_number(json, "last_attempt");
  mail.subject = mail_json_string(json, "subject");
  mail.body = mail_json_string(json, "body");
  mail.attachments = read_attachment_list(json);
  if (mail.type.empty()) mail.type = "MAIL";
  return mail;
}

MailReceipt read_receipt_fields(std::string_view json) {
  MailReceipt receipt;
  receipt.type = mail_json_string(json, "type");
  receipt.id = mail_json_string(json, "id");
  receipt.mail_id = mail_json_string(json, "mail_id");
  receipt.from = mail_json_string(json, "from");
  receipt.to = mail_json_string(json, "to");
  receipt.created = mail_json_number(json, "created");
  receipt.content_hash = mail_json_string(json, "content_hash");
  receipt.status = mail_json_string(json, "status");
  if (receipt.type.empty()) receipt.type = "MAIL_RECEIPT";
  return receipt;
}

std::filesystem::path own_attachment_file(std::string_view value,
                                          const std::filesystem::path& node_dir) {
  const std::string text = with_forward_slashes(value);
  if (!text.starts_with(kOwnFilesFolder)) return {};
  const std::string_view name = std::string_view(text).substr(kOwnFilesFolder.size());
  if (name.empty() || name == "." || name == "..") return {};
  for (char c : name) {
    if (!is_safe_name_char(c)) return {};
  }
  return node_dir / "mail" / "files" / std::string(name);
}

std::string mail_content_hash(const MailMessage& mail, const std::filesystem::path& node_dir) {
  std::string canonical;
  for (std::string_view piece :
       {std::string_view(mail.id), std::string_view(mail.from), std::string_view(mail.to),
        std::string_view(mail.subject), std::string_view(mail.body)}) {
    append_piece(canonical, piece);
  }
  for (const MailAttachment& a : mail.attachments) {
    append_piece(canonical, a.kind);
    append_piece(canonical, a.name);
    append_piece(canonical, a.hash);
    append_piece(canonical, std::to_string(a.size));
    if (a.encoding == kEncodingLocalPath) {
      const std::filesystem::path file = own_attachment_file(a.value, node_dir);
      std::error_code ec;
      if (file.empty() || !std::filesystem::is_regular_file(file, ec)) return {};
      append_piece(canonical, kEncodingBase64);
      append_piece(canonical, base::encode_base64(read_whole_file(file).value_or(std::string())));
    } else {
      append_piece(canonical, a.encoding);
      append_piece(canonical, a.value);
    }
  }
  return base::sha256_hex(canonical);
}

std::string safe_attachment_name(std::string_view text) {
  if (text.empty()) return "attachment.bin";
  std::string name(text);
  for (char& c : name) {
    if (!is_safe_name_char(c)) c = '_';
  }
  return name;
}

bool save_mail_attachments(MailMessage& mail, const std::filesystem::path& node_dir) {
  const std::filesystem::path folder = node_dir / "mail" / "files";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw std::filesystem::filesystem_error("create_directories", folder, ec);
  bool all_written = true;
  for (std::size_t n = 0; n < mail.attachments.size(); ++n) {
    MailAttachment& a = mail.attachments[n];
    if (a.kind != kAttachmentKindFile || a.encoding != kEncodingBase64 || a.value.empty()) continue;
    const std::string bytes = base::decode_base64_text(a.value);
    const std::string file_name = safe_attachment_name(mail.id) + "_" + std::to_string(n) + "_" +
                                  safe_attachment_name(a.name.empty() ? a.hash : a.name);
    // Through a temporary file made exclusively and renamed into place, so
    // a link planted at the name is replaced, never written through.
    if (!platform::files::durable_replace((folder / file_name).string(), bytes)) {
      all_written = false;
      continue;
    }
    a.value = std::string(kOwnFilesFolder) + file_name;
    a.encoding = kEncodingLocalPath;
    a.size = bytes.size();
  }
  return all_written;
}

std::vector<MailAttachment> inline_attachment_files(const std::vector<MailAttachment>& attachments,
                                                    const std::filesystem::path& node_dir) {
  std::vector<MailAttachment> list = attachments;
  for (MailAttachment& a : list) {
    if (a.kind != kAttachmentKindFile || a.value.empty() || a.encoding == kEncodingBase64) continue;
    const std::filesystem::path file = a.encoding == kEncodingLocalPath
                                           ? own_attachment_file(a.value, node_dir)
                                           : under_node_dir(a.value, node_dir);
    if (file.empty()) continue;
    const std::optional<std::string> bytes = read_whole_file(file);
    if (!bytes) continue;
    a.size = bytes->size();
    if (a.name.empty()) a.name = file.filename().string();
    if (a.hash.empty()) a.hash = a.name + "_" + std::to_string(a.size);
    a.value = base::encode_base64(*bytes);
    a.encoding = kEncodingBase64;
  }
  return list;
}

bool write_file_via_writing(const std::filesystem::path& target, std::string_view text) {
  const std::string path = target.string();
  return platform::files::durable_replace_via(path, path + ".writing", text);
}

}  // namespace node
