// Inbound mail intake. A mail's state:
//   no row     -> processed  handled, or a duplicate of a handled container
//   no row     -> waiting    the handler threw RetryLater
//   no row     -> failed     any other failure once the container parsed
//   waiting    -> processed, waiting or failed at a later tick
//   failed ("invalid marketplace result fields") -> waiting at the next start
// Processed and failed mail are finished; processed mail counts as finished
// for the scan only once its report is in place (or the report can never
// name it). Mail that gives no decision (bad ids, an envelope that does not
// open, no container) has no row; it stays in the inbox and is tried again
// after a wait that doubles from 1 s to at most 10 minutes, at once when
// its file changes or a key is stored (by this process, or by another
// program on the directory: the scan reads the key table's mark).

#include "vedevez/core/mail_intake.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>

#include "platform/files/files.h"
#include "platform/sync/mutex.h"
#include "vedevez/core/activity_log.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_dispatch.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/envelope_store.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/json_field.h"
#include "vedevez/core/local_mail.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/core/whole_file.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;

constexpr char kDuplicateReason[] = "duplicate container ignored";
constexpr char kRetriedMailReason[] = "invalid marketplace result fields";

constexpr std::int64_t kFirstUndecidedWait = 1;
constexpr std::int64_t kLongestUndecidedWait = 600;

// A mail that gave no decision, by its inbox file.
struct UndecidedWait {
  fs::file_time_type written;
  std::int64_t due = 0;  // Unix seconds of the next try
  std::int64_t wait = 0;
};

// The inbox file a listed mail was read from.
struct ListedFile {
  fs::path path;
  fs::file_time_type written;
};

struct SeenFiles {
  platform::Mutex mutex;
  std::map<fs::path, fs::file_time_type> finished GUARDED_BY(mutex);
  std::map<fs::path, UndecidedWait> undecided GUARDED_BY(mutex);
  // By node directory and mail id, for process_inbound_mail.
  std::map<std::pair<fs::path, std::string>, ListedFile> listed GUARDED_BY(mutex);
  // By node directory: the key table as the last scan saw it.
  std::map<fs::path, std::string> key_marks GUARDED_BY(mutex);
};

SeenFiles& seen_files() {
  static SeenFiles seen;
  return seen;
}

bool is_report_mail_id(std::string_view mail_id) {
  if (mail_id.empty() || mail_id.size() > kMaxReportMailIdLength) return false;
  return std::all_of(mail_id.begin(), mail_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

fs::path mail_folder(const VedevezEngine& engine, std::string_view name) {
  return engine.node_directory() / "mail" / std::string(name);
}

std::string report_text(std::string_view mail_id, std::string_view own, std::string_view sender,
                        std::int64_t created) {
  std::string text = "{\"type\":\"MAIL_RECEIPT\",\"id\":\"processed_";
  text += mail_id;
  text += "\",\"mail_id\":\"";
  text += mail_id;
  text += "\",\"from\":\"";
  text += own;
  text += "\",\"to\":\"";
  text += sender;
  text += "\",\"status\":\"processed\",\"created\":";
  text += std::to_string(created);
  text += "}";
  return text;
}

bool write_report(VedevezEngine& engine, std::string_view mail_id) {
  const std::string file_name = std::string(mail_id) + ".json";
  if (fs::exists(mail_folder(engine, "processed") / file_name) ||
      fs::exists(mail_folder(engine, "completed") / file_name)) {
    return true;
  }
  Statement select(engine.db(),
                   "SELECT from_node_id, updated_at FROM mail_inbox_state "
                   "WHERE mail_id = ?1 AND status = 'processed';");
  select.bind_text(1, mail_id);
  if (!select.step_row()) return false;
  const std::string sender = select.column_text(0);
  const std::int64_t updated_at = select.column_int64(1);
  if (!is_hex_node_id(sender)) return false;

  const fs::path folder = mail_folder(engine, "processed_reports");
  const fs::path report = folder / file_name;
  if (fs::exists(report)) return true;
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  // A name of its own for every writer, so two programs never share one.
  const std::string temp = report.string() + "." + random_hex_id("report") + ".tmp";
  std::string error;
  if (!platform::files::durable_replace_via(
          report.string(), temp, report_text(mail_id, engine.node_id(), sender, updated_at),
          &error)) {
    if (fs::exists(report)) return true;
    throw std::runtime_error(error);
  }
  return true;
}

// One inbox file as a listed mail, or nothing when it is no finance mail.
std::optional<InboxMail> read_inbox_file(const fs::path& path) {
  const std::string json = read_whole_file(path.string());
  std::optional<std::string> id = json_string_field(json, "id");
  std::optional<std::string> from = json_string_field(json, "from");
  std::optional<std::string> to = json_string_field(json, "to");
  const std::optional<std::string> body = json_string_field(json, "body");
  if (!id || !from || !to || !body) return std::nullopt;
  std::optional<std::string> text = read_vedevez_mail_body(*body);
  if (!text) return std::nullopt;
  return InboxMail{std::move(*id), std::move(*from), std::move(*to), std::move(*text)};
}

std::optional<std::string> mail_status(VedevezEngine& engine, std::string_view mail_id) {
  Statement select(engine.db(), "SELECT status FROM mail_inbox_state WHERE mail_id = ?1;");
  select.bind_text(1, mail_id);
  if (!select.step_row()) return std::nullopt;
  return select.column_text(0);
}

// After a mail gave no decision: its next try waits twice as long as the
// last (the first wait when its file changed).
void note_undecided(const VedevezEngine& engine, const std::string& mail_id) {
  SeenFiles& seen = seen_files();
  platform::MutexLock lock(seen.mutex);
  const auto listed = seen.listed.find({engine.node_directory(), mail_id});
  if (listed == seen.listed.end()) return;
  UndecidedWait& entry = seen.undecided[listed->second.path];
  entry.wait = entry.written == listed->second.written && entry.wait > 0
                   ? std::min(entry.wait * 2, kLongestUndecidedWait)
                   : kFirstUndecidedWait;
  entry.written = listed->second.written;
  entry.due = now_seconds() + entry.wait;
}

void forget_undecided(const VedevezEngine& engine, const std::string& mail_id) {
  SeenFiles& seen = seen_files();
  platform::MutexLock lock(seen.mutex);
  const auto listed = seen.listed.find({engine.node_directory(), mail_id});
  if (listed != seen.listed.end()) seen.undecided.erase(listed->second.path);
}

// Whether the file's wait after an earlier undecided try still runs.
bool is_waiting_undecided(SeenFiles& seen, const fs::path& path, fs::file_time_type written)
    REQUIRES(seen.mutex) {
  const auto found = seen.undecided.find(path);
  return found != seen.undecided.end() && found->second.written == written &&
         found->second.due > now_seconds();
}

// The key table's row count and last row id: any key stored since, by
// whichever program, changes it.
std::string key_table_mark(VedevezEngine& engine) {
  Statement select(engine.db(), "SELECT count(*), coalesce(max(rowid), 0) FROM node_keys;");
  if (!select.step_row()) return {};
  return std::to_string(select.column_int64(0)) + ":" + std::to_string(select.column_int64(1));
}

// Ends every undecided wait of `inbox` once a key was stored since the last
// scan, also by another program on the directory (a key stored by this
// process ends them at once through retry_undecided_mail).
void end_waits_on_new_key(SeenFiles& seen, VedevezEngine& engine, const fs::path& inbox)
    REQUIRES(seen.mutex) {
  std::string mark = key_table_mark(engine);
  std::string& last = seen.key_marks[engine.node_directory()];
  if (mark == last) return;
  const bool is_first_look = last.empty();
  last = std::move(mark);
  if (is_first_look) return;
  for (auto it = seen.undecided.begin(); it != seen.undecided.end();) {
    it = it->first.parent_path() == inbox ? seen.undecided.erase(it) : std::next(it);
  }
}

std::optional<std::string> container_status(VedevezEngine& engine, std::string_view container_id) {
  Statement select(engine.db(), "SELECT status FROM containers WHERE container_id = ?1;");
  select.bind_text(1, container_id);
  if (!select.step_row()) return std::nullopt;
  return select.column_text(0);
}

}  // namespace

std::vector<InboxMail> scan_mail_inbox(const fs::path& node_directory, VedevezEngine* engine) {
  SeenFiles& seen = seen_files();
  platform::MutexLock lock(seen.mutex);
  if (seen.finished.size() > kMaxSeenMailFiles) seen.finished.clear();
  if (seen.listed.size() > kMaxSeenMailFiles) seen.listed.clear();
  if (seen.undecided.size() > kMaxSeenMailFiles) seen.undecided.clear();

  std::vector<InboxMail> mails;
  const fs::path inbox = node_directory / "mail" / "inbox";
  if (engine != nullptr) end_waits_on_new_key(seen, *engine, inbox);
  std::error_code error;
  if (!fs::is_directory(inbox, error)) return mails;
  fs::directory_iterator walk(inbox, error);
  if (error) return mails;
  for (const fs::directory_iterator end; walk != end; walk.increment(error)) {
    if (error) throw fs::filesystem_error("directory_iterator::operator++", inbox, error);
    const fs::directory_entry& entry = *walk;
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    try {
      const fs::file_time_type written = fs::last_write_time(entry.path());
      if (engine != nullptr) {
        const auto cached = seen.finished.find(entry.path());
        if (cached != seen.finished.end() && cached->second == written) continue;
        if (is_waiting_undecided(seen, entry.path(), written)) continue;
        if (is_mail_finished(*engine, entry.path().stem().string())) {
          seen.finished[entry.path()] = written;
          continue;
        }
      }
      std::optional<InboxMail> mail = read_inbox_file(entry.path());
      if (!mail) continue;
      // The node names a file after its id with some bytes replaced
      // ("m.1" in m_1.json), so a finished mail may only be known by its id.
      if (engine != nullptr && mail->mail_id != entry.path().stem().string() &&
          is_mail_finished(*engine, mail->mail_id)) {
        seen.finished[entry.path()] = written;
        continue;
      }
      if (engine != nullptr) {
        seen.listed[{engine->node_directory(), mail->mail_id}] = ListedFile{entry.path(), written};
      }
      mails.push_back(std::move(*mail));
    } catch (const std::exception&) {
      // Unreadable, vanished or half-written: tried again at the next scan.
    }
  }
  if (error) throw fs::filesystem_error("directory_iterator::operator++", inbox, error);
  std::sort(mails.begin(), mails.end(),
            [](const InboxMail& a, const InboxMail& b) { return a.mail_id < b.mail_id; });
  return mails;
}

std::string process_inbound_mail(VedevezEngine& engine, const std::string& mail_id,
                                 const std::string& sender, const std::string& envelope_text) {
  if (!is_identifier(mail_id, kMaxMailIdLength) || !is_identifier(sender, kMaxIdLength)) {
    note_undecided(engine, mail_id);
    return std::string(kMailIgnored);
  }
  const std::optional<std::string> state = mail_status(engine, mail_id);
  if (state == kMailProcessed) {
    write_mail_receipt(engine, mail_id);
    return std::string(kMailIgnored);
  }
  if (state == kMailFailed) return std::string(kMailIgnored);
  const std::optional<OpenedEnvelope> opened =
      open_mail_envelope(engine, envelope_text, sender, mail_id);
  const std::optional<Container> container =
      opened ? parse_container(opened->plaintext) : std::nullopt;
  if (!container) {
    note_undecided(engine, mail_id);
    return std::string(kMailIgnored);
  }
  forget_undecided(engine, mail_id);

  if (container->from_node != sender || container->to_node != engine.node_id()) {
    // Refused without touching the row of the container it names, which
    // may be another node's genuine one.
    const std::string reason = "mail/container identity mismatch";
    record_vedevez_event(engine, "MAIL_CONTAINER_REJECTED", mail_id, reason);
    set_mail_state(engine, mail_id, container->container_id, sender, kMailFailed, reason);
    return std::string(kMailFailed);
  }
  if (container_status(engine, container->container_id) == "processed" &&
      !container->type.starts_with("PROTECTED_")) {
    set_mail_state(engine, mail_id, container->container_id, sender, kMailProcessed,
                   kDuplicateReason);
    return std::string(kMailProcessed);
  }

  std::string status(kMailProcessed);
  std::string reason;
  try {
    record_container(engine, *container, "inbound", mail_id, "processing", "", kTransportMail);
    dispatch_container(engine, *container, sender, opened->key_text);
    set_container_status(engine, *container, "processed", "");
    log_container_activity(engine, *container, "inbound");
  } catch (const RetryLater& e) {
    set_container_status(engine, *container, kMailWaiting, e.what());
    status = kMailWaiting;
    reason = e.what();
  } catch (const std::exception& e) {
    set_container_status(engine, *container, kMailFailed, e.what());
    record_vedevez_event(engine, "MAIL_CONTAINER_REJECTED", mail_id, e.what());
    status = kMailFailed;
    reason = e.what();
  }
  set_mail_state(engine, mail_id, container->container_id, sender, status, reason);
  return status;
}

void set_mail_state(VedevezEngine& engine, std::string_view mail_id, std::string_view container_id,
                    std::string_view sender, std::string_view status, std::string_view reason) {
  const std::int64_t now = now_seconds();
  Statement upsert(engine.db(),
                   "INSERT INTO mail_inbox_state(mail_id, container_id, from_node_id, status, "
                   "status_reason, first_seen_at, updated_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?6) "
                   "ON CONFLICT(mail_id) DO UPDATE SET container_id = excluded.container_id, "
                   "status = excluded.status, status_reason = excluded.status_reason, "
                   "updated_at = excluded.updated_at;");
  upsert.bind_text(1, mail_id);
  upsert.bind_text(2, container_id);
  upsert.bind_text(3, sender);
  upsert.bind_text(4, status);
  upsert.bind_text(5, reason);
  upsert.bind_int64(6, now);
  upsert.step_done();
  if (status == kMailProcessed) write_mail_receipt(engine, mail_id);
}

bool is_mail_finished(VedevezEngine& engine, std::string_view mail_id) {
  const std::optional<std::string> state = mail_status(engine, mail_id);
  if (state == kMailFailed) return true;
  if (state != kMailProcessed) return false;
  // No report can ever name such a mail; waiting for one would open it
  // again at every tick.
  if (!is_report_mail_id(mail_id)) return true;
  return write_mail_receipt(engine, mail_id);
}

bool write_mail_receipt(VedevezEngine& engine, std::string_view mail_id) noexcept {
  if (!is_report_mail_id(mail_id)) return false;
  try {
    return write_report(engine, mail_id);
  } catch (const std::exception& e) {
    std::cerr << "Mail processing report warning: " << e.what() << '\n';
    return false;
  }
}

void retry_undecided_mail(const VedevezEngine& engine) {
  SeenFiles& seen = seen_files();
  platform::MutexLock lock(seen.mutex);
  for (const auto& [key, file] : seen.listed) {
    if (key.first == engine.node_directory()) seen.undecided.erase(file.path);
  }
}

void retry_failed_marketplace_mail(VedevezEngine& engine) {
  Statement statement(engine.db(),
                      "UPDATE mail_inbox_state SET status = 'waiting', status_reason = '', "
                      "updated_at = ?1 WHERE status = 'failed' AND status_reason = ?2;");
  statement.bind_int64(1, now_seconds());
  statement.bind_text(2, kRetriedMailReason);
  statement.step_done();
}

}  // namespace vedevez
