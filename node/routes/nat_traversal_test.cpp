#include "node/routes/nat_traversal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "node/core/packet_origin.h"
#include "node/core/packet_sender.h"
#include "node/core/text_util.h"
#include "node/routes/routing_senders.h"

namespace node {
namespace {

using namespace std::chrono_literals;

const std::string kA(32, 'a');
const std::string kB(32, 'b');
const std::string kC(32, 'c');
const std::string kD(32, 'd');

// Several nodes whose messages go through one queue: a link is a pair of
// ids, and pump() hands each queued packet to its receiver's handler.
class Net;

struct TestNode {
  TestNode(Net& net, const std::string& id, int port);

  std::vector<std::string> events_of(std::string_view kind) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const std::string& e : events) {
      if (e.rfind(std::string(kind) + " ", 0) == 0) out.push_back(e.substr(kind.size() + 1));
    }
    return out;
  }
  bool wait_event(std::string_view kind, std::chrono::milliseconds timeout = 15s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (events_of(kind).empty()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  Peer peer() const { return Peer{id, "127.0.0.1", port}; }
  // Runs the short-lived tasks started so far (some start on the punch
  // transport's receive thread).
  void run_detached() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(mutex);
      tasks.swap(detached);
    }
    for (auto& task : tasks) task();
  }
  std::size_t detached_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return detached.size();
  }

  std::string id;
  int port;
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<Packet> dispatched;
  std::vector<PacketOrigin> origins;  // the receive origin of each
  std::vector<std::string> woken;
  std::vector<std::string> recovering;
  std::vector<std::function<void()>> detached;  // guarded by mutex
  bool has_waiting_mail = false;
  ControlTables tables;
  PendingPacketTable pending;
  ControlContext control{.tables = tables, .pending = pending};
  PeerDirectory directory;
  ResolvedRouteTable routes;
  NetworkRules rules;
  std::int64_t now = system_unix_seconds();
  std::unique_ptr<NatTraversal> nat;
};

class Net {
 public:
  TestNode& add(const std::string& id, int port = 40127) {
    nodes_[id] = std::make_unique<TestNode>(*this, id, port);
    return *nodes_[id];
  }
  TestNode& operator[](const std::string& id) { return *nodes_.at(id); }
  void link(const std::string& a, const std::string& b) {
    std::lock_guard<std::mutex> lock(mutex_);
    links_.insert({a, b});
    links_.insert({b, a});
  }
  void unlink(const std::string& a, const std::string& b) {
    std::lock_guard<std::mutex> lock(mutex_);
    links_.erase({a, b});
    links_.erase({b, a});
  }
  bool linked(const std::string& a, std::string_view b) {
    std::lock_guard<std::mutex> lock(mutex_);
    return links_.count({a, std::string(b)}) != 0;
  }
  // The next `n` sends find the link's writer busy (nothing written).
  void busy_for(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = n;
  }
  bool send(const std::string& from, std::string_view to, const Packet& p) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (links_.count({from, std::string(to)}) == 0) return false;
    if (busy_ > 0) {
      --busy_;
      set_send_skipped(true);
      return false;
    }
    queue_.push_back({from, std::string(to), p});
    ++sent_;
    return true;
  }
  // Delivers queued packets until none is left.
  void pump() {
    for (;;) {
      Item item;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) return;
        item = queue_.front();
        queue_.pop_front();
      }
      TestNode& to = *nodes_.at(item.to);
      const Peer sender{item.from, "127.0.0.1", nodes_.at(item.from)->port};
      const std::string& type = item.packet.type;
      if (type == "PUNCH_REQUEST") {
        to.nat->handle_punch_request(item.packet, sender);
      } else if (type == "PUNCH_READY") {
        to.nat->handle_punch_ready(item.packet, sender);
      } else {
        to.nat->handle_auto_relay(item.packet, sender);
      }
    }
  }
  int sent() const { return sent_; }
  std::vector<Packet> queued_of(std::string_view type) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Packet> out;
    for (const Item& i : queue_) {
      if (i.packet.type == type) out.push_back(i.packet);
    }
    return out;
  }

 private:
  struct Item {
    std::string from;
    std::string to;
    Packet packet;
  };
  std::map<std::string, std::unique_ptr<TestNode>> nodes_;
  std::set<std::pair<std::string, std::string>> links_;
  std::mutex mutex_;
  std::deque<Item> queue_;
  int sent_ = 0;
  int busy_ = 0;
};

TestNode::TestNode(Net& net, const std::string& node_id, int listen_port)
    : id(node_id), port(listen_port) {
  directory.set_own_node_id(id);
  control.local_id = id;
  control.listen_port = [this] { return port; };
  control.unix_now = [this] { return now; };
  control.send_packet_to_peer = [&net, this](std::string_view peer, const Packet& p, bool) {
    return net.send(id, peer, p);
  };
  NatContext c;
  c.own_id = id;
  c.control = &control;
  c.send_packet_on_peer_link = [&net, this](std::string_view peer, const Packet& p, bool weak) {
    EXPECT_TRUE(weak);
    return net.send(id, peer, p);
  };
  c.load_network_rules = [this] { return rules; };
  c.has_link_to_peer = [&net, this](std::string_view peer) { return net.linked(id, peer); };
  c.directory = &directory;
  c.resolved_routes = &routes;
  c.wake_deliveries_for_peer = [this](std::string_view peer) {
    std::lock_guard<std::mutex> lock(mutex);
    woken.push_back(std::string(peer));
  };
  c.has_waiting_transactions = [this](std::string_view) { return has_waiting_mail; };
  c.start_route_recovery = [this](std::string_view peer) {
    recovering.push_back(std::string(peer));
  };
  c.dispatch_packet = [this](const Packet& p) {
    std::lock_guard<std::mutex> lock(mutex);
    dispatched.push_back(p);
    origins.push_back(current_receive_origin());
  };
  c.is_running = [] { return true; };
  c.sleep = [](std::chrono::milliseconds) { return true; };
  c.run_detached = [this](std::function<void()> body) {
    std::lock_guard<std::mutex> lock(mutex);
    detached.push_back(std::move(body));
  };
  c.log_event = [this](std::string_view kind, std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::string(kind) + " " + std::string(text));
  };
  c.unix_now = [this] { return now; };
  c.discovery_wait = 3000ms;
  nat = std::make_unique<NatTraversal>(std::move(c));
}

Packet chat(const std::string& from, const std::string& to, std::string text) {
  Packet p = init_packet();
  p.id = from + "_7";
  p.from = from;
  p.to = to;
  p.category = std::string(PacketCategory::kData);
  p.type = "CHAT";
  p.ttl = 5;
  p.payload = std::move(text);
  return p;
}

// A, B, C in a line: A reaches C only through B.
class CircuitTest : public ::testing::Test {
 protected:
  CircuitTest() {
    net_.add(kA);
    net_.add(kB);
    net_.add(kC);
    net_.link(kA, kB);
    net_.link(kB, kC);
    net_[kA].routes.put(kC, ResolvedRoute{net_[kB].peer(), 2, {}});
    net_[kB].routes.put(kC, ResolvedRoute{net_[kC].peer(), 1, {}});
  }
  std::string open_ready() {
    const std::string report = net_[kA].nat->open_relay_circuit(kC);
    EXPECT_EQ(report.rfind("relay circuit opening: ", 0), 0u) << report;
    net_.pump();
    return report.substr(std::string("relay circuit opening: ").size());
  }
  // A circuit message from `from` to `to` as a neighbour would send it.
  Packet message(const std::string& from, const std::string& to, std::string_view type,
                 const std::string& circuit, std::int64_t created_at, int hop_count,
                 std::string_view direction = "forward") {
    Packet p = init_packet();
    p.id = from + "_9";
    p.from = from;
    p.to = to;
    p.category = std::string(PacketCategory::kRouting);
    p.type = std::string(type);
    p.relay_id = circuit;
    p.client_node_id = kA;
    p.exit_node_id = kC;
    p.hop_count = hop_count;
    p.direction = std::string(direction);
    p.reason = format_circuit_record(CircuitRecord{circuit, kA, kC, created_at});
    return p;
  }

  Net net_;
};

TEST_F(CircuitTest, CarriesChatBothWaysBetweenEndsWithoutALink) {
  const std::string id = open_ready();
  EXPECT_EQ(net_[kA].events_of("AUTO_RELAY_OPEN"),
            std::vector<std::string>{"circuit=" + id + " target=" + kC + " via=" + kB});
  EXPECT_EQ(net_[kC].events_of("AUTO_RELAY_EDGE"),
            std::vector<std::string>{"circuit=" + id + " origin=" + kA});
  EXPECT_EQ(net_[kA].events_of("AUTO_RELAY_ACTIVE"),
            std::vector<std::string>{"circuit=" + id + " target=" + kC});
  EXPECT_EQ(net_[kA].woken, std::vector<std::string>{kC});
  EXPECT_EQ(net_[kC].woken, std::vector<std::string>{kA});
  // The middle node records no far end.
  EXPECT_EQ(net_[kA].nat->relay_far_ends(), std::vector<std::string>{kC});
  EXPECT_EQ(net_[kC].nat->relay_far_ends(), std::vector<std::string>{kA});
  EXPECT_TRUE(net_[kB].nat->relay_far_ends().empty());

  const int sent = net_.sent();
  EXPECT_EQ(net_[kA].nat->open_relay_circuit(kC), "relay circuit already active: " + id);
  EXPECT_EQ(net_.sent(), sent);

  ASSERT_TRUE(net_[kA].nat->send_via_relay_circuit(kC, chat(kA, kC, "hello C"), true));
  EXPECT_EQ(net_[kA].events_of("AUTO_RELAY_DATA_TX"),
            std::vector<std::string>{"circuit=" + id + " peer=" + kC + " id=" + kA + "_7"});
  net_.pump();
  ASSERT_TRUE(net_[kC].nat->send_via_relay_circuit(kA, chat(kC, kA, "hello A"), true));
  net_.pump();
  ASSERT_EQ(net_[kC].dispatched.size(), 1u);
  EXPECT_EQ(net_[kC].dispatched[0].payload, "hello C");
  // Bound to the far end, so its ACKs count.
  EXPECT_EQ(net_[kC].origins[0].path, ArrivalPath::relay);
  EXPECT_EQ(net_[kC].origins[0].peer_id, kA);
  EXPECT_EQ(net_[kC].dispatched[0].hops, 2);  // passed B at hop_count 1
  EXPECT_TRUE(net_[kC].dispatched[0].remote_host.empty());
  ASSERT_EQ(net_[kA].dispatched.size(), 1u);
  EXPECT_EQ(net_[kA].dispatched[0].payload, "hello A");
  EXPECT_TRUE(net_[kB].dispatched.empty());
}

TEST_F(CircuitTest, TargetAnswersWithTheHopCountItReceived) {
  (void)net_[kA].nat->open_relay_circuit(kC);
  net_.pump();  // drains everything: check the OK from C by replaying B's OPEN
  Net& n = net_;
  const std::string id = "circuit-id-000000001";
  n[kC].nat->handle_auto_relay(message(kB, kC, "AUTO_RELAY_OPEN", id, n[kC].now, 3), n[kB].peer());
  const std::vector<Packet> ok = n.queued_of("AUTO_RELAY_OPEN_OK");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].hop_count, 3);
  EXPECT_EQ(ok[0].direction, "reverse");
  EXPECT_EQ(ok[0].to, kB);
}

// The age, clock and hop rules at their exact boundaries, seen at the
// target (an accepted OPEN gives AUTO_RELAY_EDGE).
TEST_F(CircuitTest, MessagesOutsideTheAgeWindowOrHopLimitAreRefused) {
  struct Case {
    std::int64_t age;  // now - created_at
    int hop_count;
    bool same_id;
    bool accepted;
  };
  // B is a relay: its OPEN has passed a hop. At hop 0 only the origin
  // itself can be the sender.
  const Case cases[] = {{600, 1, true, true},  {601, 1, true, false}, {-30, 1, true, true},
                        {-31, 1, true, false}, {0, 8, true, true},    {0, 9, true, false},
                        {0, -1, true, false},  {0, 1, false, false},  {0, 0, true, false}};
  int n = 0;
  for (const Case& c : cases) {
    TestNode& target = net_[kC];
    const std::string id = "circuit-case-00000" + std::to_string(++n);
    Packet p = message(kB, kC, "AUTO_RELAY_OPEN", id, target.now - c.age, c.hop_count);
    if (!c.same_id) p.relay_id = "circuit-other-0000001";
    const std::size_t edges = target.events_of("AUTO_RELAY_EDGE").size();
    const std::size_t rejects = target.events_of("AUTO_RELAY_REJECT").size();
    target.nat->handle_auto_relay(p, net_[kB].peer());
    EXPECT_EQ(target.events_of("AUTO_RELAY_EDGE").size(), edges + (c.accepted ? 1 : 0))
        << "age " << c.age << " hops " << c.hop_count;
    EXPECT_EQ(target.events_of("AUTO_RELAY_REJECT").size(), rejects + (c.accepted ? 0 : 1))
        << "age " << c.age << " hops " << c.hop_count;
    if (!c.accepted) {
      EXPECT_EQ(target.events_of("AUTO_RELAY_REJECT").back(), "from=" + kB);
    }
  }
}

// Any neighbour may name any origin in an OPEN: while the origin's circuit
// is usable, the newcomer's circuit does not carry this node's packets to
// the origin until the origin itself has sent data through it.
TEST_F(CircuitTest, AnOpenNamingAnotherOriginDoesNotTakeItsCircuit) {
  const std::string id = open_ready();
  TestNode& c = net_[kC];
  net_.add(kD);
  net_.link(kD, kC);
  const std::string forged = "circuit-forged-00001";
  c.nat->handle_auto_relay(message(kD, kC, "AUTO_RELAY_OPEN", forged, c.now, 1), net_[kD].peer());
  ASSERT_TRUE(c.nat->find_circuit(forged).has_value());
  ASSERT_TRUE(c.nat->send_via_relay_circuit(kA, chat(kC, kA, "to A"), true));
  const std::vector<Packet> data = net_.queued_of("AUTO_RELAY_DATA");
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back().to, kB);
  EXPECT_EQ(data.back().relay_id, id);
}

TEST_F(CircuitTest, AnOpenAtHopCountEightIsNotPassedOn) {
  const int sent = net_.sent();
  net_[kB].nat->handle_auto_relay(
      message(kA, kB, "AUTO_RELAY_OPEN", "circuit-hops-000001", net_[kB].now, 8), net_[kA].peer());
  EXPECT_EQ(net_.sent(), sent);
  EXPECT_TRUE(net_[kB].nat->find_circuit("circuit-hops-000001").has_value());
  EXPECT_FALSE(send_circuit_message(net_[kB].control,
                                    [](std::string_view, const Packet&, bool) { return true; },
                                    std::string(31, 'c'), "AUTO_RELAY_OPEN",
                                    CircuitRecord{"circuit-hops-000001", kA, kC, 1}, "", "forward",
                                    0));
}

TEST_F(CircuitTest, UsableUpTo600SecondsAfterTheLastRefresh) {
  RelayCircuit c{"circuit-usable-0001", kA, kC, "", kB, true, 1000};
  EXPECT_TRUE(relay_edge_usable(c, kA, kC, 1600));
  EXPECT_FALSE(relay_edge_usable(c, kA, kC, 1601));
  EXPECT_FALSE(relay_edge_usable(c, kC, kA, 1000));  // no neighbour toward the origin at C
  c.ready = false;
  EXPECT_FALSE(relay_edge_usable(c, kA, kC, 1000));
  // Through the node: a circuit left silent falls out of use.
  const std::string id = open_ready();
  net_[kA].now += 601;
  EXPECT_FALSE(net_[kA].nat->send_via_relay_circuit(kC, chat(kA, kC, "late"), true));
  EXPECT_TRUE(net_[kA].nat->relay_far_ends().empty());
  EXPECT_EQ(net_[kA].nat->open_relay_circuit(kC).rfind("relay circuit opening: ", 0), 0u);
  (void)id;
}

TEST_F(CircuitTest, OpenWithoutAnEndpointStoresNothing) {
  EXPECT_EQ(net_[kA].nat->open_relay_circuit(kD), "resolved route is required for relay");
  EXPECT_EQ(net_[kA].nat->open_relay_circuit(kA), "");
  EXPECT_EQ(net_[kA].nat->open_relay_circuit("1234"), "");
  EXPECT_EQ(net_.sent(), 0);
  // B knows no way on: logged there, nothing comes back.
  net_[kB].routes.clear();
  const std::string report = net_[kA].nat->open_relay_circuit(kC);
  net_.pump();
  EXPECT_EQ(net_[kB].events_of("AUTO_RELAY_OPEN_FAIL").size(), 1u);
  EXPECT_TRUE(net_[kA].events_of("AUTO_RELAY_ACTIVE").empty());
  (void)report;
}

TEST_F(CircuitTest, DataFromTheWrongSideOrForAnotherNodeIsDropped) {
  const std::string id = open_ready();
  TestNode& c = net_[kC];
  // From the wrong neighbour: silently.
  Packet wrong = message(kD, kC, "AUTO_RELAY_DATA", id, c.now, 1);
  wrong.payload = base::encode_base64(serialize_packet(chat(kA, kC, "x")));
  c.nat->handle_auto_relay(wrong, Peer{kD, "127.0.0.1", 40127});
  EXPECT_TRUE(c.dispatched.empty());
  EXPECT_TRUE(c.events_of("AUTO_RELAY_REJECT").empty());
  // From B, but the inner packet is for another node, or no packet at all.
  Packet other = message(kB, kC, "AUTO_RELAY_DATA", id, c.now, 1);
  other.payload = base::encode_base64(serialize_packet(chat(kA, kD, "x")));
  c.nat->handle_auto_relay(other, net_[kB].peer());
  Packet junk = message(kB, kC, "AUTO_RELAY_DATA", id, c.now, 1);
  junk.payload = base::encode_base64("no packet here");
  c.nat->handle_auto_relay(junk, net_[kB].peer());
  EXPECT_EQ(c.events_of("AUTO_RELAY_REJECT"),
            (std::vector<std::string>{"inner_identity circuit=" + id, "payload circuit=" + id}));
  EXPECT_TRUE(c.dispatched.empty());
  // Straight from A at hop_count 0 the delivered packet has hops 1.
  Packet direct = message(kB, kC, "AUTO_RELAY_DATA", id, c.now, 0);
  direct.payload = base::encode_base64(serialize_packet(chat(kA, kC, "y")));
  c.nat->handle_auto_relay(direct, net_[kB].peer());
  ASSERT_EQ(c.dispatched.size(), 1u);
  EXPECT_EQ(c.dispatched[0].hops, 1);
}

TEST_F(CircuitTest, CloseFromTheOriginSideIsPassedOnAndForgotten) {
  const std::string id = open_ready();
  net_[kB].nat->handle_auto_relay(message(kA, kB, "AUTO_RELAY_CLOSE", id, net_[kB].now, 0),
                                  net_[kA].peer());
  EXPECT_FALSE(net_[kB].nat->find_circuit(id).has_value());
  const std::vector<Packet> close = net_.queued_of("AUTO_RELAY_CLOSE");
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(close[0].to, kC);
  EXPECT_EQ(close[0].hop_count, 1);
  net_.pump();
  EXPECT_FALSE(net_[kC].nat->find_circuit(id).has_value());
  EXPECT_TRUE(net_[kC].nat->relay_far_ends().empty());
}

TEST_F(CircuitTest, DataIntoACircuitTheRelayNoLongerKnowsClosesItAtBothEnds) {
  const std::string id = open_ready();
  net_.add(kB);  // B started again: it knows no circuit
  EXPECT_TRUE(net_[kA].nat->send_via_relay_circuit(kC, chat(kA, kC, "lost"), true));
  net_.pump();
  EXPECT_TRUE(net_[kC].dispatched.empty());
  EXPECT_EQ(net_[kB].events_of("AUTO_RELAY_STALE"),
            (std::vector<std::string>{"circuit=" + id + " from=" + kA}));
  EXPECT_FALSE(net_[kA].nat->find_circuit(id).has_value());
  EXPECT_FALSE(net_[kA].nat->send_via_relay_circuit(kC, chat(kA, kC, "again"), true));
  // The far end learns it by its own next send; a close for an unknown
  // circuit is not answered, so nothing goes back and forth.
  EXPECT_TRUE(net_[kC].nat->send_via_relay_circuit(kA, chat(kC, kA, "back"), true));
  net_.pump();
  EXPECT_FALSE(net_[kC].nat->find_circuit(id).has_value());
  EXPECT_TRUE(net_[kC].nat->relay_far_ends().empty());
  EXPECT_EQ(net_[kB].events_of("AUTO_RELAY_STALE").size(), 2u);
}

// B dies: its link to A is gone. A's next send into the circuit finds no
// neighbour link, so the circuit ends at A, the route through B is
// forgotten and a recovery looks for another way; the relay it finds (D)
// carries a new circuit.
TEST_F(CircuitTest, ACircuitWhoseNeighbourIsGoneEndsAndAnotherRelayTakesOver) {
  const std::string id = open_ready();
  TestNode& a = net_[kA];
  net_.unlink(kA, kB);
  EXPECT_FALSE(a.nat->send_via_relay_circuit(kC, chat(kA, kC, "lost"), true));
  EXPECT_EQ(a.events_of("AUTO_RELAY_BROKEN"),
            std::vector<std::string>{"circuit=" + id + " peer=" + kC + " via=" + kB});
  EXPECT_FALSE(a.nat->find_circuit(id).has_value());
  EXPECT_TRUE(a.nat->relay_far_ends().empty());
  EXPECT_FALSE(a.routes.find(kC).has_value());
  EXPECT_EQ(a.recovering, std::vector<std::string>{kC});

  TestNode& d = net_.add(kD);
  net_.link(kA, kD);
  net_.link(kD, kC);
  a.routes.put(kC, ResolvedRoute{d.peer(), 1, {}});
  d.routes.put(kC, ResolvedRoute{net_[kC].peer(), 1, {}});
  const std::string report = a.nat->open_relay_circuit(kC);
  ASSERT_EQ(report.rfind("relay circuit opening: ", 0), 0u) << report;
  EXPECT_EQ(a.events_of("AUTO_RELAY_OPEN").back(),
            "circuit=" + report.substr(std::string("relay circuit opening: ").size()) +
                " target=" + kC + " via=" + kD);
  net_.pump();
  ASSERT_TRUE(a.nat->send_via_relay_circuit(kC, chat(kA, kC, "through D"), true));
  net_.pump();
  ASSERT_EQ(net_[kC].dispatched.size(), 1u);
  EXPECT_EQ(net_[kC].dispatched[0].payload, "through D");
  // C answers by the new circuit.
  ASSERT_TRUE(net_[kC].nat->send_via_relay_circuit(kA, chat(kC, kA, "back"), true));
  net_.pump();
  ASSERT_EQ(a.dispatched.size(), 1u);
}

// A neighbour's link busy with another frame delays circuit data (at the
// end and at the relay that passes it on) but does not lose it; a link
// busy for longer than the few tries gives up without ending the circuit.
TEST_F(CircuitTest, ABusyLinkDelaysCircuitDataWithoutLosingIt) {
  const std::string id = open_ready();
  net_.busy_for(2);
  ASSERT_TRUE(net_[kA].nat->send_via_relay_circuit(kC, chat(kA, kC, "first"), true));
  net_.busy_for(3);  // B's pass to C waits them out too
  net_.pump();
  ASSERT_EQ(net_[kC].dispatched.size(), 1u);
  EXPECT_EQ(net_[kC].dispatched[0].payload, "first");
  net_.busy_for(4);
  EXPECT_FALSE(net_[kA].nat->send_via_relay_circuit(kC, chat(kA, kC, "later"), true));
  EXPECT_TRUE(net_[kA].nat->find_circuit(id).has_value());
  EXPECT_TRUE(net_[kA].events_of("AUTO_RELAY_BROKEN").empty());
}

// A ready circuit whose neighbour link is gone is no active circuit: a new
// one is opened, through the first hop that has a link.
TEST_F(CircuitTest, ACircuitWithoutItsNeighbourLinkIsOpenedAnew) {
  const std::string id = open_ready();
  TestNode& a = net_[kA];
  EXPECT_EQ(a.nat->open_relay_circuit(kC), "relay circuit already active: " + id);
  net_.unlink(kA, kB);
  TestNode& d = net_.add(kD);
  net_.link(kA, kD);
  net_.link(kD, kC);
  // Resolved through D now; B stays in the directory.
  a.routes.put(kC, ResolvedRoute{d.peer(), 1, {}});
  const std::string report = a.nat->open_relay_circuit(kC);
  EXPECT_EQ(report.rfind("relay circuit opening: ", 0), 0u) << report;
  EXPECT_EQ(a.events_of("AUTO_RELAY_OPEN").size(), 2u);
}

// ---------------------------------------------------------------------------
// Punch handshake

class PunchTest : public ::testing::Test {
 protected:
  PunchTest() {
    net_.add(kA);
    net_.add(kB);
    net_.link(kA, kB);
  }
  Packet request(const std::string& from, std::int64_t created_at, std::string_view type =
                                                                        "PUNCH_REQUEST") {
    Packet p = init_packet();
    p.id = from + "_3";
    p.from = from;
    p.to = kC;
    p.category = std::string(PacketCategory::kRouting);
    p.type = std::string(type);
    const PunchRecord r{"punch-id-0000000001", kD, kC, "127.0.0.1", std::string(64, 'e'), 4000,
                        created_at};
    p.payload = type == "PUNCH_REQUEST" ? format_punch_request(r) : format_punch_ready(r);
    return p;
  }
  Net net_;
};

// A path node (the packet is not from the origin) goes on without a
// ticket; with no way to the target it says so.
TEST_F(PunchTest, RequestAgeIsCheckedAtItsBoundaries) {
  TestNode& b = net_[kB];
  const std::pair<std::int64_t, bool> cases[] = {{11, false}, {10, true}, {-30, true}, {-31, false}};
  for (const auto& [ahead, accepted] : cases) {
    const std::size_t rejects = b.events_of("PUNCH_REJECT").size();
    b.nat->handle_punch_request(request(kA, b.now + ahead), net_[kA].peer());
    EXPECT_EQ(b.events_of("PUNCH_REJECT").size(), rejects + (accepted ? 0 : 1)) << ahead;
  }
  EXPECT_EQ(b.events_of("PUNCH_REJECT").back(), "request from=" + kA);
  EXPECT_EQ(b.events_of("PUNCH_FORWARD_FAILED").size(), 2u);
  EXPECT_EQ(b.events_of("PUNCH_FORWARD_FAILED")[0],
            "id=punch-id-0000000001 target=" + kC);
}

TEST_F(PunchTest, ForwardedRequestIsPassedOnWithoutItsTicket) {
  net_.add(kC);
  net_.link(kB, kC);
  TestNode& b = net_[kB];
  b.routes.put(kC, ResolvedRoute{net_[kC].peer(), 1, {}});
  b.nat->handle_punch_request(request(kA, b.now), net_[kA].peer());
  EXPECT_EQ(b.events_of("PUNCH_FORWARD"),
            std::vector<std::string>{"id=punch-id-0000000001 to=" + kC});
  const std::vector<Packet> forwarded = net_.queued_of("PUNCH_REQUEST");
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].to, kC);
  EXPECT_EQ(forwarded[0].payload, request(kA, b.now).payload);
}

TEST_F(PunchTest, ReadyWithoutAReturnEntryIsAReverseMiss) {
  TestNode& b = net_[kB];
  b.nat->handle_punch_ready(request(kA, b.now, "PUNCH_READY"), net_[kA].peer());
  EXPECT_EQ(b.events_of("PUNCH_REVERSE_MISS"),
            std::vector<std::string>{"id=punch-id-0000000001"});
  // An entry that expired counts as none.
  b.nat->handle_punch_request(request(kA, b.now), net_[kA].peer());
  b.now += 61;
  b.nat->handle_punch_ready(request(kA, b.now, "PUNCH_READY"), net_[kA].peer());
  EXPECT_EQ(b.events_of("PUNCH_REVERSE_MISS").size(), 2u);
  EXPECT_EQ(b.events_of("PUNCH_REVERSE_MISS").back(), "id=punch-id-0000000001");
}

TEST_F(PunchTest, StartPunchReportsWithoutARoute) {
  TestNode& a = net_[kA];
  EXPECT_EQ(a.nat->start_punch(kA), "");
  EXPECT_EQ(a.nat->start_punch("xyz"), "");
  EXPECT_EQ(a.nat->start_punch(kC), "no resolved route; run lookup and resolve first");
  a.routes.put(kC, ResolvedRoute{Peer{kC, "127.0.0.1", 40127}, 1, {}});
  EXPECT_EQ(a.nat->start_punch(kC), "target already has a direct runtime route");
  // force_relay: the relay circuit's report, no PUNCH_REQUEST.
  a.rules.force_relay = true;
  a.routes.put(kC, ResolvedRoute{net_[kB].peer(), 2, {}});
  EXPECT_EQ(a.nat->start_punch(kC).rfind("relay circuit opening: ", 0), 0u);
  EXPECT_TRUE(net_.queued_of("PUNCH_REQUEST").empty());
  EXPECT_EQ(net_.queued_of("AUTO_RELAY_OPEN").size(), 1u);
}

// A punches C through R on loopback (A - R - C linked, A's route to C
// through R); the report of the punch start, "" when a transport failed.
std::string punch_through_representative(Net& net, TestNode& a, TestNode& r, TestNode& c) {
  for (TestNode* n : {&a, &r, &c}) {
    n->rules.punch_attempt_seconds = 5;
    if (!n->nat->start_transport(0)) return "";
    n->port = n->nat->transport().port();
  }
  net.link(kA, kB);
  net.link(kB, kC);
  a.routes.put(kC, ResolvedRoute{r.peer(), 2, {}});
  r.routes.put(kC, ResolvedRoute{c.peer(), 1, {}});
  r.directory.note_runtime_peer(kA, "127.0.0.1", static_cast<std::uint16_t>(a.port), 7);
  return a.nat->start_punch(kC);
}

// The whole handshake on loopback: A punches C through R; both ends end
// up with a direct route, and A's fall-back then only wakes deliveries.
TEST(PunchHandshake, APunchedPairThroughTheRepresentative) {
  Net net;
  TestNode& a = net.add(kA, 0);
  TestNode& r = net.add(kB, 0);
  TestNode& c = net.add(kC, 0);
  const std::string report = punch_through_representative(net, a, r, c);
  ASSERT_EQ(report.rfind("punch started: ", 0), 0u) << report;
  const std::string id = report.substr(std::string("punch started: ").size());
  net.pump();
  EXPECT_EQ(r.events_of("PUNCH_FORWARD"), std::vector<std::string>{"id=" + id + " to=" + kC});
  EXPECT_EQ(c.events_of("PUNCH_READY"), std::vector<std::string>{"id=" + id + " to=" + kB});
  EXPECT_EQ(r.events_of("PUNCH_READY_FORWARD"),
            std::vector<std::string>{"id=" + id + " to=" + kA});
  EXPECT_EQ(a.events_of("PUNCH_READY_RX"), std::vector<std::string>{"id=" + id + " target=" + kC});
  EXPECT_TRUE(r.events_of("PUNCH_REJECT").empty());
  ASSERT_TRUE(a.wait_event("PUNCH_DIRECT"));
  ASSERT_TRUE(c.wait_event("PUNCH_DIRECT"));
  EXPECT_EQ(a.events_of("PUNCH_DIRECT")[0].rfind("id=" + id + " peer=" + kC + " endpoint=", 0),
            0u);
  EXPECT_EQ(a.nat->start_punch(kC), "punch already direct");
  // A packet over the route reaches C's dispatcher bound to A. The send
  // lock is only try-locked, so a send may meet a KEEPALIVE: tried again.
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (!a.nat->send_via_punch(kC, chat(kA, kC, "over udp"), true) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      if (!c.dispatched.empty()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    ASSERT_EQ(c.dispatched.size(), 1u);
    EXPECT_EQ(c.dispatched[0].payload, "over udp");
    EXPECT_EQ(c.origins[0].path, ArrivalPath::punch);
    EXPECT_EQ(c.origins[0].peer_id, kA);
  }

  // The route coming up, the punch word on the direct route and the
  // fall-back each wake what waits for C; no stored mail waits, so no
  // circuit is opened.
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (a.detached_count() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(a.detached_count(), 2u);
  a.run_detached();
  EXPECT_EQ(a.woken, (std::vector<std::string>{kC, kC, kC}));
  EXPECT_TRUE(a.events_of("PUNCH_FALLBACK_RELAY").empty());
  for (TestNode* n : {&a, &r, &c}) n->nat->stop_transport();
}

// Stored mail never fits a datagram: when a punched route comes up for a
// peer that such mail waits for, a circuit is opened beside it at once and
// the peer is woken, and woken again once the circuit is active.
TEST(PunchHandshake, ARouteComingUpOpensTheCircuitThatStoredMailNeeds) {
  Net net;
  TestNode& a = net.add(kA, 0);
  TestNode& r = net.add(kB, 0);
  TestNode& c = net.add(kC, 0);
  c.has_waiting_mail = true;
  ASSERT_EQ(punch_through_representative(net, a, r, c).rfind("punch started: ", 0), 0u);
  c.routes.put(kA, ResolvedRoute{r.peer(), 2, {}});
  net.pump();
  ASSERT_TRUE(c.wait_event("PUNCH_DIRECT"));
  // C started no punch: its only task is the route coming up.
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (c.detached_count() < 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  c.run_detached();
  EXPECT_EQ(c.woken, std::vector<std::string>{kA});
  const std::vector<std::string> opened = c.events_of("PUNCH_FALLBACK_RELAY");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].rfind("target=" + kA + " relay circuit opening: ", 0), 0u) << opened[0];
  net.pump();
  EXPECT_EQ(c.events_of("AUTO_RELAY_ACTIVE").size(), 1u);
  EXPECT_EQ(c.woken, (std::vector<std::string>{kA, kA}));
  for (TestNode* n : {&a, &r, &c}) n->nat->stop_transport();
}

// A direct punched route carries no packet above 1050 bytes, and the punch
// opened no circuit: the sender opens one beside the route, once while it
// is being opened or ready.
TEST(PunchHandshake, ALargePacketOpensACircuitBesideTheDirectRoute) {
  Net net;
  TestNode& a = net.add(kA, 0);
  TestNode& r = net.add(kB, 0);
  TestNode& c = net.add(kC, 0);
  ASSERT_EQ(punch_through_representative(net, a, r, c).rfind("punch started: ", 0), 0u);
  net.pump();
  ASSERT_TRUE(a.wait_event("PUNCH_DIRECT"));

  EXPECT_FALSE(a.nat->send_via_punch(kC, chat(kA, kC, std::string(1100, 'x')), true));
  EXPECT_EQ(a.nat->open_relay_beside_punch(kD), "");  // no punched route
  EXPECT_EQ(a.nat->open_relay_beside_punch(kC).rfind("relay circuit opening: ", 0), 0u);
  EXPECT_EQ(a.nat->open_relay_beside_punch(kC), "");  // being opened
  net.pump();
  EXPECT_EQ(a.events_of("AUTO_RELAY_ACTIVE").size(), 1u);
  EXPECT_EQ(a.nat->open_relay_beside_punch(kC), "");  // ready
  for (TestNode* n : {&a, &r, &c}) n->nat->stop_transport();
}

// A target that cannot be discovered leaves the origin's fall-back to a
// relay circuit.
TEST(PunchHandshake, NoDirectRouteFallsBackToARelayCircuit) {
  Net net;
  TestNode& a = net.add(kA, 0);
  TestNode& r = net.add(kB, 0);
  net.add(kC, 40199);
  for (TestNode* n : {&a, &r}) {
    ASSERT_TRUE(n->nat->start_transport(0));
    n->port = n->nat->transport().port();
  }
  net.link(kA, kB);
  net.link(kB, kC);
  a.routes.put(kC, ResolvedRoute{r.peer(), 2, {}});
  r.routes.put(kC, ResolvedRoute{net[kC].peer(), 1, {}});
  const std::string report = a.nat->start_punch(kC);
  ASSERT_EQ(report.rfind("punch started: ", 0), 0u) << report;
  // C's transport never ran: its discovery fails, no PUNCH_READY.
  net.pump();
  EXPECT_EQ(net[kC].events_of("PUNCH_DISCOVER_FAILED").size(), 1u);
  ASSERT_EQ(a.detached_count(), 1u);
  a.run_detached();
  const std::vector<std::string> fallback = a.events_of("PUNCH_FALLBACK_RELAY");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].rfind("target=" + kC + " relay circuit opening: ", 0), 0u) << fallback[0];
  net.pump();
  EXPECT_EQ(a.events_of("AUTO_RELAY_ACTIVE").size(), 1u);
  for (TestNode* n : {&a, &r}) n->nat->stop_transport();
}

}  // namespace
}  // namespace node
