#include "vedevez/backup/backup_transfers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "vedevez/backup/audit_import.h"
#include "vedevez/backup/backup_archive.h"
#include "vedevez/backup/backup_format.h"
#include "vedevez/backup/backup_stream.h"
#include "vedevez/backup/backup_test_internal.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/envelope.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/sealed_file.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/test_support/test_queries.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;
using test_support::file_text;
using test_support::query_number;
using test_support::query_text;
using test_support::TestNode;

constexpr std::int64_t kNow = 1800000000;

class BackupPumpTest : public ::testing::Test {
 protected:
  std::int64_t now_ = kNow;
  ScopedClockSource clock_{[this] { return now_; }};
  TestNode node_;
  std::unique_ptr<VedevezEngine> engine_ = backup_test::start_node(node_);

  std::int64_t bus_sends(const std::string& type) {
    return query_number(engine_->bus(), "SELECT COUNT(*) FROM bus_messages WHERE payload LIKE '%type=" + type + "%';");
  }
  void add_request(const std::string& id, std::int64_t created, std::int64_t sent) {
    exec_sql(engine_->db(), "INSERT INTO backup_requests(id,peer,owner,kind,created,sent) VALUES('" +
                                id + "','peer-1','owner-1','lookup'," + std::to_string(created) +
                                "," + std::to_string(sent) + ");");
  }
};

TEST_F(BackupPumpTest, RequestsTimeOutAndAreSentAgainFourAPass) {
  for (int i = 0; i < 10; ++i) add_request("r" + std::to_string(i), kNow - 100, kNow - 60);
  add_request("old", kNow - 901, 0);
  add_request("fresh", kNow - 100, kNow - 59);
  pump_backups(*engine_);
  EXPECT_EQ(query_text(engine_->db(), "SELECT status FROM backup_requests WHERE id='old';"), "timeout|\n");
  EXPECT_EQ(bus_sends("BACKUP_LOOKUP"), 4);
  pump_backups(*engine_);
  pump_backups(*engine_);
  EXPECT_EQ(bus_sends("BACKUP_LOOKUP"), 10);
  EXPECT_EQ(query_number(engine_->db(), "SELECT COUNT(*) FROM backup_requests WHERE sent=" + std::to_string(kNow) + ";"), 10);
  pump_backups(*engine_);
  EXPECT_EQ(bus_sends("BACKUP_LOOKUP"), 10);
  // A request whose transfer exists is never sent again.
  add_request("running", kNow - 100, 0);
  exec_sql(engine_->db(), "INSERT INTO backup_sessions(id,peer,owner,direction,purpose,hash,bytes,chunks,created,transport) "
                          "VALUES('running','peer-1','owner-1','receive','download','h',1,1," + std::to_string(kNow) + ",'stream');");
  pump_backups(*engine_);
  EXPECT_EQ(bus_sends("BACKUP_LOOKUP"), 10);
  now_ += 900;
  pump_backups(*engine_);
  EXPECT_EQ(query_text(engine_->db(), "SELECT status FROM backup_requests WHERE id='running';"), "timeout|\n");
}

TEST_F(BackupPumpTest, RequestLimitCountsEveryRow) {
  exec_sql(engine_->db(), "BEGIN;");
  for (int i = 0; i < 4095; ++i) add_request("q" + std::to_string(i), 1, 1);
  exec_sql(engine_->db(), "COMMIT;");
  const std::string holder_id(32, 'd');
  const std::string owner_id(32, 'e');
  const std::string id = request_backup(*engine_, holder_id, owner_id, false);
  EXPECT_EQ(id.rfind("backup-", 0), 0u);
  EXPECT_EQ(id.size(), 39u);
  EXPECT_THROW(request_backup(*engine_, holder_id, owner_id, false), std::runtime_error);
  for (const auto& [holder, owner, download, message] :
       {std::tuple{"a.b", "o", false, "invalid backup identity"},
        std::tuple{"h", "", false, "invalid backup identity"},
        std::tuple{holder_id.c_str(), node_.node_id().c_str(), true,
                   "restore from a new node: specify the old identity, not this node"}}) {
    try {
      request_backup(*engine_, holder, owner, download);
      ADD_FAILURE() << message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST_F(BackupPumpTest, OffersAreBegunFourAPassAndOldTransfersExpire) {
  exec_sql(engine_->db(), "BEGIN;");
  for (int i = 0; i < 6; ++i) {
    exec_sql(engine_->db(),
             "INSERT INTO backup_sessions(id,peer,owner,direction,purpose,hash,bytes,chunks,next,"
             "created,transport) VALUES('s" + std::to_string(i) + "','peer-1','" + node_.node_id() +
                 "','send','upload','" + std::string(64, 'a') + "',10,1,0," + std::to_string(kNow) + ",'stream');");
  }
  exec_sql(engine_->db(), "INSERT INTO backup_sessions(id,peer,owner,direction,purpose,hash,bytes,chunks,created,transport) "
                          "VALUES('gone','peer-1','o','receive','upload','h',1,1," + std::to_string(kNow - 86401) + ",'stream');");
  exec_sql(engine_->db(), "COMMIT;");
  backup_test::write_file(backup_stream_dir(node_.path().string(), "gone") + "/archive.zip", "x");
  pump_backups(*engine_);
  EXPECT_EQ(bus_sends("BACKUP_BEGIN"), 4);
  EXPECT_EQ(query_text(engine_->db(), "SELECT state FROM backup_sessions WHERE id='gone';"), "expired|\n");
  EXPECT_FALSE(fs::exists(backup_stream_dir(node_.path().string(), "gone")));
  pump_backups(*engine_);
  EXPECT_EQ(bus_sends("BACKUP_BEGIN"), 6);
  // Acknowledged uploads get their push note with every BEGIN.
  EXPECT_EQ(file_text(fs::path(backup_stream_dir(node_.path().string(), "s0")) / "stream.send"),
            "peer=peer-1\nexpires=" + std::to_string(kNow + 86400) + "\n");
  pump_backups(*engine_);
  EXPECT_EQ(bus_sends("BACKUP_BEGIN"), 6);
  now_ += 30;
  pump_backups(*engine_);
  EXPECT_EQ(bus_sends("BACKUP_BEGIN"), 10);
}

TEST_F(BackupPumpTest, HolderCandidatesAreBootstrapNodesAndRecentProviders) {
  const std::string self = node_.node_id();
  backup_test::write_file(node_.path() / "bootstrap.dat",
                          "boot-b 10.0.0.1:40127\r\n\r\n" + self + " 10.0.0.2:1\n  boot-a\tx y\n"
                          "bad.dot 1\n" + std::string(81, 'c') + " 1\nshared 1");
  Statement add(engine_->bus(),
                "INSERT INTO program_services(capability,provider_node_id,ip,port,observed_at) "
                "VALUES(?,?,'127.0.0.1',1,?);");
  for (const auto& [capability, provider, seen] :
       {std::tuple{"vedevez-backup/v1", "prov-new", kNow - 86399},
        std::tuple{"vedevez-backup/v1", "prov-old", kNow - 86400},
        std::tuple{"vedevez-backup/v1", self.c_str(), kNow},
        std::tuple{"vedevez-backup/v1", "shared", kNow},
        std::tuple{"finance-backup/v1", "prov-other", kNow}}) {
    add.bind_text(1, capability);
    add.bind_text(2, provider);
    add.bind_int64(3, seen);
    add.step_done();
    add.reset();
  }
  EXPECT_EQ(choose_backup_holders(*engine_),
            (std::vector<std::string>{"boot-a", "boot-b", "prov-new", "shared"}));
  fs::remove(node_.path() / "bootstrap.dat");
  exec_sql(engine_->bus(), "DELETE FROM program_services;");
  EXPECT_TRUE(choose_backup_holders(*engine_).empty());
}

TEST_F(BackupPumpTest, OfferRefusesAnArchiveAlreadySpooled) {
  set_node_key(*engine_, "internal", "k");
  const std::string zip = build_backup(*engine_);
  offer_backup_stream(*engine_, "t1", "peer-1", node_.node_id(), "upload", zip);
  const fs::path folder = backup_stream_dir(node_.path().string(), "t1");
  EXPECT_EQ(file_text(folder / "stream.offer"),
            "from=" + node_.node_id() + "\nhash=" + sha256_hex(file_text(zip)) + "\nsize=" +
                std::to_string(fs::file_size(zip)) + "\nexpires=" + std::to_string(kNow + 86400) + "\n");
  fs::remove(folder / "stream.offer");
  exec_sql(engine_->db(), "DELETE FROM backup_sessions;");
  try {
    offer_backup_stream(*engine_, "t1", "peer-1", node_.node_id(), "upload", zip);
    ADD_FAILURE();
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
  }
  EXPECT_EQ(query_number(engine_->db(), "SELECT COUNT(*) FROM backup_sessions;"), 0);
}

TEST_F(BackupPumpTest, AuditImportReopensWhatTheOwnersKeysOpen) {
  const std::string owner = "0123456789abcdef0123456789abcdef";
  const fs::path extraction = node_.path() / "x";
  import_audit_logs(*engine_, owner, "b1", extraction.string());
  EXPECT_FALSE(fs::exists(node_.path() / "Backup" / "audit"));

  const std::string log = owner + ".vedevez.kiv.log";
  const std::string foreign = wrap_envelope("fedcba9876543210fedcba9876543210", kNow, "theirs", "unknown-key");
  const std::string plain = wrap_envelope(owner, kNow, "entry one", owner) + "\nplain line\n" + foreign;
  backup_test::write_file(extraction / "audit" / (log + ".backup"), seal_backup(plain, owner, audit_label(log)));
  const std::string ops = owner + ".vedevez.operation.log";
  const std::string unopened = seal_backup("x\n", "someone's key", audit_label(ops));
  backup_test::write_file(extraction / "audit" / (ops + ".backup"), unopened);
  import_audit_logs(*engine_, owner, "b1", extraction.string());

  const fs::path out = node_.path() / "Backup" / "audit" / owner / "b1";
  EXPECT_EQ(file_text(out / (ops + ".backup")), unopened);
  const std::string own_key = current_node_key(*engine_, node_.node_id(), "external");
  const std::string text = file_text(out / (log + ".kiv"));
  std::vector<std::string> lines;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(open_envelope(*parse_envelope(lines[0]), own_key), "entry one");
  EXPECT_EQ(open_envelope(*parse_envelope(lines[1]), own_key), "plain line");
  EXPECT_EQ(lines[2], foreign);
}

}  // namespace
}  // namespace vedevez
