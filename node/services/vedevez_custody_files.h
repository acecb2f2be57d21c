#pragma once
// Finance custody records: one packet (its text wire form) per ".pkt" file
// under mail/vedevez_custody/<kind>/, named by the SHA-256 of the record
// id, written once through a numbered ".tmp" file and a move that never
// replaces; the moves that retire records, the ordered listing in turn,
// and the ids derived from a finance mail.
//
// Kinds: "accepted" (custody copy a custodian acknowledged), "held" (mail
// this node holds for its receiver), "delivered/held" (retired "held"),
// "origins" (the sender's own MAIL_SEND), "receipts" (the custody receipt
// of a mail), "receipt_acks" (acknowledged receipt packets).
//
// Failures throw: std::runtime_error with a fixed text ("Vedevez custody
// write failed", ...) or std::filesystem::filesystem_error named by the
// step ("create_directories", "exists", "rename", "directory_iterator::...").

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/packet.h"
#include "node/mail/mail_record.h"

namespace node {

inline constexpr std::string_view kVedevezBodyPrefix = "KIV_VEDEVEZ_B64_1:";
inline constexpr char kCustodyFolder[] = "mail/vedevez_custody";

// A body of at least 18 characters that starts with "KIV_VEDEVEZ_B64_1:".
bool is_vedevez_mail_body(const MailMessage& mail);
// 1 to 240 of ASCII letters, digits, "-" and "_".
bool is_vedevez_mail_id(std::string_view id);
// SHA-256 hex of the mail's JSON text as the mail store writes it.
std::string vedevez_mail_hash(const MailMessage& mail);
// "vedevez-custody-" + SHA-256 hex of mail id, "\n", custodian id.
std::string vedevez_custody_id(const MailMessage& mail, std::string_view custodian);
// "vedevez-delivery-" + SHA-256 hex of the mail id.
std::string vedevez_delivery_id(const MailMessage& mail);

// The durable write-once store: data flushed, then moved to `path` only
// when nothing is there. Throws; a failed write removes its ".tmp" file
// when it can.
void write_vedevez_custody_file(const std::filesystem::path& path, const Packet& packet);
// "<record>.pkt.<decimal>.tmp": the temporary name of a record write.
bool is_custody_temp_file_name(std::string_view name);
// Throws "Vedevez custody read failed" when the file cannot be opened.
Packet read_custody_file(const std::filesystem::path& path);
// Forces the data of an existing file to disk; throws "Vedevez inbox
// flush open failed" / "Vedevez inbox flush failed".
void flush_inbox_mail(const std::filesystem::path& path);

// The custody records of one node directory. Every read, existence test,
// write and move runs under the recursive custody_mutex(), which callers
// may hold around several steps. Any thread.
class CustodyFiles {
 public:
  explicit CustodyFiles(std::filesystem::path node_dir);
  CustodyFiles(const CustodyFiles&) = delete;
  CustodyFiles& operator=(const CustodyFiles&) = delete;

  std::recursive_mutex& custody_mutex() { return mutex_; }
  const std::filesystem::path& node_dir() const { return node_dir_; }

  std::filesystem::path custody_record_path(std::string_view kind, std::string_view id) const;
  bool record_exists(std::string_view kind, std::string_view id);
  std::optional<Packet> load_custody_record(std::string_view kind, std::string_view id);
  // At most `limit` records of the kind, the walk going on after the record
  // served last for that kind (in file-name order, wrapping around).
  std::vector<Packet> list_custody_records(std::string_view kind, std::size_t limit);

  // The "accepted" record of the copy's custodian, unless present.
  void record_custody_accepted(const MailMessage& mail, const Packet& packet);
  // Throws "Vedevez custody acceptance collision" for a record of other content.
  bool custody_accepted_by(const MailMessage& mail, std::string_view custodian);
  // True when written; false for an identical record; throws "Vedevez
  // receipt ID/content collision" for another under the same mail id.
  bool store_vedevez_receipt(const Packet& receipt);
  // Throws "Vedevez receipt/content collision" when the record disagrees.
  bool vedevez_receipt_known(const MailMessage& mail);
  // True when written; false (the file flushed) for the same mail; throws
  // "Vedevez Mail ID/content collision: <id>" for another mail.
  bool store_custody_packet(std::string_view kind, const MailMessage& mail, const Packet& packet);
  // "held" to "delivered/held" when the source exists and the target not.
  void retire_held_custody(std::string_view mail_id);
  // mail/relay/<id>.json to delivered/legacy when it matches the receipt;
  // throws "Legacy relay receipt/content mismatch" otherwise.
  void retire_legacy_relay_mail(const Packet& receipt);

  // Removes the temporary files of record writes (any kind folder) last
  // written at least `min_age` ago: what a stopped or failed write left.
  // Younger ones may belong to a write in flight and stay. Links are not
  // followed; takes no lock. Returns the count removed.
  std::size_t remove_stale_temp_files(std::chrono::seconds min_age);

  // The relay folder's mail that is not finance mail (all of it while the
  // custody folder does not exist), newest first. Takes no lock.
  std::vector<MailMessage> list_plain_relay_mails();

 private:
  const std::filesystem::path node_dir_;
  std::recursive_mutex mutex_;
  std::map<std::string, std::filesystem::path, std::less<>> custody_list_cursors_;
};

}  // namespace node
