#include "vedevez/core/vedevez_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/envelope.h"
#include "vedevez/core/operation_journal.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/temp_folder_internal.h"
#include "vedevez/core/vedevez_database.h"

namespace vedevez {
namespace {

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string credential_json(const std::string& node_id) {
  return "{\"node_id\":\"" + node_id + "\",\"verifier\":\"x\"}";
}

std::int64_t count(sqlite3* db, const std::string& sql) {
  Statement statement(db, sql);
  EXPECT_TRUE(statement.step_row());
  return statement.column_int64(0);
}

class VedevezEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(folder_.path() / "local_credential.json", credential_json(kNode));
  }

  static constexpr char kNode[] = "0123456789abcdef0123456789abcdef";
  static constexpr char kOtherNode[] = "FEDCBA9876543210fedcba9876543210";
  TempFolder folder_;
  ScopedClockSource clock_{[] { return std::int64_t{1700000000}; }};
};

TEST_F(VedevezEngineTest, FirstStartCreatesDatabasesAndCoreRows) {
  VedevezEngine engine(folder_.path(), nullptr, EngineStartup{});
  EXPECT_EQ(engine.node_id(), kNode);
  EXPECT_TRUE(engine.node_directory().is_absolute());
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / "vedevez_v2.sqlite"));
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / "program_bus.sqlite"));
  EXPECT_EQ(count(engine.db(),
                  "SELECT group_concat(schema_version, '') FROM "
                  "(SELECT schema_version FROM schema_info ORDER BY 1);"),
            234);
  {
    Statement identity(engine.db(),
                       "SELECT node_id, credential_filename, node_directory, created_at "
                       "FROM local_identity WHERE singleton = 1;");
    ASSERT_TRUE(identity.step_row());
    EXPECT_EQ(identity.column_text(0), kNode);
    EXPECT_EQ(identity.column_text(1), "local_credential.json");
    EXPECT_EQ(identity.column_text(2), engine.node_directory().string());
    EXPECT_EQ(identity.column_int64(3), 1700000000);
  }
  for (const char* table : {"bus_messages", "program_runtime", "program_services"}) {
    EXPECT_TRUE(table_exists(engine.bus(), table)) << table;
  }
  EXPECT_EQ(count(engine.bus(), "SELECT COUNT(*) FROM sqlite_master WHERE name='bus_pending_idx';"),
            1);
  EXPECT_FALSE(engine.has_mail_sender());
}

TEST_F(VedevezEngineTest, FinanceFilesAreTheOwnersAlone) {
  VedevezEngine engine(folder_.path(), nullptr, EngineStartup{});
  append_operation(engine, "k", "", "", 0, "", "", "active", "", "local", "");
  const auto owner_only = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  for (const char* name : {"vedevez_v2.sqlite", "vedevez_v2.sqlite-wal", "vedevez_v2.sqlite-shm",
                           "0123456789abcdef0123456789abcdef.vedevez.operation.log"}) {
    EXPECT_EQ(std::filesystem::status(folder_.path() / name).permissions(), owner_only) << name;
  }
}

TEST_F(VedevezEngineTest, KeepsMailSender) {
  int calls = 0;
  VedevezEngine engine(
      folder_.path(), [&calls](const std::string&, const std::string&) { return ++calls > 0; },
      EngineStartup{});
  ASSERT_TRUE(engine.has_mail_sender());
  EXPECT_TRUE(engine.mail_sender()("peer", "envelope"));
  EXPECT_EQ(calls, 1);
}

TEST_F(VedevezEngineTest, RunsStartupStepsInOrder) {
  // Work for the core's own passes: an envelope whose key is now known and a
  // processed container that the activity log lacks, under an older log.
  constexpr char kPeer[] = "fedcba9876543210fedcba9876543210";
  Container logged;
  logged.container_id = "ctr-1";
  logged.type = "PING";
  logged.from_node = kPeer;
  logged.to_node = kNode;
  logged.created_at = 1;
  { VedevezEngine first(folder_.path(), nullptr, EngineStartup{}); }
  {
    Database db = open_vedevez_database(folder_.path());
    exec_sql(db.get(), "INSERT INTO node_keys VALUES('key-1', '" + std::string(kNode) +
                           "', 'external', 'own-key', 1, NULL, 1, '', 1),"
                           "('key-2', '" +
                           kPeer + "', 'external', 'peer-key', 1, NULL, 1, '', 1);");
    Statement container(db.get(),
                        "INSERT INTO containers VALUES('ctr-1', 'inbound', 'PING', ?1, ?2, "
                        "'kiv_mail', 'm1', ?3, 'processed', '', 1, 1);");
    container.bind_text(1, kPeer);
    container.bind_text(2, kNode);
    container.bind_text(3, write_container(logged));
    container.step_done();
    Statement envelope(db.get(),
                       "INSERT INTO envelope_store(envelope_id, sender_node_id, envelope_time, "
                       "decryption_state, raw_envelope, source_type, created_at) "
                       "VALUES('env-1', ?1, 5, 'encrypted', ?2, 'mail', 1);");
    envelope.bind_text(1, kPeer);
    envelope.bind_text(2, wrap_envelope(kPeer, 5, "opened at start", "peer-key"));
    envelope.step_done();
  }
  write_text(folder_.path() / (std::string(kNode) + ".kiv.log"), "older line\n");

  std::string order;
  EngineStartup startup;
  startup.commerce_main_schema =
      "CREATE TABLE IF NOT EXISTS shops(shop_id TEXT PRIMARY KEY, "
      "owner_node_id TEXT NOT NULL, name TEXT NOT NULL, description "
      "TEXT NOT NULL DEFAULT '', active INTEGER NOT NULL DEFAULT 1, "
      "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);";
  auto note = [&order](char c) { return [&order, c](VedevezEngine&) { order += c; }; };
  // 'o' while the envelope is unopened and the container unlogged, 'O' once
  // both passes ran.
  auto passes = [&order](VedevezEngine& engine) {
    const bool opened = count(engine.db(),
                              "SELECT COUNT(*) FROM envelope_store WHERE "
                              "decryption_state = 'fully_decrypted' AND "
                              "extracted_payload = 'opened at start';") == 1;
    const bool logged = count(engine.db(), "SELECT COUNT(*) FROM activity_log_entries;") == 1;
    order += opened && logged ? 'O' : (!opened && !logged ? 'o' : '?');
  };
  startup.init_protected_payments = [&](VedevezEngine& engine) {
    order += 'p';
    passes(engine);
  };
  startup.create_backup_schema = note('b');
  startup.migrate_information_folders = note('m');
  startup.prepare_information_folders = note('f');
  startup.resend_authorized_payment_requests = [&](VedevezEngine& engine) {
    order += 'r';
    passes(engine);
  };
  startup.retry_exchange_payouts = [&order](VedevezEngine& engine) {
    // Last of all: the reserved shop is already there.
    order +=
        count(engine.db(), "SELECT COUNT(*) FROM shops WHERE shop_id='Exchange';") == 1 ? 'x' : '?';
  };
  VedevezEngine engine(folder_.path(), nullptr, startup);
  EXPECT_EQ(order, "pobmfrOx");
  // The log sync came after the older log was moved to its current name.
  std::ifstream log(folder_.path() / (std::string(kNode) + ".vedevez.kiv.log"));
  std::string first_line, second_line;
  std::getline(log, first_line);
  std::getline(log, second_line);
  EXPECT_EQ(first_line, "older line");
  EXPECT_EQ(parse_envelope(second_line).value_or(Envelope{}).node_id, kNode);
}

TEST_F(VedevezEngineTest, SecondStartOnlyRefreshesIdentity) {
  { VedevezEngine first(folder_.path(), nullptr, EngineStartup{}); }
  const std::filesystem::path moved = folder_.path() / "moved";
  std::filesystem::create_directory(moved);
  std::filesystem::copy(folder_.path() / "vedevez_v2.sqlite", moved / "vedevez_v2.sqlite");
  write_text(moved / "local_credential.json", credential_json(kOtherNode));
  ScopedClockSource later([] { return std::int64_t{1800000000}; });
  VedevezEngine second(moved, nullptr, EngineStartup{});
  Statement identity(second.db(),
                     "SELECT node_id, node_directory, created_at FROM local_identity;");
  ASSERT_TRUE(identity.step_row());
  EXPECT_EQ(identity.column_text(0), kOtherNode);
  EXPECT_EQ(identity.column_text(1), second.node_directory().string());
  EXPECT_EQ(identity.column_int64(2), 1700000000);
  EXPECT_EQ(count(second.db(), "SELECT COUNT(*) FROM schema_info;"), 3);
}

TEST_F(VedevezEngineTest, RetriesMailRefusedForMarketplaceFields) {
  { VedevezEngine first(folder_.path(), nullptr, EngineStartup{}); }
  {
    Database db = open_vedevez_database(folder_.path());
    exec_sql(db.get(),
             "INSERT INTO mail_inbox_state VALUES('m1','c1','n','failed',"
             "'invalid marketplace result fields',1,1);"
             "INSERT INTO mail_inbox_state VALUES('m2','c2','n','failed','other',1,1);");
  }
  VedevezEngine engine(folder_.path(), nullptr, EngineStartup{});
  Statement rows(engine.db(),
                 "SELECT mail_id, status, status_reason, updated_at FROM mail_inbox_state "
                 "ORDER BY mail_id;");
  ASSERT_TRUE(rows.step_row());
  EXPECT_EQ(rows.column_text(1), "waiting");
  EXPECT_EQ(rows.column_text(2), "");
  EXPECT_EQ(rows.column_int64(3), 1700000000);
  ASSERT_TRUE(rows.step_row());
  EXPECT_EQ(rows.column_text(1), "failed");
}

TEST_F(VedevezEngineTest, RefusesBadCredentials) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"{\"name\":\"x\"}", "node_id missing in local_credential.json"},
      {"{\"node_id\" \"abc\"}", "invalid local_credential.json"},
      {"{\"node_id\": abc}", "invalid local_credential.json"},
      {"{\"node_id\":\"abc", "invalid local_credential.json"},
      {credential_json(""), "invalid node_id in local_credential.json"},
      {credential_json(std::string(129, 'a')), "invalid node_id in local_credential.json"},
      {credential_json("two words"), "invalid node_id in local_credential.json"},
      // The id names the node's files: only 32 hexadecimal digits may.
      {credential_json("node-a"), "invalid node_id in local_credential.json"},
      {credential_json("../x"), "invalid node_id in local_credential.json"},
      {credential_json("/tmp/x"), "invalid node_id in local_credential.json"},
      {credential_json(std::string(31, 'a')), "invalid node_id in local_credential.json"},
      {credential_json(std::string(33, 'a')), "invalid node_id in local_credential.json"},
      {credential_json(std::string(31, 'a') + "g"), "invalid node_id in local_credential.json"},
  };
  for (const Case& c : cases) {
    write_text(folder_.path() / "local_credential.json", c.text);
    try {
      VedevezEngine engine(folder_.path(), nullptr, EngineStartup{});
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "vedevez_v2.sqlite"));
}

TEST_F(VedevezEngineTest, AcceptsHexNodeIdOfEitherCase) {
  write_text(folder_.path() / "local_credential.json", credential_json(kOtherNode));
  EXPECT_EQ(read_credential_node_id(folder_.path()), kOtherNode);
}

TEST_F(VedevezEngineTest, MissingCredentialFileNamesThePath) {
  std::filesystem::remove(folder_.path() / "local_credential.json");
  try {
    read_credential_node_id(folder_.path());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot read " + (folder_.path() / "local_credential.json").string());
  }
}

TEST_F(VedevezEngineTest, UnopenableDatabaseEndsConstruction) {
  std::filesystem::create_directory(folder_.path() / "vedevez_v2.sqlite");
  EXPECT_THROW(VedevezEngine(folder_.path(), nullptr, EngineStartup{}), SqliteError);
}

TEST_F(VedevezEngineTest, RenamesLegacyActivityLog) {
  write_text(folder_.path() / (std::string(kNode) + ".kiv.log"), "node log");
  write_text(folder_.path() / "vedevez_transactions.kiv.log", "old log");
  VedevezEngine engine(folder_.path(), nullptr, EngineStartup{});
  std::ifstream current(folder_.path() / (std::string(kNode) + ".vedevez.kiv.log"));
  std::string text;
  std::getline(current, text);
  EXPECT_EQ(text, "node log");
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / "vedevez_transactions.kiv.log"));
}

TEST(ExecutableDirectory, HoldsTheRunningProgram) {
  const std::filesystem::path directory = executable_directory();
  EXPECT_TRUE(std::filesystem::is_directory(directory));
}

}  // namespace
}  // namespace vedevez
