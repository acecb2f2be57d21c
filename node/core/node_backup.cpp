// Backup and restore of a node directory. A run works in a staging folder
// of its own under the system temporary folder ("7v7-backup-<32 hex>"),
// removed at the end whatever happened. Restore order, so that a refusal
// leaves the node directory untouched:
//   1. unpack the manifest alone and check format, version and node id;
//   2. check every listed path, unpack only the listed members;
//   3. check presence, size and SHA-256 of every file, then the identity
//      and the credential against the manifest's node id;
//   4. check that every target lies inside the node directory (canonical
//      paths, existing links resolved) and is no folder;
//   5. only then copy, each file by a durable replace.

#include "node/core/node_backup.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "node/core/credential_lock.h"
#include "node/core/identity.h"
#include "node/core/node_crypto.h"
#include "platform/archive/archive.h"
#include "platform/files/files.h"

namespace node {
namespace fs = std::filesystem;

namespace {

constexpr char kMsgCredentialMissing[] = "Identity or local credential is missing";
constexpr char kMsgCredentialMismatch[] = "Local credential does not match identity";
constexpr char kMsgOutsideRoot[] = "Backup source is outside node root";
constexpr char kMsgUnsafePath[] = "Unsafe backup path";
constexpr char kMsgUnsupported[] = "Unsupported backup";
constexpr char kMsgUnsafeEntry[] = "Unsafe or missing backup entry";
constexpr char kMsgChecksum[] = "Backup checksum failed";
constexpr char kMsgIdentityIncomplete[] = "Backup identity is incomplete";
constexpr char kMsgBackupCredentialMismatch[] = "Local credential does not match backup identity";
constexpr char kMsgRestored[] = "Node data restored";

// A refusal with the text the caller gets.
struct BackupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const char* const kFixedFiles[] = {"identity.dat",  "local_credential.json", "bootstrap.dat",
                                   "peers.dat",     "softpeers.dat",         "network_rules.dat",
                                   "relay_permissions.dat"};

std::string trim(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string first_line_trimmed(std::string_view text) {
  return trim(text.substr(0, std::min(text.find('\n'), text.size())));
}

std::string read_or_throw(const fs::path& path, const char* message) {
  std::optional<std::string> text = platform::files::read_file(path.string());
  if (!text) throw BackupError(message);
  return std::move(*text);
}

// The credential belongs to `node` (a 32-character id): version 2,
// "PBKDF2-SHA256", the node's id and a salt and verifier. Its iterations
// are the lock's business; a backup copies the record as it stands.
bool credential_matches(const fs::path& credential_file, const std::string& node) {
  if (node.size() != 32) return false;
  const std::optional<std::string> text = platform::files::read_file(credential_file.string());
  if (!text) return false;
  try {
    const LocalCredentialHeader record = read_local_credential_header(*text);
    return record.version == kCredentialRecordVersion && record.algorithm == kCredentialAlgorithm &&
           record.node_id == node && !record.salt.empty() && !record.verifier.empty();
  } catch (const std::exception&) {
    return false;
  }
}

// `path` (made canonical, existing links resolved) lies strictly inside `root`.
bool is_inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return false;
  const fs::path full = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const auto [end, unused] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  return end == base.end() && full != base;
}

// The staging folder of one run, removed with its contents at the end.
class Staging {
 public:
  Staging() {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) throw fs::filesystem_error("temp_directory_path", ec);
    path_ = temp / ("7v7-backup-" + random_hex(32));
    if (!fs::create_directory(path_, ec) || ec) {
      throw fs::filesystem_error("create staging folder", path_, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  ~Staging() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---- The manifest's JSON (compact, one line) ----

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A small reader for the manifest's shape: objects, arrays, strings,
// integers and the three words. Bounded nesting; throws on anything else.
class JsonReader {
 public:
  struct Value {
    enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
    std::string text;  // string value, or the number's digits
    std::string key;   // the member's name inside an object
    std::vector<Value> items;
    std::vector<Value> members;  // each with its key: a pair holding Value is incomplete here
    const Value* member(std::string_view name) const {
      for (const Value& value : members) {
        if (value.key == name) return &value;
      }
      return nullptr;
    }
  };

  explicit JsonReader(std::string_view text) : text_(text) {}

  Value read_document() {
    Value value = read_value(0);
    skip_space();
    if (pos_ != text_.size()) fail();
    return value;
  }

 private:
  [[noreturn]] static void fail() { throw std::runtime_error("bad manifest"); }

  void skip_space() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  bool take(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  Value read_value(int depth) {
    if (depth > 8) fail();
    skip_space();
    if (pos_ >= text_.size()) fail();
    Value v;
    const char c = text_[pos_];
    if (c == '{') {
      ++pos_;
      v.kind = Value::Kind::object;
      if (take('}')) return v;
      do {
        skip_space();
        std::string key = read_string();
        if (!take(':')) fail();
        Value member = read_value(depth + 1);
        member.key = std::move(key);
        v.members.push_back(std::move(member));
      } while (take(','));
      if (!take('}')) fail();
    } else if (c == '[') {
      ++pos_;
      v.kind = Value::Kind::array;
      if (take(']')) return v;
      do {
        v.items.push_back(read_value(depth + 1));
      } while (take(','));
      if (!take(']')) fail();
    } else if (c == '"') {
      v.kind = Value::Kind::string;
      v.text = read_string();
    } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      v.kind = Value::Kind::number;
      const std::size_t start = pos_;
      if (c == '-') ++pos_;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      v.text = std::string(text_.substr(start, pos_ - start));
      if (v.text == "-" || v.text.size() > 19) fail();
    } else {
      for (std::string_view word : {"true", "false", "null"}) {
        if (text_.substr(pos_, word.size()) == word) {
          pos_ += word.size();
          v.kind = word == "null" ? Value::Kind::null : Value::Kind::boolean;
          v.text = std::string(word);
          return v;
        }
      }
      fail();
    }
    return v;
  }

  std::string read_string() {
    if (pos_ >= text_.size() || text_[pos_] != '"') fail();
    ++pos_;
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) fail();
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (pos_ + 4 > text_.size()) fail();
          unsigned code = 0;
          for (int i = 0; i < 4; ++i) {
            const char h = text_[pos_++];
            if (!std::isxdigit(static_cast<unsigned char>(h))) fail();
            code = code * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(h))
                                                         ? h - '0'
                                                         : (std::tolower(h) - 'a' + 10));
          }
          // Only the control characters the writer escapes.
          if (code >= 0x80) fail();
          out += static_cast<char>(code);
          break;
        }
        default:
          fail();
      }
    }
    fail();
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::int64_t to_int(const JsonReader::Value* v) {
  if (v == nullptr || v->kind != JsonReader::Value::Kind::number) throw std::runtime_error("bad");
  return std::stoll(v->text);
}
std::string to_text(const JsonReader::Value* v) {
  if (v == nullptr || v->kind != JsonReader::Value::Kind::string) throw std::runtime_error("bad");
  return v->text;
}

// ---- Create ----

struct SourceFile {
  std::string relative;  // "/" separators
  fs::path full;
};

std::vector<SourceFile> collect_sources(const fs::path& root) {
  std::vector<SourceFile> files;
  // A missing file or folder is not an error here (the status calls set
  // `probe` to ENOENT for it); only a failed walk is.
  std::error_code probe;
  std::error_code ec;
  for (const char* name : kFixedFiles) {
    const fs::path full = root / name;
    if (fs::exists(fs::symlink_status(full, probe))) files.push_back({name, full});
  }
  std::vector<SourceFile> logs;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.ends_with(".log") && !entry.is_directory(probe)) {
      logs.push_back({name, entry.path()});
    }
  }
  std::sort(logs.begin(), logs.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.relative < b.relative; });
  files.insert(files.end(), logs.begin(), logs.end());
  std::vector<SourceFile> mail;
  const fs::path mail_root = root / "mail";
  if (fs::is_directory(fs::symlink_status(mail_root, probe))) {
    for (auto it = fs::recursive_directory_iterator(mail_root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(probe) && !it->is_symlink(probe)) continue;
      mail.push_back({it->path().lexically_relative(root).generic_string(), it->path()});
    }
  }
  if (ec) throw fs::filesystem_error("list backup files", root, ec);
  std::sort(mail.begin(), mail.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.relative < b.relative; });
  files.insert(files.end(), mail.begin(), mail.end());
  return files;
}

BackupResult create_in(const fs::path& root, const fs::path& archive, std::int64_t created) {
  std::error_code ec;
  if (!fs::exists(root / "identity.dat", ec) || !fs::exists(root / kLocalCredentialFileName, ec)) {
    throw BackupError(kMsgCredentialMissing);
  }
  const std::string node = first_line_trimmed(read_or_throw(root / "identity.dat", kMsgCredentialMissing));
  if (!credential_matches(root / kLocalCredentialFileName, node)) {
    throw BackupError(kMsgCredentialMismatch);
  }
  const std::vector<SourceFile> sources = collect_sources(root);
  for (const SourceFile& source : sources) {
    if (!is_inside(root, source.full) || !fs::is_regular_file(source.full, ec)) {
      throw BackupError(kMsgOutsideRoot);
    }
  }
  Staging staging;
  BackupManifest manifest{kBackupFormat, kBackupVersion, node, created, {}};
  for (const SourceFile& source : sources) {
    std::string bytes = source.relative == "identity.dat"
                            ? node
                            : read_or_throw(source.full, kMsgOutsideRoot);
    const fs::path target = staging.path() / "data" / source.relative;
    fs::create_directories(target.parent_path());
    std::string error;
    if (!platform::files::write_file(target.string(), bytes, &error, 0600)) {
      throw std::runtime_error(error);
    }
    manifest.files.push_back({source.relative, bytes.size(), sha256(bytes)});
  }
  std::string error;
  if (!platform::files::write_file((staging.path() / kBackupManifestName).string(),
                                   serialize_backup_manifest(manifest), &error, 0600)) {
    throw std::runtime_error(error);
  }
  const std::string creating = archive.string() + ".creating.zip";
  fs::remove(creating, ec);
  if (!platform::archive::create_zip_from_folder(staging.path().string(), creating, &error) ||
      !platform::files::move_replace(creating, archive.string(), &error)) {
    fs::remove(creating, ec);
    throw std::runtime_error(error);
  }
  return {true, archive.string(), node};
}

// ---- Restore ----

bool holds_secret(const std::string& path) {
  return path == "identity.dat" || path == kLocalCredentialFileName;
}

BackupResult restore_in(const fs::path& root, const fs::path& archive) {
  Staging staging;
  const fs::path extract = staging.path() / "extract";
  std::string error;
  const auto only = [](std::string name) {
    return [name = std::move(name)](const std::string& member) { return member == name; };
  };
  if (!platform::archive::extract_zip(archive.string(), extract.string(), 1 << 20, &error,
                                      only(kBackupManifestName))) {
    throw BackupError(kMsgUnsupported);
  }
  const std::optional<std::string> manifest_text =
      platform::files::read_file((extract / kBackupManifestName).string());
  const BackupManifest manifest = parse_backup_manifest(manifest_text.value_or(""));
  if (manifest.format != kBackupFormat || manifest.version != kBackupVersion ||
      manifest.node_id.size() != 32) {
    throw BackupError(kMsgUnsupported);
  }
  std::set<std::string> members;
  std::map<std::string, BackupFileEntry> entries;  // by safe path
  std::uint64_t total = 0;
  for (const BackupFileEntry& entry : manifest.files) {
    const std::string path = safe_backup_path(entry.path);
    if (path.empty()) throw BackupError(kMsgUnsafePath);
    members.insert("data/" + path);
    BackupFileEntry checked = entry;
    checked.path = path;
    entries[path] = checked;
    if (entry.size > (std::uint64_t{1} << 40) || total > (std::uint64_t{1} << 40)) {
      throw BackupError(kMsgChecksum);
    }
    total += entry.size;
  }
  const fs::path data = extract / "data";
  if (!members.empty() &&
      !platform::archive::extract_zip(
          archive.string(), extract.string(), total, &error,
          [&members](const std::string& name) { return members.count(name) != 0; })) {
    throw BackupError(error == "ZIP extraction quota" ? kMsgChecksum : kMsgUnsafeEntry);
  }
  std::error_code ec;
  for (const auto& [path, entry] : entries) {
    const fs::path file = data / path;
    if (!is_inside(data, file) || !fs::is_regular_file(fs::symlink_status(file, ec))) {
      throw BackupError(kMsgUnsafeEntry);
    }
    const std::optional<std::string> bytes = platform::files::read_file(file.string());
    if (!bytes) throw BackupError(kMsgUnsafeEntry);
    std::string digest = entry.sha256;
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (bytes->size() != entry.size || sha256(*bytes) != digest) throw BackupError(kMsgChecksum);
  }
  if (entries.count("identity.dat") == 0 || entries.count(kLocalCredentialFileName) == 0) {
    throw BackupError(kMsgIdentityIncomplete);
  }
  const std::string node =
      first_line_trimmed(read_or_throw(data / "identity.dat", kMsgIdentityIncomplete));
  if (node != manifest.node_id || !credential_matches(data / kLocalCredentialFileName, node)) {
    throw BackupError(kMsgBackupCredentialMismatch);
  }
  for (const auto& [path, entry] : entries) {
    const fs::path target = root / path;
    if (!is_inside(root, target) || fs::is_directory(fs::symlink_status(target, ec)) ||
        fs::is_symlink(fs::symlink_status(target, ec))) {
      throw BackupError(kMsgUnsafePath);
    }
  }
  for (const auto& [path, entry] : entries) {
    const fs::path target = root / path;
    fs::create_directories(target.parent_path());
    if (!platform::files::durable_copy_via((data / path).string(), target.string(),
                                           target.string() + ".restore.tmp", &error,
                                           holds_secret(path) ? 0600 : 0644)) {
      throw std::runtime_error(error);
    }
  }
  return {true, kMsgRestored, node};
}

}  // namespace

std::string serialize_backup_manifest(const BackupManifest& m) {
  std::string out = "{\"format\":" + json_quote(m.format) +
                    ",\"version\":" + std::to_string(m.version) +
                    ",\"node_id\":" + json_quote(m.node_id) +
                    ",\"created\":" + std::to_string(m.created) + ",\"files\":[";
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const BackupFileEntry& f = m.files[i];
    if (i > 0) out += ",";
    out += "{\"path\":" + json_quote(f.path) + ",\"size\":" + std::to_string(f.size) +
           ",\"sha256\":" + json_quote(f.sha256) + "}";
  }
  return out + "]}";
}

BackupManifest parse_backup_manifest(std::string_view text) {
  BackupManifest m;
  try {
    const JsonReader::Value doc = JsonReader(text).read_document();
    if (doc.kind != JsonReader::Value::Kind::object) return {};
    m.format = to_text(doc.member("format"));
    m.version = to_int(doc.member("version"));
    m.node_id = to_text(doc.member("node_id"));
    if (const JsonReader::Value* created = doc.member("created")) m.created = to_int(created);
    const JsonReader::Value* files = doc.member("files");
    if (files == nullptr || files->kind != JsonReader::Value::Kind::array) return {};
    for (const JsonReader::Value& item : files->items) {
      const std::int64_t size = to_int(item.member("size"));
      if (size < 0) return {};
      m.files.push_back({to_text(item.member("path")), static_cast<std::uint64_t>(size),
                         to_text(item.member("sha256"))});
    }
  } catch (const std::exception&) {
    return {};
  }
  return m;
}

std::string safe_backup_path(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::size_t start = p.find_first_not_of('/');
  if (start == std::string::npos) return {};
  p.erase(0, start);
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = p.find('/', begin);
    const std::string_view segment =
        std::string_view(p).substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (segment.empty() || segment == "." || segment == "..") return {};
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  if (p.find('\0') != std::string::npos) return {};
  return p;
}

BackupResult create_node_backup(const fs::path& node_dir, const fs::path& archive_path,
                                std::int64_t created) {
  try {
    return create_in(node_dir, archive_path, created);
  } catch (const std::exception& e) {
    return {false, e.what(), ""};
  }
}

BackupResult restore_node_backup(const fs::path& node_dir, const fs::path& archive_path) {
  try {
    return restore_in(node_dir, archive_path);
  } catch (const std::exception& e) {
    return {false, e.what(), ""};
  }
}

}  // namespace node
