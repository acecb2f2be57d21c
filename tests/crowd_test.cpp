// Nodes that start at once: two and three nodes that know each other from
// bootstrap.dat and mail each other right after the start, twenty times;
// a LAN of 40 nodes (KIV_CROWD_NODES) on one bridge that meet by their
// beacons alone, then two newcomers that meet all of them while 200
// spoofed addresses flood the bridge with beacons; and the LAN alone,
// started five times in a row (KIV_CROWD_RUNS), meeting each time without
// a node closing another's connection for a bound.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files/files.h"
#include "platform/net/net.h"
#include "tests/support/rerur_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"

namespace {

namespace fs = std::filesystem;
namespace net = platform::net;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tests::RerurProcess;

// What the system promises: a LAN meets within three beacon periods of its
// last start; a mail between linked nodes arrives within 5 s; newcomers
// meet a flooded LAN within 30 s.
constexpr auto kBeaconPeriods = 15s;
constexpr auto kMailArrival = 5s;
constexpr auto kNewcomersMeet = 30s;
// The pairs of a LAN still apart this long after its last start are
// counted (a figure beside the promise).
constexpr auto kApartAfter = 30s;
constexpr int kFloodSources = 200;
constexpr int kFloodPerSecond = 100;
// The flood's addresses follow the nodes' on the bridge's /24 (.254 is the
// bridge's own); a LAN of more than 47 nodes leaves fewer than 200.
constexpr int kFirstFloodAddress = 50;
constexpr int kLastFloodAddress = 253;

std::string read_text(const fs::path& path) {
  return platform::files::read_file(path.string()).value_or("");
}

// What a growing file holds after its first `offset` bytes.
std::string read_from(const fs::path& path, std::size_t offset) {
  std::ifstream file(path, std::ios::binary);
  if (!file.seekg(static_cast<std::streamoff>(offset))) return {};
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool inbox_holds(const fs::path& dir, const std::string& text) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir / "mail" / "inbox", ec)) {
    if (read_text(entry.path()).find(text) != std::string::npos) return true;
  }
  return false;
}

// Runs `command` (the test's own words only) in the test's namespace.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// One node of a crowd: its folder, its process and what its debug log said
// so far about greetings it received.
struct CrowdNode {
  fs::path dir;
  std::unique_ptr<RerurProcess> process;
  std::string id;
  Clock::time_point started{};
  std::size_t read = 0;  // bytes of the debug log read
  std::string partial;   // a line not yet ended

  fs::path debug_log() const { return dir / (id + ".debug.log"); }
};

// Who heard whose greeting, and when, from the nodes' debug logs.
class Greetings {
 public:
  explicit Greetings(std::vector<CrowdNode>& nodes) : nodes_(nodes) {}

  void poll() {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      CrowdNode& node = nodes_[i];
      if (node.id.empty()) continue;
      std::error_code ec;
      const std::uintmax_t size = fs::file_size(node.debug_log(), ec);
      if (ec) continue;
      if (size < node.read) {
        // The log was rotated: the rest of the old one, then the new one.
        node.partial += read_from(fs::path(node.debug_log().string() + ".old"), node.read);
        node.read = 0;
      }
      const std::string text = read_from(node.debug_log(), node.read);
      node.partial += text;
      node.read += text.size();
      std::size_t start = 0;
      for (std::size_t end; (end = node.partial.find('\n', start)) != std::string::npos;
           start = end + 1) {
        const std::string line = node.partial.substr(start, end - start);
        const std::size_t at = line.find(" HELLO_ROLE ");
        if (at == std::string::npos) continue;
        const std::string from = line.substr(at + 12, 32);
        for (std::size_t j = 0; j < nodes_.size(); ++j) {
          if (nodes_[j].id == from) heard_.emplace(std::make_pair(i, j), Clock::now());
        }
      }
      node.partial.erase(0, start);
    }
  }
  bool met(std::size_t a, std::size_t b) const {
    return heard_.count({a, b}) != 0 && heard_.count({b, a}) != 0;
  }
  // When both had heard the other (both present).
  Clock::time_point met_at(std::size_t a, std::size_t b) const {
    return std::max(heard_.at({a, b}), heard_.at({b, a}));
  }

 private:
  std::vector<CrowdNode>& nodes_;
  std::map<std::pair<std::size_t, std::size_t>, Clock::time_point> heard_;
};

// A sanitizer build's node holds back what it frees in a quarantine of
// 256 MB and keeps a deep stack per allocation: forty of them would take
// twenty gigabytes. The nodes run with a small quarantine and short stacks;
// the sanitizers stay on.
class CrowdScenario : public ::testing::Test {
 protected:
  CrowdScenario() {
    const char* old = std::getenv("ASAN_OPTIONS");
    const std::string options = old != nullptr && *old != '\0' ? std::string(old) + ":" : "";
    setenv("ASAN_OPTIONS", (options + "quarantine_size_mb=8:malloc_context_size=2").c_str(), 1);
  }
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("kiv_crowd_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    if (!std::getenv("KIV_KEEP_SCENARIO")) fs::remove_all(root_);
  }

  // Every node's first start copies the program into its museum; a
  // sanitizer build's is large, so the nodes of a LAN find a copy there
  // already (the copy made by one start of its own).
  void make_museum_model() {
    model_ = root_ / "model";
    fs::create_directories(model_);
    (void)tests::make_identity(model_);
    for (const auto& entry : fs::directory_iterator(model_ / "museum")) {
      museum_file_ = entry.path().filename().string();
    }
    ASSERT_FALSE(museum_file_.empty());
  }
  // A fresh node folder below the test's root, its museum holding the
  // model's copy.
  fs::path lan_node_dir(const std::string& name) const {
    const fs::path dir = root_ / name;
    fs::create_directories(dir / "museum");
    fs::create_symlink(model_ / "museum" / museum_file_, dir / "museum" / museum_file_);
    return dir;
  }
  static void start_on(CrowdNode& node, const tests::TestHosts& hosts, int host) {
    node.process = std::make_unique<RerurProcess>(node.dir, std::vector<std::string>{},
                                                  hosts.exec_prefix(host));
  }
  // Waits until the node listens for beacons; its id and the time.
  static void await_listening(CrowdNode& node) {
    ASSERT_TRUE(
        node.process->wait_for_output("[DISCOVERY] Listening on 40150", tests::scaled(120s)))
        << node.process->out() << node.process->err();
    node.started = Clock::now();
    node.id = read_text(node.dir / "identity.dat").substr(0, 32);
  }
  // Every node from `first` on met every other node before `end`; each
  // pair counted once.
  static bool all_met(const Greetings& greetings, std::size_t first, std::size_t end,
                      std::size_t& missing) {
    missing = 0;
    for (std::size_t a = first; a < end; ++a) {
      for (std::size_t b = 0; b < end; ++b) {
        if ((b < first || b > a) && !greetings.met(a, b)) ++missing;
      }
    }
    return missing == 0;
  }

  static void stop_all(std::vector<CrowdNode>& nodes) {
    for (CrowdNode& node : nodes) {
      if (node.process) {
        EXPECT_TRUE(node.process->send("stop\r\n"));
      }
    }
    for (CrowdNode& node : nodes) {
      if (node.process) {
        EXPECT_EQ(node.process->wait_exit(), 0) << node.dir;
      }
      node.process.reset();
    }
  }

  fs::path root_;
  fs::path model_;
  std::string museum_file_;
};

TEST_F(CrowdScenario, NodesThatKnowEachOtherStartAtOnceAndTheirFirstMailsArrive) {
  const int rounds = tests::env_int("KIV_CROWD_ROUNDS", 20);
  for (const int count : {2, 3}) {
    SCOPED_TRACE(std::to_string(count) + " nodes");
    tests::TestHosts hosts(count);
    std::vector<CrowdNode> nodes(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      CrowdNode& node = nodes[static_cast<std::size_t>(i)];
      node.dir = root_ / ("n" + std::to_string(count) + "_" + std::to_string(i + 1));
      fs::create_directories(node.dir);
      node.id = tests::make_identity(node.dir);
    }
    for (int i = 0; i < count; ++i) {
      std::string entries;
      for (int j = 0; j < count; ++j) {
        if (j != i) entries += nodes[j].id + " " + hosts.address(j + 1) + ":40127\r\n";
      }
      ASSERT_TRUE(platform::files::write_file((nodes[i].dir / "bootstrap.dat").string(), entries));
    }
    double slowest = 0;
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < count; ++i) {
        nodes[i].process = std::make_unique<RerurProcess>(nodes[i].dir, std::vector<std::string>{},
                                                          hosts.exec_prefix(i + 1));
      }
      // The same instant for all: each greets the others as they greet it.
      for (CrowdNode& node : nodes) ASSERT_TRUE(node.process->send("\r\n"));
      struct Mail {
        std::size_t to = 0;
        std::string text;
        Clock::time_point queued{};
      };
      std::vector<Mail> mails;
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        ASSERT_TRUE(nodes[i].process->wait_for_output("[PORT] using 40127"))
            << nodes[i].process->out() << nodes[i].process->err();
        for (std::size_t j = 0; j < nodes.size(); ++j) {
          if (j == i) continue;
          Mail mail{j, "round " + std::to_string(round) + " from " + std::to_string(i), Clock::now()};
          ASSERT_TRUE(nodes[i].process->send("mail " + nodes[j].id + " " + mail.text + "\r\n"));
          mails.push_back(std::move(mail));
        }
      }
      while (!mails.empty()) {
        for (auto it = mails.begin(); it != mails.end();) {
          if (inbox_holds(nodes[it->to].dir, "\"body\": \"" + it->text + "\"")) {
            slowest = std::max(slowest, seconds_since(it->queued));
            it = mails.erase(it);
          } else if (Clock::now() - it->queued > tests::scaled(kMailArrival)) {
            ADD_FAILURE() << "round " << round << ": \"" << it->text << "\" did not arrive within "
                          << tests::scaled(kMailArrival).count() << " ms\n"
                          << read_text(nodes[it->to].dir / (nodes[it->to].id + ".log"));
            it = mails.erase(it);
          } else {
            ++it;
          }
        }
        std::this_thread::sleep_for(20ms);
      }
      stop_all(nodes);
    }
    std::cout << "[CROWD] " << count << " nodes, " << rounds
              << " starts at once: slowest first mail " << slowest << " s\n";
  }
}

// The LAN alone, KIV_CROWD_RUNS times in a row with fresh nodes started
// together, no route files: every pair met within three beacon periods of
// the last node's listening (the system's promise, asserted as it is), and
// no node closed another node's connection to make room for a bound.
TEST_F(CrowdScenario, LanStartedTogetherMeetsInEveryRunWithoutClosingAGenuineLink) {
  const int count = tests::env_int("KIV_CROWD_NODES", 40);
  const int runs = tests::env_int("KIV_CROWD_RUNS", 5);
  ASSERT_GE(count, 2);
  const auto test_start = Clock::now();
  tests::TestHosts hosts(count);
  make_museum_model();
  std::set<std::string> lan;
  for (int i = 1; i <= count; ++i) lan.insert(hosts.address(i));
  const auto crowd = static_cast<std::size_t>(count);
  double slowest_run = 0;
  std::size_t give_ways_in_all = 0;
  for (int run = 1; run <= runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run) + " of " + std::to_string(runs));
    std::vector<CrowdNode> nodes(crowd);
    for (std::size_t i = 0; i < crowd; ++i) {
      nodes[i].dir = lan_node_dir("run" + std::to_string(run) + "_n" + std::to_string(i + 1));
      start_on(nodes[i], hosts, static_cast<int>(i) + 1);
    }
    for (CrowdNode& node : nodes) ASSERT_TRUE(node.process->send("\r\n"));
    for (CrowdNode& node : nodes) await_listening(node);
    if (HasFatalFailure()) {
      stop_all(nodes);
      return;
    }
    Clock::time_point first_start = nodes[0].started;
    Clock::time_point last_start{};
    for (const CrowdNode& node : nodes) {
      first_start = std::min(first_start, node.started);
      last_start = std::max(last_start, node.started);
    }
    // Watched past the promise, for the pairs still apart later.
    Greetings greetings(nodes);
    const auto watch_end = last_start + std::max<std::chrono::milliseconds>(
                                            kApartAfter, tests::scaled(kBeaconPeriods));
    std::size_t missing = 0;
    while (!all_met(greetings, 0, crowd, missing) && Clock::now() < watch_end) {
      greetings.poll();
      std::this_thread::sleep_for(200ms);
    }
    greetings.poll();
    (void)all_met(greetings, 0, crowd, missing);
    const double promise = std::chrono::duration<double>(kBeaconPeriods).count();
    const double apart_after = std::chrono::duration<double>(kApartAfter).count();
    double slowest = 0;
    std::size_t late = 0;
    std::size_t apart = 0;
    for (std::size_t a = 0; a < crowd; ++a) {
      for (std::size_t b = a + 1; b < crowd; ++b) {
        const double met =
            greetings.met(a, b)
                ? std::chrono::duration<double>(greetings.met_at(a, b) - last_start).count()
                : 1e9;
        if (met < 1e9) slowest = std::max(slowest, met);
        late += met > promise ? 1 : 0;
        apart += met > apart_after ? 1 : 0;
      }
    }
    stop_all(nodes);

    // Connections closed for a bound, from every node's main log.
    std::size_t give_ways = 0;
    std::size_t genuine = 0;
    std::map<std::string, std::size_t> by_bound;
    std::string examples;
    for (const CrowdNode& node : nodes) {
      std::istringstream lines(read_text(node.dir / (node.id + ".log")));
      for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string time;
        std::string kind;
        std::string endpoint;
        std::string bound = "bound=none";
        if (!(words >> time >> kind >> endpoint) || kind != "CONNECTION_GIVE_WAY") continue;
        words >> bound;
        ++give_ways;
        ++by_bound[bound];
        if (lan.count(endpoint.substr(0, endpoint.rfind(':'))) != 0) {
          ++genuine;
          if (genuine <= 5) examples += node.id + ": " + line + "\n";
        }
      }
    }
    std::string bounds;
    for (const auto& [bound, n] : by_bound) bounds += " " + bound + ":" + std::to_string(n);
    std::cout << "[CROWD] run " << run << " of " << runs << ": " << count
              << " nodes listened within "
              << std::chrono::duration<double>(last_start - first_start).count()
              << " s; all pairs met " << (missing == 0 ? slowest : -1)
              << " s after the last listen (slowest pair met " << slowest << " s), pairs met after "
              << promise << " s: " << late << ", apart after " << apart_after << " s: " << apart
              << "; give-way lines " << give_ways << " (of a LAN node's connection " << genuine
              << ";" << bounds << ")" << std::endl;
    EXPECT_EQ(late, 0u) << "pairs that met later than " << promise
                        << " s after the last listen, or never";
    EXPECT_EQ(genuine, 0u) << "connections of LAN nodes closed for a bound:\n" << examples;
    slowest_run = std::max(slowest_run, slowest);
    give_ways_in_all += genuine;
    if (!std::getenv("KIV_KEEP_SCENARIO")) {
      for (const CrowdNode& node : nodes) fs::remove_all(node.dir);
    }
  }
  std::cout << "[CROWD] " << runs << " runs of " << count << " nodes: slowest pair met "
            << slowest_run << " s after the last listen; LAN nodes' connections closed for a bound "
            << give_ways_in_all << "; wall time " << seconds_since(test_start) << " s" << std::endl;
}

// The LAN: nodes 1..N and two newcomers on one bridge; the bridge itself
// holds the flood's addresses and answers no ARP for them, as addresses
// nobody uses would not.
TEST_F(CrowdScenario, LanMeetsWithinThreeBeaconPeriodsAndNewcomersMeetItDuringAFlood) {
  const int count = tests::env_int("KIV_CROWD_NODES", 40);
  ASSERT_GE(count, 2);
  const int first_flood_address = std::max(kFirstFloodAddress, count + 3);
  const int flood_sources = std::min(kFloodSources, kLastFloodAddress + 1 - first_flood_address);
  ASSERT_GT(flood_sources, 0);
  const auto test_start = Clock::now();
  tests::TestHosts hosts(count + 2);
  {
    const fs::path batch = root_ / "flood_addresses";
    std::string commands = "addr add 10.201.0.254/24 dev " + hosts.bridge() + "\n";
    for (int i = 0; i < flood_sources; ++i) {
      commands += "addr add 10.201.0." + std::to_string(first_flood_address + i) + "/32 dev " +
                  hosts.bridge() + "\n";
    }
    ASSERT_TRUE(platform::files::write_file(batch.string(), commands));
    run("ip -batch '" + batch.string() + "'");
    run("sysctl -qw net.ipv4.conf." + hosts.bridge() + ".arp_ignore=8");
  }

  make_museum_model();
  std::vector<CrowdNode> nodes(static_cast<std::size_t>(count + 2));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].dir = lan_node_dir("n" + std::to_string(i + 1));
  }
  const auto start = [&](std::size_t i) { start_on(nodes[i], hosts, static_cast<int>(i) + 1); };
  const auto await_start = [&](std::size_t i) { await_listening(nodes[i]); };

  // Phase 1: the crowd, started together, no route files.
  const std::size_t crowd = static_cast<std::size_t>(count);
  for (std::size_t i = 0; i < crowd; ++i) start(i);
  for (std::size_t i = 0; i < crowd; ++i) ASSERT_TRUE(nodes[i].process->send("\r\n"));
  for (std::size_t i = 0; i < crowd; ++i) await_start(i);
  Clock::time_point first_start = nodes[0].started;
  Clock::time_point last_start{};
  for (std::size_t i = 0; i < crowd; ++i) {
    first_start = std::min(first_start, nodes[i].started);
    last_start = std::max(last_start, nodes[i].started);
  }
  Greetings greetings(nodes);
  std::size_t missing = 0;
  while (!all_met(greetings, 0, crowd, missing) &&
         Clock::now() - last_start < tests::scaled(kBeaconPeriods)) {
    greetings.poll();
    std::this_thread::sleep_for(200ms);
  }
  greetings.poll();
  EXPECT_TRUE(all_met(greetings, 0, crowd, missing))
      << missing << " pairs not met " << tests::scaled(kBeaconPeriods).count()
      << " ms after the last start";
  double crowd_met = 0;
  for (std::size_t a = 0; a < crowd; ++a) {
    for (std::size_t b = a + 1; b < crowd; ++b) {
      if (greetings.met(a, b)) {
        crowd_met = std::max(
            crowd_met, std::chrono::duration<double>(greetings.met_at(a, b) - last_start).count());
      }
    }
  }

  // A mail between two random nodes put in at +15 s.
  std::mt19937 random(79);
  std::uniform_int_distribution<std::size_t> pick(0, crowd - 1);
  const std::size_t sender = pick(random);
  std::size_t receiver = pick(random);
  if (receiver == sender) receiver = (sender + 1) % crowd;
  std::this_thread::sleep_until(last_start + kBeaconPeriods);
  const auto mail_queued = Clock::now();
  ASSERT_TRUE(nodes[sender].process->send("mail " + nodes[receiver].id + " across the crowd\r\n"));
  while (!inbox_holds(nodes[receiver].dir, "across the crowd") &&
         Clock::now() - mail_queued < tests::scaled(kMailArrival)) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(inbox_holds(nodes[receiver].dir, "across the crowd"))
      << read_text(nodes[sender].dir / (nodes[sender].id + ".log"));
  const double mail_seconds = seconds_since(mail_queued);

  // Phase 2: beacons of made-up ids from 200 addresses, 100 a second; two
  // newcomers start five seconds into it.
  std::atomic<bool> flooding{true};
  std::atomic<int> flood_sent{0};
  std::thread flood([&] {
    std::vector<net::UdpSocket> sources;
    net::UdpOptions options;
    options.broadcast = true;
    for (int i = 0; i < flood_sources; ++i) {
      auto socket =
          net::UdpSocket::bind("10.201.0." + std::to_string(first_flood_address + i), 0, options);
      if (socket) sources.push_back(std::move(*socket));
    }
    std::mt19937_64 ids(7979);
    const auto flood_start = Clock::now();
    for (int k = 0; flooding && !sources.empty(); ++k) {
      char beacon[64];
      std::snprintf(beacon, sizeof beacon, "%016llx%016llx:%d",
                    static_cast<unsigned long long>(ids()), static_cast<unsigned long long>(ids()),
                    20000 + k % 40000);
      if (sources[static_cast<std::size_t>(k) % sources.size()].send_to("10.201.0.255", 40150,
                                                                        beacon)) {
        ++flood_sent;
      }
      std::this_thread::sleep_until(flood_start + std::chrono::milliseconds(1000 * (k + 1) /
                                                                            kFloodPerSecond));
    }
  });
  std::this_thread::sleep_for(5s);
  for (std::size_t i = crowd; i < nodes.size(); ++i) start(i);
  for (std::size_t i = crowd; i < nodes.size(); ++i) ASSERT_TRUE(nodes[i].process->send("\r\n"));
  for (std::size_t i = crowd; i < nodes.size(); ++i) await_start(i);
  Clock::time_point newcomers_started{};
  for (std::size_t i = crowd; i < nodes.size(); ++i) {
    newcomers_started = std::max(newcomers_started, nodes[i].started);
  }
  while (!all_met(greetings, crowd, nodes.size(), missing) &&
         Clock::now() - newcomers_started < tests::scaled(kNewcomersMeet)) {
    greetings.poll();
    std::this_thread::sleep_for(200ms);
  }
  greetings.poll();
  flooding = false;
  flood.join();
  EXPECT_TRUE(all_met(greetings, crowd, nodes.size(), missing))
      << missing << " pairs with a newcomer not met " << tests::scaled(kNewcomersMeet).count()
      << " ms after their start";
  double newcomers_met = 0;
  for (std::size_t a = crowd; a < nodes.size(); ++a) {
    for (std::size_t b = 0; b < nodes.size(); ++b) {
      if (a != b && greetings.met(a, b)) {
        newcomers_met =
            std::max(newcomers_met, std::chrono::duration<double>(greetings.met_at(a, b) -
                                                                  nodes[a].started)
                                        .count());
      }
    }
  }
  stop_all(nodes);
  std::cout << "[CROWD] " << count << " nodes started within "
            << std::chrono::duration<double>(last_start - first_start).count()
            << " s: every pair met " << crowd_met << " s after the last start; mail at +15 s arrived in " << mail_seconds
            << " s; newcomers met all " << newcomers_met << " s after their start during "
            << flood_sent << " flood beacons from " << flood_sources << " addresses; wall time "
            << seconds_since(test_start) << " s\n";
}

}  // namespace
