#include "node/routes/lan_discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace node {
namespace {

using namespace std::chrono_literals;

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

TEST(LanDiscovery, BeaconTextsAndWhatTheyName) {
  EXPECT_EQ(make_lan_beacon(kA, 40127), kA + ":40127");
  struct Case {
    std::string datagram;
    bool named;
    int port;
  };
  const Case cases[] = {
      {kA + ":40127", true, 40127},   {kA + ":40128abc", true, 40128},
      {kA + ": +40129", true, 40129}, {"no colon here", false, 0},
      {":40127", false, 0},           {kA + ":0", false, 0},
      {kA + ":abc", false, 0},        {kA + ":", false, 0},
      {"shutdown:0", false, 0},       {"", false, 0},
  };
  for (const Case& c : cases) {
    const std::optional<Peer> peer = parse_lan_beacon(c.datagram, "192.168.1.7");
    ASSERT_EQ(peer.has_value(), c.named) << c.datagram;
    if (!peer) continue;
    EXPECT_EQ(peer->port, c.port) << c.datagram;
    // The host is where the datagram came from, whatever the sender says.
    EXPECT_EQ(peer->host, "192.168.1.7");
  }
  EXPECT_EQ(parse_lan_beacon("x:1", "10.0.0.1")->node_id, "x");
}

// Only loopback is up in a test's namespace: beacons go to 127.0.0.1 here.
TEST(LanDiscovery, BeaconsEveryFiveSecondsAndHearsWhatArrives) {
  std::mutex mutex;
  std::condition_variable heard;
  std::vector<std::pair<Peer, std::chrono::steady_clock::time_point>> peers;
  LanDiscoveryOptions options;
  options.beacon_targets = [] { return std::vector<std::string>{"127.0.0.1"}; };
  std::vector<std::string> lines;
  options.print_line = [&](std::string_view line) { lines.emplace_back(line); };
  LanDiscovery lan(options);
  lan.start(kA, 40127, [&](const Peer& peer) {
    std::lock_guard<std::mutex> lock(mutex);
    peers.emplace_back(peer, std::chrono::steady_clock::now());
    heard.notify_all();
  });
  ASSERT_TRUE(lan.is_listening());
  ASSERT_TRUE(lan.is_beaconing());
  EXPECT_EQ(lines, std::vector<std::string>{"[DISCOVERY] Listening on 40150"});

  // Malformed datagrams name no one.
  for (const char* bad : {"no colon", ":1", "x:0", "x:letters", "shutdown:0"}) {
    ASSERT_TRUE(platform::net::send_loopback_datagram(kLanBeaconPort, bad));
  }
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(heard.wait_for(lock, 12s, [&] { return peers.size() >= 2; }));
  EXPECT_EQ(peers[0].first.node_id, kA);
  EXPECT_EQ(peers[0].first.host, "127.0.0.1");
  EXPECT_EQ(peers[0].first.port, 40127);
  EXPECT_EQ(peers[1].first.node_id, kA);
  const auto gap = peers[1].second - peers[0].second;
  EXPECT_GT(gap, 4500ms);
  EXPECT_LT(gap, 6500ms);
  lock.unlock();

  const auto asked = std::chrono::steady_clock::now();
  lan.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
  EXPECT_FALSE(lan.is_listening());
  EXPECT_FALSE(lan.is_beaconing());
}

TEST(LanDiscovery, ASecondNodeWithoutThePortRunsWithoutListener) {
  LanDiscovery first;
  LanDiscovery second;
  first.start(kA, 40127, [](const Peer&) {});
  second.start(kA, 40128, [](const Peer&) {});
  EXPECT_TRUE(first.is_listening());
  EXPECT_FALSE(second.is_listening());
  // No interface but loopback: the beacon has nowhere to go but still runs.
  EXPECT_TRUE(lan_broadcast_addresses().empty());
  EXPECT_TRUE(second.is_beaconing());
}

TEST(LanDiscovery, OwnAddressFallsBackToLoopback) {
  const std::string address = local_addresses();
  EXPECT_TRUE(platform::net::is_ipv4_literal(address)) << address;
}

}  // namespace
}  // namespace node
