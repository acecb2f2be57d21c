#include "node/routes/peer_refresh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "node/core/test_temp_dir.h"

namespace node {
namespace {

const std::string kOwn = "00000000000000000000000000000000";
constexpr std::int64_t kStart = 1'700'000'000;

std::string id(int n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

class PeerRefreshTest : public ::testing::Test {
 protected:
  PeerRefreshTest() {
    RouteStoreOptions options;
    options.dir = dir_.path();
    options.own_id = kOwn;
    options.route_file_mutex = &mutex_;
    options.directory = &directory_;
    options.clock = [this] { return now_; };
    store_ = std::make_unique<RouteStore>(std::move(options));
    context_ = std::unique_ptr<RefreshContext>(new RefreshContext{*store_, {}, {}, {}, {}, {}, {}});
    context_->is_running = [] { return true; };
    context_->is_bootstrap_mode = [this] { return bootstrap_mode_; };
    context_->send_refresh_request = [this](const Peer& peer) { refreshed_.push_back(peer.port); };
    context_->send_bootstrap_request = [this](const Peer& peer, std::string_view note) {
      probed_.push_back(std::string(note) + " " + std::to_string(peer.port));
    };
    context_->log_event = [this](std::string_view kind, std::string_view text) {
      events_.push_back(std::string(kind) + " " + std::string(text));
      passes_[std::string(kind)].push_back(now_ - kStart);
    };
    context_->uniform = [] { return 0.5; };
  }

  void write_bootstrap(int count, bool own_first = false) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      text +=
          (own_first && i == 0 ? kOwn : id(i + 1)) + " 10.0.0.1:" + std::to_string(i + 1) + "\n";
    }
    dir_.write(kBootstrapFileName, text);
  }

  testing::TempDir dir_;
  platform::Mutex mutex_;
  PeerDirectory directory_;
  std::int64_t now_ = kStart;
  bool bootstrap_mode_ = false;
  std::unique_ptr<RouteStore> store_;
  std::unique_ptr<RefreshContext> context_;
  std::vector<int> refreshed_;
  std::vector<std::string> probed_;
  std::vector<std::string> events_;
  std::map<std::string, std::vector<std::int64_t>> passes_;
};

TEST_F(PeerRefreshTest, BootstrapPassesRotateInBatchesOfThree) {
  write_bootstrap(5);
  std::size_t cursor = 0;
  for (int pass = 0; pass < 3; ++pass) refresh_bootstrap_peers(*context_, cursor);
  EXPECT_EQ(refreshed_, (std::vector<int>{1, 2, 3, 4, 5, 1, 2, 3, 4}));
  EXPECT_EQ(events_.back(), "REFRESH_BOOTSTRAP sent=3/3");

  write_bootstrap(1);
  cursor = 0;
  refresh_bootstrap_peers(*context_, cursor);
  EXPECT_EQ(events_.back(), "REFRESH_BOOTSTRAP sent=1/1");
  write_bootstrap(1, /*own_first=*/true);
  refresh_bootstrap_peers(*context_, cursor);
  EXPECT_EQ(events_.back(), "REFRESH_BOOTSTRAP sent=0/1");
}

TEST_F(PeerRefreshTest, PassesRunAtTheirIntervalsAndNotInBootstrapMode) {
  write_bootstrap(1);
  const auto clock = [this] { return now_; };
  RefreshSchedule schedule = start_refresh_schedule(now_);
  for (; now_ < kStart + 2000; ++now_) refresh_tick(*context_, schedule, clock);
  const std::vector<std::int64_t> bootstrap(passes_["REFRESH_BOOTSTRAP"].begin(),
                                            passes_["REFRESH_BOOTSTRAP"].begin() + 3);
  EXPECT_EQ(bootstrap, (std::vector<std::int64_t>{0, 10, 20}));
  EXPECT_EQ(passes_["REFRESH_PEERS"],
            (std::vector<std::int64_t>{30, 330, 630, 930, 1230, 1530, 1830}));
  EXPECT_EQ(passes_["REFRESH_SOFT"], (std::vector<std::int64_t>{60, 1860}));
  EXPECT_NE(std::find(events_.begin(), events_.end(), "REFRESH_PEERS checked=0"), events_.end());

  // The jitter spreads each period over 80 % to 120 % of its base.
  EXPECT_EQ(refresh_delay(10, 0.0), 8);
  EXPECT_EQ(refresh_delay(10, 0.999999), 11);
  EXPECT_EQ(refresh_delay(1800, 0.999999), 2159);
  EXPECT_EQ(refresh_delay(1, 0.0), 1);

  events_.clear();
  bootstrap_mode_ = true;
  for (const std::int64_t end = now_ + 4000; now_ < end; ++now_) {
    refresh_tick(*context_, schedule, clock);
  }
  EXPECT_TRUE(events_.empty());
}

TEST_F(PeerRefreshTest, KnownPeersPassTakesTheNewestThenTheOldest) {
  std::vector<PeerFileRecord> records;
  for (int i = 1; i <= 12; ++i) {
    PeerFileRecord r;
    r.endpoint = Peer{id(i), "10.0.0.1", i};
    r.first_seen = 1;
    r.last_success = static_cast<std::uint64_t>(i * 100);
    records.push_back(r);
  }
  records.push_back(records[0]);  // a duplicate counts once
  PeerFileRecord own = records[0];
  own.endpoint.node_id = kOwn;
  records.push_back(own);
  std::vector<int> ports;
  for (const Peer& p : choose_known_peers(records, kOwn)) ports.push_back(p.port);
  EXPECT_EQ(ports, (std::vector<int>{12, 11, 10, 9, 8, 1, 2, 3, 4, 5}));

  std::string text;
  for (const PeerFileRecord& r : records) text += format_peer_file_record(r) + "\n";
  dir_.write(kPeersFileName, text);
  refresh_peers(*context_);
  EXPECT_EQ(probed_.size(), 10u);
  EXPECT_EQ(probed_.front(), "peer 12");
  EXPECT_EQ(events_.back(), "REFRESH_PEERS checked=10");
}

TEST_F(PeerRefreshTest, SoftPeersPassTakesTheMostSeenTheOldestAndSomeMore) {
  std::vector<SoftPeerRecord> records;
  for (int i = 1; i <= 20; ++i) {
    SoftPeerRecord r;
    r.endpoint = Peer{id(i), "10.0.0.1", i};
    r.first_seen = 1;
    r.last_seen = static_cast<std::uint64_t>(1000 - i);
    r.seen_count = i == 20 ? 50 : 1;
    records.push_back(r);
  }
  const std::vector<Peer> chosen = choose_soft_peers(records, kOwn);
  ASSERT_EQ(chosen.size(), 10u);
  EXPECT_EQ(chosen[0].port, 20);  // the most seen
  EXPECT_EQ(chosen[5].port, 19);  // then the oldest sightings
}

TEST_F(PeerRefreshTest, UnansweredRequestCountsAFailureAnsweredOneNothing) {
  dir_.write(kSoftPeersFileName, id(1) + " 10.0.0.1 1 100 100 1 0 -\n");
  ControlTables tables;
  {
    platform::MutexLock lock(tables.bootstrap_mutex);
    tables.bootstrap_requests["r1"] = {Peer{id(1), "10.0.0.1", 1}, "soft", kStart};
  }
  bool waited = false;
  run_peer_maintenance(*context_, tables, "r1", [&] { return waited = true; });
  EXPECT_TRUE(waited);
  EXPECT_EQ(dir_.read(kSoftPeersFileName), id(1) + " 10.0.0.1 1 100 100 1 1 -\r\n");
  run_peer_maintenance(*context_, tables, "r1", [] { return true; });
  EXPECT_EQ(dir_.read(kSoftPeersFileName), id(1) + " 10.0.0.1 1 100 100 1 1 -\r\n");
}

TEST_F(PeerRefreshTest, DiscoveredEndpointsAreGreetedOnce) {
  std::vector<Peer> peer_list;
  std::vector<int> greeted;
  CandidateContext c;
  c.own_id = kOwn;
  c.add_to_peer_list = [&](const Peer& peer) -> std::optional<Peer> {
    for (const Peer& p : peer_list) {
      if (p.node_id == peer.node_id) return p;
    }
    peer_list.push_back(peer);
    return std::nullopt;
  };
  c.send_hello = [&](const Peer& peer) { greeted.push_back(peer.port); };
  c.log_event = context_->log_event;
  add_peer_candidate(c, Peer{id(1), "10.0.0.1", 1});
  add_peer_candidate(c, Peer{id(1), "10.0.0.1", 1});
  add_peer_candidate(c, Peer{id(1), "10.0.0.1", 2});
  add_peer_candidate(c, Peer{kOwn, "10.0.0.1", 3});
  add_peer_candidate(c, Peer{id(2), "", 3});
  add_peer_candidate(c, Peer{id(2), "10.0.0.1", 70000});
  EXPECT_EQ(greeted, (std::vector<int>{1, 2}));
  EXPECT_EQ(events_, (std::vector<std::string>{"PEER_NEW " + id(1) + " 10.0.0.1:1",
                                               "PEER_CANDIDATE " + id(1) + " 10.0.0.1:2"}));
  EXPECT_EQ(peer_list.size(), 1u);
}

}  // namespace
}  // namespace node
