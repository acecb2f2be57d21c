#include "vedevez/core/operation_journal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/proc/proc.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/temp_folder_internal.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

constexpr char kNode[] = "0123456789abcdef0123456789abcdef";
constexpr char kEngineChildVariable[] = "VEDEVEZ_TEST_ENGINE_CHILD";

// Started with the variable set, this test program only starts an engine
// in its working directory and ends: a finance program's start that a test
// can kill part way.
const bool kIsEngineChild = [] {
  if (std::getenv(kEngineChildVariable) == nullptr) return false;
  try {
    VedevezEngine engine(std::filesystem::current_path(), nullptr, EngineStartup{});
  } catch (...) {
    std::_Exit(1);
  }
  std::_Exit(0);
}();

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class OperationJournalTest : public ::testing::Test {
 protected:
  OperationJournalTest() {
    write_text(folder_.path() / "local_credential.json",
               std::string("{\"node_id\":\"") + kNode + "\"}");
  }
  std::unique_ptr<VedevezEngine> start() {
    return std::make_unique<VedevezEngine>(folder_.path(), nullptr, EngineStartup{});
  }
  std::filesystem::path log() const {
    return folder_.path() / (std::string(kNode) + ".vedevez.operation.log");
  }

  TempFolder folder_;
  ScopedClockSource clock_{[] { return std::int64_t{1700000123}; }};
};

TEST_F(OperationJournalTest, AppendWritesRowAndLine) {
  auto engine = start();
  const std::string id =
      append_operation(*engine, "route.update", "peer", "", -150000000, "peers.dat", "", "active",
                       "endpoint=10.0.0.5:40227 ü", "local", "");
  EXPECT_EQ(id.substr(0, 3), "op-");
  EXPECT_EQ(id.size(), 35u);
  const std::string line = "1700000123\t" + id + "\troute.update\t" + kNode +
                           "\tpeer\t\t-1.50000000\tpeers.dat\t\t0\t0\tactive\t"
                           "endpoint%3D10.0.0.5%3A40227%20%C3%BC";
  EXPECT_EQ(read_text(log()), line + "\n");
  Statement row(engine->db(),
                "SELECT node_sender, payload, canonical_line, source, amount_atoms "
                "FROM operations WHERE operation_id = ?1;");
  row.bind_text(1, id);
  ASSERT_TRUE(row.step_row());
  EXPECT_EQ(row.column_text(0), kNode);
  EXPECT_EQ(row.column_text(1), "endpoint=10.0.0.5:40227 ü");
  EXPECT_EQ(row.column_text(2), line);
  EXPECT_EQ(row.column_text(3), "local");
  EXPECT_EQ(row.column_int64(4), -150000000);
}

TEST_F(OperationJournalTest, NamedSenderAndZeroAmount) {
  auto engine = start();
  append_operation(*engine, "claim", "payee", "issuer", 0, "ord-1", "ctr-1", "accepted", "payer=x",
                   "mail", "sender-node");
  const std::string text = read_text(log());
  EXPECT_NE(text.find("\tclaim\tsender-node\tpayee\tissuer\t0.00000000\tord-1\tctr-1\t0\t0\t"
                      "accepted\tpayer%3Dx\n"),
            std::string::npos)
      << text;
}

TEST_F(OperationJournalTest, UnwritableLogKeepsRow) {
  auto engine = start();
  std::filesystem::create_directory(log());
  EXPECT_THROW(
      {
        try {
          append_operation(*engine, "k", "", "", 0, "", "", "active", "", "local", "");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "cannot append operation log");
          throw;
        }
      },
      std::runtime_error);
  Statement rows(engine->db(), "SELECT COUNT(*) FROM operations;");
  ASSERT_TRUE(rows.step_row());
  EXPECT_EQ(rows.column_int64(0), 1);
}

TEST(RewriteOperationLine, Cases) {
  const std::string eleven = "k\ts\tr\tc\t1.00000000\to\tx\t0\t0\tactive\tp";
  struct Case {
    std::string line;
    std::string expected;
  };
  const Case cases[] = {
      {"KIV-OPERATION/1\top-1\t17\t" + eleven, "17\top-1\t" + eleven},
      {"KIV-OPERATION/1\top-1\t17\t" + eleven + "\r", "17\top-1\t" + eleven},
      {"KIV-OPERATION/1\top-1\t17\tk\ts\tr\tc\t1\to\tx\t0\t0\tactive",
       "KIV-OPERATION/1\top-1\t17\tk\ts\tr\tc\t1\to\tx\t0\t0\tactive"},
      {"17\top-1\t" + eleven + "\r", "17\top-1\t" + eleven},
      {"KIV-OPERATION/1\t", "KIV-OPERATION/1\t"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_operation_line(c.line), c.expected) << c.line;
}

TEST_F(OperationJournalTest, MigratesLegacyLogOnceWithBackup) {
  const std::string eleven = "k\ts\tr\tc\t1.00000000\to\tx\t0\t0\tactive\tp";
  const std::string legacy_text = "KIV-OPERATION/1\top-1\t17\t" + eleven + "\r\n" + "18\top-2\t" +
                                  eleven + "\n" + "KIV-OPERATION/1\top-3\t19\t" + eleven;
  write_text(folder_.path() / (std::string(kNode) + ".operation.log"), legacy_text);
  const std::string migrated =
      "17\top-1\t" + eleven + "\n18\top-2\t" + eleven + "\n19\top-3\t" + eleven + "\n";
  std::filesystem::path backup = log();
  backup += ".pre-time-first.bak";
  {
    auto engine = start();
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / (std::string(kNode) + ".operation.log")));
    EXPECT_EQ(read_text(log()), migrated);
    EXPECT_EQ(read_text(backup), legacy_text);
    std::filesystem::path migrating = log();
    migrating += ".migrating";
    EXPECT_FALSE(std::filesystem::exists(migrating));
  }
  {
    auto engine = start();  // nothing left to migrate
    EXPECT_EQ(read_text(log()), migrated);
    EXPECT_EQ(read_text(backup), legacy_text);
  }
}

TEST_F(OperationJournalTest, KilledBackupCopyNeverPassesForTheOriginal) {
  const std::string eleven = "k\ts\tr\tc\t1.00000000\to\tx\t0\t0\tactive\tp";
  std::string legacy_text;
  for (int i = 0; i < 300000; ++i) {
    legacy_text += "KIV-OPERATION/1\top-" + std::to_string(i) + "\t17\t" + eleven + "\n";
  }
  write_text(log(), legacy_text);
  std::filesystem::path backup = log();
  backup += ".pre-time-first.bak";
  platform::proc::SpawnOptions options;
  options.argv = {*platform::proc::executable_path()};
  options.working_directory = folder_.path().string();
  options.extra_environment = {std::string(kEngineChildVariable) + "=1"};
  options.stdout_target.mode = platform::proc::Output::discard;
  options.stderr_target.mode = platform::proc::Output::discard;
  std::optional<platform::proc::ChildProcess> child = platform::proc::ChildProcess::spawn(options);
  ASSERT_TRUE(child);
  // Killed as soon as a backup is in place (or when the start has ended).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(backup) && child->is_running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  child->kill();
  child->wait();
  if (std::filesystem::exists(backup)) {
    EXPECT_TRUE(read_text(backup) == legacy_text);
  }
  auto engine = start();
  EXPECT_TRUE(read_text(backup) == legacy_text);
  const std::string migrated = read_text(log());
  const std::string first_line = "17\top-0\t" + eleven + "\n";
  EXPECT_EQ(migrated.substr(0, first_line.size()), first_line);
  EXPECT_EQ(migrated.find("KIV-OPERATION/1"), std::string::npos);
}

TEST_F(OperationJournalTest, MigratesLegacyRows) {
  const std::string eleven = "k\ts\tr\tc\t1.00000000\to\tx\t0\t0\tactive\tp";
  {
    auto engine = start();
    exec_sql(engine->db(),
             "INSERT INTO operations(operation_id, operation_time, kind, node_sender, status, "
             "canonical_line) VALUES('op-1', 17, 'k', 's', 'active', 'KIV-OPERATION/1\top-1\t17\t" +
                 eleven + "');");
  }
  auto engine = start();
  Statement row(engine->db(), "SELECT canonical_line FROM operations WHERE operation_id='op-1';");
  ASSERT_TRUE(row.step_row());
  EXPECT_EQ(row.column_text(0), "17\top-1\t" + eleven);
}

TEST_F(OperationJournalTest, LeavesLegacyNameWhenBothExist) {
  write_text(folder_.path() / (std::string(kNode) + ".operation.log"), "legacy\n");
  write_text(log(), "current\n");
  auto engine = start();
  EXPECT_EQ(read_text(folder_.path() / (std::string(kNode) + ".operation.log")), "legacy\n");
  EXPECT_EQ(read_text(log()), "current\n");
}

}  // namespace
}  // namespace vedevez
