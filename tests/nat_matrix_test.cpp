// NAT traversal on a simulated internet (tests/nat_hosts): a rendezvous
// node R on the public segment and, for every pair of router kinds, two
// nodes A and B, each behind a router of its own that routes plainly,
// masquerades (a cone NAT: one mapping per source) or masquerades
// fully-random (a symmetric NAT: a new mapping per destination). A looks B
// up through R and resolves it; the punch that follows must end in a
// direct UDP route, or, where no direct route can form, in a relay circuit
// through R; a chat from A must arrive either way. Prints the outcome of
// every pair.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "tests/support/mail_scenario.h"
#include "tests/support/nat_network.h"
#include "tests/support/rerur_process.h"
#include "tests/support/test_hosts.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tests::RerurProcess;


using tests::read_text;
using tests::wait_until;

std::string id_of(const fs::path& dir) { return read_text(dir / "identity.dat").substr(0, 32); }

std::string logs_of(const fs::path& dir) {
  const std::string id = id_of(dir);
  return read_text(dir / (id + ".log")) + read_text(dir / (id + ".debug.log"));
}

bool wait_for_log(const fs::path& dir, const std::regex& pattern,
                  std::chrono::milliseconds timeout = 30000ms) {
  return wait_until([&] { return std::regex_search(logs_of(dir), pattern); }, timeout);
}

// The first of two patterns to show up in the log: 1 or 2, 0 at the deadline.
int wait_for_either(const fs::path& dir, const std::regex& first, const std::regex& second,
                    std::chrono::milliseconds timeout) {
  int found = 0;
  (void)wait_until(
      [&] {
        const std::string text = logs_of(dir);
        found = std::regex_search(text, first) ? 1 : std::regex_search(text, second) ? 2 : 0;
        return found != 0;
      },
      timeout);
  return found;
}

bool wait_for_file_text(const fs::path& path, const std::string& text) {
  return wait_until([&] { return read_text(path).find(text) != std::string::npos; }, 60000ms);
}

using Kind = tests::NatKind;
using tests::NatNetwork;
const char* name(Kind k) { return tests::kind_name(k); }

struct Node {
  fs::path dir;
  std::unique_ptr<RerurProcess> process;
  std::string id;
};

struct Outcome {
  Kind a;
  Kind b;
  std::string way;  // "direct UDP route" or "relay circuit"
  long long chat_ms = -1;
  long long punch_ms = -1;  // from the resolve to the direct route or the circuit
  std::string failure;
};

// A looks B up through R, resolves it, and chats once the punch ended.
Outcome run_pair(Node& a, Node& b, const std::string& r_id, Kind kind_a, Kind kind_b) {
  Outcome out{kind_a, kind_b, "", -1, -1, ""};
  const auto fail = [&](const std::string& why, const fs::path& dir) {
    out.failure = why + "\n" + logs_of(dir);
    return out;
  };
  const auto ms_since = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  };
  RerurProcess& node_a = *a.process;
  bool resolved = false;
  for (int attempt = 0; attempt < 3 && !resolved; ++attempt) {
    (void)node_a.send("lookup " + b.id + "\r\n");
    if (!wait_for_log(a.dir, std::regex(" LOOKUP_RESULT query=\\S+ target=" + b.id +
                                        " observer=" + r_id),
                      15000ms)) {
      continue;
    }
    (void)node_a.send("resolve " + b.id + "\r\n");
    resolved = wait_for_log(
        a.dir, std::regex(" RESOLVE_DONE id=\\S+ target=" + b.id + " success=1"), 15000ms);
  }
  if (!resolved) return fail("no resolve", a.dir);
  // The punch follows the resolve on its own.
  const auto resolved_at = Clock::now();
  const int way = wait_for_either(
      a.dir, std::regex(" PUNCH_DIRECT id=\\S+ peer=" + b.id + " endpoint="),
      std::regex(" AUTO_RELAY_ACTIVE circuit=\\S+ target=" + b.id), 40000ms);
  out.punch_ms = ms_since(resolved_at);
  if (way == 0) return fail("neither a direct route nor a relay circuit", a.dir);
  if (way == 1) {
    out.way = "direct UDP route";
    if (!wait_for_log(b.dir, std::regex(" PUNCH_DIRECT id=\\S+ peer=" + a.id + " endpoint="))) {
      return fail("B has no direct route", b.dir);
    }
    (void)node_a.send("punch " + b.id + "\r\n");
    if (!node_a.wait_for_output("[GUI_PUNCH] punch already direct target=" + b.id + "\n",
                                15000ms)) {
      return fail("punch word: " + node_a.out(), a.dir);
    }
  } else {
    out.way = "relay circuit";
    if (!wait_for_log(a.dir, std::regex(" PUNCH_FALLBACK_RELAY target=" + b.id +
                                        " relay circuit opening: "))) {
      return fail("no fall-back", a.dir);
    }
    if (!wait_for_log(b.dir, std::regex(" AUTO_RELAY_EDGE circuit=\\S+ origin=" + a.id))) {
      return fail("B has no circuit end", b.dir);
    }
  }

  const std::string text = std::string("hello ") + name(kind_a) + " " + name(kind_b);
  const auto sent_at = Clock::now();
  (void)node_a.send("chat " + b.id + " " + text + "\r\n");
  if (!wait_for_log(b.dir, std::regex(" MESSAGE from " + a.id + " " + text), 30000ms)) {
    return fail("chat did not arrive", b.dir);
  }
  out.chat_ms = ms_since(sent_at);
  if (way == 2 &&
      !wait_for_log(a.dir, std::regex(" AUTO_RELAY_DATA_TX circuit=\\S+ peer=" + b.id))) {
    return fail("the chat did not go by the circuit", a.dir);
  }
  return out;
}

class NatMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("kiv_nat_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// Every pair has its own A and B (hosts 2j-1 and 2j); all share R.
TEST_F(NatMatrix, EveryPairOfRouterKindsDeliversChat) {
  const std::vector<std::pair<Kind, Kind>> pairs = {
      {Kind::plain, Kind::plain},    {Kind::plain, Kind::cone},
      {Kind::cone, Kind::cone},      {Kind::symmetric, Kind::plain},
      {Kind::cone, Kind::symmetric}, {Kind::symmetric, Kind::symmetric}};
  std::vector<Kind> kinds;
  for (const auto& [a, b] : pairs) {
    kinds.push_back(a);
    kinds.push_back(b);
  }
  NatNetwork net("nm" + std::to_string(::getpid() % 100000), kinds);
  ASSERT_TRUE(net.ok());
  ASSERT_TRUE(net.closed());

  Node r{root_ / "r", nullptr, ""};
  fs::create_directories(r.dir);
  r.process = std::make_unique<RerurProcess>(r.dir, std::vector<std::string>{}, net.on("r"));
  ASSERT_TRUE(r.process->send("\r\n"));
  ASSERT_TRUE(r.process->wait_for_output("[PORT] using 40127\n", 120000ms)) << r.process->err();
  r.id = id_of(r.dir);

  // A short attempt window keeps the fall-back quick.
  const std::string rules = "punch_attempt_seconds=5\r\npunch_keepalive_seconds=5\r\n";
  std::vector<Node> nodes(kinds.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].dir = root_ / ("h" + std::to_string(i + 1));
    fs::create_directories(nodes[i].dir);
    ASSERT_TRUE(platform::files::write_file((nodes[i].dir / "network_rules.dat").string(), rules));
    ASSERT_TRUE(platform::files::write_file((nodes[i].dir / "bootstrap.dat").string(),
                                            r.id + " 10.200.0.1:40127\r\n"));
    nodes[i].process = std::make_unique<RerurProcess>(nodes[i].dir, std::vector<std::string>{},
                                                      net.on("h" + std::to_string(i + 1)));
    ASSERT_TRUE(nodes[i].process->send("\r\n"));
  }
  for (Node& n : nodes) {
    ASSERT_TRUE(n.process->wait_for_output("[PORT] using 40127\n", 120000ms)) << n.process->err();
    n.id = id_of(n.dir);
  }
  // R has met every node.
  for (Node& n : nodes) {
    ASSERT_TRUE(wait_for_file_text(r.dir / "softpeers.dat", n.id)) << logs_of(r.dir);
  }

  std::vector<Outcome> outcomes(pairs.size());
  std::vector<std::thread> threads;
  for (std::size_t j = 0; j < pairs.size(); ++j) {
    threads.emplace_back([&, j] {
      outcomes[j] = run_pair(nodes[2 * j], nodes[2 * j + 1], r.id, pairs[j].first, pairs[j].second);
    });
  }
  for (std::thread& t : threads) t.join();
  // The nodes' own stop is not under test here.
  for (Node& n : nodes) n.process->kill();
  r.process->kill();

  std::ostringstream table;
  table << "| A behind | B behind | outcome | resolve to route or circuit | chat delivered after |\n";
  for (const Outcome& o : outcomes) {
    table << "| " << name(o.a) << " | " << name(o.b) << " | " << o.way << " | " << o.punch_ms
          << " ms | " << o.chat_ms << " ms |\n";
  }
  std::cout << table.str();
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(std::string(name(o.a)) + " / " + name(o.b));
    EXPECT_EQ(o.failure, "");
    // Cone and plain routers let the probes through; a symmetric router
    // does too when the other side is reachable as it is (plain).
    const bool has_symmetric = o.a == Kind::symmetric || o.b == Kind::symmetric;
    const bool direct = !has_symmetric || o.a == Kind::plain || o.b == Kind::plain;
    EXPECT_EQ(o.way, direct ? "direct UDP route" : "relay circuit");
    EXPECT_GE(o.chat_ms, 0);
  }
}

}  // namespace
