#include "node/routes/route_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "node/core/network_rules.h"
#include "node/core/test_temp_dir.h"

namespace node {
namespace {

const std::string kOwn = "00000000000000000000000000000000";
const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kC = "cccccccccccccccccccccccccccccccc";
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kHour = 3600;

class RouteStoreTest : public ::testing::Test {
 protected:
  RouteStoreTest() {
    directory_.set_own_node_id(kOwn);
    store_ = std::make_unique<RouteStore>(options());
  }

  RouteStoreOptions options() {
    RouteStoreOptions options;
    options.dir = dir_.path();
    options.own_id = kOwn;
    options.route_file_mutex = &mutex_;
    options.directory = &directory_;
    options.log_event = [this](std::string_view kind, std::string_view text) {
      std::lock_guard<std::mutex> lock(events_mutex_);
      events_.push_back(std::string(kind) + " " + std::string(text));
    };
    options.clock = [this] { return now_; };
    return options;
  }

  std::string soft() const { return dir_.read(kSoftPeersFileName); }
  std::filesystem::file_time_type written_at(std::string_view name) const {
    return std::filesystem::last_write_time(dir_ / name);
  }
  std::string peers() const { return dir_.read(kPeersFileName); }
  bool has_event(const std::string& line) const {
    return std::find(events_.begin(), events_.end(), line) != events_.end();
  }

  testing::TempDir dir_;
  platform::Mutex mutex_;
  PeerDirectory directory_;
  std::mutex events_mutex_;  // a test may run the store on several threads
  std::vector<std::string> events_;
  std::int64_t now_ = kNow;
  std::unique_ptr<RouteStore> store_;
};

TEST_F(RouteStoreTest, PacketsFromBootstrapKnownAndNewEndpoints) {
  dir_.write(kBootstrapFileName, kA + " 10.0.0.1:1\n");
  dir_.write(kPeersFileName, kB + " 10.0.0.2 2 100 0 0 0 0 -\n");
  store_->refresh_peer_entry(Peer{kA, "10.0.0.1", 1});
  EXPECT_FALSE(dir_.exists(kSoftPeersFileName));

  store_->refresh_peer_entry(Peer{kB, "10.0.0.2", 2});
  EXPECT_EQ(peers(), kB + " 10.0.0.2 2 100 1700000000 0 0 0 " + kB + "\r\n");
  // At most once a minute per endpoint.
  now_ += 59;
  store_->refresh_peer_entry(Peer{kB, "10.0.0.2", 2});
  EXPECT_NE(peers().find(" 1700000000 "), std::string::npos);
  now_ += 1;
  store_->refresh_peer_entry(Peer{kB, "10.0.0.2", 2});
  EXPECT_NE(peers().find(" 1700000060 "), std::string::npos);

  store_->refresh_peer_entry(Peer{kC, "10.0.0.3", 3});
  store_->flush();
  EXPECT_EQ(soft(), kC + " 10.0.0.3 3 1700000060 1700000060 0 0 " + kC + "\r\n");
  EXPECT_TRUE(has_event("PEER_EVENT " + kC + " 10.0.0.3 3 2"));
  ASSERT_EQ(directory_.peer_endpoints_of(kC).size(), 1u);

  // The own id and invalid endpoints change nothing.
  store_->refresh_peer_entry(Peer{kOwn, "10.0.0.4", 4});
  store_->refresh_peer_entry(Peer{"dd", "10.0.0.4", 4});
  store_->flush();
  EXPECT_EQ(soft(), kC + " 10.0.0.3 3 1700000060 1700000060 0 0 " + kC + "\r\n");
}

TEST_F(RouteStoreTest, PeerListsBecomeSoftPeersAndVouchForKnownOnes) {
  dir_.write(kPeersFileName, kB + " 10.0.0.2 2 100 0 0 0 0 " + kA + "\n");
  const std::string list = kC + " 10.0.0.3 3\n" + kC + " 10.0.0.3 3\n" + kOwn +
                           " 10.0.0.9 9\ncapabilities=chat\n" + kC + " host.example 3\n" + kC +
                           " 10.0.0.3 0\n" + kC + " 10.0.0.3 3 extra\n" + kB + " 10.0.0.2 2\n";
  // A sender id of 31 digits: the list is ignored.
  store_->handle_peers(list, kA.substr(1));
  store_->flush();
  EXPECT_FALSE(dir_.exists(kSoftPeersFileName));

  // kA is first in kB's reporters already: peers.dat is not written.
  dir_.write(kPeersFileName, kB + " 10.0.0.2 2 100 0 0 0 0 " + kA + "\n");
  store_->handle_peers(list, kA);
  store_->flush();
  EXPECT_EQ(soft(), kC + " 10.0.0.3 3 1700000000 1700000000 1 0 " + kA + "\r\n");
  EXPECT_EQ(peers(), kB + " 10.0.0.2 2 100 0 0 0 0 " + kA + "\n");

  // Backslash-n pairs read as line breaks; another sender is put first.
  now_ += 5;
  std::string escaped = list;
  for (std::size_t at = escaped.find('\n'); at != std::string::npos; at = escaped.find('\n', at)) {
    escaped.replace(at, 1, "\\n");
  }
  store_->handle_peers(escaped, kOwn.substr(0, 31) + "1");
  const std::string other = kOwn.substr(0, 31) + "1";
  store_->flush();
  EXPECT_EQ(soft(), kC + " 10.0.0.3 3 1700000000 1700000005 2 0 " + other + "," + kA + "\r\n");
  EXPECT_EQ(peers(), kB + " 10.0.0.2 2 100 0 0 0 0 " + other + "," + kA + "\r\n");
}

TEST_F(RouteStoreTest, OneListAddsABoundedNumberOfNewSoftPeers) {
  std::string list;
  for (int i = 0; i < 200; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i + 1);
    list += std::string(id) + " 10.0.0.1 " + std::to_string(1000 + i) + "\n";
  }
  store_->handle_peers(list, kA);
  store_->flush();
  EXPECT_EQ(static_cast<std::size_t>(count_soft_peers(dir_.path())), kMaxNewSoftPeersPerList);
}

std::string numbered_id(int i) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", i + 1);
  return id;
}

// A new soft peer is one appended line, a repeat within the throttle
// writes nothing, and the file holds at most kMaxSoftPeers records: a full
// file takes a newcomer in place of a record of the host holding the most,
// the one seen longest ago, so a flood never pushes out another host's.
TEST_F(RouteStoreTest, SoftPeersAreAppendedAndBounded) {
  dir_.write(kSoftPeersFileName, kC + " 10.0.0.3 3 100 1699999900 0 0 -");  // no line end
  store_->add_soft_peer(Peer{kB, "10.0.0.2", 2}, kB, false);
  store_->add_soft_peer(Peer{kA, "10.0.0.1", 1}, kA, false);
  store_->flush();
  EXPECT_EQ(soft(), kC + " 10.0.0.3 3 100 1699999900 0 0 -\r\n" + kB +
                        " 10.0.0.2 2 1700000000 1700000000 0 0 " + kB + "\r\n" + kA +
                        " 10.0.0.1 1 1700000000 1700000000 0 0 " + kA + "\r\n");
  const std::string before = soft();
  now_ += 30;
  store_->add_soft_peer(Peer{kA, "10.0.0.1", 1}, kA, false);
  store_->flush();
  EXPECT_EQ(soft(), before);
  now_ += 30;
  store_->add_soft_peer(Peer{kA, "10.0.0.1", 1}, kA, false);
  store_->flush();
  EXPECT_NE(soft().find(kA + " 10.0.0.1 1 1700000000 1700000060 "), std::string::npos);

  std::string full = soft();
  for (int i = 0; i + 3 < static_cast<int>(kMaxSoftPeers); ++i) {
    full += numbered_id(i) + " 10.0.1.1 " + std::to_string(1000 + i) + " 1700000060 " +
            std::to_string(1700000060 + i) + " 0 0 -\r\n";
  }
  dir_.write(kSoftPeersFileName, full);
  // A flush takes in what another program wrote.
  store_->flush();
  store_->add_soft_peer(Peer{numbered_id(9999), "10.0.2.1", 1}, numbered_id(9999), false);
  store_->handle_peers(numbered_id(9998) + " 10.0.2.2 2\n", kA);
  store_->flush();
  EXPECT_EQ(static_cast<std::size_t>(count_soft_peers(dir_.path())), kMaxSoftPeers);
  EXPECT_NE(soft().find(numbered_id(9999) + " 10.0.2.1 1 "), std::string::npos);
  EXPECT_NE(soft().find(numbered_id(9998) + " 10.0.2.2 2 "), std::string::npos);
  EXPECT_EQ(soft().find(" 10.0.1.1 1000 "), std::string::npos);
  EXPECT_EQ(soft().find(" 10.0.1.1 1001 "), std::string::npos);
  EXPECT_NE(soft().find(" 10.0.1.1 1002 "), std::string::npos);

  // A flood of new endpoints from one more host: it takes its fair share,
  // then only its own records give way; the hosts with one record keep it.
  for (int i = 0; i < static_cast<int>(kMaxSoftPeers); ++i) {
    now_ += 1;
    store_->add_soft_peer(Peer{numbered_id(5000 + i), "10.0.3.1", 20000 + i},
                          numbered_id(5000 + i), false);
  }
  store_->flush();
  const std::string after = soft();
  EXPECT_EQ(static_cast<std::size_t>(count_soft_peers(dir_.path())), kMaxSoftPeers);
  for (const std::string& kept : {kA + " 10.0.0.1 ", kB + " 10.0.0.2 ", kC + " 10.0.0.3 ",
                                  numbered_id(9999) + " 10.0.2.1 ",
                                  numbered_id(9998) + " 10.0.2.2 "}) {
    EXPECT_NE(after.find(kept), std::string::npos) << kept;
  }
  const auto held = [&](const std::string& host) {
    std::size_t n = 0;
    for (std::size_t at = after.find(host); at != std::string::npos; at = after.find(host, at + 1))
      ++n;
    return n;
  };
  const std::size_t first = held(" 10.0.1.1 ");
  const std::size_t second = held(" 10.0.3.1 ");
  EXPECT_EQ(first + second, kMaxSoftPeers - 5);
  EXPECT_LE(std::max(first, second) - std::min(first, second), 1u);
}

// One of 700 source addresses, each a stranger's.
std::string stranger_host(int i) {
  const int at = i % 700;
  return "10.1." + std::to_string(at / 250) + "." + std::to_string(at % 250 + 1);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 2;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Thousands of packets from made-up ids write no route file: the table in
// memory takes them (at most kMaxSoftPeers, the newest), the flush writes
// them in one go, a known peer's stamp lands at once meanwhile, and a soft
// peer that answers is written when it answers.
TEST_F(RouteStoreTest, StrangersPacketsWaitForTheBatchFlush) {
  dir_.write(kPeersFileName, kB + " 10.0.0.2 2 100 0 0 0 0 -\r\n");
  dir_.write(kSoftPeersFileName, kC + " 10.0.0.3 3 100 100 0 0 -\r\n");
  store_->flush_if_due();
  const std::string soft_before = soft();
  const auto soft_written = written_at(kSoftPeersFileName);
  const auto peers_written = written_at(kPeersFileName);

  constexpr int kPackets = 3000;
  for (int i = 0; i < kPackets; ++i) {
    store_->refresh_peer_entry(Peer{numbered_id(i), stranger_host(i), 40127});
    if (i == kPackets / 2) {
      EXPECT_EQ(soft(), soft_before);
      EXPECT_EQ(written_at(kPeersFileName), peers_written);
      store_->refresh_peer_entry(Peer{kB, "10.0.0.2", 2});
      EXPECT_EQ(peers(), kB + " 10.0.0.2 2 100 1700000000 0 0 0 " + kB + "\r\n");
    }
  }
  now_ += kRouteFlushSeconds - 1;
  store_->flush_if_due();
  EXPECT_EQ(soft(), soft_before);
  EXPECT_EQ(written_at(kSoftPeersFileName), soft_written);
  EXPECT_EQ(store_->soft_peers().size(), kMaxSoftPeers);
  // The directory has them already.
  EXPECT_EQ(directory_.peer_endpoints_of(numbered_id(kPackets - 1)).size(), 1u);

  now_ += 1;
  store_->flush_if_due();
  const std::string after = soft();
  EXPECT_EQ(static_cast<std::size_t>(count_soft_peers(dir_.path())), kMaxSoftPeers);
  // Each source holds one: the newest endpoints stay.
  for (int i = kPackets - static_cast<int>(kMaxSoftPeers); i < kPackets; ++i) {
    ASSERT_NE(after.find(numbered_id(i) + " " + stranger_host(i) + " 40127 1700000000 "),
              std::string::npos)
        << i;
  }
  std::string table;
  for (const SoftPeerRecord& r : store_->soft_peers()) table += format_soft_peer_record(r) + "\r\n";
  EXPECT_EQ(lines_of(after), lines_of(table));

  // Staged and never written, then answered: written at once.
  now_ += 1;
  const Peer answering{numbered_id(kPackets), "10.2.0.1", 40127};
  store_->refresh_peer_entry(answering);
  store_->promote_soft_peer(answering, "soft", false);
  const std::string answered_at = std::to_string(now_);
  EXPECT_NE(peers().find(answering.node_id + " 10.2.0.1 40127 " + answered_at + " " + answered_at +
                         " 1 0 0 " + answering.node_id + "\r\n"),
            std::string::npos)
      << peers();
  EXPECT_EQ(soft().find(answering.node_id), std::string::npos);
  EXPECT_TRUE(
      has_event("PEER_PROMOTE soft peer=" + answering.node_id + " endpoint=10.2.0.1:40127"));
  // Its packets now refresh its known record.
  now_ += 1;
  store_->refresh_peer_entry(answering);
  EXPECT_NE(peers().find(answering.node_id + " 10.2.0.1 40127 " + answered_at + " " +
                         std::to_string(now_) + " "),
            std::string::npos)
      << peers();

  // The stop writes what is staged.
  store_->refresh_peer_entry(Peer{numbered_id(kPackets + 1), "10.2.0.2", 40127});
  store_->rewrite_peers_file();
  EXPECT_NE(soft().find(numbered_id(kPackets + 1) + " 10.2.0.2 40127 "), std::string::npos);
}

// A soft-peer file that cannot be read is not rewritten from nothing: the
// flush says so and keeps what is staged for the next one.
TEST_F(RouteStoreTest, UnreadableSoftPeerFileKeepsWhatIsStaged) {
  std::filesystem::create_directories(dir_ / kSoftPeersFileName);
  store_->refresh_peer_entry(Peer{kC, "10.0.0.3", 3});
  store_->flush();
  EXPECT_TRUE(std::any_of(events_.begin(), events_.end(), [](const std::string& e) {
    return e.rfind("ROUTE_FILE_READ_FAIL file=softpeers.dat error=", 0) == 0;
  }));
  EXPECT_EQ(store_->soft_peers().size(), 1u);
  std::filesystem::remove(dir_ / kSoftPeersFileName);
  store_->flush();
  EXPECT_EQ(soft(), kC + " 10.0.0.3 3 1700000000 1700000000 0 0 " + kC + "\r\n");
}

// Strangers' packets on several threads while flushes run: what the file
// holds afterwards is the table, whatever a flush overlapped.
TEST_F(RouteStoreTest, FlushesOverlappingPacketsLoseNothing) {
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    while (!done) store_->flush();
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const int n = t * 1000 + i;
        store_->refresh_peer_entry(Peer{numbered_id(n), stranger_host(n % 40), 40127});
        if (i % 3 == 0) store_->handle_peers(numbered_id(n + 500) + " 10.3.0.1 1\n", kA);
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  done = true;
  flusher.join();
  store_->flush();
  std::string table;
  for (const SoftPeerRecord& r : store_->soft_peers()) table += format_soft_peer_record(r) + "\r\n";
  EXPECT_EQ(lines_of(soft()), lines_of(table));
  EXPECT_EQ(static_cast<std::size_t>(count_soft_peers(dir_.path())), kMaxSoftPeers);
}

// The table is charged to who reported each entry, not to the listed
// endpoint's host: a reporter listing 600 endpoints of 600 hosts (or many
// made-up reporter ids at one address, answered or not) takes no more than
// its share, and a second reporter's entries stay. Only reporters in use
// are charged apart, each on its own.
TEST_F(RouteStoreTest, SoftPeersAreChargedToTheirReporter) {
  const std::string kD = "dddddddddddddddddddddddddddddddd";
  directory_.note_runtime_peer(kD, "10.9.0.2", 40127, kNoLink, kNow);
  enum class Stand { stranger, answered, in_use };
  struct Case {
    const char* name;
    int reporters;  // made-up ids at 10.9.0.1; 0: kA alone
    int per_list;   // endpoints in each list
    Stand stand;
    bool second_kept;
  };
  const Case cases[] = {
      {"one reporter", 0, 60, Stand::stranger, true},
      {"made-up reporters at one address", 30, 60, Stand::stranger, true},
      {"many made-up reporters at one address", 100, 6, Stand::stranger, true},
      {"a made-up reporter per endpoint", 600, 1, Stand::stranger, true},
      {"many answered reporters at one address", 100, 6, Stand::answered, true},
      {"many reporters in use at one address", 100, 6, Stand::in_use, false},
  };
  int base = 20000;
  for (const Case& c : cases) {
    base += 1000;
    testing::TempDir dir;
    RouteStoreOptions o = options();
    o.dir = dir.path();
    RouteStore store(std::move(o));
    const auto list = [](int first, int count) {
      std::string text;
      for (int i = first; i < first + count; ++i) {
        text += numbered_id(i) + " 10.5." + std::to_string(i / 250) + "." +
                std::to_string(i % 250 + 1) + " 40127\n";
      }
      return text;
    };
    const auto flood = [&](int first, int count) {
      for (int at = first; at < first + count; at += c.per_list) {
        std::string reporter = kA;
        if (c.reporters > 0) {
          reporter = numbered_id(base + at / c.per_list % c.reporters);
          directory_.note_runtime_peer(reporter, "10.9.0.1", 40127, kNoLink, kNow);
          if (c.stand == Stand::answered) directory_.note_answered(reporter, "10.9.0.1");
          if (c.stand == Stand::in_use) directory_.note_in_use(reporter, "10.9.0.1");
        }
        now_ += 1;
        store.handle_peers(list(at, c.per_list), reporter);
      }
    };
    // The second reporter's entries are the oldest: by host they would be
    // the first to give way.
    store.handle_peers(list(1000, 20), kD);
    flood(0, 600);
    store.flush();
    const std::string text = dir.read(kSoftPeersFileName);
    EXPECT_EQ(static_cast<std::size_t>(count_soft_peers(dir.path())), kMaxSoftPeers) << c.name;
    std::size_t second = 0;
    for (int i = 1000; i < 1020; ++i)
      second += text.find(numbered_id(i) + " ") != std::string::npos;
    EXPECT_EQ(second == 20u, c.second_kept) << c.name << " " << second;
  }
}

// A stranger's packet past its source's budget changes no route file; the
// endpoint is held by the throttle as any other.
TEST_F(RouteStoreTest, SenderRefusedByTheBudgetChangesNothing) {
  int asked = 0;
  RouteStoreOptions refusing = options();
  refusing.admit_work = [&asked](const Peer&) {
    ++asked;
    return false;
  };
  RouteStore store(std::move(refusing));
  store.refresh_peer_entry(Peer{kA, "10.0.0.1", 1});
  store.refresh_peer_entry(Peer{kA, "10.0.0.1", 1});
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(dir_.exists(kSoftPeersFileName));
}

TEST_F(RouteStoreTest, BootstrapEntriesAreNeverTouchedByPeerLists) {
  const std::string bootstrap = kA + " 10.0.0.1:1\n";
  dir_.write(kBootstrapFileName, bootstrap);
  store_->handle_peers(kA + " 10.0.0.1 1\n", kB);
  store_->flush();
  EXPECT_EQ(dir_.read(kBootstrapFileName), bootstrap);
  EXPECT_FALSE(dir_.exists(kSoftPeersFileName));
}

TEST_F(RouteStoreTest, UnansweredProbesCountFailures) {
  dir_.write(kSoftPeersFileName, kC + " 10.0.0.3 3 100 100 1 0 -\n");
  store_->record_probe_failure(Peer{kC, "10.0.0.3", 3}, "soft");
  store_->record_probe_failure(Peer{kC, "10.0.0.3", 3}, "soft");
  EXPECT_EQ(soft(), kC + " 10.0.0.3 3 100 100 1 2 -\r\n");

  store_->record_probe_failure(Peer{kA, "10.0.0.1", 1}, "bootstrap");
  EXPECT_TRUE(has_event("BOOTSTRAP_PROBE_FAIL peer=" + kA + " endpoint=10.0.0.1:1"));

  // Seven failures so far, the last success 47 h ago.
  const std::uint64_t success = kNow - 47 * kHour;
  dir_.write(kPeersFileName, kB + " 10.0.0.2 2 100 " + std::to_string(success) + " 4 7 0 -\n");
  store_->record_probe_failure(Peer{kB, "10.0.0.2", 2}, "peer");
  EXPECT_EQ(peers(), kB + " 10.0.0.2 2 100 " + std::to_string(success) + " 0 8 " +
                         std::to_string(kNow) + " -\r\n");
  EXPECT_FALSE(has_event("LOOKUP_REQUIRED peer=" + kB + " failures=8"));
  now_ += kHour;
  store_->record_probe_failure(Peer{kB, "10.0.0.2", 2}, "peer");
  EXPECT_TRUE(has_event("LOOKUP_REQUIRED peer=" + kB + " failures=9"));
}

TEST_F(RouteStoreTest, AnsweredProbesPromote) {
  dir_.write(kSoftPeersFileName, kC + " 10.0.0.3 3 100 200 4 1 " + kA + "\n");
  store_->promote_soft_peer(Peer{kC, "10.0.0.3", 3}, "soft", false);
  EXPECT_EQ(soft(), "");
  EXPECT_EQ(peers(), kC + " 10.0.0.3 3 100 1700000000 1 0 0 " + kC + "," + kA + "\r\n");
  EXPECT_TRUE(has_event("PEER_PROMOTE soft peer=" + kC + " endpoint=10.0.0.3:3"));
  EXPECT_EQ(directory_.known_peer_count(), 1);

  // Seven successes, first seen and last failed at least 48 h ago: the
  // eighth answer of a bootstrap node moves it to bootstrap.dat.
  const std::string old = std::to_string(kNow - 48 * kHour);
  dir_.write(kPeersFileName, kB + " 10.0.0.2 2 " + old + " 1 7 3 " + old + " -\n");
  store_->promote_soft_peer(Peer{kB, "10.0.0.2", 2}, "peer", false);
  EXPECT_EQ(peers(), kB + " 10.0.0.2 2 " + old + " 1700000000 8 0 " + old + " " + kB + "\r\n");
  store_->promote_soft_peer(Peer{kB, "10.0.0.2", 2}, "peer", true);
  EXPECT_EQ(peers(), "");
  EXPECT_EQ(dir_.read(kBootstrapFileName), kB + " 10.0.0.2:2\r\n");
  EXPECT_TRUE(has_event("PEER_PROMOTE bootstrap peer=" + kB));
  EXPECT_EQ(directory_.bootstrap_peer_count(), 1);

  // An answer to a bootstrap probe changes nothing.
  events_.clear();
  store_->promote_soft_peer(Peer{kB, "10.0.0.2", 2}, "bootstrap", true);
  EXPECT_TRUE(events_.empty());
}

// peers.dat is written before softpeers.dat: a promotion whose peers.dat
// write fails leaves both files as they were and the soft peer in the
// table, so a later flush keeps it and the next answer promotes it.
TEST_F(RouteStoreTest, APromotionWhosePeersWriteFailsKeepsTheSoftPeer) {
  dir_.write(kPeersFileName, kB + " 10.0.0.2 2 100 0 0 0 0 -\r\n");
  dir_.write(kSoftPeersFileName,
             kC + " 10.0.0.3 3 100 200 4 1 " + kA + "\r\n" + kA + " 10.0.0.1 1 100 200 1 0 -\r\n");
  const std::string peers_before = peers();
  const std::string soft_before = soft();
  const Peer answering{kC, "10.0.0.3", 3};
  // A folder holding a file where peers.dat's temporary file goes: its
  // write cannot start.
  const std::filesystem::path blocker = dir_ / (std::string(kPeersFileName) + kRouteFileTempSuffix);
  std::filesystem::create_directories(blocker / "x");
  store_->promote_soft_peer(answering, "soft", false);
  EXPECT_TRUE(std::any_of(events_.begin(), events_.end(), [](const std::string& e) {
    return e.rfind("ROUTE_FILE_WRITE_FAIL file=peers.dat error=", 0) == 0;
  }));
  EXPECT_FALSE(has_event("PEER_PROMOTE soft peer=" + kC + " endpoint=10.0.0.3:3"));
  EXPECT_EQ(peers(), peers_before);
  EXPECT_EQ(soft(), soft_before);
  const auto soft_peers = store_->soft_peers();
  EXPECT_TRUE(std::any_of(soft_peers.begin(), soft_peers.end(),
                          [&](const SoftPeerRecord& r) { return same_endpoint(r, answering); }));
  EXPECT_EQ(directory_.peer_endpoints_of(kC).size(), 1u);
  store_->flush();
  EXPECT_EQ(soft(), soft_before);

  std::filesystem::remove_all(blocker);
  store_->promote_soft_peer(answering, "soft", false);
  EXPECT_EQ(peers(), kB + " 10.0.0.2 2 100 0 0 0 0 -\r\n" + kC +
                         " 10.0.0.3 3 100 1700000000 1 0 0 " + kC + "," + kA + "\r\n");
  EXPECT_EQ(soft(), kA + " 10.0.0.1 1 100 200 1 0 -\r\n");
  EXPECT_TRUE(has_event("PEER_PROMOTE soft peer=" + kC + " endpoint=10.0.0.3:3"));
}

TEST_F(RouteStoreTest, RewriteAtStopDropsBadLinesAndSorts) {
  dir_.write(kPeersFileName,
             kB + " 10.0.0.2 2 100 0 0 0 0 -\nbad line\n" + kA + " 10.0.0.1 1 100 0 0 0 0 -\n");
  store_->rewrite_peers_file();
  EXPECT_EQ(peers(), kA + " 10.0.0.1 1 100 0 0 0 0 -\r\n" + kB + " 10.0.0.2 2 100 0 0 0 0 -\r\n");
  EXPECT_EQ(directory_.known_peer_count(), 2);
}

TEST_F(RouteStoreTest, StartLoadFillsTheDirectoryAndThePeerList) {
  dir_.write(kBootstrapFileName, kA + " 10.0.0.1:1\n");
  dir_.write(kPeersFileName,
             kB + " 10.0.0.2 2 100 5 0 0 0 -\n" + kB + " 10.0.0.22 22 100 9 0 0 0 -\n");
  dir_.write(kSoftPeersFileName, kC + " 10.0.0.3 3 100 100 1 0 -\n");
  const std::vector<Peer> peer_list = store_->load_route_tables();
  ASSERT_EQ(peer_list.size(), 1u);
  EXPECT_EQ(peer_list[0].port, 22);
  EXPECT_EQ(directory_.bootstrap_peer_count(), 1);
  EXPECT_EQ(directory_.known_peer_count(), 2);
  EXPECT_EQ(directory_.peer_endpoints_of(kC).size(), 1u);
}

}  // namespace
}  // namespace node
