#include "vedevez/core/activity_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/envelope.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_database.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/test_support/test_queries.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;

constexpr char kNode[] = "0123456789abcdef0123456789abcdef";
constexpr char kPeer[] = "fedcba9876543210fedcba9876543210";

std::vector<std::string> log_lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ActivityLogTest : public ::testing::Test {
 protected:
  ActivityLogTest() : engine_(node_.start_without_mail()) {
    // The ledger's table, as far as the log reads it.
    exec_sql(engine_->db(),
             "CREATE TABLE transaction_rows(transaction_id TEXT PRIMARY KEY, "
             "occurred_at INTEGER NOT NULL, canonical_row TEXT NOT NULL, "
             "local_balance_after TEXT NOT NULL DEFAULT '');"
             "INSERT INTO transaction_rows VALUES('tx-2', 20, 'KF-TX/1 two', '5.00000000'),"
             "('tx-1', 10, 'KF-TX/1 one', '');");
  }
  Container container(const std::string& type, const std::string& id) {
    Container c;
    c.container_id = id;
    c.type = type;
    c.from_node = kNode;
    c.to_node = kPeer;
    c.created_at = 1;
    return c;
  }
  fs::path log_path() const { return vedevez_log_path(*engine_); }
  // The entry texts of the log file, opened with `key`.
  std::vector<std::string> opened(const std::string& key) {
    std::vector<std::string> texts;
    for (const std::string& line : log_lines(log_path())) {
      const std::optional<Envelope> envelope = parse_envelope(line);
      texts.push_back(envelope ? open_envelope(*envelope, key).value_or("?") : "not an envelope");
    }
    return texts;
  }
  std::string entries() {
    return test_support::query_text(engine_->db(),
                                    "SELECT entry_id, entry_kind, related_id, direction, logged_at "
                                    "FROM activity_log_entries ORDER BY rowid;");
  }

  ScopedClockSource clock_{[] { return std::int64_t{1700000000}; }};
  test_support::TestNode node_{kNode};
  std::unique_ptr<VedevezEngine> engine_;
};

TEST_F(ActivityLogTest, NothingUntilAKeyThenTheSyncFillsIn) {
  const Container ping = container("PING", "ctr-1");
  submit_outbound_container(*engine_, ping, "");
  testing::internal::CaptureStderr();
  log_container_activity(*engine_, ping, "outbound");
  log_transaction_activity(*engine_, "tx-1");
  sync_activity_log(*engine_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(entries(), "");
  EXPECT_FALSE(fs::exists(log_path()));

  set_node_key(*engine_, "external", "own-key");
  EXPECT_EQ(entries(),
            "tx:tx-1|transaction|tx-1|local|1700000000|\n"
            "tx:tx-2|transaction|tx-2|local|1700000000|\n"
            "container:outbound:ctr-1|container|ctr-1|outbound|1700000000|\n");
  EXPECT_EQ(opened("own-key"),
            (std::vector<std::string>{
                "KF-TX/1 one\tlocal_balance_after=", "KF-TX/1 two\tlocal_balance_after=5.00000000",
                write_container(ping)}));
  const Envelope first = *parse_envelope(log_lines(log_path())[0]);
  EXPECT_EQ(first.node_id, kNode);
  EXPECT_EQ(first.stamp, 1700000000);
  EXPECT_EQ(fs::status(log_path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ActivityLogTest, EachEntryOnceAndOldLinesKeepTheirKey) {
  set_node_key(*engine_, "external", "first-key");
  const Container order = container("ORDER", "ctr-1");
  log_container_activity(*engine_, order, "outbound");
  log_container_activity(*engine_, order, "outbound");
  log_container_activity(*engine_, order, "inbound");
  set_node_key(*engine_, "external", "second-key");
  log_container_activity(*engine_, container("BACKUPX", "ctr-2"), "inbound");
  for (const char* type : {"BACKUP_BEGIN", "PROTECTED_CREATE", "PROTECTED_"}) {
    log_container_activity(*engine_, container(type, type), "inbound");
  }
  log_transaction_activity(*engine_, "tx-none");
  const std::vector<std::string> lines = log_lines(log_path());
  ASSERT_EQ(lines.size(), 5u);  // two transactions, ORDER twice, BACKUPX
  const std::vector<std::string> first = opened("first-key");
  const std::vector<std::string> second = opened("second-key");
  EXPECT_EQ(first[2], write_container(order));
  EXPECT_EQ(first[4], "?");
  EXPECT_EQ(second[4], write_container(container("BACKUPX", "ctr-2")));
}

TEST_F(ActivityLogTest, UnwritableLogTakesTheRowBackAndTheSyncRetries) {
  set_node_key(*engine_, "external", "own-key");
  fs::remove(log_path());
  fs::create_directory(log_path());
  const Container ping = container("PING", "ctr-1");
  submit_outbound_container(*engine_, ping, "");
  testing::internal::CaptureStderr();
  log_container_activity(*engine_, ping, "outbound");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Container log warning: cannot append node activity .kiv.log\n");
  EXPECT_EQ(entries().find("ctr-1"), std::string::npos);
  fs::remove(log_path());
  sync_activity_log(*engine_);
  EXPECT_NE(entries().find("container:outbound:ctr-1"), std::string::npos);
  EXPECT_EQ(opened("own-key").back(), write_container(ping));
}

TEST_F(ActivityLogTest, WithoutAnExternalKeyTheSyncReadsNoRow) {
  submit_outbound_container(*engine_, container("PING", "ctr-1"), "");
  set_node_key(*engine_, "internal", "x");
  std::vector<std::string> statements;
  {
    const StatementTrace trace(engine_->db(),
                               [&](std::string_view sql) { statements.emplace_back(sql); });
    sync_activity_log(*engine_);
  }
  for (const std::string& sql : statements) {
    EXPECT_EQ(sql.find("transaction_rows"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("FROM containers"), std::string::npos) << sql;
  }
  EXPECT_EQ(entries(), "");
}

TEST_F(ActivityLogTest, SyncQueryFailureWarns) {
  exec_sql(engine_->db(), "ALTER TABLE containers RENAME TO containers_gone;");
  set_node_key(*engine_, "external", "x");
  testing::internal::CaptureStderr();
  sync_activity_log(*engine_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Transaction log sync warning: no such table: containers\n");
}

}  // namespace
}  // namespace vedevez
