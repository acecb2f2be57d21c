// The information exchange self-test: a note and a file record between two
// test nodes over recorded mail (encrypted until asked for, offline queue
// across a restart, parts in reverse order, repeated parts, manual parcel
// import), and a log record in the older stored form.

#include <algorithm>
#include <ostream>
#include <string>

#include "vedevez/backup/archive_tools.h"
#include "vedevez/backup/backup_zip_reader.h"
#include "vedevez/core/container.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/sealed_file.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/whole_file.h"
#include "vedevez/information/infocenter.h"
#include "vedevez/information/information_decrypt.h"
#include "vedevez/information/information_folders.h"
#include "vedevez/information/information_receive.h"
#include "vedevez/information/information_records.h"
#include "vedevez/information/information_send.h"
#include "vedevez/selftest/self_tests.h"
#include "vedevez/selftest/selftest_frame.h"

namespace vedevez::selftest {
namespace {

namespace fs = std::filesystem;

const CheckFailure kFailure{"Information exchange FAILED: ", "mail", "Kiv Mail receipt"};
constexpr std::string_view kNote = "Тест обмена / exchange test";
constexpr std::string_view kExternalKey = "outboard-exam";
constexpr std::string_view kNewestIncoming =
    "SELECT id FROM information_incoming ORDER BY rowid DESC LIMIT 1;";
constexpr std::string_view kDecryptionState = "SELECT decryption_state FROM information_records;";
constexpr std::string_view kRecordCount = "SELECT count(*) FROM information_records;";
constexpr std::string_view kOutgoingCount = "SELECT count(*) FROM information_outgoing;";
constexpr int kMaxOutgoingPumps = 30;

std::string byte_pattern() {
  std::string bytes(180000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 256);
  return bytes;
}

std::string file_bytes(const fs::path& path) { return read_whole_file(path.string()); }

// Runs one statement with its text arguments to SQLite's done result.
void run_statement(sqlite3* db, std::string_view sql, const std::vector<std::string>& arguments) {
  Statement statement(db, sql);
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    statement.bind_text(static_cast<int>(i + 1), arguments[i]);
  }
  statement.step_done();
}

class InformationTest {
 public:
  explicit InformationTest(const fs::path& root)
      : directory_(fresh_test_directory(root, "information-test")),
        sender_dir_(directory_ / "sender"),
        receiver_dir_(directory_ / "receiver"),
        a_(test_node_id('a')),
        b_(test_node_id('b')) {
    write_test_credential(sender_dir_, a_);
    write_test_credential(receiver_dir_, b_);
    start_sender();
    receiver_ = open_test_engine(receiver_dir_, nullptr);
  }

  void run(std::ostream& out) {
    set_local_node_keys(*sender_, kExternalKey, "inwardly-exam");
    exchange_note();
    exchange_file();
    check_manual_import();
    check_throws([&] { create_information_record(*sender_, "invented", "text"); }, kFailure,
                 "type whitelist");
    check(query_node_text(sender_dir_, "SELECT count(*) FROM transaction_rows;") == "0" &&
              query_node_text(receiver_dir_, "SELECT count(*) FROM transaction_rows;") == "0",
          kFailure, "no financial postings");
    open_old_log_record();
    out << "INFORMATION EXCHANGE PASS\n" << directory_.string() << "\n";
  }

 private:
  void start_sender() {
    sender_ = open_test_engine(sender_dir_, recording_mail_sender_while_online(mail_, is_online_));
  }

  void deliver() { deliver_recorded_mail(mail_, *receiver_, a_, kFailure); }

  std::string query_receiver(std::string_view sql) { return query_node_text(receiver_dir_, sql); }

  void exchange_note() {
    const std::string note_id = create_information_record(*sender_, "note", kNote);
    send_information(*sender_, b_, note_id, "external");
    if (!mail_.empty()) replay_ = mail_;
    deliver();
    const std::string incoming = query_receiver(kNewestIncoming);
    check(query_receiver(kDecryptionState) == "encrypted", kFailure, "receipt remains encrypted");
    check_throws([&] { decrypt_information_record(*receiver_, incoming); }, kFailure,
                 "missing external key rejected");
    store_node_key(*receiver_, a_, "external", "false-tag", 0, "");
    check_throws([&] { decrypt_information_record(*receiver_, incoming); }, kFailure,
                 "wrong external key rejected");
    store_node_key(*receiver_, a_, "external", kExternalKey, 0, "");
    check(query_receiver(kDecryptionState) == "encrypted", kFailure,
          "key arrival does not disclose content automatically");
    check(decrypt_information_record(*receiver_, incoming) == kNote, kFailure,
          "manual text decryption");
    const fs::path plaintext = read_information_native_path(*receiver_, incoming);
    check(file_bytes(plaintext) == kNote, kFailure, "plaintext import file");
    check(plaintext.parent_path() == information_native_folder(*receiver_), kFailure,
          "plaintext stored in Import/native");
    const fs::path original = query_receiver("SELECT path FROM information_incoming;");
    check(parse_container(file_bytes(original)).has_value(), kFailure,
          "encrypted original retained");
    check(plaintext.filename().string().find("-" + a_ + ".txt") != std::string::npos, kFailure,
          "import filename order");
    mail_ = replay_;
    deliver();
    check(query_receiver(kRecordCount) == "1" && file_bytes(plaintext) == kNote, kFailure,
          "duplicate cannot replace plaintext or add row");
  }

  void exchange_file() {
    const std::string pattern = byte_pattern();
    const fs::path source = directory_ / "binary.log";
    write_whole_file(source.string(), pattern);
    const std::string file_id = prepare_information_file(*sender_, "log", source);
    write_whole_file(source.string(), "changed after preparation");

    is_online_ = false;
    send_information(*sender_, b_, file_id, "external");
    check(query_node_text(sender_dir_, kOutgoingCount) == "1", kFailure, "offline outbox retained");
    sender_.reset();
    start_sender();
    is_online_ = true;
    exec_node_sql(sender_dir_, "UPDATE information_outgoing SET next_attempt=0;");
    for (int i = 0; i < kMaxOutgoingPumps; ++i) {
      if (query_node_text(sender_dir_, kOutgoingCount) == "0") break;
      pump_information_outgoing(*sender_);
    }
    check(query_node_text(sender_dir_, kOutgoingCount) == "0" && mail_.size() >= 2, kFailure,
          "multipart resumed after restart");

    std::reverse(mail_.begin(), mail_.end());
    replay_ = mail_;
    deliver();
    const std::string incoming = query_receiver(kNewestIncoming);
    const fs::path opened = decrypt_information_record(*receiver_, incoming);
    check(file_bytes(opened) == pattern, kFailure, "binary snapshot and reversed chunk order");
    check(opened.extension() == ".log" &&
              opened.parent_path() == information_native_folder(*receiver_),
          kFailure, "native file keeps original extension");
    mail_ = replay_;
    deliver();
    check(file_bytes(opened) == pattern, kFailure, "duplicate chunks preserve decrypted file");
    check(query_node_text(sender_dir_,
                          "SELECT source_reference FROM information_records WHERE "
                          "source_type='local_file';") == b_,
          kFailure, "recipient appended to source reference");
  }

  void check_manual_import() {
    int count = 0;
    const fs::path exports = prepare_information_folder(*sender_, InformationFolder::export_folder);
    for (const fs::directory_entry& entry : fs::directory_iterator(exports)) {
      ++count;
      check(entry.path().filename().string().starts_with(b_ + "-"), kFailure,
            "export filename order");
      check(parse_container(file_bytes(entry.path())).has_value(), kFailure,
            "export is a container");
      import_information_parcel(*receiver_, entry.path());
    }
    check(count == 2 && query_receiver(kRecordCount) == "2", kFailure,
          "manual import deduplication");
  }

  // A decrypted log archive stored whole as a file of Import, as older
  // versions kept it.
  void open_old_log_record() {
    const fs::path log_source = directory_ / "log-source";
    write_whole_file((log_source / (a_ + ".vedevez.operation.log")).string(),
                     "native log contents\n");
    const fs::path logs_zip = directory_ / "logs.zip";
    pack_folder_zip(log_source.string(), logs_zip.string());
    const std::string zip_bytes = file_bytes(logs_zip);
    const std::string stream_id = random_hex_id("ic-log");
    const fs::path old_file =
        prepare_information_folder(*receiver_, InformationFolder::import_folder) /
        ("1234567890-" + a_ + ".txt");
    write_whole_file(old_file.string(), zip_bytes);
    write_whole_file((receiver_dir_ / "Backup" / "network" / stream_id / "archive.zip").string(),
                     seal_backup(zip_bytes, kExternalKey, log_archive_label(a_, b_, stream_id)));
    {
      Database db;
      open_database(db, (receiver_dir_ / "vedevez_v2.sqlite").string());
      run_statement(db.get(),
                    "INSERT INTO ic_streams(id,peer,direction,request_id,path,hash,bytes,state,"
                    "created) VALUES(?,?,'receive','regression',?,'unused',1,'decrypted',0);",
                    {stream_id, a_, old_file.string()});
      run_statement(db.get(),
                    "INSERT INTO information_records(info_id,owner_node_id,source_node_id,"
                    "data_kind,decryption_state,plaintext,source_type,created_at,updated_at) "
                    "VALUES(?,?,?,'log','fully_decrypted',?,'mail',0,0);",
                    {stream_id, b_, a_, old_file.string()});
    }
    const fs::path extracted = decrypt_information_record(*receiver_, stream_id);
    check(extracted.parent_path() == information_native_folder(*receiver_) &&
              fs::exists(extracted / (a_ + ".vedevez.operation.log")) &&
              file_bytes(extracted / (a_ + ".vedevez.operation.log")) == "native log contents\n",
          kFailure, "old decrypted log ZIP is extracted into native");
    check(decrypt_information_record(*receiver_, stream_id) == extracted.string(), kFailure,
          "repeat opening returns the extracted folder");
    check(file_bytes(old_file) == zip_bytes, kFailure, "old original is not overwritten");

    write_whole_file((log_source / "foreign.log").string(), "unexpected");
    const fs::path foreign_zip = directory_ / "foreign.zip";
    pack_folder_zip(log_source.string(), foreign_zip.string());
    check_throws([&] { read_backup_zip(foreign_zip.string(), a_); }, kFailure,
                 "log ZIP rejects unrelated files");
  }

  fs::path directory_;
  fs::path sender_dir_;
  fs::path receiver_dir_;
  std::string a_;
  std::string b_;
  bool is_online_ = true;
  MailList mail_;
  MailList replay_;
  std::unique_ptr<VedevezEngine> sender_;
  std::unique_ptr<VedevezEngine> receiver_;
};

}  // namespace

void run_information_exchange_tests(const fs::path& root, std::ostream& out) {
  InformationTest(root).run(out);
}

}  // namespace vedevez::selftest
