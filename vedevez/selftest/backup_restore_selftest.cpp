// The backup restore self-test: which archive a restore takes among local
// and downloaded copies, and what failed restores leave alone; and the
// stream simulation that moves an offered archive between two node folders.

#include <chrono>
#include <ostream>
#include <string>

#include "vedevez/backup/backup_archive.h"
#include "vedevez/backup/restore.h"
#include "vedevez/commerce/shops.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/whole_file.h"
#include "vedevez/selftest/self_tests.h"
#include "vedevez/selftest/selftest_frame.h"

namespace vedevez::selftest {
namespace {

namespace fs = std::filesystem;

const CheckFailure kFailure{"Restore self-check FAILED: ", "", ""};  // no mail
constexpr std::string_view kPassword = "rescue-you";
constexpr std::string_view kMarker = "previous recovery";

bool has_entry_starting(const fs::path& folder, std::string_view prefix,
                        std::string_view inner_file = {}) {
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    if (inner_file.empty() || fs::exists(entry.path() / inner_file)) return true;
  }
  return false;
}

class BackupRestoreTest {
 public:
  explicit BackupRestoreTest(const fs::path& root)
      : directory_(fresh_test_directory(root, "restore-test")),
        source_a_(directory_ / "source-a"),
        source_b_(directory_ / "source-b"),
        operating_(directory_ / "operating"),
        a_(test_node_id('a')),
        b_(test_node_id('b')),
        c_(test_node_id('c')) {
    write_test_credential(source_a_, a_);
    write_test_credential(source_b_, b_);
    write_test_credential(operating_, c_);
    engine_a_ = open_test_engine(source_a_, nullptr);
    engine_b_ = open_test_engine(source_b_, nullptr);
    engine_operating_ = open_test_engine(operating_, nullptr);
  }

  void run(std::ostream& out) {
    set_local_node_keys(*engine_a_, "outboard-k", kPassword);
    set_local_node_keys(*engine_b_, "outboard-m", kPassword);
    save_shop(*engine_a_, "a-shop", "A shop");
    save_shop(*engine_b_, "b-shop", "B shop");
    const fs::path archive_a = build_backup(*engine_a_);
    const fs::path archive_b = build_backup(*engine_b_);
    const fs::path local = operating_ / "Backup";
    const fs::path downloads = local / "downloads";
    fs::create_directories(downloads);
    const fs::path local_a = local / (a_ + ".zip");
    const fs::path downloaded_b = downloads / (b_ + ".zip");
    const fs::path downloaded_a = downloads / (a_ + ".zip");
    fs::copy_file(archive_a, local_a);
    fs::copy_file(archive_b, downloaded_b);
    const fs::file_time_type now = fs::file_time_type::clock::now();
    fs::last_write_time(local_a, now - std::chrono::seconds(7200));
    fs::last_write_time(downloaded_b, now - std::chrono::seconds(3600));
    const std::string credential = read_whole_file((operating_ / "local_credential.json").string());
    const fs::path recovery = fs::canonical(operating_) / "retired_node";

    check(fs::path(restore("")) == recovery && read_credential_node_id(recovery) == b_, kFailure,
          "blank owner chooses newest downloaded backup");
    {
      Database db;
      open_database(db, (recovery / "vedevez_v2.sqlite").string());
      Statement identity(db.get(), "SELECT node_directory FROM local_identity WHERE singleton=1;");
      check(identity.step_row() && identity.column_text(0) == recovery.string(), kFailure,
            "restored database points at final directory");
    }
    write_whole_file((recovery / "keep.txt").string(), kMarker);

    bool is_refused = false;
    try {
      apply_restore(*engine_operating_, "false-lockcode", "");
    } catch (const std::exception&) {
      is_refused = true;
    }
    check(is_refused && read_whole_file((recovery / "keep.txt").string()) == kMarker, kFailure,
          "wrong password preserves prior recovery");

    restore(a_);
    check(read_credential_node_id(recovery) == a_, kFailure,
          "owner filter finds matching local backup");
    check(has_entry_starting(operating_, "retired_node.previous-", "keep.txt"), kFailure,
          "previous successful recovery retained");

    fs::copy_file(archive_a, downloaded_a);
    fs::last_write_time(downloaded_a, now);
    restore(a_);
    check(read_credential_node_id(recovery) == a_, kFailure,
          "matching owner searches both locations");

    fs::last_write_time(local_a, now + std::chrono::seconds(3600));
    restore("");
    check(read_credential_node_id(recovery) == a_, kFailure,
          "blank owner can choose latest local backup");

    write_whole_file(downloaded_b.string(), "broken newest archive");
    fs::last_write_time(downloaded_b, now + std::chrono::seconds(7200));
    check_throws([&] { restore(""); }, kFailure,
                 "corrupt newest copy fails without fallback or replacement");
    check(read_credential_node_id(recovery) == a_, kFailure,
          "corrupt newest copy fails without fallback or replacement");

    check_throws([&] { restore(test_node_id('d')); }, kFailure, "missing owner rejected");

    check(read_whole_file((operating_ / "local_credential.json").string()) == credential &&
              read_credential_node_id(operating_) == c_,
          kFailure, "operating identity unchanged");
    check(!has_entry_starting(operating_, ".retired-node-") &&
              !has_entry_starting(operating_, ".restore-extracted-"),
          kFailure, "temporary plaintext removed");

    out << "BACKUP RESTORE PASS\n" << directory_.string() << "\n";
  }

 private:
  std::string restore(std::string_view owner) {
    return apply_restore(*engine_operating_, kPassword, owner);
  }

  fs::path directory_;
  fs::path source_a_;
  fs::path source_b_;
  fs::path operating_;
  std::string a_;
  std::string b_;
  std::string c_;
  std::unique_ptr<VedevezEngine> engine_a_;
  std::unique_ptr<VedevezEngine> engine_b_;
  std::unique_ptr<VedevezEngine> engine_operating_;
};

}  // namespace

void run_backup_restore_selftest(const fs::path& root, std::ostream& out) {
  BackupRestoreTest(root).run(out);
}

void simulate_backup_stream(const fs::path& sender_directory, const fs::path& receiver_directory,
                            std::string_view transfer_id) {
  const fs::path sender = sender_directory / "Backup" / "network" / transfer_id;
  const fs::path receiver = receiver_directory / "Backup" / "network" / transfer_id;
  if (!fs::exists(sender / "stream.offer") || !fs::exists(receiver / "stream.expected") ||
      fs::exists(receiver / "stream.ready")) {
    return;
  }
  if (!fs::exists(sender / "stream.send") && !fs::exists(receiver / "stream.get")) return;
  fs::copy_file(sender / "archive.zip", receiver / "archive.zip",
                fs::copy_options::overwrite_existing);
  const std::string archive = read_whole_file((receiver / "archive.zip").string());
  write_whole_file((receiver / "stream.ready").string(), sha256_hex(archive) + "\n");
  fs::remove(sender / "stream.send");
  fs::remove(receiver / "stream.get");
}

}  // namespace vedevez::selftest
