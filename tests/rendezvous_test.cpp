// A node as rendezvous while strangers fill its tables: DISCOVERs from 700
// addresses, 8 each (more tickets than the node keeps), and a genuine
// newcomer asking once a second for a ticket lifetime, each answered
// within 3 s. And twelve nodes behind one NAT router (one public address,
// a port and an id each) that punch toward a node behind another router
// through the same rendezvous within one ticket lifetime: every one of
// them gets its OBSERVED and starts its punch, and the target gets its
// own twelve.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "platform/net/net.h"
#include "tests/support/mail_scenario.h"
#include "tests/support/nat_network.h"
#include "tests/support/rerur_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"

namespace {

namespace fs = std::filesystem;
namespace net = platform::net;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tests::read_text;
using tests::RerurProcess;
using tests::wait_until;

// The ticket lifetime and the bound a genuine peer's answer is held to.
constexpr auto kTicketLifetime = 30s;
constexpr auto kAnswerBound = 3s;

std::string id_of(const fs::path& dir) { return read_text(dir / "identity.dat").substr(0, 32); }

std::string logs_of(const fs::path& dir) {
  const std::string id = id_of(dir);
  return read_text(dir / (id + ".log")) + read_text(dir / (id + ".debug.log"));
}

// "%032x" of n: a node id, or a nonce.
std::string hex32(unsigned n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

// The wire form of a DISCOVER.
std::string discover(const std::string& node_id, const std::string& nonce) {
  return "7V7-PUNCH/1\nkind=DISCOVER\nnode_id=" + node_id + "\nnonce=" + nonce +
         "\npayload_size=0\n\n";
}

bool is_observed(const net::Datagram& d, const std::string& nonce) {
  return d.ok() && d.data.starts_with("7V7-PUNCH/1\n") &&
         d.data.find("\nkind=OBSERVED\n") != std::string::npos &&
         d.data.find("\nnonce=" + nonce + "\n") != std::string::npos;
}

class RendezvousScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("kiv_rdv_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    if (tests::env_int("KIV_NAT_KEEP", 0) == 0) fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(RendezvousScenario, AGenuinePeerIsAnsweredBesideAFloodFrom700Addresses) {
  const fs::path dir = root_ / "r";
  fs::create_directories(dir);
  RerurProcess r(dir);
  ASSERT_TRUE(r.send("\r\n"));
  ASSERT_TRUE(r.wait_for_output("[PORT] using 40127\n", tests::scaled(120s))) << r.err();
  ASSERT_TRUE(wait_until(
      [&] { return logs_of(dir).find(" PUNCH_UDP_LISTEN port=40127") != std::string::npos; },
      tests::scaled(30s)));

  // 700 addresses ask for 8 tickets each (5 600, more than the node
  // keeps); each address reads its answers before the next one asks, so
  // the node's socket drops none and the table is full for a lifetime.
  constexpr int kAddresses = 700;
  std::atomic<int> flood_answers{0};
  std::atomic<bool> flood_done{false};
  std::atomic<bool> stop_flood{false};
  std::thread flood([&] {
    for (int i = 0; i < kAddresses && !stop_flood; ++i) {
      const std::string address =
          "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      std::optional<net::UdpSocket> socket = net::UdpSocket::bind(address, 0);
      if (!socket) continue;
      for (int ask = 0; ask < 8; ++ask) {
        (void)socket->send_to("127.0.0.1", 40127, discover(hex32(i), hex32(ask)));
      }
      for (int ask = 0; ask < 8; ++ask) {
        if (!socket->recv_from(tests::scaled(1000ms)).ok()) break;
        ++flood_answers;
      }
    }
    flood_done = !stop_flood;
  });

  // A newcomer at an address of its own each second, for a ticket
  // lifetime from the flood's start.
  std::vector<double> waits;
  int unanswered = 0;
  const auto started = Clock::now();
  for (unsigned ask = 0; Clock::now() - started < kTicketLifetime; ++ask) {
    const auto next = Clock::now() + 1s;
    std::optional<net::UdpSocket> socket =
        net::UdpSocket::bind("127.2.0." + std::to_string(ask + 1), 0);
    ASSERT_TRUE(socket);
    const std::string nonce = hex32(100000 + ask);
    const auto asked = Clock::now();
    ASSERT_TRUE(socket->send_to("127.0.0.1", 40127, discover(hex32(9000 + ask), nonce)));
    const net::Datagram answer = socket->recv_from(kAnswerBound);
    if (is_observed(answer, nonce)) {
      waits.push_back(std::chrono::duration<double>(Clock::now() - asked).count());
    } else {
      ++unanswered;
    }
    std::this_thread::sleep_until(next);
  }
  stop_flood = true;
  flood.join();
  r.kill();

  const double worst = waits.empty() ? -1 : *std::max_element(waits.begin(), waits.end());
  std::cout << "flood answers: " << flood_answers << " of " << kAddresses * 8
            << "; newcomers answered: " << waits.size() << " of " << waits.size() + unanswered
            << ", slowest " << worst * 1000 << " ms\n";
  // The flood ran to its end within the lifetime and filled the table:
  // more answers than tickets are kept.
  EXPECT_TRUE(flood_done);
  EXPECT_GT(flood_answers, 4096);
  EXPECT_EQ(unanswered, 0);
  EXPECT_GE(waits.size(), 25u);
}

// Router 1 holds the twelve, router 2 the target T; R is public.
TEST_F(RendezvousScenario, TwelveNodesBehindOneNatAllGetTheirObserved) {
  constexpr int kBehind = 12;
  tests::NatNetwork net(
      "rv" + std::to_string(::getpid() % 100000),
      std::vector<tests::NatRouter>{{tests::NatKind::cone, kBehind}, {tests::NatKind::cone, 1}});
  ASSERT_TRUE(net.ok());
  ASSERT_TRUE(net.closed());

  struct Host {
    std::string name;
    fs::path dir;
    std::unique_ptr<RerurProcess> process;
    std::string id;
  };
  const auto start = [&](Host& h, const std::string& bootstrap) {
    fs::create_directories(h.dir);
    ASSERT_TRUE(
        platform::files::write_file((h.dir / "network_rules.dat").string(),
                                    "punch_attempt_seconds=5\r\npunch_keepalive_seconds=5\r\n"));
    if (!bootstrap.empty()) {
      ASSERT_TRUE(platform::files::write_file((h.dir / "bootstrap.dat").string(), bootstrap));
    }
    h.process = std::make_unique<RerurProcess>(h.dir, std::vector<std::string>{}, net.on(h.name));
    ASSERT_TRUE(h.process->send("\r\n"));
  };
  const auto ready = [](Host& h) {
    ASSERT_TRUE(h.process->wait_for_output("[PORT] using 40127\n", tests::scaled(120s)))
        << h.process->err();
    h.id = id_of(h.dir);
  };
  Host r{"r", root_ / "r", nullptr, ""};
  start(r, "");
  ready(r);
  const std::string bootstrap = r.id + " 10.200.0.1:40127\r\n";
  std::vector<Host> nodes;
  for (int j = 1; j <= kBehind; ++j) {
    const std::string name = j == 1 ? "h1" : "h1-" + std::to_string(j);
    nodes.push_back(Host{name, root_ / name, nullptr, ""});
  }
  Host t{"h2", root_ / "t", nullptr, ""};
  start(t, bootstrap);
  for (Host& n : nodes) start(n, bootstrap);
  ready(t);
  for (Host& n : nodes) ready(n);
  // R has met every node.
  for (const Host* n : [&] {
         std::vector<const Host*> all{&t};
         for (const Host& h : nodes) all.push_back(&h);
         return all;
       }()) {
    ASSERT_TRUE(wait_until(
        [&] { return read_text(r.dir / "softpeers.dat").find(n->id) != std::string::npos; },
        tests::scaled(60s)))
        << n->name;
  }

  // Each looks T up through R; then all resolve, and each punch follows
  // its resolve.
  for (Host& n : nodes) ASSERT_TRUE(n.process->send("lookup " + t.id + "\r\n"));
  for (Host& n : nodes) {
    const std::regex found(" LOOKUP_RESULT query=\\S+ target=" + t.id + " observer=" + r.id);
    ASSERT_TRUE(
        wait_until([&] { return std::regex_search(logs_of(n.dir), found); }, tests::scaled(30s)))
        << n.name << "\n"
        << logs_of(n.dir);
  }
  // 50 ms apart: first datagrams of two hosts through one masquerade in
  // the same instant may clash in the router's connection table, and the
  // kernel drops one, which no node can see.
  for (Host& n : nodes) {
    ASSERT_TRUE(n.process->send("resolve " + t.id + "\r\n"));
    std::this_thread::sleep_for(50ms);
  }
  const std::regex punch_start("(\\d+) PUNCH_START id=(\\S+) target=" + t.id +
                               " representative=" + r.id + " endpoint=");
  std::vector<long long> started_at;
  std::vector<std::string> punch_ids;
  for (Host& n : nodes) {
    std::smatch m;
    std::string text;
    const bool punched = wait_until(
        [&] {
          text = logs_of(n.dir);
          return std::regex_search(text, m, punch_start);
        },
        tests::scaled(kTicketLifetime));
    EXPECT_TRUE(punched) << n.name << "\n" << text;
    EXPECT_EQ(text.find(" PUNCH_DISCOVER_FAILED "), std::string::npos) << n.name << "\n" << text;
    if (punched) {
      started_at.push_back(std::stoll(m[1].str()));
      punch_ids.push_back(m[2].str());
    }
  }
  ASSERT_EQ(started_at.size(), static_cast<std::size_t>(kBehind));
  // All within one ticket lifetime at R.
  const auto [first, last] = std::minmax_element(started_at.begin(), started_at.end());
  EXPECT_LE(*last - *first,
            std::chrono::duration_cast<std::chrono::seconds>(kTicketLifetime).count());
  // T discovered its own endpoint through R for every one of them.
  for (const std::string& id : punch_ids) {
    EXPECT_TRUE(wait_until(
        [&] {
          return logs_of(t.dir).find(" PUNCH_READY id=" + id + " to=" + r.id) != std::string::npos;
        },
        tests::scaled(15s)))
        << id << "\n"
        << logs_of(t.dir);
  }
  EXPECT_EQ(logs_of(t.dir).find(" PUNCH_DISCOVER_FAILED "), std::string::npos);
  std::cout << "twelve behind one NAT: punches started within " << *last - *first << " s\n";
  for (Host& n : nodes) n.process->kill();
  t.process->kill();
  r.process->kill();
}

}  // namespace
