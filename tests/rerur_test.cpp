// The console node rerur as the finance programs run it: a child process in
// a node directory, the credential as its first input line, commands after.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/store_connection.h"
#include "platform/files/files.h"
#include "platform/net/net.h"
#include "platform/proc/proc.h"
#include "tests/support/rerur_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"

namespace {

namespace fs = std::filesystem;
namespace proc = platform::proc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tests::scaled;

std::string read_text(const fs::path& path) {
  return platform::files::read_file(path.string()).value_or("");
}

// Every regular file of a folder with its contents.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = read_text(entry);
  }
  return files;
}

// A send that fails ends the test here.
class Rerur : public tests::RerurProcess {
 public:
  using RerurProcess::RerurProcess;
  void send(const std::string& line) { ASSERT_TRUE(RerurProcess::send(line)); }
};

class RerurTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("kiv_rerur_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string node_id() const { return read_text(dir_ / "identity.dat").substr(0, 32); }

  std::map<std::string, std::string> runtime_rows() const {
    std::map<std::string, std::string> rows;
    base::StoreConnection connection;
    std::string error;
    if (!connection.open((dir_ / "program_bus.sqlite").string(), "bus", {}, &error,
                         base::StoreOpenMode::existing_only)) {
      ADD_FAILURE() << error;
      return rows;
    }
    base::StoreLock lock(connection);
    base::StoreStatement select(lock.handle(), "SELECT key, value FROM program_runtime;", &error);
    while (select.step(&error) == base::StoreStep::row) {
      rows[select.column_text(0)] = select.column_text(1);
    }
    return rows;
  }

  fs::path dir_;
};

TEST_F(RerurTest, StartsInAnEmptyDirectoryAndEndsCleanlyWhenItsInputCloses) {
  Rerur rerur(dir_);
  rerur.send("\r\n");
  ASSERT_TRUE(rerur.wait_for_output("[PORT] using 40127\n")) << rerur.out() << rerur.err();
  ASSERT_TRUE(fs::exists(dir_ / "identity.dat"));
  ASSERT_TRUE(fs::exists(dir_ / "local_credential.json"));
  const std::string id = node_id();
  EXPECT_NE(read_text(dir_ / "local_credential.json").find("\"node_id\":\"" + id + "\""),
            std::string::npos);
  const auto rows = runtime_rows();
  EXPECT_EQ(rows.count("local-node-id") ? rows.at("local-node-id") : "", id);
  EXPECT_EQ(rows.count("local_mail_bridge/v1") ? rows.at("local_mail_bridge/v1") : "", "ready");

  // The finance programs give the node 1000 ms from the end of its input
  // before they terminate it (the transport's stop): its clean shutdown
  // must be done by then. The process exit after it (a sanitizer build's
  // leak check) only has to come within the scaled deadline.
  const auto closed_at = Clock::now();
  rerur.close_input();
  ASSERT_TRUE(rerur.wait_for_output("[SHUTDOWN] clean exit\n", scaled(5s))) << rerur.out();
  EXPECT_LE(Clock::now() - closed_at, 1000ms);
  EXPECT_EQ(rerur.wait_exit(scaled(5s)), 0);

  const std::string log = read_text(dir_ / (id + ".log"));
  for (const std::string& line : {" START " + id + "\r\n", std::string(" PORT 40127\r\n"),
                                  std::string(" SHUTDOWN clean exit\r\n")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  }
  EXPECT_LT(log.find(" START "), log.find(" PORT "));
  EXPECT_TRUE(fs::exists(dir_ / "peers.dat"));
}

TEST_F(RerurTest, TheWindowsConsoleWordsReachTheFacade) {
  Rerur rerur(dir_);
  rerur.send("\r\n");
  ASSERT_TRUE(rerur.wait_for_output("[PORT] using")) << rerur.err();
  const std::string peer = "00112233445566778899aabbccddeeff";
  rerur.send("routes\r\n");
  EXPECT_TRUE(rerur.wait_for_output("[GUI_ROUTES] bootstrap=0 hard=0 soft=0 runtime=0\n"))
      << rerur.out();
  rerur.send("mail " + peer + " hello there\r\n");
  EXPECT_TRUE(rerur.wait_for_output("[GUI_MAIL_SEND] " + peer + "\n")) << rerur.out();
  rerur.send("mail status\r\n");
  EXPECT_TRUE(rerur.wait_for_output("[GUI_MAIL_STATUS] inbox=0 outbox=1 sent=0 receipts=0 relay=0\n"))
      << rerur.out();
  rerur.send("secret " + peer + " sesame77 0\r\n");
  EXPECT_TRUE(rerur.wait_for_output("[GUI_CRYPTO_OFFER] pending_no_route " + peer + "\n"))
      << rerur.out();
  EXPECT_NE(rerur.out().find("[GUI_COMMAND] secret " + peer + "\n"), std::string::npos);
  rerur.send("stop\r\n");
  EXPECT_EQ(rerur.wait_exit(scaled(10s)), 0);
  EXPECT_EQ(rerur.out().find("sesame77"), std::string::npos);
  EXPECT_EQ(read_text(dir_ / (node_id() + ".log")).find("sesame77"), std::string::npos);
  EXPECT_EQ(read_text(dir_ / (node_id() + ".debug.log")).find("sesame77"), std::string::npos);
}

TEST_F(RerurTest, TakesTheFirstFreePortAndExitsWhenNoneIsFree) {
  std::vector<platform::net::TcpListener> taken;
  for (std::uint16_t port : {40127, 40128}) {
    auto listener = platform::net::TcpListener::bind("0.0.0.0", port);
    ASSERT_TRUE(listener);
    taken.push_back(std::move(*listener));
  }
  {
    Rerur rerur(dir_);
    rerur.send("\r\n");
    ASSERT_TRUE(rerur.wait_for_output("[PORT] using 40129\n")) << rerur.out() << rerur.err();
    rerur.send("stop\r\n");
    EXPECT_EQ(rerur.wait_exit(), 0);
  }
  for (std::uint16_t port : {40129, 40130}) {
    auto listener = platform::net::TcpListener::bind("0.0.0.0", port);
    ASSERT_TRUE(listener);
    taken.push_back(std::move(*listener));
  }
  Rerur rerur(dir_);
  rerur.send("\r\n");
  EXPECT_EQ(rerur.wait_exit(), 1);
  EXPECT_NE(rerur.out().find("No free ports!\n"), std::string::npos) << rerur.out();
  EXPECT_EQ(rerur.out().find("[PORT] using"), std::string::npos);
  EXPECT_NE(read_text(dir_ / (node_id() + ".log")).find(" ERROR no_free_ports\r\n"),
            std::string::npos);
}

TEST_F(RerurTest, WrongCredentialEndsItAndOnlyCountsTheFailure) {
  {
    Rerur first(dir_);
    first.send("secret\r\n");
    ASSERT_TRUE(first.wait_for_output("[PORT] using")) << first.err();
    first.close_input();
    ASSERT_EQ(first.wait_exit(), 0);
  }
  auto before = snapshot(dir_);
  {
    Rerur wrong(dir_);
    wrong.send("not the secret\r\n");
    const std::optional<int> code = wrong.wait_exit(scaled(30s));
    ASSERT_TRUE(code);
    EXPECT_NE(*code, 0);
    EXPECT_NE(wrong.err().find("invalid local credential"), std::string::npos) << wrong.err();
    EXPECT_EQ(wrong.out().find("[PORT]"), std::string::npos);
  }
  // The failure and its wait are in the record; nothing else changed.
  auto after = snapshot(dir_);
  EXPECT_NE(after["local_credential.json"].find("\"failed_attempts\":1,"), std::string::npos);
  after.erase("local_credential.json");
  before.erase("local_credential.json");
  EXPECT_EQ(after, before);
  // The right credential once the wait is over.
  const auto until = Clock::now() + scaled(30s);
  while (true) {
    Rerur right(dir_);
    right.send("secret\n");
    if (right.wait_for_output("[PORT] using 40127")) {
      right.send("stop\n");
      EXPECT_EQ(right.wait_exit(), 0);
      break;
    }
    ASSERT_NE(right.err().find("try again later"), std::string::npos) << right.err();
    ASSERT_LT(Clock::now(), until);
    std::this_thread::sleep_for(200ms);
  }
}

// scripts/run_node.sh, the node that scripts/run.sh starts after its build:
// the credential goes first and typed lines follow; the script ends when
// the node ends, with its exit code, while its own input stays open.
TEST_F(RerurTest, TheRunScriptEndsWithTheNodeAndItsExitCode) {
  const auto run_script = [this](const std::string& credential) {
    proc::SpawnOptions options;
    options.argv = {"bash", tests::source_dir() + "/scripts/run_node.sh",
                    tests::bin_dir() + "/rerur", dir_.string()};
    options.search_path = true;
    options.stdin_pipe = true;
    options.extra_environment = {"KIV_CREDENTIAL=" + credential};
    return std::make_unique<tests::PipedChild>(std::move(options));
  };
  {
    auto script = run_script("secret");
    ASSERT_TRUE(script->wait_for_output("[PORT] using")) << script->err();
    ASSERT_TRUE(script->send("status\n"));
    ASSERT_TRUE(script->wait_for_output("[STATUS] running=1")) << script->out();
    ASSERT_TRUE(script->send("stop\n"));
    EXPECT_EQ(script->wait_exit(scaled(30s)), 0) << script->err();
  }
  // The credential was the first line: it guards the node now, and a
  // wrong one ends the node, and the script, with the node's code 2.
  auto wrong = run_script("not the secret");
  EXPECT_EQ(wrong->wait_exit(scaled(60s)), 2) << wrong->err();
  EXPECT_NE(wrong->err().find("invalid local credential"), std::string::npos) << wrong->err();
}

TEST_F(RerurTest, BootstrapCommandRunsTheTimedMode) {
  Rerur rerur(dir_);
  rerur.send("\r\n");
  ASSERT_TRUE(rerur.wait_for_output("[PORT] using"));
  ASSERT_FALSE(fs::exists(dir_ / "vedevez_master.flag"));
  const auto asked = Clock::now();
  rerur.send("bootstrap 5\r\n");
  ASSERT_TRUE(rerur.wait_for_output("[BOOTSTRAP] ENABLED\n"));
  EXPECT_EQ(read_text(dir_ / "vedevez_master.flag"), "Kiv bootstrap Vedevez holder\r\n");
  EXPECT_TRUE(fs::is_directory(dir_ / "museum"));
  rerur.send("status\r\n");
  ASSERT_TRUE(rerur.wait_for_output("bootstrap=1"));
  ASSERT_TRUE(rerur.wait_for_output("[BOOTSTRAP] DISABLED\n", scaled(10s)));
  // The mode ends about 5 s after it was asked for: never before the plain
  // 5 s sleep that ends it, and its end within the scaled 3 s beyond.
  const auto took = Clock::now() - asked;
  EXPECT_GT(took, 4500ms);
  EXPECT_LT(took, 5s + scaled(3s));
  rerur.close_input();
  EXPECT_EQ(rerur.wait_exit(), 0);
  const std::string log = read_text(dir_ / (node_id() + ".log"));
  EXPECT_NE(log.find(" BOOTSTRAP enabled\r\n"), std::string::npos);
  EXPECT_NE(log.find(" BOOTSTRAP disabled\r\n"), std::string::npos);
}

TEST_F(RerurTest, BootstrapOptionMakesAHolderNode) {
  Rerur rerur(dir_, {"--bootstrap"});
  rerur.send("\r\n");
  ASSERT_TRUE(rerur.wait_for_output("[PORT] using"));
  EXPECT_EQ(fs::file_size(dir_ / "vedevez_master.flag"), 30u);
  rerur.close_input();
  EXPECT_EQ(rerur.wait_exit(), 0);
}

TEST_F(RerurTest, RefusesToStartWhenIdentityCannotBeWritten) {
  fs::create_symlink("/nonexistent-kiv-folder/identity.dat", dir_ / "identity.dat");
  Rerur rerur(dir_);
  rerur.send("\r\n");
  const std::optional<int> code = rerur.wait_exit();
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  EXPECT_EQ(rerur.out().find("[PORT]"), std::string::npos);
  EXPECT_NE(rerur.err().find("identity.dat"), std::string::npos) << rerur.err();
}

// A bus path the node could not open is refused before the directory
// lock, the identity or the credential is written: the directory is as it
// was.
TEST_F(RerurTest, ARefusedBusPathLeavesTheDirectoryAsItWas) {
  struct Case {
    std::string bus;  // relative to the node directory
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"bus.fifo", "bus.fifo is not a regular file"},
      {"bus.link", "bus.link is a symbolic link"},
      {"folder", "folder is not a regular file"},
      {"missing/program_bus.sqlite", "no folder missing"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.bus);
    const fs::path dir = dir_ / std::to_string(i);
    fs::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "bus.fifo").c_str(), 0600), 0);
    ASSERT_TRUE(platform::files::write_file((dir_ / "elsewhere.sqlite").string(), ""));
    fs::create_symlink(dir_ / "elsewhere.sqlite", dir / "bus.link");
    const std::vector<fs::path> before = {fs::directory_iterator(dir), {}};
    Rerur rerur(dir, {"--program-bus", c.bus});
    rerur.send("\r\n");
    EXPECT_EQ(rerur.wait_exit(), 1);
    EXPECT_EQ(rerur.err(),
              "rerur: cannot start the node: program bus open failed: " + c.refusal + "\n");
    const std::vector<fs::path> after = {fs::directory_iterator(dir), {}};
    EXPECT_EQ(std::set<fs::path>(after.begin(), after.end()),
              std::set<fs::path>(before.begin(), before.end()));
    EXPECT_EQ(fs::file_size(dir_ / "elsewhere.sqlite"), 0u);
  }
}

// A transaction write killed between its temporary file and the rename
// leaves "<id>.txn.tmp"; the next start takes it away and keeps the rest.
TEST_F(RerurTest, StartRemovesTheTemporaryFilesOfKilledTransactionWrites) {
  fs::create_directories(dir_ / "transactions");
  for (const char* name : {"killed-1.txn.tmp", "notes.tmp"}) {
    ASSERT_TRUE(platform::files::write_file((dir_ / "transactions" / name).string(), "x"));
  }
  Rerur rerur(dir_);
  rerur.send("\r\n");
  ASSERT_TRUE(rerur.wait_for_output("[PORT] using")) << rerur.out() << rerur.err();
  EXPECT_FALSE(fs::exists(dir_ / "transactions" / "killed-1.txn.tmp"));
  EXPECT_TRUE(fs::exists(dir_ / "transactions" / "notes.tmp"));
  rerur.close_input();
  EXPECT_EQ(rerur.wait_exit(scaled(5s)), 0);
}

TEST_F(RerurTest, StopsWhenItsLifetimeParentEnds) {
  proc::SpawnOptions sleeper;
  sleeper.argv = {"sleep", "30"};
  sleeper.search_path = true;
  auto parent = proc::ChildProcess::spawn(sleeper);
  ASSERT_TRUE(parent);
  Rerur rerur(dir_, {"--lifetime-parent", std::to_string(parent->pid())});
  rerur.send("\r\n");
  ASSERT_TRUE(rerur.wait_for_output("[PORT] using"));
  parent->kill();
  parent->wait(scaled(2s));
  EXPECT_EQ(rerur.wait_exit(scaled(5s)), 0);
  EXPECT_NE(rerur.out().find("[SHUTDOWN] clean exit"), std::string::npos);
}

}  // namespace
