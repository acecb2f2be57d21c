// Two rerur nodes find each other: through a bootstrap entry in one
// namespace and across a bridge the test made, and by LAN beacons alone.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "tests/support/rerur_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tests::RerurProcess;

const std::string kLow = "00000000000000000000000000000001";
const std::string kHigh = "ffffffffffffffffffffffffffffff01";

std::string read_text(const fs::path& path) {
  return platform::files::read_file(path.string()).value_or("");
}

void write_text(const fs::path& path, const std::string& text) {
  ASSERT_TRUE(platform::files::write_file(path.string(), text));
}

// Waits until the file holds `text` (or matches `pattern`); false after
// the deadline.
bool wait_for_file(const fs::path& path, const std::string& text,
                   std::chrono::milliseconds timeout = tests::scaled(15000ms)) {
  const auto end = Clock::now() + timeout;
  while (read_text(path).find(text) == std::string::npos) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool wait_for_match(const fs::path& path, const std::regex& pattern,
                    std::chrono::milliseconds timeout = tests::scaled(15000ms)) {
  const auto end = Clock::now() + timeout;
  while (!std::regex_search(read_text(path), pattern)) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class RoutesScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ =
        fs::temp_directory_path() / ("kiv_routes_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path dir(const char* name) const { return root_ / name; }
  static std::string id_of(const fs::path& dir) {
    return read_text(dir / "identity.dat").substr(0, 32);
  }
  static fs::path debug_log(const fs::path& dir) { return dir / (id_of(dir) + ".debug.log"); }

  static void stop(RerurProcess& node) {
    ASSERT_TRUE(node.send("stop\r\n"));
    EXPECT_EQ(node.wait_exit(), 0) << node.out() << node.err();
    EXPECT_NE(node.out().find("[SHUTDOWN] clean exit"), std::string::npos);
  }

  // B greets A through B's bootstrap entry; A keeps B as a soft peer.
  void expect_bootstrap_greeting(RerurProcess& a, const fs::path& a_dir, RerurProcess& b,
                                 const fs::path& b_dir, const std::string& b_host, int b_port) {
    const std::string a_id = id_of(a_dir);
    const std::string b_id = id_of(b_dir);
    // A missed first greeting is tried again by the next bootstrap pass
    // (8-12 s), so the waits cover two passes on a loaded machine.
    EXPECT_TRUE(b.wait_for_output("[BOOTSTRAP_REQUEST] " + a_id + "\n", tests::scaled(40000ms)))
        << b.out() << b.err();
    EXPECT_TRUE(b.wait_for_output("[HELLO] " + a_id + "\n", tests::scaled(40000ms))) << b.out();
    EXPECT_TRUE(wait_for_file(debug_log(a_dir), " BOOTSTRAP_RESPONSE " + b_id + "\r\n",
                              tests::scaled(40000ms)));
    // The requester's own id vouches for it; no sighting is counted. B's
    // first packet (its start's service lookup or the greeting) may come a
    // second before the greeting, which then moves last_seen on.
    const std::regex soft_line(b_id + " " + b_host + " " + std::to_string(b_port) +
                               " ([0-9]+) ([0-9]+) 0 0 " + b_id + "\r\n");
    EXPECT_TRUE(wait_for_match(a_dir / "softpeers.dat", soft_line, tests::scaled(40000ms)))
        << read_text(a_dir / "softpeers.dat");
    std::smatch seen;
    const std::string soft = read_text(a_dir / "softpeers.dat");
    if (std::regex_search(soft, seen, soft_line)) {
      EXPECT_LE(std::stoull(seen[1].str()), std::stoull(seen[2].str())) << soft;
    }
    (void)a;
  }

  fs::path root_;
};

TEST_F(RoutesScenario, BootstrapEntryInOneNamespace) {
  // A's peers.dat: two records out of order and lines the reader skips.
  const std::string low = kLow + " 127.0.0.1 40990 100 0 0 0 0 -";
  const std::string high = kHigh + " 127.0.0.1 40991 100 0 0 0 0 -";
  write_text(dir("a") / "peers.dat", high + "\n" + kLow + " 127.0.0.1 70000 100 0 0 0 0 -\n" +
                                         kLow + " localhost 40990 100 0 0 0 0 -\n" + low +
                                         " extra\n" + low + "\r\n" + kHigh +
                                         " 127.0.0.1 40991 0 0 0 0 0 -\n");
  RerurProcess a(dir("a"));
  ASSERT_TRUE(a.send("\r\n"));
  ASSERT_TRUE(a.wait_for_output("[PORT] using 40127\n")) << a.out() << a.err();
  write_text(dir("b") / "bootstrap.dat", id_of(dir("a")) + " 127.0.0.1:40127\n");
  RerurProcess b(dir("b"));
  ASSERT_TRUE(b.send("\r\n"));
  ASSERT_TRUE(b.wait_for_output("[PORT] using 40128\n")) << b.out() << b.err();
  expect_bootstrap_greeting(a, dir("a"), b, dir("b"), "127.0.0.1", 40128);
  stop(b);
  stop(a);

  const std::string a_peers = read_text(dir("a") / "peers.dat");
  const std::regex sorted(kLow + " 127\\.0\\.0\\.1 40990 100 [0-9]+ [0-9]+ [0-9]+ [0-9]+ -\r\n" +
                          kHigh + " 127\\.0\\.0\\.1 40991 100 [0-9]+ [0-9]+ [0-9]+ [0-9]+ -\r\n");
  EXPECT_TRUE(std::regex_match(a_peers, sorted)) << a_peers;
  EXPECT_NE(read_text(dir("a") / "softpeers.dat").find(id_of(dir("b")) + " 127.0.0.1 40128 "),
            std::string::npos);
  EXPECT_EQ(read_text(dir("b") / "bootstrap.dat"), id_of(dir("a")) + " 127.0.0.1:40127\n");
  EXPECT_EQ(read_text(dir("b") / "peers.dat"), "");
}

TEST_F(RoutesScenario, BootstrapEntryAcrossABridge) {
  tests::TestHosts hosts(2);
  RerurProcess a(dir("a"), {}, hosts.exec_prefix(1));
  ASSERT_TRUE(a.send("\r\n"));
  ASSERT_TRUE(a.wait_for_output("[PORT] using 40127\n")) << a.out() << a.err();
  write_text(dir("b") / "bootstrap.dat", id_of(dir("a")) + " " + hosts.address(1) + ":40127\r\n");
  RerurProcess b(dir("b"), {}, hosts.exec_prefix(2));
  ASSERT_TRUE(b.send("\r\n"));
  ASSERT_TRUE(b.wait_for_output("[PORT] using 40127\n")) << b.out() << b.err();
  expect_bootstrap_greeting(a, dir("a"), b, dir("b"), hosts.address(2), 40127);
  stop(b);
  stop(a);
  EXPECT_NE(read_text(dir("a") / "softpeers.dat")
                .find(id_of(dir("b")) + " " + hosts.address(2) + " 40127 "),
            std::string::npos);
  EXPECT_EQ(read_text(dir("b") / "bootstrap.dat"),
            id_of(dir("a")) + " " + hosts.address(1) + ":40127\r\n");
}

TEST_F(RoutesScenario, LanBeaconsAloneMakePeersThatGreetEachOther) {
  tests::TestHosts hosts(2);
  RerurProcess a(dir("a"), {}, hosts.exec_prefix(1));
  RerurProcess b(dir("b"), {}, hosts.exec_prefix(2));
  ASSERT_TRUE(a.send("\r\n"));
  ASSERT_TRUE(b.send("\r\n"));
  ASSERT_TRUE(a.wait_for_output("[DISCOVERY] Listening on 40150\n")) << a.out() << a.err();
  ASSERT_TRUE(b.wait_for_output("[DISCOVERY] Listening on 40150\n")) << b.out() << b.err();
  const std::string a_id = id_of(dir("a"));
  const std::string b_id = id_of(dir("b"));
  EXPECT_TRUE(wait_for_file(debug_log(dir("b")),
                            " PEER_NEW " + a_id + " " + hosts.address(1) + ":40127\r\n"));
  EXPECT_TRUE(wait_for_file(debug_log(dir("a")),
                            " PEER_NEW " + b_id + " " + hosts.address(2) + ":40127\r\n"));
  EXPECT_TRUE(b.wait_for_output("[HELLO] " + a_id + "\n")) << b.out();
  EXPECT_TRUE(a.wait_for_output("[HELLO] " + b_id + "\n")) << a.out();
  // The greetings arrive: each node read the other's role line.
  EXPECT_TRUE(wait_for_file(debug_log(dir("a")), " HELLO_ROLE " + b_id + " slave\r\n"));
  EXPECT_TRUE(wait_for_file(debug_log(dir("b")), " HELLO_ROLE " + a_id + " slave\r\n"));
  stop(a);
  stop(b);
  // Each beacon's endpoint was kept as a soft peer, reported by itself.
  EXPECT_NE(read_text(dir("a") / "softpeers.dat").find(b_id + " " + hosts.address(2) + " 40127 "),
            std::string::npos);
}

}  // namespace
