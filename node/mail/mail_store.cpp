// The mail store: one JSON file per record in the folders under mail.

#include "node/mail/mail_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>

#include "base/encoding.h"
#include "node/mail/mail_completion.h"
#include "node/mail/mail_internal.h"
#include "platform/files/files.h"

namespace node {

namespace mail_internal {

void throw_filesystem_error(const char* operation, const std::filesystem::path& path,
                            std::error_code ec) {
  throw std::filesystem::filesystem_error(operation, path, ec);
}

bool exists_or_throw(const std::filesystem::path& path) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) throw_filesystem_error("exists", path, ec);
  return exists;
}

void create_directories_or_throw(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw_filesystem_error("create_directories", path, ec);
}

bool is_regular_file_quiet(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool is_record_file(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  const std::filesystem::file_status status = entry.status(ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory &&
      ec != std::errc::too_many_symbolic_link_levels) {
    throw_filesystem_error("directory_entry::status", entry.path(), ec);
  }
  return !ec && std::filesystem::is_regular_file(status) && entry.path().extension() == ".json";
}

std::vector<std::filesystem::path> list_record_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return files;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) throw_filesystem_error("directory_iterator::directory_iterator", folder, ec);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) throw_filesystem_error("directory_iterator::operator++", folder, ec);
    if (is_record_file(*it)) files.push_back(it->path());
  }
  if (ec) throw_filesystem_error("directory_iterator::operator++", folder, ec);
  return files;
}

bool is_node_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace mail_internal

namespace {

using mail_internal::exists_or_throw;

std::int64_t system_unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint64_t next_mail_id_draw() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  return generator();
}

// One lock per node directory in the process, shared by every store on it,
// so two stores on one folder never write a file at the same time.
std::shared_ptr<std::recursive_mutex> node_dir_lock(const std::filesystem::path& node_dir) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::recursive_mutex>> registry;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::weakly_canonical(node_dir, ec);
  if (ec) key = std::filesystem::absolute(node_dir, ec).lexically_normal();
  std::lock_guard<std::mutex> lock(registry_mutex);
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  std::weak_ptr<std::recursive_mutex>& slot = registry[key.string()];
  std::shared_ptr<std::recursive_mutex> shared = slot.lock();
  if (!shared) {
    shared = std::make_shared<std::recursive_mutex>();
    slot = shared;
  }
  return shared;
}

template <class Record>
std::optional<Record> record_if_present(const Record& record) {
  if (record.id.empty()) return std::nullopt;
  return record;
}

}  // namespace

std::string record_file_name(std::string_view id) {
  if (id.empty()) return "mail";
  std::string name(id);
  for (char& c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (!keep) c = '_';
  }
  return name;
}

namespace {

bool is_plain_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_plain_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), is_plain_id_byte);
}

// A file named before ids were escaped belongs to the id when one of its
// ids is that id, or when it names none (a marker).
bool legacy_file_holds(const std::filesystem::path& path, std::string_view id) {
  const std::string text = load_file_text(path);
  const MailMessage mail = parse_mail_json(text);
  const MailReceipt receipt = parse_receipt_json(text);
  if (mail.id.empty() && receipt.id.empty() && receipt.mail_id.empty()) return true;
  return mail.id == id || receipt.id == id || receipt.mail_id == id;
}

}  // namespace

std::string mail_record_file_name(std::string_view id) {
  if (is_plain_id(id)) return std::string(id);
  if (id.empty()) return "_.";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "_";
  for (char c : id) {
    if (is_plain_id_byte(c)) {
      name.push_back(c);
    } else {
      const auto u = static_cast<unsigned char>(c);
      name.push_back('.');
      name.push_back(kHex[u >> 4]);
      name.push_back(kHex[u & 0x0F]);
    }
  }
  return name;
}

bool is_storable_record_id(std::string_view id) {
  constexpr std::size_t kMaxFileName = 255;
  constexpr std::size_t kSuffixes = sizeof(".json") - 1 + sizeof(".writing") - 1;
  return mail_record_file_name(id).size() + kSuffixes <= kMaxFileName;
}

std::filesystem::path mail_record_path(const std::filesystem::path& folder, std::string_view id) {
  std::filesystem::path path = folder / (mail_record_file_name(id) + ".json");
  if (is_plain_id(id) || mail_internal::is_regular_file_quiet(path)) return path;
  std::filesystem::path legacy = folder / (record_file_name(id) + ".json");
  if (mail_internal::is_regular_file_quiet(legacy) && legacy_file_holds(legacy, id)) return legacy;
  return path;
}

std::string mail_folder_by_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view known : {kMailFolderInbox, kMailFolderOutbox, kMailFolderSent,
                                 kMailFolderReceipts, kMailFolderRelay}) {
    if (lower == known) return lower;
  }
  return std::string(kMailFolderInbox);
}

std::string load_file_text(const std::filesystem::path& path) {
  return platform::files::read_file(path.string()).value_or(std::string());
}

MailMessage parse_mail_json(std::string_view text) { return read_mail_fields(text); }
MailReceipt parse_receipt_json(std::string_view text) { return read_receipt_fields(text); }
std::string mail_json_text(const MailMessage& mail) { return write_mail_json(mail); }
std::string receipt_json_text(const MailReceipt& receipt) { return write_receipt_json(receipt); }

std::string new_mail_id(std::string_view from, std::string_view to, std::int64_t now) {
  char draw[17];
  std::snprintf(draw, sizeof draw, "%016llx", static_cast<unsigned long long>(next_mail_id_draw()));
  return "mail_" + std::to_string(now) + "_" + draw + "_" + record_file_name(from) + "_" +
         record_file_name(to);
}

std::string request_mail_id(std::string_view from, std::string_view to, std::int64_t requested_at,
                            std::string_view request_id) {
  return "mail_" + std::to_string(requested_at) + "_" + base::sha256_hex(request_id).substr(0, 16) +
         "_" + record_file_name(from) + "_" + record_file_name(to);
}

MailMessage new_mail_message(std::string_view from, std::string_view to, std::string_view subject,
                             std::string_view body, const std::vector<MailAttachment>& attachments,
                             std::int32_t ttl, std::int64_t now) {
  MailMessage mail;
  mail.id = new_mail_id(from, to, now);
  mail.from = from;
  mail.to = to;
  mail.created = static_cast<std::uint64_t>(now);
  mail.ttl = ttl;
  mail.subject = subject;
  mail.body = body;
  mail.attachments = attachments;
  return mail;
}

MailListEntry mail_list_entry(std::string_view folder, const MailMessage& mail) {
  MailListEntry entry;
  entry.folder = folder;
  entry.id = mail.id;
  entry.created = mail.created;
  entry.from = mail.from;
  entry.to = mail.to;
  entry.subject = mail.subject;
  entry.attempts = mail.attempts;
  if (folder == kMailFolderOutbox) {
    entry.status = "queued";
  } else if (folder == kMailFolderSent) {
    entry.status = "sent";
  } else if (folder == kMailFolderRelay) {
    entry.status = "held";
  } else {
    entry.status = "received";
  }
  return entry;
}

MailStore::MailStore(std::filesystem::path node_dir, std::function<std::int64_t()> clock)
    : node_dir_(std::move(node_dir)),
      clock_(clock ? std::move(clock) : system_unix_now),
      mutex_(node_dir_lock(node_dir_)) {}

std::int64_t MailStore::now() const { return clock_(); }

std::filesystem::path MailStore::mail_root() const { return node_dir_ / "mail"; }
std::filesystem::path MailStore::mail_subfolder(std::string_view name) const {
  return mail_root() / std::string(name);
}
std::filesystem::path MailStore::inbox_folder_path() const {
  return mail_subfolder(kMailFolderInbox);
}
std::filesystem::path MailStore::outbox_folder_path() const {
  return mail_subfolder(kMailFolderOutbox);
}
std::filesystem::path MailStore::sent_folder_path() const {
  return mail_subfolder(kMailFolderSent);
}
std::filesystem::path MailStore::receipts_folder_path() const {
  return mail_subfolder(kMailFolderReceipts);
}
std::filesystem::path MailStore::relay_folder_path() const {
  return mail_subfolder(kMailFolderRelay);
}

std::filesystem::path MailStore::mail_folder_path(std::string_view name) const {
  for (std::string_view known : {kMailFolderInbox, kMailFolderOutbox, kMailFolderRelay,
                                 kMailFolderSent, kMailFolderReceipts}) {
    if (name == known) return mail_subfolder(name);
  }
  return {};
}

void MailStore::ensure_mail_folders() const {
  for (std::string_view name :
       {kMailFolderInbox, kMailFolderOutbox, kMailFolderRelay, kMailFolderSent, kMailFolderReceipts,
        std::string_view("attachments")}) {
    mail_internal::create_directories_or_throw(mail_subfolder(name));
  }
}

std::optional<MailMessage> MailStore::find_mail(std::string_view mail_id) {
  std::lock_guard<std::recursive_mutex> lock(*mutex_);
  ensure_mail_folders();
  for (const std::filesystem::path& folder :
       {inbox_folder_path(), outbox_folder_path(), sent_folder_path(), relay_folder_path()}) {
    const std::filesystem::path path = mail_record_path(folder, mail_id);
    if (!exists_or_throw(path)) continue;
    if (auto mail = record_if_present(parse_mail_json(load_file_text(path)))) return mail;
  }
  return std::nullopt;
}

std::optional<MailReceipt> MailStore::find_completed_mail(std::string_view mail_id) {
  std::lock_guard<std::recursive_mutex> lock(*mutex_);
  return find_completion_record(*this, kCompletionKindCompleted, mail_id);
}

std::vector<MailMessage> MailStore::read_mails(const std::filesystem::path& folder) {
  std::vector<MailMessage> mails;
  for (const std::filesystem::path& file : mail_internal::list_record_files(folder)) {
    MailMessage mail = parse_mail_json(load_file_text(file));
    if (!mail.id.empty()) mails.push_back(std::move(mail));
  }
  return mails;
}

std::vector<MailMessage> MailStore::list_mail_folder(std::string_view name) {
  std::lock_guard<std::recursive_mutex> lock(*mutex_);
  ensure_mail_folders();
  const std::filesystem::path folder = mail_folder_path(name);
  if (folder.empty() || name == kMailFolderReceipts) return {};
  std::vector<MailMessage> mails = read_mails(folder);
  std::stable_sort(mails.begin(), mails.end(), [](const MailMessage& a, const MailMessage& b) {
    return a.created > b.created;
  });
  return mails;
}

std::vector<MailMessage> MailStore::list_outbox_mails() {
  std::lock_guard<std::recursive_mutex> lock(*mutex_);
  ensure_mail_folders();
  std::vector<MailMessage> mails = read_mails(outbox_folder_path());
  std::stable_sort(mails.begin(), mails.end(), [](const MailMessage& a, const MailMessage& b) {
    return a.created < b.created;
  });
  return mails;
}

std::vector<MailReceipt> MailStore::list_receipts() {
  std::lock_guard<std::recursive_mutex> lock(*mutex_);
  ensure_mail_folders();
  std::vector<MailReceipt> receipts;
  for (const std::filesystem::path& file :
       mail_internal::list_record_files(receipts_folder_path())) {
    MailReceipt receipt = parse_receipt_json(load_file_text(file));
    if (!receipt.id.empty()) receipts.push_back(std::move(receipt));
  }
  std::stable_sort(
      receipts.begin(), receipts.end(),
      [](const MailReceipt& a, const MailReceipt& b) { return a.created > b.created; });
  return receipts;
}

std::optional<MailReceipt> MailStore::load_receipt(std::string_view receipt_id) {
  std::lock_guard<std::recursive_mutex> lock(*mutex_);
  ensure_mail_folders();
  const std::filesystem::path path = mail_record_path(receipts_folder_path(), receipt_id);
  if (!exists_or_throw(path)) return std::nullopt;
  return record_if_present(parse_receipt_json(load_file_text(path)));
}

bool MailStore::save_inbox_mail(const MailMessage& mail) {
  std::lock_guard<std::recursive_mutex> lock(*mutex_);
  ensure_mail_folders();
  if (find_completed_mail(mail.id)) return true;
  return write_file_via_writing(mail_record_path(inbox_folder_path(), mail.id),
                                write_mail_json(mail));
}

bool MailStore::save_checked(const std::filesystem::path& folder, const MailMessage& mail) {
  std::lock_guard<std::recursive_mutex> lock(*mutex_);
  ensure_mail_folders();
  if (find_completed_mail(mail.id)) return true;
  if (std::optional<MailMessage> stored = find_mail(mail.id)) {
    // Another mail holds this id when the contents differ.
    if (mail_content_hash(*stored, node_dir_) != mail_content_hash(mail, node_dir_)) return false;
  }
  return write_file_via_writing(mail_record_path(folder, mail.id), write_mail_json(mail));
}

bool MailStore::save_outbox_mail(const MailMessage& mail) {
  return save_checked(outbox_folder_path(), mail);
}

bool MailStore::save_relay_mail(const MailMessage& mail) {
  return save_checked(relay_folder_path(), mail);
}

bool MailStore::save_receipt(const MailReceipt& receipt) {
  std::lock_guard<std::recursive_mutex> lock(*mutex_);
  ensure_mail_folders();
  return write_file_via_writing(mail_record_path(receipts_folder_path(), receipt.id),
                                write_receipt_json(receipt));
}

MailReceipt MailStore::store_mail_receipt(const MailMessage& mail, std::string_view issuer,
                                          std::string_view status) {
  MailReceipt receipt;
  receipt.id = "receipt_" + mail.id;
  receipt.mail_id = mail.id;
  receipt.from = issuer;
  receipt.to = mail.from;
  receipt.created = static_cast<std::uint64_t>(now());
  receipt.status = status;
  (void)save_receipt(receipt);  // the receipt goes out even when its file could not be kept
  return receipt;
}

bool MailStore::move_outbox_mail_to_sent(std::string_view mail_id) {
  std::lock_guard<std::recursive_mutex> lock(*mutex_);
  ensure_mail_folders();
  const std::filesystem::path source = mail_record_path(outbox_folder_path(), mail_id);
  const std::filesystem::path target = mail_record_path(sent_folder_path(), mail_id);
  if (!exists_or_throw(source)) return false;
  // A rename, with the folder committed to disk, so the mail is in one of
  // the two folders whenever the machine stops.
  if (platform::files::move_replace(source.string(), target.string())) return true;
  const std::optional<std::string> text = platform::files::read_file(source.string());
  if (!text || !write_file_via_writing(target, *text)) return false;
  std::error_code ec;
  return std::filesystem::remove(source, ec) && !ec;
}

bool MailStore::delete_mail_files(std::string_view id) {
  std::lock_guard<std::recursive_mutex> lock(*mutex_);
  ensure_mail_folders();
  bool deleted = false;
  for (const std::filesystem::path& folder :
       {inbox_folder_path(), outbox_folder_path(), sent_folder_path(), receipts_folder_path(),
        relay_folder_path()}) {
    const std::filesystem::path path = mail_record_path(folder, id);
    if (!exists_or_throw(path)) continue;
    std::error_code ec;
    if (std::filesystem::remove(path, ec) && !ec) deleted = true;
  }
  return deleted;
}

bool MailStore::is_mail_delivered(std::string_view mail_id) {
  std::lock_guard<std::recursive_mutex> lock(*mutex_);
  return mail_internal::is_regular_file_quiet(
      mail_record_path(mail_subfolder("delivered"), mail_id));
}

bool MailStore::write_record_file_durably(std::string_view folder_name, std::string_view id,
                                          std::string_view text) {
  const std::filesystem::path folder = mail_subfolder(folder_name);
  mail_internal::create_directories_or_throw(folder);
  return platform::files::durable_replace(mail_record_path(folder, id).string(), text);
}

bool MailStore::write_receipt_record(std::string_view folder_name, const MailReceipt& receipt) {
  return write_record_file_durably(folder_name, receipt.mail_id, receipt_json_text(receipt));
}

MailViewDetails MailStore::mail_view_details(std::string_view id) {
  std::lock_guard<std::recursive_mutex> lock(*mutex_);
  MailViewDetails details;
  if (std::optional<MailMessage> mail = find_mail(id)) {
    details.found = true;
    details.id = mail->id;
    details.created = mail->created;
    details.from = mail->from;
    details.to = mail->to;
    details.subject = mail->subject;
    details.body = mail->body;
    details.attempts = mail->attempts;
    details.attachments = mail->attachments;
    for (MailReceipt& receipt : list_receipts()) {
      if (receipt.mail_id == mail->id) details.receipts.push_back(std::move(receipt));
    }
  } else if (std::optional<MailReceipt> receipt = load_receipt(id)) {
    details.found = true;
    details.is_receipt = true;
    details.folder = kMailFolderReceipts;
    details.id = receipt->id;
    details.created = receipt->created;
    details.from = receipt->from;
    details.to = receipt->to;
    details.subject = receipt->mail_id;
    details.status = receipt->status;
  }
  return details;
}

void open_mail_queue_iterator(QueuedMailWalk& walk, const MailStore& store) {
  const std::filesystem::path folder =
      walk.stage == 1 ? store.relay_folder_path() : store.outbox_folder_path();
  walk.current = std::filesystem::directory_iterator();
  if (!exists_or_throw(folder)) return;
  std::error_code ec;
  walk.current = std::filesystem::directory_iterator(folder, ec);
  if (ec) {
    mail_internal::throw_filesystem_error("directory_iterator::directory_iterator", folder, ec);
  }
}

std::optional<std::filesystem::path> next_queued_mail_file(QueuedMailWalk& walk,
                                                           const MailStore& store) {
  while (walk.stage < 2) {
    if (walk.current == std::filesystem::directory_iterator()) {
      if (walk.stage == 1 || !walk.include_relay) {
        walk.stage = 2;
        break;
      }
      walk.stage = 1;
      open_mail_queue_iterator(walk, store);
      continue;
    }
    const std::filesystem::directory_entry entry = *walk.current;
    std::error_code ec;
    walk.current.increment(ec);
    if (ec) {
      mail_internal::throw_filesystem_error("directory_iterator::operator++", entry.path(), ec);
    }
    if (mail_internal::is_record_file(entry)) return entry.path();
  }
  return std::nullopt;
}

}  // namespace node
