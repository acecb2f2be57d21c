// Finance custody record files: write-once, listed in turn, retired by moves.

#include "node/services/vedevez_custody_files.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "base/encoding.h"
#include "node/mail/mail_store.h"
#include "platform/files/files.h"

namespace node {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordExtension = ".pkt";
constexpr std::size_t kMaxVedevezMailId = 240;

std::atomic<std::uint64_t> temp_counter{0};

[[noreturn]] void throw_fs(const char* what, const fs::path& path, std::error_code ec) {
  throw fs::filesystem_error(what, path, ec);
}

bool exists_or_throw(const fs::path& path) {
  std::error_code ec;
  const bool found = fs::exists(path, ec);
  if (ec) throw_fs("exists", path, ec);
  return found;
}

void create_directories_or_throw(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw_fs("create_directories", path, ec);
}

void move_or_throw(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) throw_fs("rename", to, ec);
}

// Regular files of a folder (not its subfolders); the walk's failures throw.
std::vector<fs::path> regular_files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw_fs("directory_iterator::directory_iterator", folder, ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw_fs("directory_iterator::operator++", folder, ec);
    std::error_code status_ec;
    const fs::file_status status = it->status(status_ec);
    if (status_ec && status.type() != fs::file_type::not_found &&
        status.type() != fs::file_type::unknown) {
      throw_fs("directory_entry::status", it->path(), status_ec);
    }
    if (!status_ec && fs::is_regular_file(status)) files.push_back(it->path());
  }
  if (ec) throw_fs("directory_iterator::operator++", folder, ec);
  return files;
}

std::string read_whole(const fs::path& path, const char* failure) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(failure);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

bool is_vedevez_mail_body(const MailMessage& mail) {
  return mail.body.size() >= kVedevezBodyPrefix.size() && mail.body.starts_with(kVedevezBodyPrefix);
}

bool is_vedevez_mail_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxVedevezMailId) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
  });
}

std::string vedevez_mail_hash(const MailMessage& mail) {
  return base::sha256_hex(mail_json_text(mail));
}

std::string vedevez_custody_id(const MailMessage& mail, std::string_view custodian) {
  return "vedevez-custody-" + base::sha256_hex(mail.id + "\n" + std::string(custodian));
}

std::string vedevez_delivery_id(const MailMessage& mail) {
  return "vedevez-delivery-" + base::sha256_hex(mail.id);
}

void write_vedevez_custody_file(const fs::path& path, const Packet& packet) {
  create_directories_or_throw(path.parent_path());
  const std::uint64_t n = temp_counter.fetch_add(1) + 1;
  const fs::path temp = path.string() + "." + std::to_string(n) + ".tmp";
  // A failed write takes its temporary file with it (best effort: one that
  // cannot be removed is swept later by remove_stale_temp_files).
  auto fail = [&temp](const char* message) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw std::runtime_error(message);
  };
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << serialize_packet(packet);
    out.close();
    if (!out) fail("Vedevez custody write failed");
  }
  std::string error;
  if (!platform::files::sync_file(temp.string(), &error)) {
    if (!platform::files::exists(temp.string())) fail("Vedevez custody flush open failed");
    fail("Vedevez custody commit failed");
  }
  // Write-once: a record already in place is never replaced.
  if (!platform::files::move_no_replace(temp.string(), path.string(), &error)) {
    fail("Vedevez custody commit failed");
  }
}

bool is_custody_temp_file_name(std::string_view name) {
  // <record>.pkt.<n>.tmp
  constexpr std::string_view kTempEnd = ".tmp";
  if (!name.ends_with(kTempEnd)) return false;
  name.remove_suffix(kTempEnd.size());
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
  const std::string_view number = name.substr(dot + 1);
  if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return name.substr(0, dot).ends_with(kRecordExtension);
}

Packet read_custody_file(const fs::path& path) {
  return parse_packet(read_whole(path, "Vedevez custody read failed"));
}

void flush_inbox_mail(const fs::path& path) {
  if (!platform::files::is_regular_file(path.string())) {
    throw std::runtime_error("Vedevez inbox flush open failed");
  }
  if (!platform::files::sync_file(path.string())) {
    throw std::runtime_error("Vedevez inbox flush failed");
  }
}

CustodyFiles::CustodyFiles(fs::path node_dir) : node_dir_(std::move(node_dir)) {}

fs::path CustodyFiles::custody_record_path(std::string_view kind, std::string_view id) const {
  return node_dir_ / kCustodyFolder / std::string(kind) /
         (base::sha256_hex(id) + std::string(kRecordExtension));
}

bool CustodyFiles::record_exists(std::string_view kind, std::string_view id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return exists_or_throw(custody_record_path(kind, id));
}

std::optional<Packet> CustodyFiles::load_custody_record(std::string_view kind,
                                                        std::string_view id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const fs::path path = custody_record_path(kind, id);
  if (!exists_or_throw(path)) return std::nullopt;
  return read_custody_file(path);
}

std::vector<Packet> CustodyFiles::list_custody_records(std::string_view kind, std::size_t limit) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const fs::path folder = node_dir_ / kCustodyFolder / std::string(kind);
  std::vector<fs::path> paths;
  if (exists_or_throw(folder)) {
    for (fs::path& path : regular_files_in(folder)) {
      if (path.extension() == kRecordExtension) paths.push_back(std::move(path));
    }
  }
  std::sort(paths.begin(), paths.end());
  fs::path& cursor = custody_list_cursors_[std::string(kind)];
  const auto start = std::upper_bound(paths.begin(), paths.end(), cursor);
  std::rotate(paths.begin(), start, paths.end());
  std::vector<Packet> records;
  for (const fs::path& path : paths) {
    if (records.size() >= limit) break;
    records.push_back(read_custody_file(path));
    cursor = path;
  }
  return records;
}

void CustodyFiles::record_custody_accepted(const MailMessage& mail, const Packet& packet) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const fs::path path = custody_record_path("accepted", vedevez_custody_id(mail, packet.to));
  if (!exists_or_throw(path)) write_vedevez_custody_file(path, packet);
}

bool CustodyFiles::custody_accepted_by(const MailMessage& mail, std::string_view custodian) {
  std::optional<Packet> record = load_custody_record("accepted", vedevez_custody_id(mail, custodian));
  if (!record) return false;
  if (record->to != custodian ||
      vedevez_mail_hash(parse_mail_json(record->payload)) != vedevez_mail_hash(mail)) {
    throw std::runtime_error("Vedevez custody acceptance collision");
  }
  return true;
}

bool CustodyFiles::store_vedevez_receipt(const Packet& receipt) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const fs::path path = custody_record_path("receipts", receipt.reply_to);
  if (!exists_or_throw(path)) {
    write_vedevez_custody_file(path, receipt);
    return true;
  }
  const Packet stored = read_custody_file(path);
  if (stored.payload == receipt.payload && stored.client_node_id == receipt.client_node_id &&
      stored.exit_node_id == receipt.exit_node_id) {
    return false;
  }
  throw std::runtime_error("Vedevez receipt ID/content collision");
}

bool CustodyFiles::vedevez_receipt_known(const MailMessage& mail) {
  std::optional<Packet> record = load_custody_record("receipts", mail.id);
  if (!record) return false;
  if (record->client_node_id != mail.from || record->exit_node_id != mail.to ||
      record->payload != vedevez_mail_hash(mail)) {
    throw std::runtime_error("Vedevez receipt/content collision");
  }
  return true;
}

bool CustodyFiles::store_custody_packet(std::string_view kind, const MailMessage& mail,
                                        const Packet& packet) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const fs::path path = custody_record_path(kind, mail.id);
  if (!exists_or_throw(path)) {
    write_vedevez_custody_file(path, packet);
    return true;
  }
  const MailMessage stored = parse_mail_json(read_custody_file(path).payload);
  if (stored.id == mail.id && vedevez_mail_hash(stored) == vedevez_mail_hash(mail)) {
    flush_inbox_mail(path);
    return false;
  }
  throw std::runtime_error("Vedevez Mail ID/content collision: " + mail.id);
}

void CustodyFiles::retire_held_custody(std::string_view mail_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const fs::path source = custody_record_path("held", mail_id);
  const fs::path target = custody_record_path("delivered/held", mail_id);
  if (!exists_or_throw(source) || exists_or_throw(target)) return;
  create_directories_or_throw(target.parent_path());
  move_or_throw(source, target);
}

void CustodyFiles::retire_legacy_relay_mail(const Packet& receipt) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const fs::path source = mail_record_path(node_dir_ / "mail" / "relay", receipt.reply_to);
  if (!exists_or_throw(source)) return;
  const MailMessage mail = parse_mail_json(read_whole(source, "Vedevez custody read failed"));
  if (!is_vedevez_mail_body(mail) || mail.id != receipt.reply_to ||
      mail.from != receipt.client_node_id || mail.to != receipt.exit_node_id ||
      vedevez_mail_hash(mail) != receipt.payload) {
    throw std::runtime_error("Legacy relay receipt/content mismatch");
  }
  const fs::path target =
      node_dir_ / kCustodyFolder / "delivered" / "legacy" / (base::sha256_hex(mail.id) + ".json");
  if (exists_or_throw(target)) return;
  create_directories_or_throw(target.parent_path());
  move_or_throw(source, target);
}

std::size_t CustodyFiles::remove_stale_temp_files(std::chrono::seconds min_age) {
  // No custody_mutex: a write in flight is younger than any age asked for,
  // and the walk may be long on a custodian.
  const fs::path root = node_dir_ / kCustodyFolder;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return 0;
  const fs::file_time_type cutoff = fs::file_time_type::clock::now() - min_age;
  std::size_t removed = 0;
  fs::recursive_directory_iterator it(root, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    if (!is_custody_temp_file_name(it->path().filename().string())) continue;
    const fs::file_time_type written = it->last_write_time(entry_ec);
    if (entry_ec || written > cutoff) continue;
    if (fs::remove(it->path(), entry_ec)) ++removed;
  }
  return removed;
}

std::vector<MailMessage> CustodyFiles::list_plain_relay_mails() {
  const fs::path relay = node_dir_ / "mail" / "relay";
  if (!exists_or_throw(node_dir_ / kCustodyFolder)) {
    MailStore store(node_dir_);
    return store.list_mail_folder(kMailFolderRelay);
  }
  std::vector<MailMessage> mails;
  if (!exists_or_throw(relay)) return mails;
  for (const fs::path& path : regular_files_in(relay)) {
    const std::string id = path.stem().string();
    if (exists_or_throw(custody_record_path("held", id)) ||
        exists_or_throw(custody_record_path("receipts", id))) {
      continue;
    }
    MailMessage mail = parse_mail_json(load_file_text(path));
    if (!mail.id.empty() && !is_vedevez_mail_body(mail)) mails.push_back(std::move(mail));
  }
  std::sort(mails.begin(), mails.end(),
            [](const MailMessage& a, const MailMessage& b) { return a.created > b.created; });
  return mails;
}

}  // namespace node
