// The whole start-up of a finance engine, with every folder's share.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/proc/proc.h"
#include "vedevez/backup/backup_schema.h"
#include "vedevez/commerce/commerce_startup.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/temp_folder_internal.h"
#include "vedevez/core/vedevez_database.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/information/information_startup.h"
#include "vedevez/ledger/ledger_startup.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;

constexpr char kNode[] = "0123456789abcdef0123456789abcdef";

EngineStartup full_startup() {
  EngineStartup startup;
  add_ledger_startup(startup);
  add_commerce_startup(startup);
  add_backup_startup(startup);
  add_information_startup(startup);
  return startup;
}

std::string text_of(sqlite3* db, const std::string& sql) {
  Statement statement(db, sql);
  std::string result;
  while (statement.step_row()) {
    for (int i = 0; i < statement.column_count(); ++i) result += statement.column_text(i) + "|";
    result += "\n";
  }
  return result;
}

std::int64_t number(sqlite3* db, const std::string& sql) {
  Statement statement(db, sql);
  EXPECT_TRUE(statement.step_row()) << sql;
  return statement.column_int64(0);
}

class EngineStartupTest : public ::testing::Test {
 protected:
  EngineStartupTest() {
    std::ofstream(folder_.path() / "local_credential.json")
        << "{\"node_id\":\"" << kNode << "\",\"salt\":\"s\"}";
  }
  std::unique_ptr<VedevezEngine> start() {
    return std::make_unique<VedevezEngine>(folder_.path(), nullptr, full_startup());
  }
  // Every row that the start-up itself writes, apart from local_identity.
  static std::string seeded_rows(sqlite3* db) {
    return text_of(db, "SELECT schema_version, description FROM schema_info ORDER BY 1;") +
           text_of(db, "SELECT * FROM vedevez_sequences;") +
           text_of(db, "SELECT * FROM chess_stake_capability;") +
           text_of(db, "SELECT * FROM shops;");
  }

  TempFolder folder_;
  ScopedClockSource clock_{[] { return std::int64_t{1700000000}; }};
};

TEST_F(EngineStartupTest, FreshDirectoryGetsEverything) {
  auto engine = start();
  sqlite3* db = engine->db();
  const std::vector<std::string> tables = {"schema_info",
                                           "local_identity",
                                           "peer_relationships",
                                           "shops",
                                           "shop_items",
                                           "catalog_shops",
                                           "catalog_items",
                                           "catalog_payment_options",
                                           "marketplace_searches",
                                           "marketplace_results",
                                           "marketplace_payment_options",
                                           "vedevez_sequences",
                                           "works",
                                           "work_items",
                                           "record_images",
                                           "network_contacts_cache",
                                           "exchange_rates",
                                           "received_exchange_rates",
                                           "rate_requests",
                                           "exchange_direct_swaps",
                                           "exchange_swap_refunds",
                                           "automation_events",
                                           "external_automation_policies",
                                           "external_automation_events",
                                           "orders",
                                           "order_items",
                                           "order_payment_options",
                                           "exchange_settlements",
                                           "order_limit_reservations",
                                           "payment_authorizations",
                                           "transaction_rows",
                                           "activity_log_entries",
                                           "issuer_balances",
                                           "asset_balances",
                                           "containers",
                                           "mail_inbox_state",
                                           "vedevez_events",
                                           "node_keys",
                                           "external_key_deliveries",
                                           "operations",
                                           "information_records",
                                           "envelope_store",
                                           "protected_payments",
                                           "protected_attempts",
                                           "protected_outbox",
                                           "protected_clock",
                                           "protected_channels",
                                           "backup_sessions",
                                           "backup_requests",
                                           "backup_inventory",
                                           "backup_recovery_claims",
                                           "backup_holder_keys",
                                           "balance_reconciliations",
                                           "balance_reconciliation_replies",
                                           "rate_versions",
                                           "rate_messages",
                                           "rate_outbox",
                                           "chess_exchange_quotes",
                                           "chess_exchange_acks",
                                           "chess_stake_capability",
                                           "chess_stake_heartbeat",
                                           "chess_stakes",
                                           "chess_stake_outbox",
                                           "information_content",
                                           "information_native",
                                           "information_clock",
                                           "information_outgoing",
                                           "information_incoming",
                                           "information_parts",
                                           "information_outgoing_progress",
                                           "information_path_moves",
                                           "ic_work_public",
                                           "ic_work_responses",
                                           "ic_work_queries",
                                           "ic_work_targets",
                                           "ic_work_results",
                                           "ic_work_threads",
                                           "ic_work_message_context",
                                           "ic_profiles",
                                           "ic_profile_fields",
                                           "ic_profile_requests",
                                           "ic_messages",
                                           "ic_logs",
                                           "ic_outbox",
                                           "ic_received",
                                           "ic_contacts",
                                           "ic_streams",
                                           "ic_outbox_failures"};
  for (const std::string& table : tables) {
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='" +
                             table + "';"),
              1)
        << table;
  }
  EXPECT_EQ(number(db,
                   "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND "
                   "name NOT LIKE 'sqlite_%';"),
            static_cast<std::int64_t>(tables.size()));
  // operations_time_idx goes with the version 4 rebuild and is back at the
  // next start.
  for (const char* index :
       {"marketplace_results_search_idx", "node_keys_current_idx", "automation_events_pending_idx",
        "external_automation_pending_idx", "external_automation_incoming_idx", "orders_status_idx",
        "containers_status_idx", "information_owner_idx", "protected_expiry", "rate_messages_pair",
        "ic_messages_peer"}) {
    EXPECT_EQ(number(db, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND "
                                     "name='") +
                             index + "';"),
              1)
        << index;
  }
  EXPECT_EQ(seeded_rows(db),
            "2|Kiv Vedevez console V2 schema|\n"
            "3|Node-wide rates; shop_id is optional context|\n"
            "4|Extensible operation kinds and node-named logs|\n"
            "shop_item|1|\n"
            "1|1|\n"
            "Exchange|" +
                std::string(kNode) + "|Exchange|Currency exchange|1|1700000000|1700000000|\n");
  EXPECT_EQ(text_of(db, "SELECT node_id, credential_filename FROM local_identity;"),
            std::string(kNode) + "|local_credential.json|\n");
  EXPECT_EQ(text_of(db, "PRAGMA synchronous;"), "2|\n");  // FULL
  for (const char* folder : {"Export", "Import", "Import/native"}) {
    EXPECT_TRUE(fs::is_directory(folder_.path() / folder)) << folder;
  }
  for (const char* table : {"bus_messages", "program_runtime", "program_services"}) {
    EXPECT_EQ(number(engine->bus(),
                     std::string("SELECT COUNT(*) FROM sqlite_master WHERE name='") + table + "';"),
              1);
  }
}

TEST_F(EngineStartupTest, SecondStartAddsNothing) {
  std::string schema;
  std::string rows;
  {
    auto engine = start();
    rows = seeded_rows(engine->db());
  }
  {
    auto engine = start();
    schema = text_of(engine->db(), "SELECT type, name, sql FROM sqlite_master ORDER BY name;");
    EXPECT_EQ(seeded_rows(engine->db()), rows);
    EXPECT_EQ(number(engine->db(),
                     "SELECT COUNT(*) FROM sqlite_master WHERE "
                     "name='operations_time_idx';"),
              1);
  }
  auto engine = start();
  EXPECT_EQ(text_of(engine->db(), "SELECT type, name, sql FROM sqlite_master ORDER BY name;"),
            schema);
  EXPECT_EQ(seeded_rows(engine->db()), rows);
}

TEST_F(EngineStartupTest, ExistingExchangeShopStaysUntouched) {
  { auto engine = start(); }
  {
    Database db = open_vedevez_database(folder_.path());
    exec_sql(db.get(), "UPDATE shops SET owner_node_id='someone-else', updated_at=5;");
  }
  auto engine = start();
  EXPECT_EQ(text_of(engine->db(), "SELECT owner_node_id, updated_at FROM shops;"),
            "someone-else|5|\n");
}

TEST_F(EngineStartupTest, MigratesVersionTwoFile) {
  { auto engine = start(); }
  {
    Database db = open_vedevez_database(folder_.path());
    exec_sql(db.get(), R"sql(
      DELETE FROM schema_info WHERE schema_version IN (3, 4);
      DROP TABLE exchange_rates;
      CREATE TABLE exchange_rates(shop_id TEXT NOT NULL DEFAULT '',
        payment_issuer_node_id TEXT NOT NULL, rate_numerator INTEGER NOT NULL,
        rate_denominator INTEGER NOT NULL, payment_limit_minor INTEGER NOT NULL DEFAULT 0,
        enabled INTEGER NOT NULL DEFAULT 1, note TEXT NOT NULL DEFAULT '',
        updated_at INTEGER NOT NULL, PRIMARY KEY(shop_id, payment_issuer_node_id));
      INSERT INTO exchange_rates VALUES('a', 'i1', 1, 1, 0, 1, 'later', 20);
      INSERT INTO exchange_rates VALUES('b', 'i1', 2, 1, 0, 1, 'earlier', 10);
      INSERT INTO exchange_rates VALUES('a', 'i2', 3, 1, 0, 1, 'same-a', 30);
      INSERT INTO exchange_rates VALUES('b', 'i2', 4, 1, 0, 1, 'same-b', 30);
      DROP TABLE received_exchange_rates;
      CREATE TABLE received_exchange_rates(provider_node_id TEXT NOT NULL,
        shop_id TEXT NOT NULL DEFAULT '', payment_issuer_node_id TEXT NOT NULL,
        rate_numerator INTEGER NOT NULL, rate_denominator INTEGER NOT NULL,
        payment_limit_minor INTEGER NOT NULL DEFAULT 0, enabled INTEGER NOT NULL DEFAULT 1,
        note TEXT NOT NULL DEFAULT '', updated_at INTEGER NOT NULL,
        PRIMARY KEY(provider_node_id, shop_id, payment_issuer_node_id));
      INSERT INTO received_exchange_rates VALUES('p', 'a', '0123456789abcdef0123456789abcdef',
        1, 1, 0, 1, 'mine', 1);
      INSERT INTO received_exchange_rates VALUES('p', 'a', 'foreign', 1, 1, 0, 1, 'theirs', 1);
      INSERT INTO rate_requests VALUES('r1', 'q', 'p', '', 'q', 1, 1, 0, '', 'outbound',
        'pending', 1, 1);
      INSERT INTO rate_requests VALUES('r2', 'q', 'p', '', 'x', 1, 1, 0, '', 'outbound',
        'pending', 1, 1);
      DROP TABLE orders;
      CREATE TABLE orders(order_id TEXT PRIMARY KEY, shop_id TEXT NOT NULL,
        buyer_node_id TEXT NOT NULL, seller_node_id TEXT NOT NULL,
        payment_issuer_node_id TEXT NOT NULL, seller_total_minor INTEGER NOT NULL DEFAULT 0,
        payment_total_minor INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL,
        status_reason TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL, paid_transaction_id TEXT NOT NULL DEFAULT '',
        receipt_container_id TEXT NOT NULL DEFAULT '');
      INSERT INTO orders(order_id, shop_id, buyer_node_id, seller_node_id,
        payment_issuer_node_id, status, created_at, updated_at)
        VALUES('ord-1', 's', 'b', 'x', 'i', 'placed', 1, 1);
    )sql");
  }
  auto engine = start();
  sqlite3* db = engine->db();
  EXPECT_EQ(text_of(db, "SELECT payment_issuer_node_id, note FROM exchange_rates ORDER BY 1;"),
            "i1|later|\ni2|same-b|\n");
  EXPECT_EQ(text_of(db, "SELECT note FROM received_exchange_rates;"), "mine|\n");
  EXPECT_EQ(text_of(db, "SELECT request_id FROM rate_requests;"), "r1|\n");
  EXPECT_EQ(text_of(db, "SELECT order_id, delivery_information FROM orders;"), "ord-1||\n");
  EXPECT_EQ(number(db, "SELECT COUNT(*) FROM schema_info;"), 3);
}

// Programs that start at once on one directory: every start succeeds, and
// the directory ends as one start alone leaves it.
class SimultaneousStartTest : public ::testing::Test {
 protected:
  static constexpr int kStarts = 4;
  static constexpr int kRounds = 8;

  // Starts kStarts engines on `directory` at the same moment; gives the
  // failures' texts.
  static std::vector<std::string> start_together(const fs::path& directory) {
    std::vector<std::string> failures(kStarts);
    std::atomic<int> waiting{kStarts};
    std::vector<std::thread> threads;
    for (int i = 0; i < kStarts; ++i) {
      threads.emplace_back([&, i] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        try {
          VedevezEngine engine(directory, nullptr, full_startup());
        } catch (const std::exception& e) {
          failures[i] = e.what();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    failures.erase(std::remove(failures.begin(), failures.end(), ""), failures.end());
    return failures;
  }
  static void write_credential(const fs::path& directory) {
    std::ofstream(directory / "local_credential.json") << "{\"node_id\":\"" << kNode << "\"}";
  }
};

TEST_F(SimultaneousStartTest, FreshDirectory) {
  for (int round = 0; round < kRounds; ++round) {
    TempFolder folder;
    write_credential(folder.path());
    EXPECT_EQ(start_together(folder.path()), std::vector<std::string>{}) << "round " << round;
    Database db = open_vedevez_database(folder.path());
    EXPECT_EQ(number(db.get(), "SELECT COUNT(*) FROM schema_info;"), 3);
  }
}

TEST_F(SimultaneousStartTest, OlderDirectory) {
  for (int round = 0; round < kRounds; ++round) {
    TempFolder folder;
    write_credential(folder.path());
    { VedevezEngine engine(folder.path(), nullptr, full_startup()); }
    {
      // Back to version 2 with a late column missing and a legacy log.
      Database db = open_vedevez_database(folder.path());
      exec_sql(db.get(),
               "DELETE FROM schema_info WHERE schema_version IN (3, 4);"
               "ALTER TABLE orders DROP COLUMN delivery_information;");
      std::ofstream(folder.path() / (std::string(kNode) + ".vedevez.operation.log"))
          << "KIV-OPERATION/1\top-1\t5\tkind\ts\tr\t\t0.00000000\t\t\t0\t0\tok\t\n";
      fs::remove(folder.path() / (std::string(kNode) + ".vedevez.kiv.log"));
      std::ofstream(folder.path() / (std::string(kNode) + ".kiv.log")) << "older log\n";
    }
    EXPECT_EQ(start_together(folder.path()), std::vector<std::string>{}) << "round " << round;
    Database db = open_vedevez_database(folder.path());
    EXPECT_EQ(number(db.get(), "SELECT COUNT(*) FROM schema_info;"), 3);
    EXPECT_EQ(text_of(db.get(), "SELECT order_id FROM orders;"), "");
    EXPECT_FALSE(fs::exists(folder.path() / (std::string(kNode) + ".kiv.log")));
    std::ifstream log(folder.path() / (std::string(kNode) + ".vedevez.operation.log"));
    std::string line;
    std::getline(log, line);
    EXPECT_EQ(line.rfind("5\top-1\t", 0), 0u) << line;
  }
}

// A start waits while another holds the start lock of the directory, and
// goes on once it is free.
TEST_F(SimultaneousStartTest, AStartWaitsItsTurnBehindTheStartLock) {
  TempFolder folder;
  write_credential(folder.path());
  std::optional<platform::proc::LockFile> held =
      platform::proc::LockFile::try_lock((folder.path() / ".vedevez-start.lock").string());
  ASSERT_TRUE(held);
  std::atomic<bool> started{false};
  std::string failure;
  std::thread start([&] {
    try {
      VedevezEngine engine(folder.path(), nullptr, full_startup());
    } catch (const std::exception& e) {
      failure = e.what();
    }
    started = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(started) << "started past a held start lock";
  EXPECT_FALSE(fs::exists(folder.path() / kVedevezDatabaseFile));
  held.reset();
  start.join();
  EXPECT_EQ(failure, "");
  Database db = open_vedevez_database(folder.path());
  EXPECT_EQ(number(db.get(), "SELECT COUNT(*) FROM schema_info;"), 3);
}

TEST_F(EngineStartupTest, MovesLegacyInformationFolders) {
  fs::create_directory(folder_.path() / "Импорт");
  std::ofstream(folder_.path() / "Импорт" / "parcel.txt") << "parcel";
  fs::create_directory(folder_.path() / "Экспорт");
  fs::create_directory(folder_.path() / "Экспорт" / "kept");
  auto engine = start();
  EXPECT_TRUE(fs::exists(folder_.path() / "Import" / "parcel.txt"));
  EXPECT_FALSE(fs::exists(folder_.path() / "Импорт"));
  EXPECT_TRUE(fs::exists(folder_.path() / "Экспорт" / "kept"));
  EXPECT_EQ(number(engine->db(), "SELECT COUNT(*) FROM information_path_moves;"), 0);
}

TEST_F(EngineStartupTest, LinkedExchangeFolderIsRefused) {
  fs::create_directory(folder_.path() / "elsewhere");
  fs::create_directory_symlink(folder_.path() / "elsewhere", folder_.path() / "Export");
  try {
    start();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Information folder is a link / Папка обмена является ссылкой");
  }
}

}  // namespace
}  // namespace vedevez
