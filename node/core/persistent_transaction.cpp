// Durable transactions: the ".txn" files and their in-memory index.
//
// A file is written whole under a temporary name, flushed to disk and
// renamed over the old one, so after a crash either the old or the new
// record is on disk, never a mix. The index is rebuilt from the folder at
// start; files that do not read as a usable record stay on disk untouched.

#include "node/core/persistent_transaction.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <utility>

#include "node/core/node_crypto.h"
#include "node/core/text_util.h"
#include "platform/files/files.h"

namespace node {
namespace {

constexpr std::size_t kMaxTransactionIdLength = 128;

// The C library's reading: leading blanks, a sign, digits up to the first
// non-digit; 0 when there is none; saturating at the limits.
std::int64_t read_c_int64(const std::string& text) {
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<std::int64_t>(value);
}

std::int32_t read_c_int32(const std::string& text) {
  const std::int64_t value = read_c_int64(text);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

std::string value_of(const std::map<std::string, std::string>& fields, const char* key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

}  // namespace

bool is_transaction_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxTransactionIdLength) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool is_persistable_packet(const Packet& packet) {
  const std::string& category = packet.category;
  if (category == PacketCategory::kData || category == PacketCategory::kMail ||
      category == PacketCategory::kPackage) {
    return true;
  }
  if (category != PacketCategory::kRelay || !packet.session_id.empty()) return false;
  const std::string& type = packet.type;
  return type == "RELAY_REQUEST" || type == "RELAY_APPROVE" || type == "RELAY_REJECT" ||
         type == "RELAY_CANCEL" || type == "RELAY_CLOSE";
}

std::string serialize_transaction(const PersistentTransaction& record) {
  std::string text;
  text += "version=1\n";
  text += "created_at=" + std::to_string(record.created_at) + "\n";
  text += "next_attempt=" + std::to_string(record.next_attempt) + "\n";
  text += "attempts=" + std::to_string(record.attempts) + "\n";
  text += std::string("force_weak=") + (record.force_weak ? "1" : "0") + "\n";
  text += std::string("priority=") + (record.priority ? "1" : "0") + "\n";
  text += "payload=" + encode_base64(serialize_packet(record.packet)) + "\n";
  return text;
}

void summarize_transaction(PersistentTransaction& out, const PersistentTransaction& stored,
                           const TransactionSummaryHooks& hooks) {
  out = PersistentTransaction{};
  out.packet.id = stored.packet.id;
  out.packet.to = stored.packet.to;
  out.packet.type = stored.packet.type;
  out.created_at = stored.created_at;
  out.next_attempt = stored.next_attempt;
  out.attempts = stored.attempts;
  out.priority = stored.priority;
  const Packet& p = stored.packet;
  out.finance_custody = hooks.is_vedevez_mail_packet && hooks.is_vedevez_mail_packet(p);
  if (p.category == PacketCategory::kMail && (p.type == "MAIL_SEND" || p.type == "MAIL_CUSTODY") &&
      hooks.mail_fields) {
    if (std::optional<std::array<std::string, 3>> mail = hooks.mail_fields(p.payload)) {
      const auto& [id, from, to] = *mail;
      out.mail_id = id;
      if (out.finance_custody) {
        out.mail_key = id + "\n" + from + "\n" + to;
        if (p.type == "MAIL_SEND") out.lane_flag = p.from == from && p.to == to;
      }
    }
  }
  out.coalescing_key = !stored.coalescing_key.empty() ? stored.coalescing_key
                       : hooks.chess_refresh_key      ? hooks.chess_refresh_key(p)
                                                      : std::string();
  out.chess_traffic = p.category == PacketCategory::kData && p.type == "CHAT" &&
                      hooks.is_chess_program_message && hooks.is_chess_program_message(p.payload);
}

std::int64_t transaction_retry_delay(std::int64_t n) {
  constexpr std::int64_t kCap = 3600;
  // Past 19 the product only grows beyond the cap; this also keeps it in range.
  if (n > 1000 || n < -1000) return kCap;
  return std::min<std::int64_t>(10 * n * n, kCap);
}

TransactionStore::TransactionStore(std::filesystem::path folder, EventSink sink,
                                   CoalescingKeyFn coalescing_key)
    : TransactionStore(std::move(folder), std::move(sink),
                       TransactionSummaryHooks{.chess_refresh_key = std::move(coalescing_key)}) {}

TransactionStore::TransactionStore(std::filesystem::path folder, EventSink sink,
                                   TransactionSummaryHooks summary)
    : folder_(std::move(folder)), sink_(std::move(sink)), summary_(std::move(summary)) {}

void TransactionStore::derive_fields(PersistentTransaction& record) const {
  PersistentTransaction summary;
  record.coalescing_key.clear();
  summarize_transaction(summary, record, summary_);
  record.coalescing_key = std::move(summary.coalescing_key);
  record.chess_traffic = summary.chess_traffic;
  record.finance_custody = summary.finance_custody;
  record.mail_key = std::move(summary.mail_key);
  record.lane_flag = summary.lane_flag;
  record.mail_id = std::move(summary.mail_id);
}

std::filesystem::path TransactionStore::make_transaction_path(std::string_view id) const {
  return folder_ / (std::string(id) + kTransactionExtension);
}

std::optional<PersistentTransaction> TransactionStore::load_transaction(
    const std::filesystem::path& path) const {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::map<std::string, std::string> fields;
    std::string line;
    while (std::getline(in, line)) {
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (fields.find("payload") == fields.end()) return std::nullopt;
    PersistentTransaction record;
    record.created_at = read_c_int64(value_of(fields, "created_at"));
    record.next_attempt = read_c_int64(value_of(fields, "next_attempt"));
    record.attempts = read_c_int32(value_of(fields, "attempts"));
    record.force_weak = value_of(fields, "force_weak") == "1";
    record.priority = value_of(fields, "priority") == "1";
    const Bytes raw = decode_base64(fields["payload"]);
    record.packet =
        parse_packet(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    if (!is_transaction_id(record.packet.id) || !is_persistable_packet(record.packet)) {
      return std::nullopt;
    }
    derive_fields(record);
    return record;
  } catch (const std::exception&) {
    return std::nullopt;  // a damaged file is skipped, as an unusable one
  }
}

bool TransactionStore::write_file(const std::filesystem::path& path,
                                  const PersistentTransaction& record) {
  create_directories_or_throw(folder_);
  std::string error;
  const std::string file = path.string();
  if (platform::files::durable_replace_via(file, file + kTransactionTempSuffix,
                                           serialize_transaction(record), &error, 0600)) {
    return true;
  }
  if (sink_) sink_("TRANSACTION_SAVE_FAIL", "id=" + record.packet.id + " error=" + error);
  return false;
}

bool TransactionStore::save_transaction(const std::filesystem::path& path,
                                        const PersistentTransaction& record) {
  {
    platform::MutexLock lock(mutex_);
    load_transactions_locked();
  }
  if (!write_file(path, record)) return false;
  platform::MutexLock lock(mutex_);
  index_locked(record);
  return true;
}

int TransactionStore::remove_left_over_temporaries() {
  const std::string suffix = std::string(kTransactionExtension) + kTransactionTempSuffix;
  int removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code entry_ec;
    if (!name.ends_with(suffix) ||
        !is_transaction_id(std::string_view(name).substr(0, name.size() - suffix.size())) ||
        !it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) {
      continue;
    }
    if (std::filesystem::remove(it->path(), entry_ec)) ++removed;
  }
  return removed;
}

void TransactionStore::load_transactions() {
  platform::MutexLock lock(mutex_);
  load_transactions_locked();
}

void TransactionStore::set_index_loaded() {
  platform::MutexLock lock(mutex_);
  index_loaded_ = true;
}

void TransactionStore::load_transactions_locked() {
  if (index_loaded_) return;
  index_loaded_ = true;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder_, ec)) return;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().extension() != kTransactionExtension) continue;
    if (std::optional<PersistentTransaction> record = load_transaction(it->path())) {
      index_locked(*record);
    }
  }
}

int TransactionStore::restore_transactions(const std::function<bool()>& keep_going,
                                           std::int64_t now) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder_, ec)) return 0;
  int count = 0;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (keep_going && !keep_going()) break;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->path().extension() != kTransactionExtension) {
      continue;
    }
    std::optional<PersistentTransaction> record = load_transaction(it->path());
    if (!record) continue;
    platform::MutexLock lock(mutex_);
    if (records_.count(record->packet.id) != 0 || !std::filesystem::exists(it->path(), entry_ec)) {
      continue;
    }
    if (record->coalescing_key.empty() || now < record->created_at ||
        now - record->created_at < kListRefreshRestoreSeconds) {
      index_locked(*record);
      ++count;
    } else {
      std::filesystem::remove(it->path(), entry_ec);
    }
  }
  return count;
}

void TransactionStore::index_transaction(const PersistentTransaction& record) {
  platform::MutexLock lock(mutex_);
  index_locked(record);
}

void TransactionStore::index_locked(const PersistentTransaction& record) {
  const std::string id = record.packet.id;
  unindex_locked(id);
  PersistentTransaction summary;
  summarize_transaction(summary, record, summary_);
  // A record handed in with derived fields already set keeps them.
  if (!summary.finance_custody) summary.finance_custody = record.finance_custody;
  if (summary.mail_key.empty()) summary.mail_key = record.mail_key;
  if (!summary.lane_flag) summary.lane_flag = record.lane_flag;
  if (!summary.chess_traffic) summary.chess_traffic = record.chess_traffic;
  if (summary.mail_id.empty()) summary.mail_id = record.mail_id;
  summary.sent_at = record.sent_at;
  pending_.insert(id);
  by_target_[summary.packet.to].insert(id);
  if (summary.finance_custody) finance_custody_.insert(id);
  if (!summary.mail_key.empty()) mail_groups_[summary.mail_key].insert(id);
  if (!summary.mail_id.empty()) by_mail_[summary.mail_id].insert(id);
  records_[id] = std::move(summary);
}

bool TransactionStore::unindex_transaction(std::string_view id) {
  platform::MutexLock lock(mutex_);
  return unindex_locked(id);
}

bool TransactionStore::unindex_locked(std::string_view id) {
  auto record = records_.find(id);
  if (record != records_.end()) {
    const PersistentTransaction& old = record->second;
    if (!old.mail_key.empty()) {
      auto group = mail_groups_.find(old.mail_key);
      if (group != mail_groups_.end()) {
        group->second.erase(std::string(id));
        if (group->second.empty()) mail_groups_.erase(group);
      }
    }
    auto target = by_target_.find(old.packet.to);
    if (target != by_target_.end()) {
      target->second.erase(std::string(id));
      if (target->second.empty()) by_target_.erase(target);
    }
    if (!old.mail_id.empty()) {
      auto mail = by_mail_.find(old.mail_id);
      if (mail != by_mail_.end()) {
        mail->second.erase(std::string(id));
        if (mail->second.empty()) by_mail_.erase(mail);
      }
    }
    records_.erase(record);
  }
  finance_custody_.erase(std::string(id));
  auto pending = pending_.find(id);
  if (pending == pending_.end()) return false;
  pending_.erase(pending);
  return true;
}

bool TransactionStore::remove_transaction(std::string_view id) {
  // The file goes under the lock too, so a reschedule cannot write it back.
  platform::MutexLock lock(mutex_);
  const bool found = records_.count(id) != 0;
  unindex_locked(id);
  in_flight_.erase(std::string(id));
  if (!is_transaction_id(id)) return found;
  std::error_code ec;
  return std::filesystem::remove(make_transaction_path(id), ec) || found;
}

bool TransactionStore::is_awaiting_acknowledgement_locked(const PersistentTransaction& record,
                                                          std::int64_t now) const {
  if (in_flight_.count(record.packet.id) != 0) return true;
  return record.sent_at != 0 && record.next_attempt > now && record.sent_at <= now &&
         now - record.sent_at < kAcknowledgementWaitSeconds;
}

bool TransactionStore::make_due_locked(const std::string& id, std::int64_t now) {
  auto record = records_.find(id);
  if (record == records_.end()) return false;
  // The claim that follows writes the file; until then a restart keeps the
  // later time the file holds.
  record->second.next_attempt = now;
  return true;
}

void TransactionStore::expedite_transaction_for_peer(std::string_view peer_id, std::int64_t now) {
  platform::MutexLock lock(mutex_);
  load_transactions_locked();
  for (const std::string& id : pending_) {
    auto record = records_.find(id);
    if (record == records_.end() || record->second.packet.to != peer_id ||
        is_awaiting_acknowledgement_locked(record->second, now)) {
      continue;
    }
    (void)make_due_locked(id, now);
    return;
  }
}

int TransactionStore::expedite_transactions_for_peer(std::string_view peer_id, int n,
                                                     std::int64_t now) {
  platform::MutexLock lock(mutex_);
  load_transactions_locked();
  std::vector<std::string> ids;
  if (auto target = by_target_.find(peer_id); target != by_target_.end()) {
    for (const std::string& id : target->second) {  // ascending already
      auto record = records_.find(id);
      if (record != records_.end() && pending_.count(id) != 0 &&
          !is_awaiting_acknowledgement_locked(record->second, now)) {
        ids.push_back(id);
      }
    }
  }
  std::string& cursor = expedite_cursor_[std::string(peer_id)];
  auto start = std::upper_bound(ids.begin(), ids.end(), cursor);
  std::rotate(ids.begin(), start, ids.end());
  if (n < 0) n = 0;
  if (ids.size() > static_cast<std::size_t>(n)) ids.resize(static_cast<std::size_t>(n));
  int count = 0;
  for (const std::string& id : ids) {
    cursor = id;
    if (make_due_locked(id, now)) ++count;
  }
  if (ids.empty() && by_target_.count(peer_id) == 0) expedite_cursor_.erase(std::string(peer_id));
  return count;
}

void TransactionStore::begin_attempt(std::string_view id) {
  platform::MutexLock lock(mutex_);
  in_flight_.insert(std::string(id));
}

void TransactionStore::end_attempt(std::string_view id) {
  platform::MutexLock lock(mutex_);
  in_flight_.erase(std::string(id));
}

std::optional<PersistentTransaction> TransactionStore::indexed(std::string_view id) const {
  platform::MutexLock lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> TransactionStore::pending_ids() const {
  platform::MutexLock lock(mutex_);
  return {pending_.begin(), pending_.end()};
}

std::vector<std::string> TransactionStore::in_flight_ids() const {
  platform::MutexLock lock(mutex_);
  return {in_flight_.begin(), in_flight_.end()};
}

std::vector<std::string> TransactionStore::finance_custody_ids() const {
  platform::MutexLock lock(mutex_);
  return {finance_custody_.begin(), finance_custody_.end()};
}

std::vector<std::string> TransactionStore::mail_transaction_ids(std::string_view mail_id,
                                                                std::string_view type) const {
  platform::MutexLock lock(mutex_);
  std::vector<std::string> ids;
  auto mail = by_mail_.find(mail_id);
  if (mail == by_mail_.end()) return ids;
  for (const std::string& id : mail->second) {
    auto record = records_.find(id);
    if (record != records_.end() && record->second.packet.type == type) ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> TransactionStore::pending_for_peer(std::string_view peer_id) const {
  platform::MutexLock lock(mutex_);
  auto it = by_target_.find(peer_id);
  if (it == by_target_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

}  // namespace node
