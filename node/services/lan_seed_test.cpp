#include "node/services/lan_seed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "node/core/test_temp_dir.h"

namespace node {
namespace {

using namespace std::chrono_literals;
const std::string kId = "0123456789abcdef0123456789abcdef";

class LanSeedTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.write("identity.dat", kId + "\n"); }
  EventSink sink() {
    return [this](std::string_view kind, std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::string(kind) + " " + std::string(text));
    };
  }
  bool has_event(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(events_.begin(), events_.end(), line) != events_.end();
  }
  template <typename F>
  bool wait_until(F ready, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  testing::TempDir dir_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(LanSeedTest, AnEmptySeedUrlFailsWithoutASocket) {
  LanSeed seed;
  seed.set_event_sink(sink());
  EXPECT_FALSE(seed.start("", dir_.path()));
  const LanSeedStatus s = seed.status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, "seed_url_empty");
  EXPECT_EQ(s.payload, "7V7|" + kId + "|");
  EXPECT_TRUE(has_event("LAN_SEED_ERROR seed_url_empty"));
  // Nothing holds the port.
  EXPECT_TRUE(platform::net::UdpSocket::bind("0.0.0.0", kLanSeedPort));
  events_.clear();
  seed.stop();  // nothing runs: no event, the error state stays
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(seed.status().state, "error");
}

TEST_F(LanSeedTest, DatagramsOfOtherNodesAreCountedOwnOnesAreNot) {
  LanSeed seed;
  seed.handle_datagram("7V7|a|http://10.0.0.1:40227/", "10.0.0.1:40228");
  seed.handle_datagram("7V7|a|http://10.0.0.1:40227/", "10.0.0.1:40228");
  seed.handle_datagram("7v7|b|x", "10.0.0.2:40228");
  seed.handle_datagram("X7V7|b|x", "10.0.0.2:40228");
  seed.handle_datagram("7V7|", "10.0.0.3:40228");
  const LanSeedStatus s = seed.status();
  EXPECT_EQ(s.received, 3u);
  EXPECT_EQ(s.nearby, 2u);
  EXPECT_EQ(s.last_payload, "7V7|");
  EXPECT_EQ(s.last_sender, "10.0.0.3:40228");
}

// A flood of distinct datagrams is held to a bounded set.
TEST_F(LanSeedTest, DistinctDatagramsAreKeptWithinEntriesAndBytes) {
  LanSeed seed;
  for (std::size_t i = 0; i < 3 * kLanSeedHeardEntries; ++i) {
    seed.handle_datagram("7V7|" + std::to_string(i) + "|x", "10.0.0.1:40228");
  }
  EXPECT_EQ(seed.status().nearby, kLanSeedHeardEntries);
  EXPECT_EQ(seed.status().received, 3 * kLanSeedHeardEntries);
  const std::string pad(kLanSeedDatagramLimit - 16, 'p');
  for (std::size_t i = 0; i < kLanSeedHeardEntries; ++i) {
    seed.handle_datagram("7V7|" + std::to_string(i) + "|" + pad, "10.0.0.1:40228");
  }
  EXPECT_LE(seed.status().nearby * (pad.size() + 4), kLanSeedHeardBytes);
  EXPECT_GE(seed.status().nearby, kLanSeedHeardBytes / kLanSeedDatagramLimit);
}

TEST_F(LanSeedTest, BroadcastsAtOnceIgnoresItsOwnAndScansItsNetwork) {
  // A "device" on the scanned network: one probed port open.
  std::optional<platform::net::TcpListener> open = platform::net::TcpListener::bind("127.0.0.1", 8080);
  ASSERT_TRUE(open);
  LanSeed::Options options;
  options.broadcast_address = "127.0.0.1";  // the datagram comes back to the seed itself
  options.probe_wait = 100ms;
  options.scan_prefix = [] { return std::string("127.0.0."); };
  LanSeed seed(options);
  seed.set_event_sink(sink());
  ASSERT_TRUE(seed.start("http://127.0.0.1:40227/", dir_.path()));
  const std::string payload = "7V7|" + kId + "|http://127.0.0.1:40227/";
  EXPECT_TRUE(has_event("LAN_SEED_START " + payload));
  EXPECT_TRUE(wait_until([&] { return has_event("LAN_SEED_SEND " + payload); }));
  ASSERT_TRUE(wait_until([&] { return has_event("LAN_SCAN_DONE devices=1"); }, 60s));
  LanSeedStatus s = seed.status();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.state, "broadcasting");
  EXPECT_GE(s.sent, 1u);
  EXPECT_EQ(s.received, 0u);
  EXPECT_EQ(s.hosts_scanned, 254u);
  ASSERT_EQ(s.devices.size(), 1u);
  EXPECT_EQ(s.devices[0].ip, "127.0.0.1");
  EXPECT_EQ(s.devices[0].ports, std::vector<int>{8080});
  EXPECT_EQ(s.nearby, 1u);
  seed.stop();
  s = seed.status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.state, "stopped");
  EXPECT_TRUE(has_event("LAN_SEED_STOP http://127.0.0.1:40227/"));
  EXPECT_EQ(s.devices.size(), 1u);  // kept until the next start
}

}  // namespace
}  // namespace node
