#include "node/routes/contact_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace node {
namespace {

using namespace std::chrono_literals;

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kOwn = "00000000000000000000000000000000";

Packet packet(const std::string& type, const std::string& id, const std::string& payload) {
  Packet p = init_packet();
  p.to = kA;
  p.category = "CONTROL";
  p.type = type;
  p.id = id;
  p.payload = payload;
  return p;
}

class ContactRuntimeTest : public ::testing::Test {
 protected:
  ContactRuntimeTest()
      : runtime_(
            [this](const Packet& p, bool) {
              sent_.push_back(p.id);
              return deliver_;
            },
            [this](const std::string& peer, std::uint32_t attempt) {
              probes_.push_back(peer + "#" + std::to_string(attempt));
              return reached_;
            },
            [this] { return now_; }) {}

  SteadyTime now_ = SteadyTime{} + 1h;
  bool deliver_ = false;
  bool reached_ = false;
  std::vector<std::string> sent_;
  std::vector<std::string> probes_;
  ContactRuntime runtime_;
};

TEST_F(ContactRuntimeTest, OneQueueEntryPerAcknowledgedPacket) {
  runtime_.queue_contact_packet(packet("ACK", "ack-1", "p-1"), true);
  runtime_.queue_contact_packet(packet("ACK", "ack-2", "p-1"), true);
  runtime_.queue_contact_packet(packet("ACK", "ack-3", "p-2"), true);
  runtime_.queue_contact_packet(packet("BOOTSTRAP_RESPONSE", "r-1", "x"), true);
  runtime_.queue_contact_packet(packet("BOOTSTRAP_RESPONSE", "r-2", "x"), true);
  EXPECT_EQ(runtime_.queued_packet_count(), 4u);
  EXPECT_EQ(ContactRuntime::send_queue_key(packet("SERVICE_POLL", "s", "service=a\nmore")),
            kA + "\nSERVICE_POLL\nservice=a");
}

TEST_F(ContactRuntimeTest, UnsentPacketsAreRetriedEverySecondUntilTheirDeadline) {
  runtime_.queue_contact_packet(packet("SERVICE_POLL", "poll", "service=node-transport/v1"), false);
  runtime_.queue_contact_packet(packet("ACK", "ack", "p-1"), false);
  const SteadyTime start = now_;
  int poll_tries = 0;
  for (int second = 0; second <= 121; ++second) {
    now_ = start + std::chrono::seconds(second);
    sent_.clear();
    while (runtime_.sender_tick(now_)) {
    }
    poll_tries += static_cast<int>(std::count(sent_.begin(), sent_.end(), "poll"));
    if (second == 25) {
      EXPECT_EQ(runtime_.queued_packet_count(), 2u);
    }
    if (second == 26) {
      EXPECT_EQ(runtime_.queued_packet_count(), 1u);
    }
    if (second == 120) {
      EXPECT_EQ(runtime_.queued_packet_count(), 1u);
    }
  }
  EXPECT_EQ(poll_tries, 26);
  EXPECT_EQ(runtime_.queued_packet_count(), 0u);

  deliver_ = true;
  runtime_.queue_contact_packet(packet("ACK", "ack", "p-1"), false);
  EXPECT_TRUE(runtime_.sender_tick(now_));
  EXPECT_EQ(runtime_.queued_packet_count(), 0u);
}

TEST_F(ContactRuntimeTest, PlainContactsGoToTheThirdWorkerUrgentOnesToTheFirstTwo) {
  runtime_.schedule_contact_probe(kA, false);
  EXPECT_FALSE(runtime_.worker_tick(0, now_));
  EXPECT_FALSE(runtime_.worker_tick(1, now_));
  EXPECT_TRUE(runtime_.worker_tick(2, now_));
  // Probed again 250 ms after the probe ended.
  EXPECT_FALSE(runtime_.worker_tick(2, now_ + 249ms));
  EXPECT_TRUE(runtime_.worker_tick(2, now_ + 250ms));
  EXPECT_EQ(probes_, (std::vector<std::string>{kA + "#0", kA + "#1"}));

  // Scheduled as urgent 20 s later: urgent, and 30 s more to live.
  now_ += 20s;
  runtime_.schedule_contact_probe(kA, true);
  EXPECT_FALSE(runtime_.worker_tick(2, now_ + 25s));
  EXPECT_TRUE(runtime_.worker_tick(0, now_ + 25s));
  EXPECT_FALSE(runtime_.worker_tick(1, now_ + 30s + 1ms));
  EXPECT_EQ(runtime_.contact_count(), 0u);

  reached_ = true;
  runtime_.schedule_contact_probe(kB, true);
  EXPECT_TRUE(runtime_.worker_tick(1, now_));
  EXPECT_EQ(runtime_.contact_count(), 0u);
}

// Strangers' queued packets and contacts are a small share: a flood from
// one source gives way among itself, newcomers from other sources and peers
// that answered keep theirs, however many.
TEST(ContactRuntimeStrangers, AFloodFromOneSourceNeverPushesOutOthers) {
  const SteadyTime now = SteadyTime{} + 1h;
  std::vector<std::string> probed;
  ContactRuntime runtime([](const Packet&, bool) { return false; },
                         [&](const std::string& peer, std::uint32_t) {
                           probed.push_back(peer);
                           return false;
                         },
                         [now] { return now; },
                         [](std::string_view peer) -> std::optional<std::string> {
                           if (peer[0] == 'a') return std::nullopt;  // answered
                           if (peer[0] == 'f') return std::string("10.0.0.1");
                           return "10.1.0." + std::string(peer.substr(1, 4));
                         });
  const auto id = [](char first, int i) {
    return std::string(1, first) + std::to_string(1000 + i) + std::string(27, '0');
  };
  const auto queue_ack = [&](const std::string& to) {
    Packet ack = packet("ACK", "ack-" + to, to);
    ack.to = to;
    runtime.queue_contact_packet(ack, true);
  };
  const int newcomers = static_cast<int>(kMaxStrangerContacts) - 1;
  for (int i = 0; i < newcomers; ++i) {
    runtime.schedule_contact_probe(id('g', i), true);
    queue_ack(id('g', i));
  }
  for (int i = 0; i < 1000; ++i) {
    for (const char kind : {'f', 'a'}) {
      runtime.schedule_contact_probe(id(kind, i), true);
      queue_ack(id(kind, i));
    }
  }
  EXPECT_EQ(runtime.contact_count(), kMaxStrangerContacts + 1000);
  EXPECT_EQ(runtime.queued_packet_count(), kMaxStrangerQueuedPackets + 1000);
  // One round of probes: every newcomer, every answered peer, one stranger
  // of the flood.
  while (runtime.worker_tick(0, now)) {
  }
  ASSERT_EQ(probed.size(), kMaxStrangerContacts + 1000);
  for (int i = 0; i < newcomers; ++i) {
    EXPECT_NE(std::find(probed.begin(), probed.end(), id('g', i)), probed.end()) << i;
  }
  EXPECT_EQ(std::count_if(probed.begin(), probed.end(),
                          [](const std::string& peer) { return peer[0] == 'f'; }),
            1);
}

TEST(ContactRuntimeThreads, StopWaitsForTheProbeInProgress) {
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  ContactRuntime runtime([](const Packet&, bool) { return false; },
                         [&](const std::string&, std::uint32_t) {
                           started = true;
                           std::this_thread::sleep_for(300ms);
                           ended = true;
                           return false;
                         });
  runtime.start();
  runtime.schedule_contact_probe(kA, true);
  while (!started) std::this_thread::sleep_for(5ms);
  runtime.stop();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(runtime.is_running());
}

TEST_F(ContactRuntimeTest, AGreetingOfANewSourceGoesBeforeAFloodingSourcesOnes) {
  std::vector<std::string> ran;
  const auto greeting = [&](const std::string& name) {
    return [&ran, name] { ran.push_back(name); };
  };
  for (int i = 0; i < 10; ++i) {
    runtime_.queue_greeting("flood-" + std::to_string(i), "10.0.0.66",
                            greeting("flood-" + std::to_string(i)));
  }
  runtime_.queue_greeting("flood-0", "10.0.0.66", greeting("again"));  // queued already
  runtime_.queue_greeting("newcomer", "10.0.0.7", greeting("newcomer"));
  runtime_.queue_greeting("later", "10.0.0.8", greeting("later"), now_ + 2s);
  EXPECT_EQ(runtime_.queued_greeting_count(), 12u);
  EXPECT_TRUE(runtime_.greeting_tick(now_));
  EXPECT_TRUE(runtime_.greeting_tick(now_));
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0], "newcomer");
  EXPECT_EQ(ran[1], "flood-0");
  // One greeting ran recently for the newcomer's source: another of its
  // greetings still goes before the flood's.
  runtime_.queue_greeting("newcomer-2", "10.0.0.7", greeting("newcomer-2"));
  EXPECT_TRUE(runtime_.greeting_tick(now_));
  EXPECT_EQ(ran.back(), "newcomer-2");
  // A delayed greeting waits for its time, then goes first.
  while (runtime_.greeting_tick(now_)) {
  }
  EXPECT_EQ(ran.size(), 12u);
  EXPECT_TRUE(runtime_.greeting_tick(now_ + 2s));
  EXPECT_EQ(ran.back(), "later");
  EXPECT_EQ(runtime_.queued_greeting_count(), 0u);
}

TEST_F(ContactRuntimeTest, AFullGreetingQueueTakesTheNewcomerFromTheSourceHoldingMost) {
  std::vector<std::string> ran;
  for (std::size_t i = 0; i < kMaxQueuedGreetings; ++i) {
    const std::string source = i % 4 == 0 ? "10.0.0.2" : "10.0.0.1";
    runtime_.queue_greeting("g-" + std::to_string(i), source,
                            [&ran, i] { ran.push_back("g-" + std::to_string(i)); });
  }
  runtime_.queue_greeting("newcomer", "10.0.0.9", [&ran] { ran.push_back("newcomer"); });
  EXPECT_EQ(runtime_.queued_greeting_count(), kMaxQueuedGreetings);
  while (runtime_.greeting_tick(now_)) {
  }
  EXPECT_EQ(ran.size(), kMaxQueuedGreetings);
  EXPECT_EQ(ran.front(), "newcomer");
  // The oldest greeting of the source that held the most gave way.
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "g-1"), 0);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "g-0"), 1);
}

TEST(ContactRuntimeThreads, GreetingsRunOnTheRuntimesThreadsAndAFloodLeavesANewcomerAPlace) {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  int done = 0;
  bool release = false;
  ContactRuntime runtime([](const Packet&, bool) { return false; },
                         [](const std::string&, std::uint32_t) { return false; });
  const auto blocking = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    most = std::max(most, ++running);
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    --running;
    ++done;
    changed.notify_all();
  };
  const auto wait_running = [&](int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return running == n; });
  };
  // One address asks for greeting after greeting that hang (connects
  // nobody answers): they take two places, never the third.
  for (int i = 0; i < 5; ++i) {
    runtime.queue_greeting("flood-" + std::to_string(i), "10.0.0.66", blocking);
  }
  runtime.start();
  EXPECT_TRUE(wait_running(kGreetingsAtOnce - 1));
  std::this_thread::sleep_for(200ms);  // a third would have started by now
  EXPECT_EQ(most, kGreetingsAtOnce - 1);
  // A newcomer's greeting takes the place left, and none is left after it.
  runtime.queue_greeting("newcomer", "10.0.0.7", blocking);
  runtime.queue_greeting("second newcomer", "10.0.0.8", blocking);
  EXPECT_TRUE(wait_running(kGreetingsAtOnce));
  std::this_thread::sleep_for(200ms);
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_EQ(most, kGreetingsAtOnce);
    release = true;
    changed.notify_all();
    EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return done == 7; }));
  }
  runtime.stop();
  // After the stop nothing is queued any more.
  runtime.queue_greeting("late", "10.0.0.1", [] {});
  EXPECT_EQ(runtime.queued_greeting_count(), 0u);
}

class ContactProbeTest : public ::testing::Test {
 protected:
  ContactProbeTest() {
    control_.local_id = kOwn;
    control_.listen_port = [] { return 40127; };
    control_.unix_now = [this] { return unix_now_; };
    control_.log_event = [this](std::string_view kind, std::string_view text) {
      events_.push_back(std::string(kind) + " " + std::string(text));
    };
    control_.node_capabilities_text = [] { return std::string("chat,node-transport/v1"); };
    control_.send_packet_to_endpoint = [this](std::string_view host, int port, std::string_view,
                                              const Packet& p, bool) {
      sent_.push_back(std::string(host) + ":" + std::to_string(port) + " " + p.type + " " +
                      p.payload + " ttl=" + std::to_string(p.ttl));
      return true;
    };
    context_.is_running = [] { return true; };
    context_.has_link_to_peer = [this](std::string_view) { return linked_; };
    context_.peer_endpoints_of = [this](std::string_view) { return endpoints_; };
    context_.start_route_recovery = [this](std::string_view peer) {
      recoveries_.push_back(std::string(peer));
    };
  }

  PeerEntry endpoint(const std::string& host, std::uint16_t port) {
    PeerEntry e;
    e.node_id = kA;
    e.host = host;
    e.port = port;
    return e;
  }

  ControlTables tables_;
  PendingPacketTable pending_;
  ControlContext control_{.tables = tables_, .pending = pending_};
  ContactProbeContext context_{control_, {}, {}, {}, {}, {}};
  std::int64_t unix_now_ = 1'700'000'000;
  bool linked_ = false;
  std::vector<PeerEntry> endpoints_;
  std::vector<std::string> events_;
  std::vector<std::string> sent_;
  std::vector<std::string> recoveries_;
};

TEST_F(ContactProbeTest, ProbesAlternateOverThePeersEndpoints) {
  endpoints_ = {endpoint("10.0.0.1", 1), endpoint("10.0.0.2", 2), endpoint("10.0.0.3", 3)};
  for (std::uint32_t attempt = 0; attempt < 4; ++attempt) {
    EXPECT_FALSE(send_contact_probe(context_, kA, attempt));
  }
  ASSERT_EQ(sent_.size(), 4u);
  EXPECT_EQ(sent_[0], "10.0.0.1:1 BOOTSTRAP_REQUEST chat,node-transport/v1 ttl=2");
  EXPECT_EQ(sent_[1].substr(0, 10), "10.0.0.2:2");
  EXPECT_EQ(sent_[2].substr(0, 10), "10.0.0.3:3");
  EXPECT_EQ(sent_[3].substr(0, 10), "10.0.0.1:1");
  // Recovery after each probe of the last endpoint only.
  EXPECT_EQ(recoveries_, std::vector<std::string>{kA});
  ASSERT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_[1].substr(0, 19 + 32), "CONTACT_PROBE peer=" + kA);
  EXPECT_NE(events_[1].find(" endpoint=10.0.0.2:2"), std::string::npos);

  // Each probe is a pending "contact" request; those older than 10 s go.
  platform::MutexLock lock(tables_.bootstrap_mutex);
  EXPECT_EQ(tables_.bootstrap_requests.size(), 4u);
  EXPECT_EQ(tables_.bootstrap_requests.begin()->second.note, "contact");
}

// Old contact requests go, oldest first, without a look at the others: the
// requests of greetings and refresh passes wait for their own time-out.
TEST_F(ContactProbeTest, OldContactRequestsAreForgotten) {
  endpoints_ = {endpoint("10.0.0.1", 1)};
  {
    platform::MutexLock lock(tables_.bootstrap_mutex);
    for (int i = 0; i < 1000; ++i) {
      tables_.bootstrap_requests["soft-" + std::to_string(i)] =
          PendingBootstrapRequest{Peer{kB, "10.0.0.2", 2}, "soft", unix_now_ - 100};
    }
  }
  (void)send_contact_probe(context_, kA, 0);
  unix_now_ += 11;
  (void)send_contact_probe(context_, kA, 1);
  platform::MutexLock lock(tables_.bootstrap_mutex);
  EXPECT_EQ(tables_.bootstrap_requests.size(), 1001u);
  EXPECT_EQ(tables_.contact_requests.size(), 1u);
}

TEST_F(ContactProbeTest, NoEndpointStartsRecoveryAndALinkEndsTheContact) {
  EXPECT_FALSE(send_contact_probe(context_, kA, 0));
  EXPECT_EQ(recoveries_, std::vector<std::string>{kA});
  EXPECT_TRUE(sent_.empty());
  linked_ = true;
  EXPECT_TRUE(send_contact_probe(context_, kA, 1));
  EXPECT_TRUE(sent_.empty());
}

}  // namespace
}  // namespace node
