// Three rerur nodes on a bridge the test made, A and C knowing only B: A
// looks C up through B and resolves it, with the console words typed into
// A's standard input.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "platform/files/files.h"
#include "tests/support/rerur_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tests::RerurProcess;

std::string read_text(const fs::path& path) {
  return platform::files::read_file(path.string()).value_or("");
}

std::string id_of(const fs::path& dir) { return read_text(dir / "identity.dat").substr(0, 32); }

// Both activity logs of a node, main then debug.
std::string logs_of(const fs::path& dir) {
  const std::string id = id_of(dir);
  return read_text(dir / (id + ".log")) + read_text(dir / (id + ".debug.log"));
}

bool wait_for_log(const fs::path& dir, const std::regex& pattern, std::smatch* match = nullptr,
                  std::chrono::milliseconds timeout = tests::scaled(30000ms)) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    const std::string text = logs_of(dir);
    std::smatch m;
    if (std::regex_search(text, m, pattern)) {
      if (match != nullptr) *match = m;
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool wait_for_file(const fs::path& path, const std::string& text,
                   std::chrono::milliseconds timeout = tests::scaled(30000ms)) {
  const auto end = Clock::now() + timeout;
  while (read_text(path).find(text) == std::string::npos) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The hosts' LAN beacons must not make A and C meet: each host loses its
// broadcast route, so a beacon reaches nobody. Fixed words only.
void silence_broadcasts(const tests::TestHosts& hosts) {
  for (int i = 1; i <= hosts.count(); ++i) {
    const std::string command = "ip -n " + hosts.name(i) +
                                " route del broadcast 10.201.0.255 dev eth0 table local";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
}

// Reads the node's output until a line matches `pattern`.
bool wait_for_line(RerurProcess& node, const std::regex& pattern, std::smatch& match) {
  const auto end = Clock::now() + tests::scaled(15s);
  while (Clock::now() < end) {
    if (std::regex_search(node.out(), match, pattern)) return true;
    (void)node.wait_for_output("\x01 never printed", 200ms);
  }
  return std::regex_search(node.out(), match, pattern);
}

class LookupScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("kiv_lookup_" + std::to_string(rd()) + std::to_string(rd()));
    for (const char* name : {"a", "b", "c"}) fs::create_directories(root_ / name);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path dir(const char* name) const { return root_ / name; }

  static void stop(RerurProcess& node) {
    ASSERT_TRUE(node.send("stop\r\n"));
    EXPECT_EQ(node.wait_exit(), 0) << node.out() << node.err();
  }

  fs::path root_;
};

TEST_F(LookupScenario, LookupThenResolveThroughTheBootstrapNode) {
  tests::TestHosts hosts(3);
  silence_broadcasts(hosts);
  RerurProcess b(dir("b"), {}, hosts.exec_prefix(2));
  ASSERT_TRUE(b.send("\r\n"));
  ASSERT_TRUE(b.wait_for_output("[PORT] using 40127\n")) << b.out() << b.err();
  const std::string b_id = id_of(dir("b"));
  const std::string entry = b_id + " " + hosts.address(2) + ":40127\r\n";
  ASSERT_TRUE(platform::files::write_file((dir("c") / "bootstrap.dat").string(), entry));
  ASSERT_TRUE(platform::files::write_file((dir("a") / "bootstrap.dat").string(), entry));

  RerurProcess c(dir("c"), {}, hosts.exec_prefix(3));
  ASSERT_TRUE(c.send("\r\n"));
  ASSERT_TRUE(c.wait_for_output("[PORT] using 40127\n")) << c.out() << c.err();
  const std::string c_id = id_of(dir("c"));
  ASSERT_TRUE(wait_for_file(dir("b") / "softpeers.dat", c_id + " " + hosts.address(3) + " 40127 "));

  RerurProcess a(dir("a"), {}, hosts.exec_prefix(1));
  ASSERT_TRUE(a.send("\r\n"));
  ASSERT_TRUE(a.wait_for_output("[PORT] using 40127\n")) << a.out() << a.err();
  const std::string a_id = id_of(dir("a"));
  ASSERT_TRUE(wait_for_file(dir("b") / "softpeers.dat", a_id + " " + hosts.address(1) + " 40127 "));

  // Before any lookup, and the usage texts.
  ASSERT_TRUE(a.send("resolve " + c_id + "\r\n"));
  EXPECT_TRUE(a.wait_for_output("[GUI_RESOLVE] no fresh lookup; run lookup first target=" + c_id +
                                "\n"))
      << a.out();
  ASSERT_TRUE(a.send("resolve\r\n"));
  EXPECT_TRUE(a.wait_for_output("[GUI_RESOLVE] usage resolve <node_id>\n")) << a.out();
  ASSERT_TRUE(a.send("lookup 1234\r\n"));
  EXPECT_TRUE(a.wait_for_output("[GUI_LOOKUP] usage lookup <node_id> [purpose]\n")) << a.out();

  // The lookup goes to B, which knows C by its live link.
  ASSERT_TRUE(a.send("lookup " + c_id + "\r\n"));
  const std::regex started("\\[GUI_LOOKUP\\] started query=(" + a_id +
                           "_[0-9]+_[0-9]+) target=" + c_id + " purpose=mail sent=1 limit=5\n");
  std::smatch m;
  ASSERT_TRUE(wait_for_line(a, started, m)) << a.out();
  const std::string query = m[1];
  EXPECT_TRUE(wait_for_log(dir("a"), std::regex(" LOOKUP_START query=" + query + " target=" +
                                                 c_id + " purpose=mail sent=1 limit=5\r\n")));
  EXPECT_TRUE(wait_for_log(dir("a"), std::regex(" LOOKUP_RESULT query=" + query + " target=" +
                                                c_id + " observer=" + b_id + " received_via=" +
                                                b_id + " endpoint=10\\.201\\.0\\.3:40127 live=1 "
                                                "last_seen=[0-9]+ source=runtime\r\n")))
      << logs_of(dir("a"));
  // B has no bootstrap entries: nothing to pass on, still logged.
  EXPECT_TRUE(wait_for_log(dir("b"), std::regex(" LOOKUP_FORWARD query=" + query + " depth=1/5\r\n")))
      << logs_of(dir("b"));

  // Resolve walks the answer back to B, the observer, which confirms it.
  ASSERT_TRUE(a.send("resolve " + c_id + "\r\n"));
  const std::regex resolve_started("\\[GUI_RESOLVE\\] resolve started: (" + a_id +
                                   "_[0-9]+_[0-9]+) target=" + c_id + "\n");
  ASSERT_TRUE(wait_for_line(a, resolve_started, m)) << a.out();
  const std::string resolve_id = m[1];
  EXPECT_TRUE(wait_for_log(dir("a"), std::regex(" RESOLVE_START id=" + resolve_id + " query=" +
                                                query + " target=" + c_id +
                                                " level=live-via next_hop=" + b_id +
                                                " observer=" + b_id + "\r\n")));
  EXPECT_TRUE(wait_for_log(dir("b"), std::regex(" RESOLVE_EDGE id=" + resolve_id + " target=" +
                                                c_id + " success=1\r\n")))
      << logs_of(dir("b"));
  EXPECT_TRUE(wait_for_log(dir("a"), std::regex(" RESOLVE_DONE id=" + resolve_id + " target=" +
                                                c_id + " success=1 next_hop=" + b_id +
                                                " reason=ok\r\n")))
      << logs_of(dir("a"));
  // The punch follows through B, the representative, and ends direct.
  EXPECT_TRUE(wait_for_log(dir("a"), std::regex(" PUNCH_START id=\\S+ target=" + c_id +
                                                " representative=" + b_id +
                                                " endpoint=10\\.201\\.0\\.1:40127\r\n")))
      << logs_of(dir("a"));
  EXPECT_TRUE(wait_for_log(dir("b"), std::regex(" PUNCH_FORWARD id=\\S+ to=" + c_id + "\r\n")));
  EXPECT_TRUE(wait_for_log(dir("a"), std::regex(" PUNCH_DIRECT id=\\S+ peer=" + c_id +
                                                " endpoint=10\\.201\\.0\\.3:40127\r\n")))
      << logs_of(dir("a"));
  ASSERT_TRUE(a.send("punch\r\n"));
  EXPECT_TRUE(a.wait_for_output("[GUI_PUNCH] usage punch <node_id>\n")) << a.out();

  // A service lookup asks B; nothing answers it yet.
  ASSERT_TRUE(a.send("service-lookup chess-arbiter/v1\r\n"));
  const std::regex service_started("\\[GUI_SERVICE_LOOKUP\\] started query=(" + a_id +
                                   "_[0-9]+_[0-9]+) capability=chess-arbiter/v1 sent=1\n");
  ASSERT_TRUE(wait_for_line(a, service_started, m)) << a.out();
  ASSERT_TRUE(a.send("service-results " + std::string(m[1]) + "\r\n"));
  EXPECT_TRUE(a.wait_for_output("[GUI_SERVICE_RESULTS] no providers received\n")) << a.out();
  ASSERT_TRUE(a.send("service-results\r\n"));
  EXPECT_TRUE(a.wait_for_output("[GUI_SERVICE_RESULTS] usage service-results <query_id>\n"));
  ASSERT_TRUE(a.send("service-lookup a,b\r\n"));
  EXPECT_TRUE(a.wait_for_output("[GUI_SERVICE_LOOKUP] usage service-lookup <capability>\n"));

  stop(a);
  stop(c);
  stop(b);
}

}  // namespace
