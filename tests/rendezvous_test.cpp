// A node as rendezvous while strangers flood it with DISCOVERs as fast as
// this process can send them, for a ticket lifetime each: from one address
// through 500 ports, and from 700 addresses, both held back while a
// newcomer asking once a second puts its ask into the node's socket; then
// from 700 addresses at line rate, never held back, while newcomers and an
// asker answered before ask in turn. The answers carry at most 1 % of the
// flood's bytes, no address gets more than its allowance, and every
// genuine ask is answered within 3 s.
// And twelve nodes behind one NAT router (one public address, a port and
// an id each) that punch toward a node behind another router through the
// same rendezvous within one ticket lifetime: every one of them gets its
// OBSERVED and starts its punch, and the target gets its own twelve.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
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
// The node's bounds on answers: per address within a ticket lifetime, and
// for all strangers together (a burst, then a rate); and the share of a
// flood's bytes that may come back.
constexpr std::size_t kReplyAllowanceBytes = 3072;
constexpr std::size_t kReplyBurstBytes = 16384;
constexpr std::size_t kReplyBytesPerSecond = 4096;
constexpr double kMostAnsweredShare = 0.01;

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

// What a flood sent and got back, per address of its own.
struct FloodFigures {
  std::size_t datagrams = 0;
  std::size_t sent_bytes = 0;
  std::size_t answered_bytes = 0;
  std::size_t most_to_one_address = 0;
  double seconds = 0;
};

// How the newcomers fared: the wait of each one answered, and which asks
// (counted from the flood's start, -1 before it) were not.
struct NewcomerFigures {
  std::vector<double> waits;
  int unanswered = 0;
  std::vector<int> unanswered_asks;
  double worst() const {
    return waits.empty() ? -1 : *std::max_element(waits.begin(), waits.end());
  }
};

// UDP datagrams dropped in this namespace for a full receive buffer: the
// node's socket is the only one a flood fills.
long receive_buffer_drops() {
  std::istringstream table(read_text("/proc/net/snmp"));
  std::string names;
  std::string values;
  while (std::getline(table, names) && std::getline(table, values)) {
    if (!names.starts_with("Udp: ")) continue;
    std::istringstream n(names);
    std::istringstream v(values);
    std::string name;
    std::string value;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") return std::atol(value.c_str());
    }
  }
  return -1;
}

// Bytes waiting in the receive buffer of the node's UDP socket (bound to
// all addresses at `port`); -1 when it is not there.
long node_receive_queue(int port) {
  char local[32];
  std::snprintf(local, sizeof local, "00000000:%04X", port);
  std::istringstream table(read_text("/proc/net/udp"));
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    const std::size_t colon = queues.find(':');
    if (address != local || colon == std::string::npos) continue;
    return std::strtol(queues.c_str() + colon + 1, nullptr, 16);
  }
  return -1;
}

// How a flood runs and who asks beside it.
struct Shape {
  const char* name;
  int addresses;
  int ports;  // sockets per address
  // Paused: a newcomer at an address of its own asks once a second from
  // the flood's first second on, and its ask goes into the node's socket
  // while the flood holds back until the node has read what waited there.
  // At line rate the flood never holds back, and once a second in turn a
  // newcomer asks or a known asker does: one address of its own, answered
  // once before the flood, asking every 2 s (the fastest whole-second
  // cadence its allowance of 16 live tickets pays for, none redeemed
  // here). Each asks once, as a node's discovery does, and is answered or
  // not within 3 s.
  bool line_rate;
};

// The askers beside a flood: first-time ones, and the known asker.
struct AskerFigures {
  NewcomerFigures newcomers;
  NewcomerFigures known;
};

// One DISCOVER from `socket` (`sent` told once it is out); the wait for
// its OBSERVED, nullopt past 3 s.
std::optional<double> ask_once(net::UdpSocket& socket, const std::string& node_id,
                               const std::string& nonce, const std::function<void()>& sent = {}) {
  const auto asked = Clock::now();
  EXPECT_TRUE(socket.send_to("127.0.0.1", 40127, discover(node_id, nonce)));
  if (sent) sent();
  while (Clock::now() < asked + kAnswerBound) {
    const net::Datagram d = socket.recv_from(
        std::chrono::duration_cast<std::chrono::milliseconds>(asked + kAnswerBound - Clock::now()));
    if (!d.ok()) break;
    if (is_observed(d, nonce)) return std::chrono::duration<double>(Clock::now() - asked).count();
  }
  return std::nullopt;
}

void note(NewcomerFigures& figures, int ask, std::optional<double> wait) {
  if (wait) {
    figures.waits.push_back(*wait);
  } else {
    ++figures.unanswered;
    figures.unanswered_asks.push_back(ask);
  }
}

// Floods the node's port from the shape's addresses, as fast as one thread
// sends, for (just under) a ticket lifetime, so that each address's answers
// fall in one allowance; the askers ask beside it.
std::pair<FloodFigures, AskerFigures> flood_beside_askers(const Shape& shape, int phase) {
  std::vector<std::vector<net::UdpSocket>> sockets(static_cast<std::size_t>(shape.addresses));
  for (int a = 0; a < shape.addresses; ++a) {
    const std::string address =
        "127.1." + std::to_string(phase * 3 + a / 250) + "." + std::to_string(a % 250 + 1);
    for (int p = 0; p < shape.ports; ++p) {
      std::optional<net::UdpSocket> socket = net::UdpSocket::bind(address, 0);
      EXPECT_TRUE(socket) << address;
      if (socket) sockets[static_cast<std::size_t>(a)].push_back(std::move(*socket));
    }
  }
  const std::string prefix = "127.2." + std::to_string(phase) + ".";
  // The known asker is answered once before the flood.
  std::optional<net::UdpSocket> known = net::UdpSocket::bind(prefix + "250", 0);
  EXPECT_TRUE(known);
  AskerFigures askers;
  if (shape.line_rate && known) {
    note(askers.known, -1, ask_once(*known, hex32(8000), hex32(200000)));
    std::this_thread::sleep_for(1s);
  }

  FloodFigures flood;
  std::atomic<bool> stop{false};
  std::atomic<bool> hold{false};
  std::atomic<bool> holding{false};
  const auto started = Clock::now();
  std::thread sender([&] {
    const auto end = started + kTicketLifetime - 500ms;
    for (unsigned round = 0; !stop && Clock::now() < end; ++round) {
      for (std::size_t a = 0; a < sockets.size() && !stop; ++a) {
        for (std::size_t p = 0; p < sockets[a].size(); ++p) {
          while (hold && !stop) {
            holding = true;
            std::this_thread::sleep_for(1ms);
          }
          holding = false;
          const std::string text =
              discover(hex32(static_cast<unsigned>(phase * 100000 + a)), hex32(round));
          if (sockets[a][p].send_to("127.0.0.1", 40127, text, 0ms)) {
            ++flood.datagrams;
            flood.sent_bytes += text.size();
          }
        }
      }
    }
    flood.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    holding = true;
  });

  // The askers come into a flood under way: in its first instant every
  // source is new, and whoever comes first takes the burst.
  std::this_thread::sleep_until(started + 1s);
  for (unsigned ask = 0; Clock::now() - started < kTicketLifetime; ++ask) {
    const auto next = Clock::now() + 1s;
    const std::string nonce = hex32(100000 + ask);
    if (shape.line_rate && ask % 2 == 1) {
      if (known) note(askers.known, static_cast<int>(ask), ask_once(*known, hex32(8000), nonce));
    } else {
      std::optional<net::UdpSocket> socket =
          net::UdpSocket::bind(prefix + std::to_string(ask + 1), 0);
      EXPECT_TRUE(socket);
      if (!socket) break;
      if (!shape.line_rate) {
        hold = true;
        while (!holding) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(wait_until([] { return node_receive_queue(40127) == 0; }, tests::scaled(5s)));
      }
      // The flood goes on once the ask is in the socket.
      note(askers.newcomers, static_cast<int>(ask),
           ask_once(*socket, hex32(9000 + ask), nonce, [&] { hold = false; }));
    }
    std::this_thread::sleep_until(next);
  }
  stop = true;
  sender.join();

  // Answers still on their way are read too.
  std::this_thread::sleep_for(500ms);
  for (auto& address : sockets) {
    std::size_t to_address = 0;
    for (net::UdpSocket& socket : address) {
      for (net::Datagram d = socket.recv_from(0ms); d.ok(); d = socket.recv_from(0ms)) {
        to_address += d.data.size();
      }
    }
    flood.answered_bytes += to_address;
    flood.most_to_one_address = std::max(flood.most_to_one_address, to_address);
  }
  return {flood, askers};
}

TEST_F(RendezvousScenario, FloodsFromOneAddressAndFrom700GetLittleBackAndNewcomersTheirAnswers) {
  const fs::path dir = root_ / "r";
  fs::create_directories(dir);
  RerurProcess r(dir);
  ASSERT_TRUE(r.send("\r\n"));
  ASSERT_TRUE(r.wait_for_output("[PORT] using 40127\n", tests::scaled(120s))) << r.err();
  ASSERT_TRUE(wait_until(
      [&] { return logs_of(dir).find(" PUNCH_UDP_LISTEN port=40127") != std::string::npos; },
      tests::scaled(30s)));

  const Shape shapes[] = {{"one address through 500 ports", 1, 500, false},
                          {"700 addresses", 700, 1, false},
                          {"700 addresses at line rate", 700, 1, true}};
  int phase = 0;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const long drops_before = receive_buffer_drops();
    const auto [flood, askers] = flood_beside_askers(shape, phase++);
    const long drops = receive_buffer_drops() - drops_before;
    const double ratio =
        flood.sent_bytes == 0 ? 1 : static_cast<double>(flood.answered_bytes) / flood.sent_bytes;
    const auto figures = [](const NewcomerFigures& f) {
      std::ostringstream out;
      out << f.waits.size() << " of " << f.waits.size() + f.unanswered << ", slowest "
          << f.worst() * 1000 << " ms";
      if (!f.unanswered_asks.empty()) out << ", not answered: asks";
      for (const int ask : f.unanswered_asks) out << ' ' << ask;
      return out.str();
    };
    std::cout << shape.name << ": " << flood.datagrams << " datagrams, " << flood.sent_bytes
              << " B in " << flood.seconds << " s ("
              << static_cast<long>(flood.datagrams / std::max(flood.seconds, 1e-3))
              << "/s, the node's socket dropped " << drops << "); answered " << flood.answered_bytes
              << " B, ratio " << ratio << ", most to one address " << flood.most_to_one_address
              << " B; newcomers answered " << figures(askers.newcomers);
    if (shape.line_rate) std::cout << "; the known asker answered " << figures(askers.known);
    std::cout << "\n";
    EXPECT_LE(ratio, kMostAnsweredShare);
    EXPECT_LE(flood.most_to_one_address, kReplyAllowanceBytes);
    // All strangers together: the budget's burst and its rate over the
    // flood (the askers' answers came out of it too).
    EXPECT_LE(
        flood.answered_bytes,
        kReplyBurstBytes + kReplyBytesPerSecond * static_cast<std::size_t>(flood.seconds + 2));
    EXPECT_EQ(askers.newcomers.unanswered, 0);
    if (shape.line_rate) {
      EXPECT_GE(askers.newcomers.waits.size(), 13u);
      EXPECT_EQ(askers.known.unanswered, 0);
      EXPECT_GE(askers.known.waits.size(), 14u);
    } else {
      EXPECT_GE(askers.newcomers.waits.size(), 25u);
    }
  }
  r.kill();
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
