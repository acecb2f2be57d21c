#include "node/routes/node_routes.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node/core/crypto_envelope.h"
#include "node/core/identity.h"
#include "node/core/network_rules.h"
#include "node/core/node.h"
#include "node/core/packet_origin.h"
#include "node/core/peer_directory.h"
#include "node/core/test_link_frames.h"
#include "node/core/test_temp_dir.h"
#include "node/routes/candidate_gate.h"
#include "node/routes/resolved_routes.h"
#include "platform/files/files.h"
#include "platform/net/net.h"

namespace node {
namespace {

namespace net = platform::net;
using namespace std::chrono_literals;

using testing::read_frame;
using testing::write_frame;

// A running node with the dispatcher and the routes layer, network rules
// that force relaying, and a client on one TCP link.
class NodeRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetworkRules rules;
    rules.force_relay = true;
    ASSERT_TRUE(save_network_rules(rules, node_dir_ / kNetworkRulesFileName));
    routes_ = std::make_unique<NodeRoutes>();
    NodeDispatchOptions options;
    options.user_key_path = home_ / "user.key";
    options.describe_self_artifact = [](Node&) {
      return std::optional<Artifact>(
          Artifact{"linux_x64_rerur_1", "rerur", "", 1, "linux", "x64", 1, "local"});
    };
    routes_->install(options);
    note_resolved_route_ = options.handlers.note_resolved_route;
    note_answered_ = options.handlers.note_answered;
    dispatch_ = std::make_unique<NodeDispatch>(std::move(options));
    NodeOptions o;
    o.node_dir = node_dir_.path();
    o.bind_address = "127.0.0.1";
    o.hooks.print_line = [](std::string_view) {};
    dispatch_->install(o.hooks);
    routes_->install(o.hooks, *dispatch_);
    hooks_ = o.hooks;
    node_ = std::make_unique<Node>(std::move(o));
    ASSERT_TRUE(node_->start_node());
  }
  void TearDown() override {
    if (node_) node_->stop_node();
  }

  Packet packet_from(const std::string& from, const std::string& to, std::string category,
                     std::string type) {
    Packet p = init_packet();
    p.id = new_packet_id(from);
    p.from = from;
    p.to = to;
    p.category = std::move(category);
    p.type = std::move(type);
    p.timestamp = system_unix_seconds();
    p.ttl = 2;
    p.listen_port = 40999;
    return p;
  }

  // Connects and greets the node so that the link is filed under the client.
  std::optional<net::TcpStream> connect_client() {
    std::optional<net::TcpStream> link = net::TcpStream::connect(
        "127.0.0.1", static_cast<std::uint16_t>(node_->tcp_port()), net::Millis(3000));
    if (!link) return link;
    Packet hello = packet_from(client_id_, node_->node_id(), "CONTROL", "HELLO");
    hello.payload = "h rerur 1 linux x64 1 x\nROLE slave";
    EXPECT_TRUE(write_frame(*link, serialize_packet(*seal_packet_weak(client_crypto_, hello, {}))));
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!node_->links().has_link_to_peer(client_id_) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    return link;
  }

  // The link's writer is taken by a try-lock, and the node's own ACK of the
  // greeting may hold it for a moment: tries again for up to 10 s.
  bool send_when_free(const Packet& packet) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!routes_->try_send_to_peer(*node_, client_id_, packet, true)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The types of what arrives until `type` does (or nothing more comes).
  std::vector<std::string> read_until(net::TcpStream& link, const std::string& type) {
    std::vector<std::string> types;
    while (std::optional<std::string> wire = read_frame(link, net::Millis(3000))) {
      const Packet inner =
          open_crypto_envelope(client_crypto_, parse_packet(*wire), client_id_).packet;
      types.push_back(inner.category + "/" + inner.type);
      if (inner.type == type) break;
    }
    return types;
  }

  testing::TempDir node_dir_;
  testing::TempDir client_dir_;
  testing::TempDir home_;
  const std::string client_id_ = random_hex(32);
  CryptoState client_crypto_{CryptoStateOptions{client_dir_.path(), home_ / "client.key", {}}};
  std::unique_ptr<NodeRoutes> routes_;
  std::unique_ptr<NodeDispatch> dispatch_;
  NodeHooks hooks_;
  std::unique_ptr<Node> node_;
  std::function<void(std::string_view from, const Peer& endpoint, int hops)> note_resolved_route_;
  std::function<void(std::string_view peer, std::string_view host)> note_answered_;
};

// What a task holds is gone when wait() returns, also for tasks that a
// task started; the threads are joined, none is left to outlive the tasks.
TEST(RouteTasks, WaitReturnsOnceEveryTaskAndWhatItHeldAreGone) {
  std::atomic<int> held{0};
  struct Held {
    explicit Held(std::atomic<int>& count) : count(count) { ++count; }
    ~Held() {
      std::this_thread::sleep_for(20ms);
      --count;
    }
    std::atomic<int>& count;
  };
  RouteTasks tasks;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      auto outer = std::make_shared<Held>(held);
      tasks.run([&tasks, &held, outer] {
        auto inner = std::make_shared<Held>(held);
        tasks.run([inner] { std::this_thread::sleep_for(1ms); });
      });
    }
    tasks.wait();
    EXPECT_EQ(held.load(), 0) << "round " << round;
  }
}

// A packet's sender is noted as a resolved route, except when it came by a
// punched route: its source is a UDP mapping, no TCP endpoint.
TEST_F(NodeRoutesTest, APunchedPacketNotesNoResolvedRoute) {
  const std::string peer = random_hex(32);
  const Peer endpoint{peer, "10.0.0.9", 5555};
  {
    ScopedReceiveOrigin origin(PacketOrigin{ArrivalPath::punch, kNoLink, peer, false});
    note_resolved_route_(peer, endpoint, 1);
  }
  EXPECT_FALSE(routes_->resolved_routes().find(peer).has_value());
  {
    ScopedReceiveOrigin origin(PacketOrigin{ArrivalPath::link, 7, peer, false});
    note_resolved_route_(peer, endpoint, 1);
  }
  const std::optional<ResolvedRoute> noted = routes_->resolved_routes().find(peer);
  ASSERT_TRUE(noted.has_value());
  EXPECT_EQ(noted->endpoint.port, 5555);
}

TEST_F(NodeRoutesTest, ForcedRelayKeepsDataOffTheDirectLink) {
  std::optional<net::TcpStream> link = connect_client();
  ASSERT_TRUE(link);
  ASSERT_TRUE(node_->links().has_link_to_peer(client_id_));
  EXPECT_EQ(node_->connected_peer_ids(), std::vector<std::string>{client_id_});

  const Packet data = packet_from(node_->node_id(), client_id_, "DATA", "CHAT");
  EXPECT_FALSE(routes_->try_send_to_peer(*node_, client_id_, data, false));
  node_->hooks().routes.route_data_packet(*node_, data);
  const Packet control = packet_from(node_->node_id(), client_id_, "CONTROL", "REFRESH_RESPONSE");
  EXPECT_TRUE(send_when_free(control));

  const std::vector<std::string> types = read_until(*link, "REFRESH_RESPONSE");
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "CONTROL/REFRESH_RESPONSE");
  for (const std::string& type : types) EXPECT_NE(type, "DATA/CHAT");
  const std::string debug = node_dir_.read(node_->node_id() + ".debug.log");
  EXPECT_NE(debug.find("AUTO_RELAY_WAIT peer=" + client_id_ + " id=" + data.id), std::string::npos)
      << debug;
}

TEST_F(NodeRoutesTest, CapabilityTextNamesBootstrapLastInBootstrapMode) {
  const std::string plain = dispatch_->control().node_capabilities_text();
  EXPECT_EQ(plain.find("bootstrap"), std::string::npos) << plain;
  node_->set_bootstrap_mode(true);
  const std::string text = dispatch_->control().node_capabilities_text();
  EXPECT_EQ(text, plain + ",bootstrap");
  node_->set_bootstrap_mode(false);
}

TEST_F(NodeRoutesTest, TheNextNodeOfTheSameLayersStartsAfresh) {
  std::optional<net::TcpStream> link = connect_client();
  ASSERT_TRUE(link);
  node_->stop_node();
  node_.reset();
  link.reset();

  NodeOptions o;
  o.node_dir = node_dir_.path();
  o.bind_address = "127.0.0.1";
  o.hooks = hooks_;
  node_ = std::make_unique<Node>(std::move(o));
  ASSERT_TRUE(node_->start_node());
  EXPECT_FALSE(node_->links().has_link_to_peer(client_id_));
  link = connect_client();
  ASSERT_TRUE(link);
  const Packet control = packet_from(node_->node_id(), client_id_, "CONTROL", "REFRESH_RESPONSE");
  EXPECT_TRUE(send_when_free(control));
  EXPECT_EQ(read_until(*link, "REFRESH_RESPONSE").back(), "CONTROL/REFRESH_RESPONSE");
}

long thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// A thousand bootstrap requests are watched by one thread: each unanswered
// one is taken out after the probe time-out, and the thread count stays.
TEST_F(NodeRoutesTest, TimeOutWatchesOfManyRequestsShareOneThread) {
  NetworkRules rules = load_network_rules(node_dir_ / kNetworkRulesFileName);
  rules.probe_timeout_seconds = 1;
  ASSERT_TRUE(save_network_rules(rules, node_dir_ / kNetworkRulesFileName));
  ControlContext& control = dispatch_->control();
  const long before = thread_count();
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "request-" + std::to_string(i);
    {
      platform::MutexLock lock(control.tables.bootstrap_mutex);
      control.tables.bootstrap_requests[id] =
          PendingBootstrapRequest{Peer{client_id_, "127.0.0.1", 40999}, "bootstrap", 1};
    }
    control.start_peer_maintenance(id);
  }
  EXPECT_LE(thread_count(), before + 1);
  const auto empty = [&] {
    platform::MutexLock lock(control.tables.bootstrap_mutex);
    return control.tables.bootstrap_requests.empty();
  };
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(empty());
  EXPECT_LE(thread_count(), before + 1);
}

// The type of the first packet on a connection the node opens to
// `listener` within `timeout`, opened as `id` would; "" when none came.
std::string first_packet_type(net::TcpListener& listener, CryptoState& crypto,
                              const std::string& id, std::chrono::milliseconds timeout) {
  std::optional<net::TcpStream> stream = listener.accept(timeout);
  if (!stream) return "";
  std::optional<std::string> wire = read_frame(*stream, net::Millis(5000));
  if (!wire) return "";
  return open_crypto_envelope(crypto, parse_packet(*wire), id).packet.type;
}

// A beacon endpoint greeted and never heard answer gets no contact probes:
// a packet its id sends does not change that, only an answer does.
// The start-up discovery asks every route-file entry once, a beacon's soft
// peer too when the beacon comes first: a test's beacon waits for it.
bool wait_for_initial_discovery(const Node& node) {
  const std::filesystem::path log = node.node_dir() / (node.node_id() + ".debug.log");
  const auto started_by = std::chrono::steady_clock::now() + 10s;
  const auto discovery_finished = [&log] {
    return platform::files::read_file(log.string())
               .value_or("")
               .find("STARTUP_STAGE initial-discovery-finished") != std::string::npos;
  };
  while (!discovery_finished() && std::chrono::steady_clock::now() < started_by) {
    std::this_thread::sleep_for(10ms);
  }
  return discovery_finished();
}

TEST_F(NodeRoutesTest, OnlyAnAnswerMakesAGreetedBeaconEndpointProbedAgain) {
  ASSERT_TRUE(wait_for_initial_discovery(*node_));
  std::optional<net::TcpListener> listener = net::TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  std::optional<net::UdpSocket> beacon = net::UdpSocket::open();
  ASSERT_TRUE(beacon);
  ASSERT_TRUE(beacon->send_to("127.0.0.1", kLanBeaconPort,
                              make_lan_beacon(client_id_, listener->port())));
  EXPECT_EQ(first_packet_type(*listener, client_crypto_, client_id_, 10s), "HELLO");

  // The id speaks, on a link of its own that then closes.
  {
    std::optional<net::TcpStream> link = net::TcpStream::connect(
        "127.0.0.1", static_cast<std::uint16_t>(node_->tcp_port()), net::Millis(3000));
    ASSERT_TRUE(link);
    Packet chat = packet_from(client_id_, node_->node_id(), "DATA", "CHAT");
    chat.listen_port = listener->port();
    chat.payload = "hello";
    ASSERT_TRUE(write_frame(*link, serialize_packet(chat)));
    EXPECT_EQ(read_until(*link, "ACK").back(), "CONTROL/ACK");
  }
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (node_->links().has_link_to_peer(client_id_) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  hooks_.routes.schedule_contact_probe(*node_, client_id_, false);
  EXPECT_EQ(first_packet_type(*listener, client_crypto_, client_id_, 2s), "");

  note_answered_(client_id_, "127.0.0.1");
  hooks_.routes.schedule_contact_probe(*node_, client_id_, false);
  EXPECT_EQ(first_packet_type(*listener, client_crypto_, client_id_, 10s), "BOOTSTRAP_REQUEST");
}

// Beacons of new endpoints count to the address they come from unless
// their id is in use there: ids that answered this node or that it greeted
// take that address's places like strangers, and past them are refused;
// a peer in use there is greeted whatever the address holds. (A greeted
// id is not greeted again: its beacon only takes a place.)
TEST_F(NodeRoutesTest, BeaconsOfIdsNotInUseCountToTheirAddress) {
  ASSERT_TRUE(wait_for_initial_discovery(*node_));
  enum class Stand { answered, greeted, in_use };
  struct Case {
    const char* name;
    Stand stand;
    bool greeted_back;
  };
  std::vector<Case> cases{{"greeted", Stand::greeted, false}};
  for (std::size_t i = 1; i < kCandidatesPerSource; ++i) {
    cases.push_back({"answered", Stand::answered, true});
  }
  cases.push_back({"answered past the address's places", Stand::answered, false});
  cases.push_back({"in use", Stand::in_use, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = random_hex(32);
    if (c.stand == Stand::answered) peer_directory().note_answered(id, "127.0.0.1");
    if (c.stand == Stand::greeted) dispatch_->tables().add_greeted(id);
    if (c.stand == Stand::in_use) peer_directory().note_in_use(id, "127.0.0.1");
    std::optional<net::TcpListener> listener = net::TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    std::optional<net::UdpSocket> beacon = net::UdpSocket::open();
    ASSERT_TRUE(beacon);
    ASSERT_TRUE(
        beacon->send_to("127.0.0.1", kLanBeaconPort, make_lan_beacon(id, listener->port())));
    EXPECT_EQ(first_packet_type(*listener, client_crypto_, id, c.greeted_back ? 10s : 2s),
              c.greeted_back ? "HELLO" : "");
  }
}

// A route a packet teaches is marked a stranger's unless its sender is in
// use: an id that answered loses its route to a flood from its host, a
// peer in use keeps it.
TEST_F(NodeRoutesTest, RoutesOfIdsNotInUseGiveWayToAFloodFromTheirHost) {
  const std::string host = "10.0.0.9";
  const std::string answered = random_hex(32);
  const std::string in_use = random_hex(32);
  peer_directory().note_answered(answered, host);
  peer_directory().note_in_use(in_use, host);
  ScopedReceiveOrigin origin(PacketOrigin{ArrivalPath::link, 7, {}, false});
  note_resolved_route_(answered, Peer{answered, host, 5555}, 1);
  note_resolved_route_(in_use, Peer{in_use, host, 5556}, 1);
  for (std::size_t i = 0; i <= kMaxStrangerResolvedRoutes; ++i) {
    const std::string made_up = random_hex(32);
    note_resolved_route_(made_up, Peer{made_up, host, 20000}, 1);
  }
  EXPECT_FALSE(routes_->resolved_routes().find(answered).has_value());
  EXPECT_TRUE(routes_->resolved_routes().find(in_use).has_value());
}

}  // namespace
}  // namespace node
