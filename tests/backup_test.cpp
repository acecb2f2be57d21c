// Backups between real nodes: an owner uploads its backup to a holder and a
// third node downloads it, the archives moved by the nodes' stream spools
// and the BACKUP_ containers carried as node mail. Each node runs on a host
// of its own; the finance engines run here, on the nodes' directories.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "tests/support/rerur_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"
#include "vedevez/backup/backup_schema.h"
#include "vedevez/backup/backup_transfers.h"
#include "vedevez/commerce/commerce_startup.h"
#include "vedevez/core/local_mail.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/information/information_startup.h"
#include "vedevez/ledger/ledger_startup.h"
#include "vedevez/test_support/mail_carrier.h"
#include "vedevez/test_support/test_queries.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tests::RerurProcess;
using vedevez::VedevezEngine;
using vedevez::test_support::query_text;

std::string read_text(const fs::path& path) {
  return platform::files::read_file(path.string()).value_or("");
}

bool wait_for_file(const fs::path& path, const std::string& text) {
  const auto end = Clock::now() + tests::scaled(60s);
  while (read_text(path).find(text) == std::string::npos) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class BackupScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("kiv_backup_" + std::to_string(rd()) + std::to_string(rd()));
    for (const char* name : {"holder", "owner", "requester"}) fs::create_directories(dir(name));
  }
  void TearDown() override {
    engines_.clear();
    for (auto& node : nodes_) {
      if (node->send("stop\r\n")) node->wait_exit();
    }
    if (!std::getenv("KIV_KEEP_SCENARIO")) fs::remove_all(root_);
  }

  fs::path dir(const char* name) const { return root_ / name; }
  static std::string id_of(const fs::path& dir) {
    return read_text(dir / "identity.dat").substr(0, 32);
  }
  static fs::path debug_log(const fs::path& dir) { return dir / (id_of(dir) + ".debug.log"); }

  RerurProcess& start_node(const char* name, int host) {
    nodes_.push_back(std::make_unique<RerurProcess>(dir(name), std::vector<std::string>{},
                                                    hosts_.exec_prefix(host)));
    RerurProcess& node = *nodes_.back();
    EXPECT_TRUE(node.send("\r\n"));
    EXPECT_TRUE(node.wait_for_output("[PORT] using 40127\n", tests::scaled(60s)))
        << name << node.out() << node.err();
    return node;
  }
  VedevezEngine& engine(const char* name) {
    vedevez::EngineStartup startup;
    vedevez::add_ledger_startup(startup);
    vedevez::add_commerce_startup(startup);
    vedevez::add_backup_startup(startup);
    vedevez::add_information_startup(startup);
    engines_.push_back(
        std::make_unique<VedevezEngine>(dir(name), vedevez::local_mail_sender(dir(name)), startup));
    return *engines_.back();
  }
  // The finance programs' ticks (intake, backup pump) until `done` holds.
  bool tick_until(const std::function<bool()>& done) {
    const auto end = Clock::now() + tests::scaled(120s);
    while (!done()) {
      if (Clock::now() > end) return false;
      for (auto& engine : engines_) {
        vedevez::test_support::process_inbox(*engine);
        vedevez::pump_backups(*engine);
      }
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  fs::path root_;
  tests::TestHosts hosts_{3};
  std::vector<std::unique_ptr<RerurProcess>> nodes_;
  std::vector<std::unique_ptr<VedevezEngine>> engines_;
};

TEST_F(BackupScenario, UploadToAHolderThenDownloadByAThirdNode) {
  start_node("holder", 1);
  const std::string holder_id = id_of(dir("holder"));
  const std::string route = holder_id + " " + hosts_.address(1) + ":40127\r\n";
  ASSERT_TRUE(platform::files::write_file((dir("owner") / "bootstrap.dat").string(), route));
  ASSERT_TRUE(platform::files::write_file((dir("requester") / "bootstrap.dat").string(), route));
  ASSERT_TRUE(platform::files::write_file((dir("holder") / "vedevez_master.flag").string(),
                                          "Kiv Vedevez backup holder\n"));
  start_node("owner", 2);
  start_node("requester", 3);
  const std::string owner_id = id_of(dir("owner"));
  const std::string requester_id = id_of(dir("requester"));
  ASSERT_TRUE(wait_for_file(debug_log(dir("holder")), " BOOTSTRAP_RESPONSE " + owner_id + "\r\n"));
  ASSERT_TRUE(wait_for_file(debug_log(dir("holder")), " BOOTSTRAP_RESPONSE " + requester_id + "\r\n"));

  VedevezEngine& holder = engine("holder");
  VedevezEngine& owner = engine("owner");
  VedevezEngine& requester = engine("requester");
  vedevez::set_node_key(owner, "internal", "owner-internal-key");

  // The upload.
  const std::string upload = vedevez::send_backup(owner, holder_id);
  const std::string sessions = "SELECT direction,purpose,state FROM backup_sessions WHERE id='" + upload + "';";
  ASSERT_TRUE(tick_until([&] {
    return query_text(owner.db(), sessions) == "send|upload|complete|\n";
  })) << query_text(owner.db(), "SELECT * FROM backup_sessions;")
      << query_text(holder.db(), "SELECT * FROM backup_sessions;");
  EXPECT_EQ(query_text(holder.db(), sessions), "receive|upload|complete|\n");
  const fs::path held = dir("holder") / "Backup" / "held" / (owner_id + ".zip");
  ASSERT_TRUE(fs::is_regular_file(held));
  EXPECT_EQ(query_text(holder.db(), "SELECT owner,session FROM backup_inventory;"),
            owner_id + "|" + upload + "|\n");
  EXPECT_FALSE(fs::exists(dir("owner") / "Backup" / "network" / upload));
  EXPECT_FALSE(fs::exists(dir("holder") / "Backup" / "network" / upload));
  EXPECT_TRUE(wait_for_file(debug_log(dir("owner")), " VEDEVEZ_STREAM_SENT id=" + upload + " upload\r\n"));

  // The download by a third node, which is then bound to that identity.
  const std::string download = vedevez::request_backup(requester, holder_id, owner_id, true);
  const std::string status = "SELECT status FROM backup_requests WHERE id='" + download + "';";
  ASSERT_TRUE(tick_until([&] { return query_text(requester.db(), status) == "complete|\n"; }))
      << query_text(requester.db(), "SELECT * FROM backup_requests;")
      << query_text(holder.db(), "SELECT * FROM backup_sessions;");
  EXPECT_EQ(read_text(dir("requester") / "Backup" / "downloads" / (owner_id + ".zip")),
            read_text(held));
  EXPECT_EQ(query_text(holder.db(), "SELECT requester,owner FROM backup_recovery_claims;"),
            requester_id + "|" + owner_id + "|\n");
  EXPECT_TRUE(tick_until([&] {
    return query_text(holder.db(), "SELECT state FROM backup_sessions WHERE id='" + download + "';") ==
           "complete|\n";
  }));
  EXPECT_FALSE(fs::exists(dir("requester") / "Backup" / "network" / download));

  const std::string other = vedevez::request_backup(requester, holder_id, std::string(32, 'c'), true);
  ASSERT_TRUE(tick_until([&] {
    return query_text(requester.db(), "SELECT status FROM backup_requests WHERE id='" + other + "';") ==
           "failed|\n";
  }));
  EXPECT_EQ(query_text(requester.db(), "SELECT details FROM vedevez_events WHERE "
                                       "event_type='BACKUP_REMOTE_ERROR' AND related_id='" + other + "';"),
            "this requesting node is already bound to another recovery identity|\n");
}

}  // namespace
