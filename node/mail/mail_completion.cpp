// Completion records, processed marks, the compact completion index and the
// intake of processed reports.
//
// What a node keeps for one mail id, in order:
//   1. receiver: a processed report of its finance program becomes a
//      processed mark (collect_processed_receipts), and the report goes;
//   2. receiver: the mark is listed (and sent) until the mail is completed;
//   3. sender, on a matching processed receipt, and then the receiver, on its
//      acknowledgement: a completion record (mark_mail_completed);
//   4. either, once the record is old: the cleanup folds it into
//      completed.sqlite (record_mail_completion) and deletes the files.
// Index rows are only inserted, with synchronous=FULL, so the record files
// can go right after the insert returns true.

#include "node/mail/mail_completion.h"

#include <stdexcept>

#include "base/store_connection.h"
#include "node/mail/mail_internal.h"

namespace node {
namespace {

constexpr std::string_view kIndexFileName = "completed.sqlite";
constexpr std::string_view kBusyTimeout = "PRAGMA busy_timeout=2000;";
constexpr std::string_view kCreateIndex =
    "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; CREATE TABLE IF NOT EXISTS "
    "mail_completion(mail_id TEXT PRIMARY KEY,receiver TEXT NOT NULL,sender TEXT NOT NULL,"
    "confirmed_at INTEGER NOT NULL CHECK(confirmed_at>0),content_hash TEXT NOT NULL,"
    "local_processed INTEGER NOT NULL CHECK(local_processed IN(0,1)));";
constexpr std::string_view kHasTable =
    "SELECT 1 FROM sqlite_master WHERE type='table' AND name='mail_completion';";
constexpr std::string_view kSelectRow =
    "SELECT receiver,sender,confirmed_at,content_hash,local_processed FROM mail_completion "
    "WHERE mail_id=?;";
constexpr std::string_view kInsertRow =
    "INSERT OR IGNORE INTO mail_completion(mail_id,receiver,sender,confirmed_at,content_hash,"
    "local_processed) VALUES(?,?,?,?,?,?);";

constexpr std::size_t kContentHashLength = 64;
constexpr std::string_view kDeliveredMarker = "received\n";

[[noreturn]] void index_error(const char* text) { throw std::runtime_error(text); }

// One connection for one operation, closed on every way out.
class IndexConnection {
 public:
  IndexConnection(const std::filesystem::path& path, base::StoreOpenMode mode) {
    if (!connection_.open(path.string(), "open", {kBusyTimeout}, nullptr, mode)) {
      index_error("Cannot open compact Mail completion index");
    }
  }
  base::StoreConnection& connection() { return connection_; }

 private:
  base::StoreConnection connection_;
};

std::filesystem::path index_path(const MailStore& store) {
  return store.mail_root() / std::string(kIndexFileName);
}

void bind_text_or_throw(base::StoreStatement& statement, int index, std::string_view text) {
  if (statement.bind_text(index, text) != 0) index_error("Cannot bind Mail index field");
}

// A record file counts only when it is the valid processed record of the id.
bool is_valid_record(const MailReceipt& r, std::string_view mail_id) {
  return r.mail_id == mail_id && mail_internal::is_node_id(r.from) &&
         mail_internal::is_node_id(r.to) && r.status == kReceiptStatusProcessed &&
         r.content_hash.size() == kContentHashLength;
}

bool same_parties_and_hash(const MailReceipt& a, const MailReceipt& b) {
  return a.from == b.from && a.to == b.to && a.content_hash == b.content_hash;
}

}  // namespace

std::optional<MailCompletion> find_mail_completion(MailStore& store, std::string_view mail_id) {
  std::lock_guard<std::recursive_mutex> lock(store.mutex());
  const std::filesystem::path path = index_path(store);
  if (!mail_internal::exists_or_throw(path)) return std::nullopt;
  IndexConnection index(path, base::StoreOpenMode::existing_only);
  base::StoreLock db(index.connection());
  {
    base::StoreStatement has_table(db.handle(), kHasTable, nullptr);
    if (!has_table.is_prepared()) index_error("Cannot prepare Mail completion index query");
    const base::StoreStep step = has_table.step(nullptr);
    if (step == base::StoreStep::error) index_error("Cannot inspect Mail completion index");
    if (step == base::StoreStep::done) return std::nullopt;
  }
  base::StoreStatement select(db.handle(), kSelectRow, nullptr);
  if (!select.is_prepared()) index_error("Cannot prepare Mail completion index query");
  bind_text_or_throw(select, 1, mail_id);
  const base::StoreStep step = select.step(nullptr);
  if (step == base::StoreStep::error) index_error("Cannot read Mail completion index");
  if (step == base::StoreStep::done) return std::nullopt;
  MailCompletion found;
  MailReceipt& r = found.record;
  r.id = "processed_" + std::string(mail_id);
  r.mail_id = mail_id;
  r.from = base::column_store_text(select, 0);
  r.to = base::column_store_text(select, 1);
  const std::int64_t confirmed_at = select.column_int64(2);
  r.content_hash = base::column_store_text(select, 3);
  r.status = kReceiptStatusProcessed;
  found.local_processed = select.column_int64(4) != 0;
  if (confirmed_at <= 0 || !mail_internal::is_node_id(r.from) || !mail_internal::is_node_id(r.to) ||
      r.content_hash.size() != kContentHashLength) {
    index_error("Invalid Mail completion index record");
  }
  r.created = static_cast<std::uint64_t>(confirmed_at);
  return found;
}

bool record_mail_completion(MailStore& store, const MailReceipt& record, bool local_processed) {
  std::lock_guard<std::recursive_mutex> lock(store.mutex());
  mail_internal::create_directories_or_throw(store.mail_root());
  {
    IndexConnection index(index_path(store), base::StoreOpenMode::create);
    base::StoreLock db(index.connection());
    if (!base::exec_store_sql(db.handle(), kCreateIndex, nullptr)) {
      index_error("Cannot initialize Mail completion index");
    }
    base::StoreStatement insert(db.handle(), kInsertRow, nullptr);
    if (!insert.is_prepared()) index_error("Cannot prepare Mail completion index query");
    bind_text_or_throw(insert, 1, record.mail_id);
    bind_text_or_throw(insert, 2, record.from);
    bind_text_or_throw(insert, 3, record.to);
    // Beyond int64 reads as negative, which the CHECK rule refuses.
    insert.bind_int64(4, static_cast<std::int64_t>(record.created));
    bind_text_or_throw(insert, 5, record.content_hash);
    insert.bind_int64(6, local_processed ? 1 : 0);
    if (insert.step(nullptr) != base::StoreStep::done) {
      index_error("Cannot persist Mail completion index");
    }
    if (insert.reset() != 0) index_error("Cannot commit Mail completion index");
  }
  const std::optional<MailCompletion> stored = find_mail_completion(store, record.mail_id);
  return stored && same_parties_and_hash(stored->record, record);
}

std::optional<MailReceipt> find_completion_record(MailStore& store, std::string_view kind,
                                                  std::string_view mail_id) {
  std::lock_guard<std::recursive_mutex> lock(store.mutex());
  const std::filesystem::path path = mail_record_path(store.mail_subfolder(kind), mail_id);
  if (mail_internal::is_regular_file_quiet(path)) {
    MailReceipt record = parse_receipt_json(load_file_text(path));
    if (is_valid_record(record, mail_id)) return record;
    return std::nullopt;  // an invalid file hides the index row
  }
  if (kind != kCompletionKindCompleted && kind != kCompletionKindProcessed) return std::nullopt;
  std::optional<MailCompletion> row = find_mail_completion(store, mail_id);
  if (!row) return std::nullopt;
  if (kind == kCompletionKindProcessed && !row->local_processed) return std::nullopt;
  return row->record;
}

std::optional<MailReceipt> find_processed_mark(MailStore& store, std::string_view mail_id) {
  std::lock_guard<std::recursive_mutex> lock(store.mutex());
  std::optional<MailReceipt> mark =
      find_completion_record(store, kCompletionKindProcessed, mail_id);
  if (mark && mark->status != kReceiptStatusProcessed) return std::nullopt;
  return mark;
}

bool mark_mail_completed(MailStore& store, const MailReceipt& receipt, std::uint64_t confirmed_at) {
  std::lock_guard<std::recursive_mutex> lock(store.mutex());
  if (receipt.status != kReceiptStatusProcessed ||
      receipt.content_hash.size() != kContentHashLength || confirmed_at == 0) {
    return false;
  }
  if (std::optional<MailReceipt> held = store.find_completed_mail(receipt.mail_id)) {
    return same_parties_and_hash(*held, receipt);
  }
  MailReceipt record = receipt;
  record.created = confirmed_at;
  record.status = kReceiptStatusProcessed;
  return store.write_receipt_record(kCompletionKindCompleted, record);
}

bool record_processed_mark(MailStore& store, const MailReceipt& receipt) {
  std::lock_guard<std::recursive_mutex> lock(store.mutex());
  if (receipt.status != kReceiptStatusProcessed || receipt.content_hash.empty()) return false;
  if (std::optional<MailReceipt> held = find_processed_mark(store, receipt.mail_id)) {
    return same_parties_and_hash(*held, receipt);
  }
  return store.write_receipt_record(kCompletionKindProcessed, receipt);
}

std::vector<MailReceipt> collect_processed_receipts(MailStore& store) {
  std::lock_guard<std::recursive_mutex> lock(store.mutex());
  for (const std::filesystem::path& file :
       mail_internal::list_record_files(store.mail_subfolder("processed_reports"))) {
    MailReceipt report = parse_receipt_json(load_file_text(file));
    if (report.mail_id.empty() || report.status != kReceiptStatusProcessed) continue;
    const std::optional<MailMessage> mail = store.find_mail(report.mail_id);
    if (!mail || mail->to != report.from || mail->from != report.to) continue;
    report.content_hash = mail_content_hash(*mail, store.node_dir());
    if (record_processed_mark(store, report)) {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    }
  }
  std::vector<MailReceipt> marks;
  for (const std::filesystem::path& file :
       mail_internal::list_record_files(store.mail_subfolder(kCompletionKindProcessed))) {
    // The mail id is the one inside the file, so that ids whose file names
    // had bytes replaced are listed too; the file must still be that id's.
    const std::string mail_id = parse_receipt_json(load_file_text(file)).mail_id;
    if (mail_id.empty() || mail_record_path(file.parent_path(), mail_id) != file) continue;
    std::optional<MailReceipt> mark = find_processed_mark(store, mail_id);
    if (mark && !store.find_completed_mail(mark->mail_id)) marks.push_back(std::move(*mark));
  }
  return marks;
}

bool receipt_matches_mail(const MailReceipt& receipt, const MailMessage& mail,
                          std::string_view sender_node_id, const std::filesystem::path& node_dir) {
  return receipt.status == kReceiptStatusProcessed && receipt.mail_id == mail.id &&
         receipt.from == mail.to && receipt.to == mail.from && sender_node_id == mail.to &&
         receipt.content_hash.size() == kContentHashLength &&
         receipt.content_hash == mail_content_hash(mail, node_dir);
}

bool mark_mail_delivered(MailStore& store, std::string_view mail_id) {
  std::lock_guard<std::recursive_mutex> lock(store.mutex());
  const std::filesystem::path folder = store.mail_subfolder("delivered");
  mail_internal::create_directories_or_throw(folder);
  return write_file_via_writing(mail_record_path(folder, mail_id), kDeliveredMarker);
}

}  // namespace node
