#include "node/services/service_poll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "node/core/peer_directory.h"

namespace node {
namespace {

using namespace std::chrono_literals;

const std::string kPeer = "0123456789abcdef0123456789abcdef";
const SteadyTime kT0 = SteadyTime{} + 1000s;

TEST(ServicePoll, AdvertisedListsSetThePollCapability) {
  const struct {
    const char* list;
    bool capable;
  } cases[] = {{"chat,relay,node-transport/v1", true},
               {" service-poll/v1\r\n", true},
               {"chat,\tnode-transport/v1 ,bootstrap", true},
               {"chess-arbiter/v1,node-transport/v2", false},
               {"", false}};
  for (const auto& c : cases) {
    ServicePollTable table;
    record_peer_capabilities(table, kPeer, "service-poll/v1", kT0);
    record_peer_capabilities(table, kPeer, c.list, kT0);  // each call replaces the verdict
    EXPECT_EQ(is_poll_capable(table, kPeer, kT0), c.capable) << c.list;
  }
  ServicePollTable table;
  record_peer_capabilities(table, kPeer, "service-poll/v1", kT0);
  EXPECT_TRUE(is_poll_capable(table, kPeer, kT0 + 300s));
  EXPECT_FALSE(is_poll_capable(table, kPeer, kT0 + 301s));
  EXPECT_FALSE(is_poll_capable(table, "other", kT0));
}

// Ids not in use are bounded, those that answered this node among them.
TEST(ServicePoll, CapabilitiesOfStrangersAreBoundedAndStaleOnesPruned) {
  ServicePollTable table;
  PeerDirectory directory;
  directory.note_in_use(kPeer, "10.0.0.1");
  const auto stranger = [](std::size_t i) {
    const std::string n = std::to_string(i);
    return "f" + std::string(31 - n.size(), '0') + n;
  };
  record_peer_capabilities(table, kPeer, "service-poll/v1", kT0, &directory);
  for (std::size_t i = 0; i <= kMaxStrangerServicePeers; ++i) {
    if (i % 2 == 0) directory.note_answered(stranger(i), "10.0.0.2");
    record_peer_capabilities(table, stranger(i), "service-poll/v1", kT0 + 1s, &directory);
  }
  // The oldest stranger gave way, though it answered; the peer in use was
  // never at stake.
  EXPECT_FALSE(is_poll_capable(table, stranger(0), kT0 + 1s));
  EXPECT_TRUE(is_poll_capable(table, stranger(1), kT0 + 1s));
  EXPECT_TRUE(is_poll_capable(table, kPeer, kT0 + 1s));
  {
    platform::MutexLock lock(table.mutex);
    EXPECT_EQ(table.peers.size(), kMaxStrangerServicePeers + 1);
  }
  // Past the freshness what was seen then is taken out as new ones come.
  record_peer_capabilities(table, "late", "chat", kT0 + 302s, &directory);
  platform::MutexLock lock(table.mutex);
  EXPECT_EQ(table.peers.size(), 1u);
  EXPECT_EQ(table.peers_seen.size(), 1u);
  EXPECT_EQ(table.strangers_seen.size(), 1u);
}

class ServicePollTickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServicePollEntry entry;
    entry.peer_id = kPeer;
    entry.capability = "chess-arbiter/v1";
    entry.service = "org.kivnodes.chess";
    entry.next_due = kT0 + 30s;
    platform::MutexLock lock(table_.mutex);
    table_.entries[service_poll_key(kPeer, "chess-arbiter/v1")] = entry;
  }
  ServicePollHooks hooks() {
    ServicePollHooks h;
    h.log_event = [this](std::string_view kind, std::string_view text) {
      events_.push_back(std::string(kind) + " " + std::string(text));
    };
    h.recover_channels = [this](std::string_view peer) { recovered_.emplace_back(peer); };
    h.make_packet = [this](std::string_view type, std::string_view to, std::string payload) {
      Packet p;
      p.id = "p" + std::to_string(++packet_count_);
      p.category = "CONTROL";
      p.type = std::string(type);
      p.to = std::string(to);
      p.payload = std::move(payload);
      return p;
    };
    h.queue_urgent = [this](const Packet& packet) { queued_.push_back(packet); };
    h.last_processed = [](std::string_view, std::string_view program) {
      return program == "org.kivnodes.chess" ? std::string("m-7") : std::string();
    };
    h.capabilities_text = [] { return std::string("chat,node-transport/v1"); };
    return h;
  }
  void tick(SteadyTime now) { service_poll_tick(table_, hooks(), now); }
  // What the contact runtime does when it sends the poll.
  void sent(SteadyTime now) {
    platform::MutexLock lock(table_.mutex);
    for (auto& [key, entry] : table_.entries) {
      if (!entry.outstanding_packet_id.empty()) entry.failure_time = now + 5s;
    }
  }

  ServicePollTable table_;
  std::vector<std::string> events_;
  std::vector<std::string> recovered_;
  std::vector<Packet> queued_;
  int packet_count_ = 0;
};

TEST_F(ServicePollTickTest, PollModeCarriesTheLastProcessedMarker) {
  record_peer_capabilities(table_, kPeer, "node-transport/v1", kT0);
  tick(kT0 + 29s);
  EXPECT_TRUE(queued_.empty());
  tick(kT0 + 30s);
  ASSERT_EQ(queued_.size(), 1u);
  EXPECT_EQ(queued_[0].type, "SERVICE_POLL");
  EXPECT_EQ(queued_[0].payload, "service=chess-arbiter/v1\nlast_processed=m-7\n");
  EXPECT_EQ(events_, std::vector<std::string>{"SERVICE_POLL_TX peer=" + kPeer +
                                              " service=chess-arbiter/v1 mode=service-poll "
                                              "marker=m-7"});
  platform::MutexLock lock(table_.mutex);
  EXPECT_EQ(table_.entries.begin()->second.outstanding_packet_id, "p1");
  EXPECT_EQ(table_.entries.begin()->second.next_due, kT0 + 60s);
}

TEST_F(ServicePollTickTest, StaleAdvertisementFallsBackToLegacyBootstrap) {
  record_peer_capabilities(table_, kPeer, "service-poll/v1", kT0 + 30s - 301s);
  tick(kT0 + 30s);
  ASSERT_EQ(queued_.size(), 1u);
  EXPECT_EQ(queued_[0].type, "BOOTSTRAP_REQUEST");
  EXPECT_EQ(queued_[0].payload, "chat,node-transport/v1");
  EXPECT_EQ(events_.back(), "SERVICE_POLL_TX peer=" + kPeer +
                                " service=chess-arbiter/v1 mode=legacy-bootstrap marker=");
}

TEST_F(ServicePollTickTest, SecondUnansweredPollRecoversTheChannels) {
  tick(kT0 + 30s);  // first poll
  sent(kT0 + 30s);
  tick(kT0 + 34s);  // reply deadline not yet passed
  EXPECT_EQ(queued_.size(), 1u);
  tick(kT0 + 35s);  // first miss: due again 5 s later
  EXPECT_TRUE(recovered_.empty());
  EXPECT_EQ(queued_.size(), 1u);
  tick(kT0 + 40s);  // second poll
  ASSERT_EQ(queued_.size(), 2u);
  sent(kT0 + 40s);
  tick(kT0 + 45s);  // second miss
  EXPECT_EQ(recovered_, std::vector<std::string>{kPeer});
  EXPECT_NE(std::find(events_.begin(), events_.end(),
                      "CHANNEL_RECOVER peer=" + kPeer + " reason=two_unanswered_service_probes"),
            events_.end());
  platform::MutexLock lock(table_.mutex);
  const ServicePollEntry& entry = table_.entries.begin()->second;
  EXPECT_EQ(entry.unanswered, 0);
  EXPECT_TRUE(entry.outstanding_packet_id.empty());
  EXPECT_EQ(entry.next_due, kT0 + 50s);  // the entry keeps polling
}

}  // namespace
}  // namespace node
