#include "node/mail/delivery_lanes.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "node/core/peer_directory.h"
#include "node/mail/mail_test_util.h"
#include "platform/net/net.h"

namespace node {
namespace {

using namespace std::chrono_literals;

const std::string kPeer = "0123456789abcdef0123456789abcdef";

Packet chess_move(const std::string& id) {
  Packet p = init_packet();
  p.id = id;
  p.to = kPeer;
  p.category = "DATA";
  p.type = "CHAT";
  p.ttl = 5;
  p.payload = "chess move " + id;
  return p;
}

class DeliveryLanesTest : public MailNodeTest {
 protected:
  std::optional<PersistentTransaction> claim(std::int64_t now, LaneClass lane_class) {
    auto claimed = node_->transactions().claim_due_transactions(now, "", 1, -1, lane_class);
    if (claimed.empty()) return std::nullopt;
    return claimed.front();
  }
  std::int64_t next_attempt(const std::string& id) {
    return node_->transactions().find_transaction(id)->next_attempt;
  }
};

TEST_F(DeliveryLanesTest, AttemptNotesThePendingPacketAndReschedules) {
  Packet p = chess_move("m1");
  p.category = "MAIL";
  p.type = "MAIL_SEND";
  ASSERT_TRUE(node_->transactions().enqueue_transaction(p, false, true, kNow));
  const auto t = claim(kNow, LaneClass::ordinary);
  ASSERT_TRUE(t);
  // Not running: nothing is sent, the attempt still ends and is logged.
  EXPECT_FALSE(attempt_delivery(*node_, *sender_, *t, "immediate"));
  {
    platform::MutexLock lock(pending_.mutex);
    ASSERT_EQ(pending_.pending.count("m1"), 1u);
    EXPECT_EQ(pending_.pending.at("m1").attempts, 0);
    EXPECT_EQ(pending_.pending.at("m1").last_sent, kNow);
  }
  EXPECT_EQ(next_attempt("m1"), kNow + 10);
  EXPECT_TRUE(node_->transactions().in_flight_ids().empty());
  const std::vector<std::string> finished = events_of("DELIVERY_ATTEMPT_FINISHED");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].rfind("id=m1 lane=immediate elapsed_ms=", 0), 0u) << finished[0];
  EXPECT_TRUE(finished[0].ends_with(" sent=0"));
}

TEST_F(DeliveryLanesTest, ChessMovesRetryAfterOneSecondUnsentAndThreeSent) {
  start_node();
  ASSERT_TRUE(node_->transactions().enqueue_transaction(chess_move("c1"), false, true, kNow));
  auto t = claim(kNow, LaneClass::gameplay);
  ASSERT_TRUE(t);
  EXPECT_FALSE(attempt_delivery(*node_, *sender_, *t, "gameplay"));
  EXPECT_EQ(next_attempt("c1"), kNow + 1);

  // A peer that accepts connections: the move goes out.
  auto listener = platform::net::TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  peer_directory().note_runtime_peer(kPeer, "127.0.0.1", listener->port(), kNoLink);
  t = claim(kNow + 1, LaneClass::gameplay);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->attempts, 1);
  EXPECT_TRUE(attempt_delivery(*node_, *sender_, *t, "gameplay"));
  EXPECT_EQ(next_attempt("c1"), kNow + 3);
}

TEST_F(DeliveryLanesTest, LaneTickHandsTheClaimToTheDeliverCallback) {
  std::vector<std::string> delivered;
  DeliveryWorkers workers(
      node_->transactions(), [] { return std::vector<std::string>{}; },
      [&delivered](const PersistentTransaction& t, const std::string& lane) {
        delivered.push_back(t.packet.id + "@" + lane);
        return true;
      });
  Packet mail = chess_move("a");
  mail.category = "MAIL";
  mail.type = "MAIL_SEND";
  ASSERT_TRUE(node_->transactions().enqueue_transaction(mail, false, false, kNow));
  EXPECT_FALSE(delivery_lane_tick(workers, "immediate", 1, LaneClass::ordinary, kNow));
  EXPECT_TRUE(delivery_lane_tick(workers, "background", 0, LaneClass::ordinary, kNow));
  EXPECT_FALSE(delivery_lane_tick(workers, "background", 0, LaneClass::ordinary, kNow));
  EXPECT_EQ(delivered, std::vector<std::string>{"a@background"});
}

TEST_F(DeliveryLanesTest, ConnectedBacklogServesConnectedPeersInTurn) {
  std::vector<std::string> connected = {"c", "b", "c", "zz"};
  std::vector<std::string> delivered;
  DeliveryWorkers workers(
      node_->transactions(), [&connected] { return connected; },
      [&delivered](const PersistentTransaction& t, const std::string& lane) {
        delivered.push_back(t.packet.id + "@" + lane);
        return true;
      });
  workers.start_delivery_workers({}, {}, {});
  int n = 0;
  for (const char* to : {"b", "c", "b", "c"}) {
    Packet p = chess_move("t" + std::to_string(++n) + to);
    p.to = to;
    p.category = "MAIL";
    p.type = "MAIL_SEND";
    ASSERT_TRUE(node_->transactions().enqueue_transaction(p, false, false, kNow));
  }
  EXPECT_EQ(connected_backlog_tick(workers, "b", kNow), "c");
  EXPECT_EQ(connected_backlog_tick(workers, "c", kNow), "b");
  EXPECT_EQ(connected_backlog_tick(workers, "", kNow), "b");
  EXPECT_EQ(connected_backlog_tick(workers, "zz", kNow), "c");
  EXPECT_EQ(connected_backlog_tick(workers, "b", kNow), std::nullopt);
  ASSERT_EQ(delivered.size(), 4u);
  for (const std::string& d : delivered) EXPECT_TRUE(d.ends_with("@connected-backlog")) << d;
  connected.clear();
  EXPECT_EQ(connected_backlog_tick(workers, "", kNow + 1000), std::nullopt);
  workers.stop_delivery_workers();
}

// Every send the routes layer was asked for, by packet id.
class OneLaneTest : public DeliveryLanesTest {
 protected:
  void SetUp() override {
    route_send_ = [this](std::string_view, const Packet& p) {
      std::lock_guard<std::mutex> lock(sends_mutex_);
      ++sends_[p.id];
      return true;
    };
    DeliveryLanesTest::SetUp();
  }
  int sends(const std::string& id) {
    std::lock_guard<std::mutex> lock(sends_mutex_);
    return sends_[id];
  }
  std::mutex sends_mutex_;
  std::map<std::string, int> sends_;
};

TEST_F(OneLaneTest, AMailSentByOneLaneIsNotSentAgainByAnotherWhenItsPeerWakes) {
  start_node();
  Packet mail = chess_move("m1");
  mail.category = "MAIL";
  mail.type = "MAIL_SEND";
  ASSERT_TRUE(node_->transactions().enqueue_transaction(mail, false, true, kNow));
  DeliveryWorkers workers(
      node_->transactions(), [] { return std::vector<std::string>{kPeer}; },
      [this](const PersistentTransaction& t, const std::string& lane) {
        return attempt_delivery(*node_, *sender_, t, lane);
      });
  workers.start_delivery_workers({}, {}, {});
  ASSERT_TRUE(delivery_lane_tick(workers, "immediate", 1, LaneClass::ordinary, kNow));
  EXPECT_EQ(sends("m1"), 1);
  // Another packet of the peer arrives before m1's acknowledgement: the
  // wake passes m1 over, and no other lane takes it.
  EXPECT_EQ(
      node_->transactions().expedite_transactions_for_peer(kPeer, kWakeTransactionBound, kNow + 1),
      0);
  EXPECT_EQ(connected_backlog_tick(workers, "", kNow + 1), std::nullopt);
  EXPECT_FALSE(delivery_lane_tick(workers, "background", 0, LaneClass::ordinary, kNow + 1));
  EXPECT_EQ(sends("m1"), 1);
  // Unacknowledged, it goes again at its own retry time, on one lane.
  EXPECT_EQ(connected_backlog_tick(workers, "", kNow + 10), kPeer);
  EXPECT_FALSE(delivery_lane_tick(workers, "background", 0, LaneClass::ordinary, kNow + 10));
  EXPECT_EQ(sends("m1"), 2);
  workers.stop_delivery_workers();
}

TEST_F(DeliveryLanesTest, StoppedWorkersEndTheirLanesAtOnce) {
  DeliveryWorkers workers(
      node_->transactions(), [] { return std::vector<std::string>{}; },
      [](const PersistentTransaction&, const std::string&) { return false; });
  Node& node = *node_;
  workers.start_delivery_workers(
      [&](const DeliveryWorkers::Lane& lane) {
        run_delivery_lane(node, workers, lane.name, lane.class_filter,
                          static_cast<LaneClass>(lane.lane_number));
      },
      [&] { run_connected_backlog(node, workers); }, {});
  EXPECT_EQ(workers.thread_count(), 7u);
  const auto asked = std::chrono::steady_clock::now();
  workers.stop_delivery_workers();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 90ms);
}

}  // namespace
}  // namespace node
