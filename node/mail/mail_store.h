#pragma once
// The mail folders under <node dir>/mail and the store over them: one JSON
// file per mail or receipt, lookups, listings, saves, the move to sent, the
// delete, new mail ids, the durable record files of the completion marks,
// the walk over queued mail and what the window shows of it.
//
// Folder failures throw std::filesystem::filesystem_error named after the
// step ("create_directories", "exists", "directory_iterator::operator++");
// a file that cannot be read or has an empty id counts as no record.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/mail/mail_record.h"

namespace node {

inline constexpr std::string_view kMailFolderInbox = "inbox";
inline constexpr std::string_view kMailFolderOutbox = "outbox";
inline constexpr std::string_view kMailFolderSent = "sent";
inline constexpr std::string_view kMailFolderRelay = "relay";
inline constexpr std::string_view kMailFolderReceipts = "receipts";

// Every byte but A-Z a-z 0-9 "-" "_" becomes "_"; the empty id gives "mail".
std::string record_file_name(std::string_view id);
// The name of an id's record file without ".json": an id of only A-Z a-z
// 0-9 "-" "_" is its own name; any other id has "_" and then each such
// byte kept and every other byte as "." and two hex digits (the empty id
// "_."), so two ids never share a name.
std::string mail_record_file_name(std::string_view id);
// True when the id's record file and its ".writing" temporary fit a file
// name (255 bytes); longer ids cannot be stored.
bool is_storable_record_id(std::string_view id);
// `folder` / mail_record_file_name(id) + ".json"; for an id with replaced
// bytes whose file is not there, the file under record_file_name(id) when
// that one holds this id (files written before ids were escaped).
std::filesystem::path mail_record_path(const std::filesystem::path& folder, std::string_view id);
// The name in lower case when it is one of the five folders, else "inbox".
std::string mail_folder_by_name(std::string_view name);

// The whole file, or the empty text when it cannot be read.
std::string load_file_text(const std::filesystem::path& path);
MailMessage parse_mail_json(std::string_view text);
MailReceipt parse_receipt_json(std::string_view text);
std::string mail_json_text(const MailMessage& mail);
std::string receipt_json_text(const MailReceipt& receipt);

// "mail_<now>_<16 hex digits of a process-wide MT19937-64>_<from>_<to>",
// the node ids passed through record_file_name. Any thread.
std::string new_mail_id(std::string_view from, std::string_view to, std::int64_t now);
// The id of the mail a program request asks for, in the same form: the
// request's time and the first 16 hex digits of the SHA-256 of the
// request's id in place of the draw, so that the same request always names
// the same mail.
std::string request_mail_id(std::string_view from, std::string_view to, std::int64_t requested_at,
                            std::string_view request_id);
MailMessage new_mail_message(std::string_view from, std::string_view to, std::string_view subject,
                             std::string_view body, const std::vector<MailAttachment>& attachments,
                             std::int32_t ttl, std::int64_t now);

// Status by folder: "queued" (outbox), "sent", "held" (relay), else "received".
MailListEntry mail_list_entry(std::string_view folder, const MailMessage& mail);

// The window's view of one id.
struct MailViewDetails {
  bool found = false;
  bool is_receipt = false;
  std::string folder;
  std::string id;
  std::uint64_t created = 0;
  std::string from;
  std::string to;
  std::string subject;
  std::string body;
  std::string status;
  std::int32_t attempts = 0;
  std::vector<MailAttachment> attachments;
  std::vector<MailReceipt> receipts;
};

// The mail store of one node directory. Any thread: every operation holds
// the directory's recursive mutex for its whole run, file work included;
// callers that do several steps as one (marks, cleanup) may hold `mutex()`
// around them. Stores made for the same directory share that mutex.
class MailStore {
 public:
  explicit MailStore(std::filesystem::path node_dir, std::function<std::int64_t()> clock = {});
  MailStore(const MailStore&) = delete;
  MailStore& operator=(const MailStore&) = delete;

  const std::filesystem::path& node_dir() const { return node_dir_; }
  std::recursive_mutex& mutex() { return *mutex_; }
  // Unix seconds from the clock given at construction (the system clock by default).
  std::int64_t now() const;

  // <node dir>/mail, and a folder under it.
  std::filesystem::path mail_root() const;
  std::filesystem::path mail_subfolder(std::string_view name) const;
  std::filesystem::path inbox_folder_path() const;
  std::filesystem::path outbox_folder_path() const;
  std::filesystem::path sent_folder_path() const;
  std::filesystem::path receipts_folder_path() const;
  std::filesystem::path relay_folder_path() const;
  // The folder for exactly "inbox", "outbox", "relay", "sent" or "receipts";
  // the empty path for any other name.
  std::filesystem::path mail_folder_path(std::string_view name) const;
  // Creates inbox, outbox, relay, sent, receipts and attachments.
  void ensure_mail_folders() const;

  // First of inbox, outbox, sent, relay holding the id's file.
  std::optional<MailMessage> find_mail(std::string_view mail_id);
  // The valid completion record, from its file or from completed.sqlite.
  std::optional<MailReceipt> find_completed_mail(std::string_view mail_id);
  // Newest first; empty for "receipts" and unknown names.
  std::vector<MailMessage> list_mail_folder(std::string_view name);
  // Oldest first.
  std::vector<MailMessage> list_outbox_mails();
  // Newest first.
  std::vector<MailReceipt> list_receipts();
  std::optional<MailReceipt> load_receipt(std::string_view receipt_id);

  // True without writing for a completed mail id.
  [[nodiscard]] bool save_inbox_mail(const MailMessage& mail);
  // Also false when another mail (another content hash) holds the id.
  [[nodiscard]] bool save_outbox_mail(const MailMessage& mail);
  [[nodiscard]] bool save_relay_mail(const MailMessage& mail);
  [[nodiscard]] bool save_receipt(const MailReceipt& receipt);
  // "receipt_<mail id>" from `issuer` to the mail's sender, written (the
  // write's result is ignored) and returned.
  MailReceipt store_mail_receipt(const MailMessage& mail, std::string_view issuer,
                                 std::string_view status);
  [[nodiscard]] bool move_outbox_mail_to_sent(std::string_view mail_id);
  // Deletes the id's files of inbox, outbox, sent, receipts and relay; true
  // when at least one was deleted.
  [[nodiscard]] bool delete_mail_files(std::string_view id);
  bool is_mail_delivered(std::string_view mail_id);

  // <mail>/<folder name>/<record file name>.json through a ".tmp" file that
  // is committed to disk first. Throws "create_directories" for the folder.
  [[nodiscard]] bool write_record_file_durably(std::string_view folder_name, std::string_view id,
                                               std::string_view text);
  [[nodiscard]] bool write_receipt_record(std::string_view folder_name, const MailReceipt& receipt);

  MailViewDetails mail_view_details(std::string_view id);

 private:
  [[nodiscard]] bool save_checked(const std::filesystem::path& folder, const MailMessage& mail);
  std::vector<MailMessage> read_mails(const std::filesystem::path& folder);

  const std::filesystem::path node_dir_;
  const std::function<std::int64_t()> clock_;
  // Shared by every store of the same node directory in the process.
  const std::shared_ptr<std::recursive_mutex> mutex_;
};

// The resumable walk over queued mail files (outbox, then relay when asked)
// that finance recovery owns. One thread; takes no lock.
struct QueuedMailWalk {
  std::filesystem::directory_iterator current{};
  std::int32_t stage = 0;  // 0 outbox, 1 relay, 2 done
  bool include_relay = false;
};
// Starts the walk of the current stage's folder (at its end when missing).
void open_mail_queue_iterator(QueuedMailWalk& walk, const MailStore& store);
// The next record file, or nothing once the walk is done.
std::optional<std::filesystem::path> next_queued_mail_file(QueuedMailWalk& walk,
                                                           const MailStore& store);

}  // namespace node
