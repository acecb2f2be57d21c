#include "node/routes/reach.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/core/packet_sender.h"

namespace node {
namespace {

using namespace std::chrono_literals;

const std::string kOwn = "00000000000000000000000000000000";
const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kC = "cccccccccccccccccccccccccccccccc";
constexpr std::int64_t kNow = 1'700'000'000;

// A node whose every way is a recorder: `calls` lists "<way> <peer>".
class ReachTest : public ::testing::Test {
 protected:
  ReachTest() {
    c_.own_id = kOwn;
    c_.is_relay_only = [this] { return relay_only_; };
    c_.reload_relay_only = [this] { calls_.push_back("reload"); };
    c_.send_packet_on_peer_link = [this](std::string_view peer, const Packet&, bool) {
      if (linked_ == peer && busy_writes_ > 0) {
        --busy_writes_;
        set_send_skipped(true);  // another writer holds the link
        return record("link", peer, false);
      }
      return record("link", peer, linked_ == peer && link_works_);
    };
    c_.has_link_to_peer = [this](std::string_view peer) { return linked_ == peer; };
    c_.send_packet_to_peer = [this](std::string_view peer, const Packet&, bool) {
      return record("peer", peer, reachable_ == peer);
    };
    c_.send_packet_to_endpoint = [this](std::string_view host, int, std::string_view, const Packet&,
                                        bool) { return record("endpoint", host, false); };
    c_.send_to_peer_or_probe = [this](std::string_view peer, const Packet&, bool, bool) {
      return record("probe-send", peer, false);
    };
    c_.send_via_punch = [this](std::string_view peer, const Packet&, bool) {
      return record("punch", peer, false);
    };
    c_.send_via_relay_circuit = [this](std::string_view peer, const Packet&, bool) {
      return record("relay", peer, false);
    };
    c_.start_route_recovery = [this](std::string_view peer) { record("recovery", peer, true); };
    c_.schedule_contact_probe = [this](std::string_view peer, bool) {
      record("contact", peer, true);
    };
    c_.is_running = [] { return true; };
    c_.peer_list = [this] { return peer_list_; };
    c_.load_soft_peers = [this] { return soft_; };
    c_.resolved_routes = &routes_;
    c_.pending = &pending_;
    c_.polls = &polls_;
    c_.log_event = [this](std::string_view kind, std::string_view text) {
      events_.push_back(std::string(kind) + " " + std::string(text));
    };
    c_.unix_now = [] { return kNow; };
    c_.steady_now = [this] { return steady_; };
  }

  bool record(const char* way, std::string_view peer, bool result) {
    calls_.push_back(std::string(way) + " " + std::string(peer));
    return result;
  }

  static Packet packet(std::string_view category, std::string from = kOwn, std::string to = kA) {
    Packet p = init_packet();
    p.id = "p-1";
    p.from = std::move(from);
    p.to = std::move(to);
    p.category = std::string(category);
    p.type = "T";
    return p;
  }

  bool called(const std::string& call) const {
    return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
  }

  ReachContext c_;
  bool relay_only_ = false;
  std::string linked_;
  int busy_writes_ = 0;
  bool link_works_ = true;
  std::string reachable_;
  std::vector<Peer> peer_list_;
  std::vector<SoftPeerRecord> soft_;
  ResolvedRouteTable routes_;
  PendingPacketTable pending_;
  ServicePollTable polls_;
  SteadyTime steady_ = SteadyTime{} + 1h;
  std::vector<std::string> calls_;
  std::vector<std::string> events_;
};

TEST_F(ReachTest, ForceRelayKeepsDataOffTheDirectLink) {
  relay_only_ = true;
  linked_ = kA;
  reachable_ = kA;
  EXPECT_FALSE(try_send_to_peer(c_, kA, packet("DATA"), false));
  EXPECT_EQ(calls_, std::vector<std::string>{"relay " + kA});

  calls_.clear();
  route_data_packet(c_, packet("DATA"));
  EXPECT_EQ(calls_, (std::vector<std::string>{"reload", "relay " + kA, "recovery " + kA}));
  EXPECT_EQ(events_, std::vector<std::string>{"AUTO_RELAY_WAIT peer=" + kA + " id=p-1"});

  // Control packets still use the link.
  calls_.clear();
  EXPECT_TRUE(try_send_to_peer(c_, kA, packet("CONTROL"), false));
  EXPECT_EQ(calls_, std::vector<std::string>{"link " + kA});
}

TEST_F(ReachTest, AFailedLinkIsNotBypassed) {
  linked_ = kA;
  link_works_ = false;
  EXPECT_FALSE(try_send_to_peer(c_, kA, packet("DATA"), false));
  EXPECT_EQ(calls_, std::vector<std::string>{"link " + kA});
}

// A link whose writer is busy with another frame is waited for a few
// short tries (the packet is not moved to another way, and the attempt
// does not fail for a moment's contention).
TEST_F(ReachTest, ABusyLinkIsWaitedOutNotBypassed) {
  linked_ = kA;
  busy_writes_ = 2;
  EXPECT_TRUE(try_send_to_peer(c_, kA, packet("MAIL"), false));
  EXPECT_EQ(calls_, (std::vector<std::string>{"link " + kA, "link " + kA, "link " + kA}));
  calls_.clear();
  busy_writes_ = 10;
  EXPECT_FALSE(try_send_to_peer(c_, kA, packet("MAIL"), false));
  EXPECT_EQ(calls_, std::vector<std::string>(4, "link " + kA));
}

TEST_F(ReachTest, PunchAndRelayOnlyWhileTheDeadlineLasts) {
  {
    ScopedDeadline passed(0);
    EXPECT_FALSE(try_send_to_peer(c_, kA, packet("DATA"), false));
  }
  EXPECT_EQ(calls_, std::vector<std::string>{"link " + kA});
  calls_.clear();
  EXPECT_FALSE(try_send_to_peer(c_, kA, packet("DATA"), false));
  EXPECT_EQ(calls_, (std::vector<std::string>{"link " + kA, "punch " + kA, "relay " + kA}));
}

TEST_F(ReachTest, APacketNoWayCarriedOpensACircuitBesideThePunchedRoute) {
  std::string report = "relay circuit opening: c-1";
  c_.open_relay_beside_punch = [&](std::string_view peer) {
    record("beside", peer, true);
    return report;
  };
  EXPECT_FALSE(try_send_to_peer(c_, kA, packet("MAIL"), false));
  EXPECT_EQ(calls_, (std::vector<std::string>{"link " + kA, "punch " + kA, "relay " + kA,
                                              "beside " + kA}));
  EXPECT_EQ(events_,
            std::vector<std::string>{"PUNCH_FALLBACK_RELAY target=" + kA + " " + report});
  // Nothing started: no event.
  events_.clear();
  report.clear();
  EXPECT_FALSE(try_send_to_peer(c_, kA, packet("MAIL"), false));
  EXPECT_TRUE(events_.empty());
  // Relay only, or a passed deadline: nothing beside the circuit.
  calls_.clear();
  relay_only_ = true;
  EXPECT_FALSE(try_send_to_peer(c_, kA, packet("MAIL"), false));
  EXPECT_EQ(calls_, std::vector<std::string>{"relay " + kA});
  relay_only_ = false;
  calls_.clear();
  {
    ScopedDeadline passed(0);
    EXPECT_FALSE(try_send_to_peer(c_, kA, packet("MAIL"), false));
  }
  EXPECT_EQ(calls_, std::vector<std::string>{"link " + kA});
}

TEST_F(ReachTest, OwnDataWaitsWhenItsResolvedRouteLeadsThroughAnotherNode) {
  routes_.put(kA, ResolvedRoute{Peer{kB, "10.0.0.2", 2}, 2, steady_});
  route_data_packet(c_, packet("DATA"));
  EXPECT_FALSE(called("peer " + kB));
  EXPECT_EQ(events_.back(), "AUTO_ROUTE_QUEUE peer=" + kA + " id=p-1 reason=await_punch_or_relay");

  // Another node's packet may take the route; a route that fails is dropped.
  calls_.clear();
  route_data_packet(c_, packet("DATA", kC));
  EXPECT_TRUE(called("peer " + kB));
  EXPECT_TRUE(called("endpoint 10.0.0.2"));
  EXPECT_FALSE(routes_.find(kA));
}

TEST_F(ReachTest, OwnDataWithNoWayStartsRecoveryOthersAreFlooded) {
  peer_list_ = {Peer{kB, "10.0.0.2", 2}, Peer{kOwn, "10.0.0.9", 9}, Peer{kC, "10.0.0.3", 3}};
  route_data_packet(c_, packet("DATA"));
  EXPECT_TRUE(called("recovery " + kA));
  EXPECT_EQ(events_.back(), "AUTO_ROUTE_QUEUE peer=" + kA + " id=p-1");

  events_.clear();
  route_data_packet(c_, packet("DATA", kC, ""));
  EXPECT_EQ(events_,
            (std::vector<std::string>{"BROADCAST p-1 -> " + kB, "BROADCAST p-1 -> " + kC}));
}

TEST_F(ReachTest, ForwardingNeverSendsToTheExcludedNode) {
  peer_list_ = {Peer{kA, "10.0.0.1", 1}, Peer{kB, "10.0.0.2", 2}};
  routes_.put(kA, ResolvedRoute{Peer{kA, "10.0.0.1", 1}, 1, steady_});
  forward_data_packet(c_, packet("DATA", kC), kA);
  for (const std::string& call : calls_) {
    EXPECT_EQ(call.find(kA), std::string::npos) << call;
    EXPECT_EQ(call.find("10.0.0.1"), std::string::npos) << call;
  }
  EXPECT_TRUE(called("peer " + kB));
  EXPECT_TRUE(called("endpoint 10.0.0.2"));
}

TEST_F(ReachTest, BestEndpointScoresPeerListAgainstSoftPeers) {
  peer_list_ = {Peer{kA, "10.0.0.1", 1}};
  SoftPeerRecord soft;
  soft.endpoint = Peer{kA, "10.0.0.5", 5};
  soft.first_seen = kNow;
  soft.last_seen = kNow;
  soft.seen_count = 3;
  soft_ = {soft};
  EXPECT_EQ(best_peer_endpoint(c_, kA)->host, "10.0.0.1");  // 1.5 is not less than 1.5
  soft_[0].seen_count = 4;
  EXPECT_EQ(best_peer_endpoint(c_, kA)->host, "10.0.0.5");  // 2.0
  soft_[0].last_seen = kNow - 60000;                        // 2.0 x e^-0.3 = 1.48
  EXPECT_EQ(best_peer_endpoint(c_, kA)->host, "10.0.0.1");
  EXPECT_FALSE(best_peer_endpoint(c_, kB));
}

TEST_F(ReachTest, QueueingStoresOrKeepsThePacketPending) {
  std::vector<std::string> stored;
  c_.enqueue_transaction = [&](const Packet& p, bool, bool priority) {
    EXPECT_TRUE(priority);
    if (p.category != "RELAY") return false;
    stored.push_back(p.id);
    return true;
  };
  queue_outbound_packet(c_, packet("RELAY"), false);
  EXPECT_EQ(stored, std::vector<std::string>{"p-1"});
  EXPECT_EQ(events_.back(), "TRANSACTION_QUEUED id=p-1 target=" + kA);
  {
    platform::MutexLock lock(polls_.mutex);
    EXPECT_EQ(polls_.entries.size(), 1u);  // the peer now gets polled
  }

  calls_.clear();
  events_.clear();
  queue_outbound_packet(c_, packet("CONTROL"), false);
  EXPECT_TRUE(pending_.contains("p-1"));
  EXPECT_EQ(events_, std::vector<std::string>{"AUTO_ROUTE_QUEUE id=p-1 target=" + kA});
  EXPECT_EQ(calls_, (std::vector<std::string>{"probe-send " + kA, "recovery " + kA}));

  // Data that cannot be stored is not kept here.
  pending_.clear();
  queue_outbound_packet(c_, packet("MAIL"), false);
  EXPECT_FALSE(pending_.contains("p-1"));
}

TEST_F(ReachTest, ContactSendsWithinASecondAndRestoreTheCallersDeadline) {
  ScopedDeadline outer(60000);
  const SteadyTime before = thread_send_deadline();
  std::chrono::steady_clock::duration left{};
  c_.send_packet_on_peer_link = [&](std::string_view, const Packet&, bool) {
    left = thread_send_deadline() - std::chrono::steady_clock::now();
    return true;
  };
  {
    platform::MutexLock lock(polls_.mutex);
    ServicePollEntry entry;
    entry.peer_id = kA;
    entry.outstanding_packet_id = "p-1";
    polls_.entries["k"] = entry;
  }
  EXPECT_TRUE(contact_send_packet(c_, packet("CONTROL"), true));
  EXPECT_LE(left, 1000ms);
  EXPECT_EQ(thread_send_deadline(), before);
  {
    platform::MutexLock lock(polls_.mutex);
    EXPECT_EQ(polls_.entries["k"].failure_time, steady_ + 5s);
  }
  c_.send_packet_on_peer_link = [](std::string_view, const Packet&, bool) { return false; };
  calls_.clear();
  EXPECT_FALSE(contact_send_packet(c_, packet("CONTROL"), true));
  EXPECT_TRUE(called("contact " + kA));
}

}  // namespace
}  // namespace node
