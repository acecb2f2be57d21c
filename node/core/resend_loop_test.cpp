#include "node/core/resend_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace node {
namespace {

const std::string kPeer = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

Packet control_packet(std::string id, std::string category = "CONTROL") {
  Packet p = init_packet();
  p.id = std::move(id);
  p.from = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  p.to = kPeer;
  p.category = std::move(category);
  p.type = "HELLO";
  return p;
}

class ResendTest : public ::testing::Test {
 protected:
  ResendContext context() {
    ResendContext c{table_};
    c.log_event = [this](std::string_view kind, std::string_view text) {
      events_.push_back(std::string(kind) + " " + std::string(text));
    };
    c.try_send_to_peer = [this](std::string_view, const Packet& p, bool weak) {
      EXPECT_FALSE(weak);
      sends_.push_back(p.id);
      return send_ok_;
    };
    c.has_link_to_peer = [this](std::string_view) { return has_link_; };
    c.has_relay_edge_to = [](std::string_view) { return false; };
    c.schedule_contact_probe = [this](std::string_view peer, bool urgent) {
      EXPECT_FALSE(urgent);
      probes_.push_back(std::string(peer));
    };
    return c;
  }

  PendingPacketTable table_;
  std::vector<std::string> events_;
  std::vector<std::string> sends_;
  std::vector<std::string> probes_;
  bool send_ok_ = true;
  bool has_link_ = true;
};

TEST_F(ResendTest, GrowingScheduleThenGiveUp) {
  const std::int64_t start = 1000000;
  table_.add(control_packet("hello-1"), start);
  table_.outstanding_hellos["hello-1"] = kPeer;
  const ResendContext c = context();
  std::vector<std::int64_t> resend_times;
  std::int64_t dropped_at = 0;
  for (std::int64_t now = start + 1; now <= start + 40000 && dropped_at == 0; ++now) {
    if (!resend_tick(c, now).empty()) resend_times.push_back(now);
    if (!table_.contains("hello-1")) dropped_at = now;
  }
  const std::int64_t gaps[] = {10,   40,   90,   160,  250,  360,  490,  640,  810,  1000,
                               1210, 1440, 1690, 1960, 2250, 2560, 2890, 3240, 3600, 3600};
  ASSERT_EQ(resend_times.size(), 20u);
  EXPECT_EQ(resend_times[0] - start, gaps[0]);
  for (std::size_t n = 1; n < resend_times.size(); ++n) {
    EXPECT_EQ(resend_times[n] - resend_times[n - 1], gaps[n]) << "resend " << n + 1;
  }
  EXPECT_EQ(dropped_at, resend_times.back() + 1);
  EXPECT_EQ(events_.back(), "DROP hello-1");
  platform::MutexLock lock(table_.mutex);
  EXPECT_TRUE(table_.outstanding_hellos.empty());
}

TEST_F(ResendTest, FirstResendAfterTenSeconds) {
  table_.add(control_packet("h"), 500);
  const ResendContext c = context();
  EXPECT_TRUE(resend_tick(c, 509).empty());
  EXPECT_EQ(resend_tick(c, 510), std::vector<std::string>{"h"});
  EXPECT_EQ(events_, std::vector<std::string>{"RETRY h"});
  EXPECT_TRUE(resend_tick(c, 549).empty());
  EXPECT_EQ(resend_tick(c, 550).size(), 1u);
  // A pass in the same second as the last send counts as due.
  EXPECT_EQ(resend_tick(c, 550).size(), 1u);
}

TEST_F(ResendTest, BulkCategoriesStayUntouched) {
  for (const char* category : {"DATA", "MAIL", "PACKAGE", "RELAY"}) {
    table_.add(control_packet(category, category), 1);
  }
  {
    platform::MutexLock lock(table_.mutex);
    table_.pending["DATA"].attempts = 50;
  }
  EXPECT_TRUE(resend_tick(context(), 100000).empty());
  EXPECT_EQ(table_.size(), 4u);
  EXPECT_TRUE(events_.empty());
}

TEST_F(ResendTest, ProbesOnlyPeersWithoutLinkOrEdge) {
  send_ok_ = false;
  table_.add(control_packet("h"), 100);
  has_link_ = true;
  (void)resend_tick(context(), 100);
  EXPECT_TRUE(probes_.empty());
  has_link_ = false;
  (void)resend_tick(context(), 140);
  EXPECT_EQ(probes_, std::vector<std::string>{kPeer});
  EXPECT_EQ(sends_.size(), 2u);
}

TEST_F(ResendTest, PacketWithoutRecipientIsRouted) {
  Packet p = control_packet("r");
  p.to.clear();
  table_.add(p, 10);
  ResendContext c = context();
  std::vector<std::string> routed;
  c.route_data_packet = [&](const Packet& packet) { routed.push_back(packet.id); };
  (void)resend_tick(c, 20);
  EXPECT_EQ(routed, std::vector<std::string>{"r"});
  EXPECT_TRUE(sends_.empty());
}

TEST_F(ResendTest, LoopEndsWhenTheNodeStops) {
  std::atomic<bool> running{true};
  ResendContext c = context();
  c.is_running = [&] { return running.load(); };
  std::atomic<int> steps{0};
  std::thread loop([&] {
    run_resend_loop(
        c, [] { return std::int64_t{1}; },
        [&] {
          ++steps;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          return running.load();
        });
  });
  while (steps < 25) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto stop_at = std::chrono::steady_clock::now();
  running = false;
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::milliseconds(100));
}

TEST_F(ResendTest, APassLooksOnlyAtEntriesDueAndAClockGoneBackMakesAllDue) {
  for (int i = 0; i < 100; ++i) table_.add(control_packet("h" + std::to_string(i)), 1000);
  const ResendContext c = context();
  EXPECT_EQ(resend_tick(c, 1001).size(), 0u);
  {
    // Each entry waits once in the index, keyed by its first resend.
    platform::MutexLock lock(table_.mutex);
    ASSERT_EQ(table_.due.size(), 100u);
    EXPECT_EQ(table_.due.begin()->first, 1010);
    EXPECT_EQ(table_.due.rbegin()->first, 1010);
  }
  EXPECT_EQ(resend_tick(c, 1009).size(), 0u);
  EXPECT_EQ(resend_tick(c, 1010).size(), 100u);
  EXPECT_EQ(resend_tick(c, 1011).size(), 0u);
  // A second before the last send counts as due, as it always did.
  EXPECT_EQ(resend_tick(c, 1005).size(), 100u);
  // An entry taken out leaves nothing in the index.
  {
    platform::MutexLock lock(table_.mutex);
    EXPECT_TRUE(table_.erase_locked("h7"));
    EXPECT_EQ(table_.due.size(), 99u);
  }
}

TEST_F(ResendTest, StrangersHellosGiveWayPerSourceOldestFirst) {
  // A flood from one source fills the stranger share; a source with one
  // HELLO keeps it, and HELLOs to peers that answered are never counted.
  table_.add_hello(control_packet("quiet-1"), "q", 1, std::string("10.0.0.2"));
  table_.add_hello(control_packet("answered-1"), kPeer, 1, std::nullopt);
  std::vector<std::string> given_way;
  for (std::size_t i = 0; i <= kMaxStrangerHellos; ++i) {
    for (const std::string& id :
         table_.add_hello(control_packet("flood-" + std::to_string(i)), "f" + std::to_string(i), 2,
                          std::string("10.0.0.1"))) {
      given_way.push_back(id);
    }
  }
  EXPECT_EQ(given_way, (std::vector<std::string>{"flood-0", "flood-1"}));
  EXPECT_TRUE(table_.contains("quiet-1"));
  EXPECT_TRUE(table_.contains("answered-1"));
  EXPECT_FALSE(table_.contains("flood-0"));
  EXPECT_TRUE(table_.contains("flood-2"));
  EXPECT_EQ(table_.outstanding_hello_count(), kMaxStrangerHellos + 1);
  platform::MutexLock lock(table_.mutex);
  EXPECT_EQ(table_.stranger_hellos.size(), kMaxStrangerHellos);
  EXPECT_EQ(table_.outstanding_hellos.count("flood-0"), 0u);
  EXPECT_EQ(table_.due.size(), kMaxStrangerHellos + 1);
}

TEST(ResendWait, CappedAtOneHour) {
  EXPECT_EQ(resend_wait_seconds(1), 10);
  EXPECT_EQ(resend_wait_seconds(18), 3240);
  EXPECT_EQ(resend_wait_seconds(19), 3600);
  EXPECT_EQ(resend_wait_seconds(1 << 30), 3600);
}

}  // namespace
}  // namespace node
