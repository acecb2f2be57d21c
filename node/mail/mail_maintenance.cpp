// The mail maintenance thread and the cleanup pass.
//
// One completed mail goes through the cleanup in this order:
//   1. its completion record is 259200 s old: a candidate (select);
//   2. mail/cleanup_plans/<name>.json lists the attachment files to delete
//      (plan_for, written durably before anything is deleted);
//   3. the mail files of inbox, outbox, sent and relay are deleted;
//   4. ".writing" leftovers, the plan's files, receipts and the delivered
//      marker are deleted;
//   5. the index row is written (record_mail_completion);
//   6. the completion record, processed mark, cleaned marker, plan and
//      processed report go (remove_completion_files).
// A pass that stops before 5 leaves the record and the plan, so a later
// pass selects the mail again, finds its deleted files absent and takes the
// file list from the stored plan. One that stops after 5 leaves a record
// whose index row exists; the next pass only does 6.

#include "node/mail/mail_maintenance.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "node/core/node.h"
#include "node/mail/mail_completion.h"
#include "node/mail/mail_internal.h"
#include "node/mail/mail_receive.h"
#include "node/mail/mail_schedule.h"
#include "node/mail/mail_sender.h"

namespace node {
namespace {

namespace fs = std::filesystem;
using mail_internal::exists_or_throw;
using mail_internal::throw_filesystem_error;

constexpr auto kReceiptsPeriod = std::chrono::seconds(30);
constexpr auto kCleanupPeriod = std::chrono::seconds(3600);
constexpr auto kRefreshWait = std::chrono::milliseconds(5000);
constexpr std::string_view kMailFolders[] = {kMailFolderInbox, kMailFolderOutbox, kMailFolderSent,
                                             kMailFolderRelay};

std::string with_forward_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The absolute, lexically normal form of a stored path; relative ones are
// taken in the node directory. Throws "absolute".
fs::path absolute_path(std::string_view value, const fs::path& node_dir) {
  fs::path path(with_forward_slashes(value));
  if (path.is_relative()) path = node_dir / path;
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) throw_filesystem_error("absolute", path, ec);
  return absolute.lexically_normal();
}

bool is_symlink_or_throw(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw_filesystem_error("symlink_status", path, ec);
  }
  return !ec && fs::is_symlink(status);
}

// Attachment file -> the mails of the four mail folders that name it.
struct ReferenceMap {
  std::map<std::string, std::set<std::string>> ids;
  bool all_mails_read = true;

  const std::set<std::string>* find(const fs::path& path) const {
    auto it = ids.find(path.generic_string());
    return it == ids.end() ? nullptr : &it->second;
  }
};

ReferenceMap build_reference_map(MailStore& store) {
  ReferenceMap map;
  for (std::string_view folder : kMailFolders) {
    for (const fs::path& file : mail_internal::list_record_files(store.mail_subfolder(folder))) {
      const MailMessage mail = parse_mail_json(load_file_text(file));
      if (mail.id.empty()) {
        map.all_mails_read = false;
        continue;
      }
      for (const MailAttachment& a : mail.attachments) {
        if (a.encoding != kEncodingLocalPath) continue;
        map.ids[absolute_path(a.value, store.node_dir()).generic_string()].insert(mail.id);
      }
    }
  }
  return map;
}

// Removes one regular file (never a link), counting it.
bool remove_counted(const fs::path& path, MailCleanupCounts& counts) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(status))) return true;
  if (ec || fs::is_symlink(status) || !fs::is_regular_file(status)) return false;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return false;
  if (!fs::remove(path, ec) || ec) return false;
  counts.files += 1;
  counts.bytes += size;
  return true;
}

bool has_local_path(const MailMessage& mail) {
  return std::any_of(mail.attachments.begin(), mail.attachments.end(),
                     [](const MailAttachment& a) { return a.encoding == kEncodingLocalPath; });
}

// The folder of attachment files and whether its files may be touched.
struct FilesRoot {
  fs::path path;       // absolute, lexically normal
  fs::path canonical;  // empty when it cannot be resolved
  bool is_link = false;
  bool is_folder = false;
};

FilesRoot files_root_of(MailStore& store) {
  FilesRoot root;
  root.path = absolute_path("mail/files", store.node_dir());
  root.is_link = is_symlink_or_throw(root.path);
  std::error_code ec;
  root.is_folder = !root.is_link && fs::is_directory(root.path, ec);
  if (root.is_folder) root.canonical = fs::canonical(root.path, ec);
  if (ec) root.canonical.clear();
  return root;
}

// Directly in the files folder, by the written path and by the resolved one.
bool lies_in_files_root(const fs::path& path, const FilesRoot& root) {
  if (root.is_link || root.canonical.empty() || path.parent_path() != root.path) return false;
  std::error_code ec;
  const fs::path resolved_parent = fs::canonical(path.parent_path(), ec);
  return !ec && resolved_parent == root.canonical;
}

// The stored plan, or a new one listing the files only this mail uses.
std::optional<MailMessage> plan_for(MailStore& store, const MailReceipt& candidate,
                                    const ReferenceMap& map, const FilesRoot& root) {
  const fs::path plan_path = mail_record_path(store.mail_subfolder("cleanup_plans"),
                                              candidate.mail_id);
  if (exists_or_throw(plan_path)) {
    MailMessage plan = parse_mail_json(load_file_text(plan_path));
    if (plan.id != candidate.mail_id || plan.from != candidate.to || plan.to != candidate.from) {
      return std::nullopt;
    }
    return plan;
  }
  MailMessage plan;
  plan.type = kCleanupPlanType;
  plan.id = candidate.mail_id;
  plan.from = candidate.to;
  plan.to = candidate.from;
  if (map.all_mails_read && root.is_folder) {
    const std::string prefix = record_file_name(candidate.mail_id) + "_";
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(root.path, ec);
    if (ec) throw_filesystem_error("directory_iterator::directory_iterator", root.path, ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) throw_filesystem_error("directory_iterator::operator++", root.path, ec);
      std::error_code status_ec;
      const fs::file_status status = it->symlink_status(status_ec);
      if (status_ec) throw_filesystem_error("directory_entry::symlink_status", it->path(), status_ec);
      if (!fs::is_regular_file(status)) continue;
      files.push_back((root.path / it->path().filename()).lexically_normal());
    }
    if (ec) throw_filesystem_error("directory_iterator::operator++", root.path, ec);
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      const std::set<std::string>* users = map.find(file);
      const bool only_this = users != nullptr && users->size() == 1 &&
                             users->count(candidate.mail_id) == 1;
      const bool unreferenced_own =
          users == nullptr && file.filename().string().starts_with(prefix);
      if (!only_this && !unreferenced_own) continue;
      MailAttachment entry;
      entry.kind = kAttachmentKindFile;
      entry.encoding = kEncodingLocalPath;
      entry.value = file.string();
      plan.attachments.push_back(std::move(entry));
    }
  }
  if (!store.write_record_file_durably("cleanup_plans", candidate.mail_id, write_mail_json(plan))) {
    return std::nullopt;
  }
  return plan;
}

// Steps 3 to 6 for one candidate; false when it was passed over.
bool clean_candidate(MailStore& store, const MailReceipt& candidate, const ReferenceMap& map,
                     MailCleanupCounts& counts) {
  std::vector<fs::path> delete_list;
  bool mails_name_files = false;
  for (std::string_view folder : kMailFolders) {
    const fs::path path = mail_record_path(store.mail_subfolder(folder), candidate.mail_id);
    if (!exists_or_throw(path)) continue;
    const MailMessage mail = parse_mail_json(load_file_text(path));
    if (mail.id != candidate.mail_id || mail.from != candidate.to || mail.to != candidate.from ||
        mail_content_hash(mail, store.node_dir()) != candidate.content_hash) {
      return false;
    }
    delete_list.push_back(path);
    mails_name_files = mails_name_files || has_local_path(mail);
  }
  const FilesRoot root = files_root_of(store);
  const bool files_may_go = map.all_mails_read && !root.is_link;
  if (mails_name_files && !files_may_go) return false;
  const std::optional<MailMessage> plan = plan_for(store, candidate, map, root);
  if (!plan) return false;
  if (!plan->attachments.empty() && !files_may_go) return false;

  bool ok = true;
  for (const fs::path& path : delete_list) ok = remove_counted(path, counts) && ok;
  if (!ok) return false;
  for (std::string_view folder : kMailFolders) {
    fs::path leftover = mail_record_path(store.mail_subfolder(folder), candidate.mail_id);
    leftover += ".writing";
    ok = remove_counted(leftover, counts) && ok;
  }
  for (const MailAttachment& a : plan->attachments) {
    const fs::path path = absolute_path(a.value, store.node_dir());
    if (a.kind != kAttachmentKindFile || a.encoding != kEncodingLocalPath ||
        !lies_in_files_root(path, root)) {
      ok = false;  // never deleted, and the mail stays uncompacted
      continue;
    }
    if (const std::set<std::string>* users = map.find(path)) {
      if (std::any_of(users->begin(), users->end(),
                      [&](const std::string& id) { return id != candidate.mail_id; })) {
        continue;  // another mail still names it
      }
    }
    ok = remove_counted(path, counts) && ok;
  }
  for (const MailReceipt& receipt : store.list_receipts()) {
    if (receipt.mail_id != candidate.mail_id) continue;
    ok = remove_counted(mail_record_path(store.receipts_folder_path(), receipt.id), counts) && ok;
  }
  ok = remove_counted(mail_record_path(store.mail_subfolder("delivered"), candidate.mail_id),
                      counts) &&
       ok;
  if (!ok) return false;
  const bool local_processed = find_processed_mark(store, candidate.mail_id).has_value();
  if (!record_mail_completion(store, candidate, local_processed)) return false;
  counts.containers += 1;
  remove_completion_files(store, candidate.mail_id);
  return true;
}

}  // namespace

void remove_completion_files(MailStore& store, std::string_view mail_id) {
  for (std::string_view folder :
       {"completed", "processed", "cleaned", "cleanup_plans", "processed_reports"}) {
    std::error_code ignored;
    fs::remove(mail_record_path(store.mail_subfolder(folder), mail_id), ignored);
  }
}

MailCleanupCounts run_mail_cleanup_plan(MailStore& store, std::int64_t now, std::uint32_t limit) {
  std::lock_guard<std::recursive_mutex> lock(store.mutex());
  MailCleanupCounts counts;
  limit = std::min(limit, kMaxCleanupCandidates);
  const fs::path completed_folder = store.mail_subfolder("completed");
  std::error_code ec;
  if (!fs::is_directory(completed_folder, ec)) return counts;

  std::vector<MailReceipt> candidates;
  for (const fs::path& file : mail_internal::list_record_files(completed_folder)) {
    const std::string id = file.stem().string();
    if (find_mail_completion(store, id)) {
      remove_completion_files(store, id);
      continue;
    }
    const std::optional<MailReceipt> record = store.find_completed_mail(id);
    if (!record || record->created == 0) continue;
    const auto created = static_cast<std::int64_t>(record->created);
    if (now < created || now - created < kCleanupAgeSeconds) continue;
    if (exists_or_throw(mail_record_path(store.mail_subfolder("cleaned"), record->mail_id))) {
      continue;
    }
    candidates.push_back(*record);
  }
  std::sort(candidates.begin(), candidates.end(), [](const MailReceipt& a, const MailReceipt& b) {
    if (a.created != b.created) return a.created < b.created;
    return a.mail_id < b.mail_id;
  });
  if (candidates.empty()) return counts;

  const ReferenceMap map = build_reference_map(store);
  std::uint32_t looked_at = 0;
  for (const MailReceipt& candidate : candidates) {
    if (looked_at >= limit) break;
    ++looked_at;
    (void)clean_candidate(store, candidate, map, counts);
  }
  return counts;
}

MailMaintenance::MailMaintenance(bool cleanup_repeats, TimePoint start)
    : cleanup_repeats_(cleanup_repeats), next_receipts_at_(start), next_cleanup_at_(start) {}

void MailMaintenance::run_due_steps(Node& node, MailSender& sender, TimePoint now) {
  try {
    if (now >= next_receipts_at_) {
      for (const MailReceipt& receipt : collect_processed_receipts(sender.store())) {
        if (receipt.from == node.node_id() && receipt.status == kReceiptStatusProcessed) {
          (void)send_processed_receipt(node, sender, receipt, receipt.to);
        }
      }
      next_receipts_at_ = now + kReceiptsPeriod;
    }
    if (now >= next_cleanup_at_) {
      const MailCleanupCounts counts =
          run_mail_cleanup_plan(sender.store(), sender.now(), kMaxCleanupCandidates);
      node.log_event("MAIL_CLEANUP", "containers=" + std::to_string(counts.containers) +
                                         " files=" + std::to_string(counts.files) +
                                         " bytes=" + std::to_string(counts.bytes));
      next_cleanup_at_ = cleanup_repeats_ ? now + kCleanupPeriod : TimePoint::max();
    }
  } catch (const std::exception& e) {
    node.log_event("MAIL_MAINTENANCE_ERROR", e.what());
  }
}

void run_mail_maintenance(Node& node, MailSender& sender, MailRefreshQueue& queue) {
  MailMaintenance steps(node.is_bootstrap_mode(), std::chrono::steady_clock::now());
  while (node.is_running()) {
    steps.run_due_steps(node, sender, std::chrono::steady_clock::now());
    const bool has_target = queue.wait_for_target(kRefreshWait, [&node, &queue] {
      // The console's "mail refresh" asks for every peer.
      if (node.take_mail_refresh_request()) schedule_mail_refresh(node, queue, "");
      return !node.is_running();
    });
    if (!node.is_running()) break;
    if (!has_target) continue;
    const std::optional<std::string> target = queue.pop();
    if (!target) continue;
    try {
      (void)force_mail_refresh(node, sender, *target);
    } catch (const std::exception& e) {
      node.log_event("MAIL_REFRESH_ERROR", e.what());
    }
  }
  queue.clear();
}

}  // namespace node
