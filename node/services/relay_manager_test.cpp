#include "node/services/relay_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "node/core/test_temp_dir.h"
#include "platform/net/net.h"
#include "platform/proc/proc.h"
#include "tests/support/time_scale.h"

namespace node {
namespace {

namespace net = platform::net;
using namespace std::chrono_literals;

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";  // the client
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";  // the exit
const std::string kC = "cccccccccccccccccccccccccccccccc";  // a third node

template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// `count` RELAY_REQUESTs to `to` from `from` at `host`, under the relay ids
// `prefix` followed by 0, 1, ...
void send_requests(RelayManager& to, const std::string& from, const std::string& host,
                   const std::string& prefix, int count) {
  Packet request = init_packet();
  request.category = "RELAY";
  request.type = "RELAY_REQUEST";
  request.from = from;
  request.to = to.own_id();
  request.remote_host = host;
  for (int i = 0; i < count; ++i) {
    request.relay_id = prefix + std::to_string(i);
    to.on_relay_packet(request);
  }
}

long count_tunnels(const std::vector<RelayTunnel>& rows, const std::string& peer,
                   TunnelState state) {
  return std::count_if(rows.begin(), rows.end(),
                       [&](const RelayTunnel& t) { return t.peer == peer && t.state == state; });
}

// Two managers whose packets reach each other at once; every packet is
// also kept for the test to read.
class RelayPair : public ::testing::Test {
 protected:
  void SetUp() override {
    a.set_relay_node_id(kA);
    a.set_node_dir(dir_a.path());
    b.set_relay_node_id(kB);
    b.set_node_dir(dir_b.path());
    a.set_relay_sender([this](const Packet& p) { carry(p, b); });
    b.set_relay_sender([this](const Packet& p) { carry(p, a); });
    a.enable_relays();
    b.enable_relays();
  }
  void TearDown() override {
    // Neither manager reaches the other once teardown has begun.
    a.set_relay_sender({});
    b.set_relay_sender({});
  }

  void carry(const Packet& p, RelayManager& to) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sent.push_back(p);
    }
    if (p.to == to.own_id()) to.on_relay_packet(p);
  }
  std::vector<Packet> sent_of_type(const std::string& type) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Packet> out;
    for (const Packet& p : sent) {
      if (p.type == type) out.push_back(p);
    }
    return out;
  }
  static std::optional<RelayTunnel> tunnel_of(const RelayManager& m, const std::string& peer) {
    for (const RelayTunnel& t : m.relay_tunnels_snapshot()) {
      if (t.peer == peer) return t;
    }
    return std::nullopt;
  }
  // A active toward B: B permits A, A asks.
  void activate() {
    ASSERT_TRUE(b.allow_relay_peer(kA));
    ASSERT_TRUE(a.request_relay_exit(kB));
    ASSERT_EQ(tunnel_of(a, kB)->state, TunnelState::tunnel_active);
  }
  // A session message from A to B over the active tunnel.
  Packet open_request(int port) {
    const RelayTunnel t = *tunnel_of(b, kA);
    Packet p = init_packet();
    p.id = "x";
    p.from = kA;
    p.to = kB;
    p.category = "RELAY";
    p.type = "RELAY_OPEN";
    p.ttl = 1;
    p.session_id = kA + "_1_99";
    p.relay_id = t.relay_id;
    p.reply_to = t.relay_id;
    p.client_node_id = kA;
    p.exit_node_id = kB;
    p.destination_host = "127.0.0.1";
    p.destination_port = port;
    return p;
  }

  testing::TempDir dir_a;
  testing::TempDir dir_b;
  RelayManager a;
  RelayManager b;
  std::mutex mutex_;
  std::deque<Packet> sent;
};

TEST_F(RelayPair, RequestWaitsForTheOwnerOrIsApprovedForPermittedPeers) {
  ASSERT_TRUE(a.request_relay_exit(kB));
  EXPECT_EQ(tunnel_of(a, kB)->state, TunnelState::request_sent);
  EXPECT_EQ(tunnel_of(b, kA)->state, TunnelState::request_received);
  EXPECT_TRUE(sent_of_type("RELAY_APPROVE").empty());
  ASSERT_TRUE(b.send_relay_approve(kA));
  EXPECT_EQ(tunnel_of(a, kB)->state, TunnelState::tunnel_active);
  EXPECT_EQ(tunnel_of(b, kA)->state, TunnelState::tunnel_active);
  EXPECT_EQ(dir_b.read("relay_permissions.dat"), kA + "\n");
  EXPECT_EQ(sent_of_type("RELAY_REQUEST").front().ttl, 3);

  // Permitted now: a new request is approved at once.
  ASSERT_TRUE(a.request_relay_exit(kB));
  const std::vector<RelayTunnel> rows = b.relay_tunnels_snapshot();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].state, TunnelState::tunnel_active);
  EXPECT_EQ(rows[1].note, "got permission");

  // Revoking closes the peer's active tunnels.
  ASSERT_TRUE(b.revoke_relay_peer(kA));
  EXPECT_EQ(tunnel_of(b, kA)->state, TunnelState::tunnel_closed);
  EXPECT_EQ(tunnel_of(b, kA)->note, "permission revoked");
  EXPECT_EQ(tunnel_of(a, kB)->state, TunnelState::tunnel_closed);
  EXPECT_EQ(dir_b.read("relay_permissions.dat"), "");
  EXPECT_FALSE(b.revoke_relay_peer(kA));
}

TEST_F(RelayPair, ControlMessagesTouchOnlyTheSendersOwnTunnels) {
  ASSERT_TRUE(a.request_relay_exit(kB));
  const RelayTunnel t = *tunnel_of(a, kB);
  Packet forged = init_packet();
  forged.category = "RELAY";
  forged.relay_id = t.relay_id;
  forged.to = kA;
  for (const char* type : {"RELAY_APPROVE", "RELAY_REJECT", "RELAY_CLOSE", "RELAY_CANCEL"}) {
    forged.type = type;
    forged.from = kC;  // not the tunnel's peer
    a.on_relay_packet(forged);
    EXPECT_EQ(tunnel_of(a, kB)->state, TunnelState::request_sent) << type;
  }
  // An approval for a request this node never sent creates nothing.
  forged.from = kB;
  forged.type = "RELAY_APPROVE";
  forged.relay_id = "unknown";
  a.on_relay_packet(forged);
  EXPECT_EQ(a.relay_tunnels_snapshot().size(), 1u);
  // Ids empty: ignored.
  forged.relay_id.clear();
  forged.reply_to.clear();
  a.on_relay_packet(forged);
  EXPECT_EQ(tunnel_of(a, kB)->state, TunnelState::request_sent);
  // A second approval after the tunnel is active is refused too.
  ASSERT_TRUE(b.send_relay_reject(kA, "rejected by owner"));
  EXPECT_EQ(tunnel_of(a, kB)->state, TunnelState::tunnel_rejected);
  EXPECT_EQ(tunnel_of(a, kB)->note, "rejected by owner");
}

// Requests under new relay ids from a stranger keep at most the table's
// bound of tunnels: the oldest waiting ones go first, live tunnels stay.
TEST_F(RelayPair, AFloodOfRequestsKeepsBoundedTunnelsAndTheLiveOnes) {
  activate();  // B: one active tunnel of A's
  ASSERT_TRUE(b.request_relay_exit(kA));  // B's own request, waiting
  constexpr int kFlood = 5000;
  send_requests(b, kC, "", "flood-", kFlood);
  const std::vector<RelayTunnel> rows = b.relay_tunnels_snapshot();
  EXPECT_EQ(rows.size(), 1024u);
  const auto has = [&rows](const std::string& peer, TunnelState state) {
    return count_tunnels(rows, peer, state) > 0;
  };
  EXPECT_TRUE(has(kA, TunnelState::tunnel_active));
  EXPECT_TRUE(has(kA, TunnelState::request_sent));
  EXPECT_EQ(rows.back().relay_id, "flood-" + std::to_string(kFlood - 1));
  EXPECT_TRUE(b.send_relay_approve(kC));  // the newest requests still reach the owner

  // A table full of live tunnels takes no stranger's request.
  RelayManager full;
  testing::TempDir dir;
  full.set_relay_node_id(kB);
  full.set_node_dir(dir.path());
  full.set_relay_sender([](const Packet&) {});
  full.enable_relays();
  ASSERT_TRUE(full.allow_relay_peer(kA));
  send_requests(full, kA, "", "live-", 1024);
  send_requests(full, kC, "", "one-more-", 1);
  EXPECT_EQ(full.relay_tunnels_snapshot().size(), 1024u);
  EXPECT_EQ(full.relay_tunnels_snapshot().back().relay_id, "live-1023");
  full.set_relay_sender({});
}

// A flood of requests from a made-up id into a full table gives way before
// anything of a peer in use: A's waiting request stays and is opened by the
// owner afterwards, A's rejected tunnel stays, and a single stranger's
// request at another address outlasts the flood.
TEST_F(RelayPair, AStrangersFloodGivesWayBeforeAPeerInUse) {
  b.set_in_use_check([](const Packet& request) {
    return request.from == kA && request.remote_host == "10.0.0.1";
  });
  a.set_relay_sender([this](const Packet& p) {
    Packet copy = p;
    copy.remote_host = "10.0.0.1";
    carry(copy, b);
  });
  ASSERT_TRUE(a.request_relay_exit(kB));
  ASSERT_TRUE(b.send_relay_reject(kA, "not now"));
  ASSERT_TRUE(a.request_relay_exit(kB));
  ASSERT_EQ(tunnel_of(b, kA)->state, TunnelState::tunnel_rejected);

  send_requests(b, kC, "10.0.0.3", "single-", 1);
  const std::string made_up = "dddddddddddddddddddddddddddddddd";
  constexpr int kFlood = 2000;
  send_requests(b, made_up, "10.0.0.66", "made-up-", kFlood);
  const std::vector<RelayTunnel> rows = b.relay_tunnels_snapshot();
  EXPECT_EQ(rows.size(), 1024u);
  const auto count = [&rows](const std::string& peer, TunnelState state) {
    return count_tunnels(rows, peer, state);
  };
  EXPECT_EQ(count(kA, TunnelState::request_received), 1);
  EXPECT_EQ(count(kA, TunnelState::tunnel_rejected), 1);
  EXPECT_EQ(count(kC, TunnelState::request_received), 1);
  EXPECT_EQ(count(made_up, TunnelState::request_received), 1024 - 3);
  EXPECT_EQ(rows.back().relay_id, "made-up-" + std::to_string(kFlood - 1));

  // The owner allows A: its waiting request opens its tunnel at both ends.
  ASSERT_TRUE(b.send_relay_approve(kA));
  EXPECT_EQ(count_tunnels(b.relay_tunnels_snapshot(), kA, TunnelState::tunnel_active), 1);
  EXPECT_EQ(tunnel_of(a, kB)->state, TunnelState::tunnel_rejected);
  const std::vector<RelayTunnel> client = a.relay_tunnels_snapshot();
  ASSERT_EQ(client.size(), 2u);
  EXPECT_EQ(client[1].state, TunnelState::tunnel_active);

  // The same flood into a table of the waiting requests of a peer in use
  // finds no room and is dropped.
  RelayManager full;
  testing::TempDir dir;
  full.set_relay_node_id(kB);
  full.set_node_dir(dir.path());
  full.set_relay_sender([](const Packet&) {});
  full.set_in_use_check([](const Packet& p) { return p.from == kA; });
  full.enable_relays();
  send_requests(full, kA, "10.0.0.1", "waiting-", 1024);
  send_requests(full, made_up, "10.0.0.66", "made-up-", kFlood);
  EXPECT_EQ(full.relay_tunnels_snapshot().size(), 1024u);
  EXPECT_EQ(full.relay_tunnels_snapshot().back().relay_id, "waiting-1023");
  full.set_relay_sender({});
}

// Every tunnel of an id not in use is counted to the address its request
// came from, whether the id answered this node or not. A table full of
// tunnels that ids of other addresses made takes a genuine newcomer's
// request from an address of its own, before and after the owner allows
// the newcomer, and keeps it while those addresses go on asking; the
// waiting request of a peer in use is never pushed out.
TEST(RelayTunnelTable, ANewcomersRequestFindsAPlaceInATableFullOfOtherAddresses) {
  const std::string newcomer = "dddddddddddddddddddddddddddddddd";
  const std::string in_use = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
  // Made-up id `i` of address `a`.
  const auto made_up = [](int a, int i) {
    const std::string n = std::to_string(a * 100 + i);
    return std::string(1, 'f') + std::string(31 - n.size(), '0') + n;
  };
  struct Case {
    const char* name;
    int addresses;       // of the made-up ids that fill the table
    bool allowed_first;  // the owner allows the newcomer before it asks
    bool peer_in_use;    // a peer in use waits with a request of its own
  };
  const Case cases[] = {
      {"1024 ids of one address", 1, false, false},
      {"64 addresses of 16 ids", 64, false, false},
      {"allowed before it asks", 64, true, false},
      {"beside a peer in use's waiting request", 64, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayManager exit;
    testing::TempDir dir;
    exit.set_relay_node_id(kB);
    exit.set_node_dir(dir.path());
    std::vector<Packet> approvals;
    exit.set_relay_sender([&approvals](const Packet& p) {
      if (p.type == "RELAY_APPROVE") approvals.push_back(p);
    });
    // Every made-up id answered this node: that buys it nothing here.
    exit.set_in_use_check(
        [&](const Packet& p) { return p.from == in_use && p.remote_host == "10.0.0.1"; });
    exit.enable_relays();
    if (c.peer_in_use) send_requests(exit, in_use, "10.0.0.1", "in-use-", 1);
    const auto flood = [&](const std::string& prefix) {
      const int per_address = 1024 / c.addresses;
      for (int a = 0; a < c.addresses; ++a) {
        for (int i = 0; i < per_address; ++i) {
          send_requests(exit, made_up(a, i), "10.9." + std::to_string(a) + ".1",
                        prefix + std::to_string(a) + "-" + std::to_string(i) + "-", 1);
        }
      }
    };
    flood("fill-");
    ASSERT_EQ(exit.relay_tunnels_snapshot().size(), 1024u);
    if (c.allowed_first) {
      ASSERT_TRUE(exit.allow_relay_peer(newcomer));
    }
    send_requests(exit, newcomer, "10.1.0.2", "newcomer-", 1);
    const TunnelState asked =
        c.allowed_first ? TunnelState::tunnel_active : TunnelState::request_received;
    EXPECT_EQ(count_tunnels(exit.relay_tunnels_snapshot(), newcomer, asked), 1);

    // The made-up ids go on asking: they push out their own.
    flood("again-");
    const std::vector<RelayTunnel> rows = exit.relay_tunnels_snapshot();
    EXPECT_EQ(rows.size(), 1024u);
    EXPECT_EQ(count_tunnels(rows, newcomer, asked), 1);
    EXPECT_EQ(count_tunnels(rows, in_use, TunnelState::request_received), c.peer_in_use ? 1 : 0);
    if (!c.allowed_first) {
      ASSERT_TRUE(exit.allow_relay_peer(newcomer));
      EXPECT_TRUE(exit.send_relay_approve(newcomer));
    }
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0].to, newcomer);
    exit.set_relay_sender({});
  }
}

TEST_F(RelayPair, ExitRefusesOpensItMustNotServe) {
  activate();
  net::TcpListener server = *net::TcpListener::bind(net::kLoopbackAddress, 0);
  struct Case {
    const char* what;
    std::function<void(Packet&)> edit;
  };
  const std::vector<Case> cases = {
      {"port 25", [](Packet& p) { p.destination_port = 25; }},
      {"port 465", [](Packet& p) { p.destination_port = 465; }},
      {"port 587", [](Packet& p) { p.destination_port = 587; }},
      {"port 0", [](Packet& p) { p.destination_port = 0; }},
      {"other client", [](Packet& p) { p.client_node_id = kC; }},
      {"other exit", [](Packet& p) { p.exit_node_id = kC; }},
      {"unknown tunnel", [](Packet& p) { p.relay_id = p.reply_to = "nope"; }},
      {"no session id", [](Packet& p) { p.session_id.clear(); }},
      {"loopback destination", [](Packet&) {}},  // the exit never reaches its own host
      // Resolved as a C string this would name another host.
      {"NUL in the name",
       [](Packet& p) { p.destination_host = std::string("relay-exit.invalid\0x", 20); }},
      {"control byte in the name", [](Packet& p) { p.destination_host = "relay\x01.invalid"; }},
  };
  const int port = server.port();
  for (const Case& c : cases) {
    Packet p = open_request(port);
    c.edit(p);
    const std::size_t before = sent_of_type("RELAY_OPEN_FAIL").size();
    b.on_relay_packet(p);
    ASSERT_TRUE(wait_until([&] { return sent_of_type("RELAY_OPEN_FAIL").size() == before + 1; }))
        << c.what;
    EXPECT_EQ(sent_of_type("RELAY_OPEN_FAIL").back().reason, "relay open rejected") << c.what;
  }
  EXPECT_FALSE(server.accept(200ms));
  EXPECT_EQ(b.session_count(), 0u);
  // The client side asks for no such name either.
  EXPECT_FALSE(a.open_relay_session(kB, std::string("127.0.0.1\0.invalid", 17), port));

  // Session messages that did not come straight from the client are ignored.
  Packet relayed = open_request(port);
  relayed.ttl = 2;
  b.on_relay_packet(relayed);
  relayed.ttl = 1;
  relayed.hop_count = 1;
  b.on_relay_packet(relayed);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sent_of_type("RELAY_OPEN_FAIL").size(), cases.size());
}

// The rows above name this host, which the exit refuses anyway; here the
// exit may reach it, so the port alone decides. Nothing listens on TCP:
// a port that is tried fails its connect instead.
TEST_F(RelayPair, ExitRefusesMailPortsAndTriesTheirNeighbours) {
  activate();
  b.set_address_policy([](const std::string& address) { return address == "127.0.0.1"; });
  struct Case {
    int port;
    bool refused;
  };
  const std::vector<Case> cases = {{25, true}, {465, true}, {587, true}, {24, false}, {588, false}};
  const auto last_fail = [this](std::size_t count) {
    EXPECT_TRUE(wait_until([&] { return sent_of_type("RELAY_OPEN_FAIL").size() == count; }));
    const std::vector<Packet> fails = sent_of_type("RELAY_OPEN_FAIL");
    return fails.empty() ? std::string() : fails.back().reason;
  };
  Packet datagram = open_request(24);
  datagram.type = "RELAY_UDP_DATA";
  datagram.payload = "probe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    std::size_t fails = sent_of_type("RELAY_OPEN_FAIL").size();
    b.on_relay_packet(open_request(c.port));
    EXPECT_EQ(last_fail(++fails), c.refused ? "relay open rejected" : "destination connect failed");
    // The client asks for no refused port; the exit tries the others.
    EXPECT_EQ(a.open_relay_session(kB, "127.0.0.1", c.port).has_value(), !c.refused);
    if (!c.refused) {
      EXPECT_EQ(last_fail(++fails), "destination connect failed");
    }

    // A datagram to the port: refused, it opens no session at the exit,
    // and one sent in a session opened for another port does not arrive.
    std::optional<net::UdpSocket> receiver =
        net::UdpSocket::bind(net::kLoopbackAddress, static_cast<std::uint16_t>(c.port));
    ASSERT_TRUE(receiver);
    datagram.session_id = "udp-" + std::to_string(c.port);
    datagram.destination_port = c.port;
    b.on_relay_packet(datagram);
    EXPECT_EQ(b.session_count(), c.refused ? 0u : 1u);
    datagram.destination_port = 24;
    b.on_relay_packet(datagram);
    ASSERT_EQ(b.session_count(), 1u);
    datagram.destination_port = c.port;
    b.on_relay_packet(datagram);
    const net::Datagram got = receiver->recv_from(c.refused ? 200ms : 5000ms);
    EXPECT_EQ(got.ok() ? got.data : "", c.refused ? "" : "probe");
    b.close_relay_session(datagram.session_id, false);
  }
  EXPECT_TRUE(b.wait_for_threads(5s));
}

TEST(RelayAddresses, RefusedExitAddresses) {
  for (const char* bad : {"127.0.0.1", "127.9.9.9", "0.0.0.0", "10.201.0.2", "172.16.0.1",
                          "172.31.255.255", "192.168.1.1", "169.254.0.1", "224.0.0.1",
                          "239.255.255.250", "255.255.255.255", "not an address"}) {
    EXPECT_TRUE(is_refused_exit_address(bad)) << bad;
  }
  for (const char* good : {"198.18.0.3", "172.32.0.1", "8.8.8.8", "100.64.0.1"}) {
    EXPECT_FALSE(is_refused_exit_address(good)) << good;
  }
}

TEST(RelayRecords, NamesAndPermissionFile) {
  EXPECT_EQ(tunnel_state_name(6), "TUNNEL_ACTIVE");
  EXPECT_EQ(tunnel_state_name(11), "ERROR");
  EXPECT_EQ(tunnel_state_name(-1), "ERROR");
  EXPECT_EQ(relay_permission_label(true), "Allow this node");
  EXPECT_EQ(relay_permission_label(false), "Use this node");

  testing::TempDir dir;
  dir.write("relay_permissions.dat", kA + "\n\n" + kC + " \n");
  RelayManager m;
  m.set_relay_node_id(kB);
  m.set_node_dir(dir.path());
  m.load_relay_permissions();
  std::vector<std::string> peers = m.relay_permitted_peers();
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(peers, (std::vector<std::string>{kA, kC + " "}));
  EXPECT_FALSE(m.allow_relay_peer(kB));
  EXPECT_EQ(dir.read("relay_permissions.dat"), kA + "\n\n" + kC + " \n");  // untouched

  // One made-up row per permitted peer without an incoming tunnel.
  const std::vector<RelayTunnel> rows = m.describe_relay_permissions();
  ASSERT_EQ(rows.size(), 2u);
  for (const RelayTunnel& row : rows) {
    EXPECT_EQ(row.relay_id, "permission:" + row.peer);
    EXPECT_EQ(row.state, TunnelState::tunnel_approved);
    EXPECT_EQ(row.note, "got permission");
    EXPECT_EQ(row.exit_node_id, kB);
  }
}

// ---- SOCKS5 ----

class SocksTest : public RelayPair {
 protected:
  void SetUp() override {
    RelayPair::SetUp();
    // A free port for the listener.
    net::TcpListener probe = *net::TcpListener::bind(net::kLoopbackAddress, 0);
    port_ = probe.port();
    probe.close();
  }
  net::TcpStream connect() {
    auto stream = net::TcpStream::connect(net::kLoopbackAddress, port_, 5000ms);
    EXPECT_TRUE(stream);
    return std::move(*stream);
  }
  // What the listener answers to `request`, up to the connection's close.
  std::string exchange(std::string_view request) {
    net::TcpStream s = connect();
    EXPECT_TRUE(s.send_all(request).ok());
    std::string answer;
    std::array<char, 64> buffer{};
    while (true) {
      const net::IoResult r = s.recv_some(buffer, 10000ms);
      if (!r.ok()) break;
      answer.append(buffer.data(), r.size);
    }
    return answer;
  }
  std::uint16_t port_ = 0;
};

TEST_F(SocksTest, AnswersByteForByte) {
  activate();
  ASSERT_TRUE(a.start_socks_listener(kB, port_));
  EXPECT_TRUE(a.is_socks_listening());
  EXPECT_EQ(a.socks_listen_port(), port_);
  EXPECT_EQ(a.socks_exit_peer(), kB);
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string request;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"no methods", "\x05\x00"s, ""},
      {"version 4", "\x04\x01\x00"s, ""},
      {"bind", "\x05\x01\x02"s "\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s, "\x05\x00"s},
      {"udp associate", "\x05\x01\x00"s "\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x50"s, "\x05\x00"s},
      {"ipv6", "\x05\x01\x00"s "\x05\x01\x00\x04"s + std::string(18, '\x01'), "\x05\x00"s},
      {"empty domain", "\x05\x01\x00"s "\x05\x01\x00\x03\x00\x00\x50"s, "\x05\x00"s},
      {"port 25", "\x05\x01\x02"s "\x05\x01\x00\x01\x0a\x00\x00\x01\x00\x19"s,
       "\x05\x00"s "\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00"s},
      {"no tunnel to that peer yet", "", ""},
  };
  for (const Case& c : cases) {
    if (c.request.empty()) continue;
    EXPECT_EQ(exchange(c.request), c.answer) << c.what;
  }

  // A tunnel that is no longer active: every CONNECT fails.
  ASSERT_TRUE(a.close_relay_tunnel(kB, kUsePeerAsExit));
  EXPECT_EQ(exchange("\x05\x01\x00"s "\x05\x01\x00\x03\x07" "example\x00\x50"s),
            "\x05\x00"s "\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00"s);

  // A second start and a port in use are refused.
  EXPECT_FALSE(a.start_socks_listener(kB, port_));
  a.stop_socks_listener();
  EXPECT_FALSE(a.is_socks_listening());
  EXPECT_EQ(a.socks_listen_port(), 0);
  net::TcpListener taken = *net::TcpListener::bind(net::kAnyAddress, 0);
  EXPECT_FALSE(a.start_socks_listener(kB, taken.port()));
  EXPECT_FALSE(a.is_socks_listening());
}

TEST_F(SocksTest, CurlFetchesThroughTheExitAndARefusedOpenClosesTheConnection) {
  activate();
  // The exit may reach this test's loopback server only.
  net::TcpListener server = *net::TcpListener::bind(net::kLoopbackAddress, 0);
  b.set_address_policy([](const std::string& address) { return address == "127.0.0.1"; });
  std::thread serve([&server] {
    auto client = server.accept(20000ms);
    if (!client) return;
    std::string request;
    std::array<char, 1024> buffer{};
    while (request.find("\r\n\r\n") == std::string::npos) {
      const net::IoResult r = client->recv_some(buffer, 10000ms);
      if (!r.ok()) return;
      request.append(buffer.data(), r.size);
    }
    (void)client->send_all(
        "HTTP/1.0 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\nrelayed body");
    client->shutdown();
  });
  ASSERT_TRUE(a.start_socks_listener(kB, port_));
  platform::proc::SpawnOptions options;
  options.argv = {
      "curl",
      "-sS",
      "--max-time",
      std::to_string(
          std::chrono::duration_cast<std::chrono::seconds>(::tests::scaled(20s)).count()),
      "--socks5",
      "127.0.0.1:" + std::to_string(port_),
      "http://127.0.0.1:" + std::to_string(server.port()) + "/page"};
  options.search_path = true;
  options.stdout_target.mode = platform::proc::Output::pipe;
  options.stderr_to_stdout = true;
  auto curl = platform::proc::ChildProcess::spawn(options);
  ASSERT_TRUE(curl);
  EXPECT_EQ(curl->wait(::tests::scaled(30000ms)), 0);
  EXPECT_EQ(curl->take_stdout(), "relayed body");
  serve.join();
  EXPECT_FALSE(sent_of_type("RELAY_OPEN_OK").empty());
  EXPECT_FALSE(sent_of_type("RELAY_DATA").empty());
  ASSERT_TRUE(wait_until([&] { return a.session_count() == 0 && b.session_count() == 0; }));

  // The exit refuses the destination: the local connection is closed after
  // the success reply (which goes out before the exit answers).
  b.set_address_policy([](const std::string&) { return false; });
  using namespace std::string_literals;
  EXPECT_EQ(exchange("\x05\x01\x00"s "\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x90"s),
            "\x05\x00"s "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s);
  EXPECT_EQ(sent_of_type("RELAY_OPEN_FAIL").back().reason, "relay open rejected");
  EXPECT_EQ(a.session_count(), 0u);
}

}  // namespace
}  // namespace node
