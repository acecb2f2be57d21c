// Backups between engines: the mail goes by MailCarrier and the archives
// are moved between spool folders the way the nodes' stream spools do.

#include "vedevez/backup/backup_exchange.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vedevez/backup/backup_archive.h"
#include "vedevez/backup/backup_lookup.h"
#include "vedevez/backup/backup_stream.h"
#include "vedevez/backup/backup_test_internal.h"
#include "vedevez/backup/backup_transfer_internal.h"
#include "vedevez/backup/backup_transfers.h"
#include "vedevez/backup/holder_archive.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_dispatch.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/test_support/mail_carrier.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/test_support/test_queries.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;
using test_support::file_text;
using test_support::MailCarrier;
using test_support::process_inbox;
using test_support::query_number;
using test_support::query_text;
using test_support::TestNode;

constexpr char kInternalKey[] = "owner-internal-key";

class BackupExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const TestNode* node : {&owner_, &holder_, &requester_}) carrier_.add_node(node->path());
    backup_test::write_file(holder_.path() / "vedevez_master.flag", "Kiv Vedevez backup holder\n");
    backup_test::write_file(owner_.path() / "bootstrap.dat",
                            holder_.node_id() + " 127.0.0.1:40127\r\n");
    set_node_key(*o_, "internal", kInternalKey);
  }

  static std::unique_ptr<VedevezEngine> start(const TestNode& node) {
    return node.start(backup_test::full_startup());
  }
  // Runs each engine's pump, carries mail and runs the intakes until
  // nothing moves.
  void settle() {
    for (int round = 0; round < 8; ++round) {
      for (VedevezEngine* engine : {o_.get(), h_.get(), r_.get()}) pump_backups(*engine);
      if (carrier_.carry().empty()) return;
      for (VedevezEngine* engine : {o_.get(), h_.get(), r_.get()}) process_inbox(*engine);
    }
  }
  // What the two nodes' spools do once a note asks for it: the archive is
  // copied into the receiver's folder and announced ready.
  static void move_archive(const VedevezEngine& from, const VedevezEngine& to,
                           const std::string& id) {
    const fs::path source = backup_stream_dir(from.node_directory().string(), id);
    const fs::path target = backup_stream_dir(to.node_directory().string(), id);
    fs::copy_file(source / "archive.zip", target / "archive.zip");
    backup_test::write_file(target / "stream.ready", "ready\r\n");
  }
  static std::string folder_of(const VedevezEngine& engine, const std::string& id) {
    return backup_stream_dir(engine.node_directory().string(), id);
  }
  // Refusal of `container` handed to `engine` as dispatch does, and the
  // reason of the BACKUP_ERROR it answered with ("" for none).
  static std::pair<std::string, std::string> refuse(VedevezEngine& engine,
                                                    const Container& container) {
    const std::int64_t before =
        query_number(engine.db(), "SELECT COUNT(*) FROM containers WHERE container_type='BACKUP_ERROR' AND direction='outbound';");
    std::string error;
    try {
      dispatch_container(engine, container, container.from_node, "");
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::string reason;
    Statement reply(engine.db(),
                    "SELECT plaintext FROM containers WHERE container_type='BACKUP_ERROR' AND "
                    "direction='outbound' ORDER BY rowid LIMIT -1 OFFSET ?;");
    reply.bind_int64(1, before);
    if (reply.step_row()) reason = parse_container(reply.column_text(0))->fields.at("reason");
    return {error, reason};
  }
  static Container begin_of(const TestNode& from, const TestNode& to,
                            std::map<std::string, std::string> fields) {
    Container c{random_hex_id("ctr"), "BACKUP_BEGIN", from.node_id(), to.node_id(), now_seconds(),
                {{"backup_id", "backup-t1"},
                 {"transport", "stream"},
                 {"owner", from.node_id()},
                 {"purpose", "upload"},
                 {"sha256", std::string(64, 'a')},
                 {"bytes", "100"},
                 {"chunks", "1"}}};
    for (auto& [name, value] : fields) {
      if (value == "-") {
        c.fields.erase(name);
      } else {
        c.fields[name] = value;
      }
    }
    return c;
  }

  // Uploads the owner's backup to the holder; gives the transfer id.
  std::string upload() {
    const std::string id = send_backup(*o_, holder_.node_id());
    settle();  // BACKUP_BEGIN, BACKUP_ACK next 0
    EXPECT_EQ(file_text(fs::path(folder_of(*o_, id)) / "stream.send").rfind("peer=" + holder_.node_id() + "\nexpires=", 0), 0u);
    move_archive(*o_, *h_, id);
    pump_backups(*h_);
    settle();  // BACKUP_ACK next 2
    return id;
  }

  TestNode owner_, holder_, requester_;
  MailCarrier carrier_;
  std::unique_ptr<VedevezEngine> o_ = start(owner_), h_ = start(holder_), r_ = start(requester_);
};

TEST_F(BackupExchangeTest, UploadEndsWithTheHeldArchiveAndBothTransfersComplete) {
  const std::string id = upload();
  const fs::path held = holder_.path() / "Backup" / "held" / (owner_.node_id() + ".zip");
  ASSERT_TRUE(fs::is_regular_file(held));
  EXPECT_EQ(query_text(h_->db(), "SELECT owner,session,hash,bytes FROM backup_inventory;"),
            owner_.node_id() + "|" + id + "|" + sha256_hex(file_text(held)) + "|" +
                std::to_string(fs::file_size(held)) + "|\n");
  const std::string sessions = "SELECT direction,purpose,state,next FROM backup_sessions;";
  EXPECT_EQ(query_text(o_->db(), sessions), "send|upload|complete|2|\n");
  EXPECT_EQ(query_text(h_->db(), sessions), "receive|upload|complete|2|\n");
  EXPECT_FALSE(fs::exists(folder_of(*o_, id)));
  EXPECT_FALSE(fs::exists(folder_of(*h_, id)));
  EXPECT_EQ(query_number(o_->db(), "SELECT COUNT(*) FROM operations WHERE kind='backup.upload';"), 1);
  EXPECT_EQ(query_number(h_->db(), "SELECT COUNT(*) FROM operations WHERE kind='backup.receive';"), 1);

  // The second upload keeps the first archive as the previous one.
  const std::string first = file_text(held);
  upload();
  EXPECT_EQ(file_text(held.parent_path() / (owner_.node_id() + ".previous.zip")), first);
  EXPECT_NE(file_text(held), first);
}

TEST_F(BackupExchangeTest, SendingTwiceWhileTheFirstIsSpooledGivesTheFirstTransfer) {
  const std::string first = send_backup(*o_, holder_.node_id());
  EXPECT_EQ(send_backup(*o_, holder_.node_id()), first);
  EXPECT_EQ(query_text(o_->db(), "SELECT id,sent FROM backup_sessions;"), first + "|0|\n");
  EXPECT_EQ(send_backup(*o_, owner_.node_id()),
            (owner_.path() / "Backup" / (owner_.node_id() + ".zip")).string());
  try {
    send_backup(*o_, requester_.node_id());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "choose an available bootstrap or backup holder");
  }
}

TEST_F(BackupExchangeTest, RefusedBeginsAreAnsweredWithTheirText) {
  const std::string stream_message =
      "backup requires stream-capable Node and Vedevez on both peers; update and start a new "
      "backup";
  struct Case {
    std::map<std::string, std::string> fields;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"transport", "-"}, {"bytes", "0"}}, stream_message},
      {{{"transport", ""}}, "missing field: transport"},
      {{{"transport", "mail"}}, stream_message},
      {{{"bytes", "67108865"}}, "invalid backup metadata"},
      {{{"bytes", "0"}}, "invalid backup metadata"},
      {{{"chunks", "2"}}, "invalid backup metadata"},
      {{{"sha256", std::string(64, 'A')}}, "invalid backup metadata"},
      {{{"owner", "a.b"}}, "invalid backup metadata"},
      {{{"bytes", "12x"}}, "invalid number: bytes"},
      {{{"owner", "someone-else"}}, "unauthorized backup upload"},
      {{{"purpose", "download"}}, "unsolicited backup download"},
      {{{"purpose", "restore"}}, "invalid backup purpose"},
  };
  for (const Case& c : cases) {
    const auto [error, reason] = refuse(*h_, begin_of(owner_, holder_, c.fields));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(reason, c.error);
  }
  // An upload to a node without the flag.
  const auto [error, reason] = refuse(*r_, begin_of(owner_, requester_, {}));
  EXPECT_EQ(error, "unauthorized backup upload");
  EXPECT_EQ(reason, error);
  // Age and sender.
  Container old = begin_of(owner_, holder_, {});
  old.created_at = now_seconds() - 86401;
  EXPECT_EQ(refuse(*h_, old).first, "expired backup message");
  Container ahead = begin_of(owner_, holder_, {});
  ahead.created_at = now_seconds() + 301;
  EXPECT_EQ(refuse(*h_, ahead).first, "expired backup message");
  Container wrong_to = begin_of(owner_, requester_, {});
  EXPECT_EQ(refuse(*h_, wrong_to).first, "backup sender mismatch");
  Container bad_id = begin_of(owner_, holder_, {{"backup_id", "a/b"}});
  EXPECT_EQ(refuse(*h_, bad_id), std::make_pair(std::string("invalid backup ID"), std::string()));
  EXPECT_EQ(query_number(h_->db(), "SELECT COUNT(*) FROM backup_sessions;"), 0);

  // A repeated BEGIN is answered from its row; a second owner transfer is refused.
  const Container begin = begin_of(owner_, holder_, {});
  dispatch_container(*h_, begin, owner_.node_id(), "");
  dispatch_container(*h_, begin, owner_.node_id(), "");
  EXPECT_EQ(query_number(h_->db(), "SELECT COUNT(*) FROM containers WHERE container_type='BACKUP_ACK';"), 2);
  EXPECT_EQ(refuse(*h_, begin_of(owner_, holder_, {{"backup_id", "backup-t2"}})).second,
            "another backup for this owner is active");
  EXPECT_EQ(refuse(*h_, begin_of(owner_, holder_, {{"bytes", "101"}})).second,
            "backup session collision or expiry");
  EXPECT_EQ(file_text(fs::path(folder_of(*h_, "backup-t1")) / "stream.expected")
                .rfind("peer=" + owner_.node_id() + "\nhash=" + std::string(64, 'a') +
                           "\nsize=100\nexpires=",
                       0),
            0u);
}

TEST_F(BackupExchangeTest, DownloadBindsTheRequesterToOneIdentity) {
  upload();
  const std::string request = request_backup(*r_, holder_.node_id(), owner_.node_id(), true);
  settle();  // DOWNLOAD, BEGIN, ACK next 0 with the fetch note at the requester
  const fs::path folder = folder_of(*r_, request);
  ASSERT_EQ(file_text(folder / "stream.get").rfind("peer=" + holder_.node_id() + "\n", 0), 0u);
  EXPECT_EQ(query_text(h_->db(), "SELECT requester,owner FROM backup_recovery_claims;"),
            requester_.node_id() + "|" + owner_.node_id() + "|\n");
  move_archive(*h_, *r_, request);
  pump_backups(*r_);
  settle();
  const fs::path download = requester_.path() / "Backup" / "downloads" / (owner_.node_id() + ".zip");
  EXPECT_EQ(file_text(download),
            file_text(holder_.path() / "Backup" / "held" / (owner_.node_id() + ".zip")));
  EXPECT_EQ(query_text(r_->db(), "SELECT status,hash FROM backup_requests WHERE kind='download';"),
            "complete|" + sha256_hex(file_text(download)) + "|\n");
  EXPECT_EQ(query_text(h_->db(), "SELECT state FROM backup_sessions WHERE purpose='download';"),
            "complete|\n");
  EXPECT_FALSE(fs::exists(folder));

  // The bound requester cannot recover another owner; the owner cannot recover itself.
  const auto download_of = [&](const TestNode& from, const std::string& owner) {
    return Container{random_hex_id("ctr"), "BACKUP_DOWNLOAD", from.node_id(), holder_.node_id(),
                     now_seconds(), {{"backup_id", random_hex_id("backup")}, {"owner", owner}}};
  };
  EXPECT_EQ(refuse(*h_, download_of(requester_, "0123456789abcdef0123456789abcdef")).second,
            "this requesting node is already bound to another recovery identity");
  EXPECT_EQ(refuse(*h_, download_of(owner_, owner_.node_id())).second,
            "recovery requires a different requesting node");
  EXPECT_EQ(refuse(*r_, download_of(owner_, owner_.node_id())).first, "backup sender mismatch");
  Container to_requester = download_of(owner_, requester_.node_id());
  to_requester.to_node = requester_.node_id();
  EXPECT_EQ(refuse(*r_, to_requester).second, "backup holder mode is disabled");
}

TEST_F(BackupExchangeTest, LookupAnswersFromTheInventory) {
  request_backup(*r_, holder_.node_id(), owner_.node_id(), false);
  settle();
  EXPECT_EQ(query_text(r_->db(), "SELECT status,hash FROM backup_requests;"), "not_found||\n");
  upload();
  request_backup_from_holders(*o_, requester_.node_id());  // the holder is the only candidate
  const std::string id = request_backup(*r_, holder_.node_id(), owner_.node_id(), false);
  settle();
  EXPECT_EQ(query_text(r_->db(), "SELECT status FROM backup_requests WHERE id='" + id + "';"),
            "found|\n");
  EXPECT_EQ(query_text(r_->db(), "SELECT hash FROM backup_requests WHERE id='" + id + "';"),
            query_text(h_->db(), "SELECT hash FROM backup_inventory;"));
  EXPECT_EQ(query_text(o_->db(), "SELECT peer,kind,status FROM backup_requests;"),
            holder_.node_id() + "|lookup|not_found|\n");
}

TEST_F(BackupExchangeTest, ArchiveThatDoesNotMatchFailsItsTransferAtBothEnds) {
  const std::string id = send_backup(*o_, holder_.node_id());
  settle();
  move_archive(*o_, *h_, id);
  const fs::path arrived = fs::path(folder_of(*h_, id)) / "archive.zip";
  std::string bytes = file_text(arrived);
  bytes.pop_back();
  backup_test::write_file(arrived, bytes);
  pump_backups(*h_);
  EXPECT_EQ(query_text(h_->db(), "SELECT state FROM backup_sessions;"), "failed|\n");
  EXPECT_EQ(query_text(h_->db(), "SELECT details FROM vedevez_events WHERE event_type='BACKUP_STREAM_INVALID';"),
            "backup archive checksum mismatch|\n");
  settle();
  EXPECT_EQ(query_text(o_->db(), "SELECT state FROM backup_sessions;"), "failed|\n");
  EXPECT_EQ(query_text(o_->db(), "SELECT details FROM vedevez_events WHERE event_type='BACKUP_REMOTE_ERROR';"),
            "backup archive checksum mismatch|\n");
}

// A holder's archive comes only with a download: an upload in that
// format is refused though its manifest names the uploader as holder.
TEST_F(BackupExchangeTest, UploadInTheHolderFormatIsRefused) {
  const fs::path work = owner_.path() / "wrapped" / "work";
  const std::string wrapped =
      write_holder_archive(*o_, build_backup(*o_), owner_.node_id(), work.string());
  const std::string id = random_hex_id("backup");
  offer_backup_stream(*o_, id, holder_.node_id(), owner_.node_id(), "upload", wrapped);
  pump_backups(*o_);
  settle();
  move_archive(*o_, *h_, id);
  pump_backups(*h_);
  EXPECT_EQ(query_text(h_->db(), "SELECT purpose,state FROM backup_sessions;"), "upload|failed|\n");
  EXPECT_EQ(query_text(h_->db(), "SELECT details FROM vedevez_events WHERE event_type='BACKUP_STREAM_INVALID';"),
            "backup manifest owner mismatch|\n");
  EXPECT_EQ(query_number(h_->db(), "SELECT COUNT(*) FROM backup_inventory;"), 0);
  EXPECT_FALSE(fs::exists(holder_.path() / "Backup" / "held" / (owner_.node_id() + ".zip")));
  EXPECT_FALSE(fs::exists(holder_.path() / "Backup" / "downloads" / (owner_.node_id() + ".zip")));
}

TEST_F(BackupExchangeTest, LockedReasonOnlyRecordsARetry) {
  const std::string id = send_backup(*o_, holder_.node_id());
  const auto error_with = [&](const std::string& reason) {
    dispatch_container(*o_,
                       Container{random_hex_id("ctr"), "BACKUP_ERROR", holder_.node_id(),
                                 owner_.node_id(), now_seconds(),
                                 {{"backup_id", id}, {"reason", reason}}},
                       holder_.node_id(), "");
  };
  error_with("database is locked");
  EXPECT_EQ(query_text(o_->db(), "SELECT state FROM backup_sessions;"), "active|\n");
  error_with("database or disk is full");
  EXPECT_EQ(query_text(o_->db(), "SELECT state FROM backup_sessions;"), "failed|\n");
  EXPECT_EQ(query_text(o_->db(), "SELECT event_type FROM vedevez_events WHERE event_type LIKE 'BACKUP_RE%' ORDER BY event_id;"),
            "BACKUP_RETRY|\nBACKUP_REMOTE_ERROR|\n");
}

TEST_F(BackupExchangeTest, ReasonsForPeersCarryNoLocalPaths) {
  const std::string dir = owner_.path().string();
  EXPECT_EQ(peer_safe_reason(*o_, "cannot read " + dir + "/Backup/network/x/archive.zip"),
            "cannot read Backup/network/x/archive.zip");
  const fs::filesystem_error error("copy_file", fs::path(dir + "/a"), fs::path("/tmp/b"),
                                   std::make_error_code(std::errc::file_exists));
  const std::string reason = peer_safe_reason(*o_, error.what());
  EXPECT_EQ(reason.find('/'), std::string::npos) << reason;
  EXPECT_NE(reason.find("copy_file"), std::string::npos);
}

}  // namespace
}  // namespace vedevez
