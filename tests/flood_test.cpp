// Strangers flooding a running node: a thousand faked LAN beacons and
// twenty seconds of DISCOVER datagrams on its UDP port; packets from
// thousands of made-up ids, each on a connection of its own. The node's
// memory, threads and soft-peer file stay within their bounds, its CPU is
// idle again soon after, its OBSERVED answers are no more bytes than each
// source sent (beyond one allowance), and a genuine peer's mail arrives
// meanwhile. And one stranger's connection kept open: two thousand relay
// requests of one made-up id leave a genuine peer's request waiting, and
// two thousand made-up ids leave the node's peer list within its bound on
// strangers.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "node/core/crypto_envelope.h"
#include "node/core/packet.h"
#include "node/core/peer_directory.h"
#include "node/core/test_link_frames.h"
#include "platform/net/net.h"
#include "tests/support/mail_scenario.h"
#include "tests/support/process_watch.h"
#include "tests/support/stranger_packets.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"

namespace {

using namespace tests;
namespace net = platform::net;

// The node's own bounds (softpeers.dat records, rendezvous allowance).
constexpr std::size_t kSoftPeerCap = 512;
constexpr std::size_t kReplyAllowanceBytes = 1024;
constexpr int kBeacons = 1000;
constexpr auto kDiscoverFlood = std::chrono::seconds(20);
// What the flood may add to the node: generous against a sanitizer build.
constexpr long kExtraMemoryKib = 64 * 1024;
constexpr long kExtraThreads = 24;

std::size_t line_count(const fs::path& path) {
  const std::string text = read_text(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A sanitizer build holds freed memory back in its quarantine (256 MB by
// default, and 1 MB more in each thread's own), which a flood of
// short-lived buffers fills up; the bound is on what the node keeps, so the
// nodes run with small quarantines.
class FloodScenario : public MailScenario {
 protected:
  FloodScenario() {
    const char* old = std::getenv("ASAN_OPTIONS");
    std::string options = old != nullptr && *old != '\0' ? std::string(old) + ":" : "";
    setenv("ASAN_OPTIONS", (options + "quarantine_size_mb=8:thread_local_quarantine_size_kb=64").c_str(), 1);
  }

  // Starts A and B into `a` and `b`; true once B's first mail is in A's
  // inbox: B has a link to A and A knows B.
  bool start_linked(std::unique_ptr<RerurProcess>& a, std::unique_ptr<RerurProcess>& b) {
    a = start("a", "40127");
    b = start("b", "40128");
    return b->send("mail " + a_id_ + " before the flood\r\n") &&
           wait_until([&] { return count_files(dir("a") / "mail" / "inbox", ".json") == 1; },
                      scaled(std::chrono::seconds(60)));
  }
  // The number after " <key>=" in a status line; -1 when it has no such field.
  static long status_count(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(" " + key + "=");
    return at == std::string::npos ? -1 : std::atol(line.c_str() + at + key.size() + 2);
  }
};

TEST_F(FloodScenario, BeaconsAndDiscoverFloodsStayBoundedAndMailStillArrives) {
  // A genuine peer: B's mail reaches A before any flood.
  std::unique_ptr<RerurProcess> a;
  std::unique_ptr<RerurProcess> b;
  ASSERT_TRUE(start_linked(a, b)) << log_of("b", b_id_);
  const int pid_a = a->pid();
  const int pid_b = b->pid();
  std::this_thread::sleep_for(scaled(std::chrono::seconds(3)));
  const ProcessFigures before_a = measure(pid_a);
  const ProcessFigures before_b = measure(pid_b);

  // 1 000 beacons of ids no node has, from 40 loopback addresses; either
  // node may hold the listening socket, so both are watched.
  std::mt19937_64 random(20261216);
  {
    std::vector<net::UdpSocket> sources;
    for (int i = 0; i < 40; ++i) {
      std::optional<net::UdpSocket> s = net::UdpSocket::bind("127.0.3." + std::to_string(i + 1), 0);
      ASSERT_TRUE(s);
      sources.push_back(std::move(*s));
    }
    for (int i = 0; i < kBeacons; ++i) {
      const std::string beacon = random_hex(random, 32) + ":" + std::to_string(20000 + i);
      (void)sources[static_cast<std::size_t>(i) % sources.size()].send_to("127.0.0.1", 40150,
                                                                          beacon);
    }
  }

  // DISCOVER datagrams for 20 s from ten sources, with the mail sent in
  // the middle; every answer is counted per source.
  std::vector<net::UdpSocket> sources;
  for (int i = 0; i < 10; ++i) {
    std::optional<net::UdpSocket> s = net::UdpSocket::bind("127.0.4." + std::to_string(i + 1), 0);
    ASSERT_TRUE(s);
    sources.push_back(std::move(*s));
  }
  std::vector<std::size_t> sent_bytes(sources.size(), 0);
  std::vector<std::size_t> answered_bytes(sources.size(), 0);
  std::size_t datagrams = 0;
  long peak_rss_a = 0;
  long peak_threads_a = 0;
  bool mail_sent = false;
  const auto flood_start = Clock::now();
  while (Clock::now() - flood_start < kDiscoverFlood) {
    for (std::size_t s = 0; s < sources.size(); ++s) {
      const std::string text = "7V7-PUNCH/1\nkind=DISCOVER\nnode_id=" + random_hex(random, 32) +
                               "\nnonce=" + random_hex(random, 32) + "\npayload_size=0\n\n";
      if (sources[s].send_to("127.0.0.1", 40127, text)) {
        sent_bytes[s] += text.size();
        ++datagrams;
      }
      for (net::Datagram d = sources[s].recv_from(std::chrono::milliseconds(0)); d.ok();
           d = sources[s].recv_from(std::chrono::milliseconds(0))) {
        answered_bytes[s] += d.data.size();
      }
    }
    if (!mail_sent && Clock::now() - flood_start > kDiscoverFlood / 4) {
      ASSERT_TRUE(b->send("mail " + a_id_ + " during the flood\r\n"));
      mail_sent = true;
    }
    if (datagrams % 500 < sources.size()) {
      peak_rss_a = std::max(peak_rss_a, status_field(pid_a, "VmRSS"));
      peak_threads_a = std::max(peak_threads_a, status_field(pid_a, "Threads"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool mail_in_flood =
      count_files(dir("a") / "mail" / "inbox", ".json") == 2 ||
      wait_until([&] { return count_files(dir("a") / "mail" / "inbox", ".json") == 2; },
                 scaled(std::chrono::seconds(30)));
  EXPECT_TRUE(mail_in_flood) << log_of("b", b_id_);
  for (std::size_t s = 0; s < sources.size(); ++s) {
    for (net::Datagram d = sources[s].recv_from(std::chrono::milliseconds(200)); d.ok();
         d = sources[s].recv_from(std::chrono::milliseconds(50))) {
      answered_bytes[s] += d.data.size();
    }
    EXPECT_LE(answered_bytes[s], sent_bytes[s] + kReplyAllowanceBytes) << "source " << s;
  }

  // Idle again within 30 s: a 2 s window whose load is near the one before.
  const auto settle_start = Clock::now();
  double settled_a = 1e9;
  double settled_b = 1e9;
  const double limit_a = std::max(0.15, 2 * before_a.cores + 0.05);
  const double limit_b = std::max(0.15, 2 * before_b.cores + 0.05);
  while (Clock::now() - settle_start < scaled(std::chrono::seconds(30))) {
    settled_a = cpu_load(pid_a, std::chrono::milliseconds(2000));
    settled_b = cpu_load(pid_b, std::chrono::milliseconds(2000));
    if (settled_a <= limit_a && settled_b <= limit_b) break;
  }
  const auto settle_time =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - settle_start);
  const ProcessFigures after_a = measure(pid_a);
  const ProcessFigures after_b = measure(pid_b);

  std::cout << "[FLOOD] beacons=" << kBeacons << " discover_datagrams=" << datagrams << "\n"
            << "[FLOOD] A before rss_kib=" << before_a.rss_kib << " threads=" << before_a.threads
            << " cores=" << before_a.cores << "\n"
            << "[FLOOD] A during peak_rss_kib=" << peak_rss_a << " peak_threads=" << peak_threads_a
            << "\n"
            << "[FLOOD] A after rss_kib=" << after_a.rss_kib << " threads=" << after_a.threads
            << " cores=" << after_a.cores << " idle_after_s=" << settle_time.count() << "\n"
            << "[FLOOD] B before rss_kib=" << before_b.rss_kib << " threads=" << before_b.threads
            << " cores=" << before_b.cores << " after rss_kib=" << after_b.rss_kib
            << " threads=" << after_b.threads << " cores=" << after_b.cores << "\n"
            << "[FLOOD] softpeers a=" << line_count(dir("a") / "softpeers.dat")
            << " b=" << line_count(dir("b") / "softpeers.dat") << "\n";
  std::size_t sent_total = 0;
  std::size_t answered_total = 0;
  for (std::size_t s = 0; s < sources.size(); ++s) {
    sent_total += sent_bytes[s];
    answered_total += answered_bytes[s];
  }
  std::cout << "[FLOOD] discover bytes sent=" << sent_total << " answered=" << answered_total
            << "\n";

  EXPECT_LE(settled_a, limit_a);
  EXPECT_LE(settled_b, limit_b);
  EXPECT_LE(peak_rss_a, before_a.rss_kib + kExtraMemoryKib);
  EXPECT_LE(after_a.rss_kib, before_a.rss_kib + kExtraMemoryKib);
  EXPECT_LE(after_b.rss_kib, before_b.rss_kib + kExtraMemoryKib);
  EXPECT_LE(peak_threads_a, before_a.threads + kExtraThreads);
  EXPECT_LE(after_a.threads, before_a.threads + kExtraThreads);
  EXPECT_LE(after_b.threads, before_b.threads + kExtraThreads);
  EXPECT_LE(line_count(dir("a") / "softpeers.dat"), kSoftPeerCap);
  EXPECT_LE(line_count(dir("b") / "softpeers.dat"), kSoftPeerCap);

  stop(*b);
  stop(*a);
}

// ---- Packets from made-up ids ----

// What a flood of made-up ids may cost the node, whatever its size: beside
// its own threads, a link reader per connection being read (the flood holds
// a few open), the few recoveries and the one time-out watch strangers may
// have; and some memory.
constexpr long kStrangerExtraThreads = 32;
constexpr long kStrangerExtraMemoryKib = 32 * 1024;
// The node's promises under such a flood, asserted as they are: the work a
// stranger costs is bounded by the node's own timers and tables, not by the
// machine's pace. A genuine peer's mail arrives within 2 s; the node is
// idle again 10 s after the flood's last packet was answered.
constexpr auto kMailDuringFlood = std::chrono::seconds(2);
constexpr auto kIdleAfterFlood = std::chrono::seconds(10);
constexpr int kChatStrangers = 2000;
constexpr int kOfferStrangers = 10000;
// Connections the flood holds open at once: each closes when the one this
// many later opens, so the node has read its packet by then.
constexpr std::size_t kOpenStrangerLinks = 4;
// The flood's pace on a quiet machine, new connections a second (a few
// times what one busy sender managed against the node before); divided by
// the time scale on a slower or busier one, so that the flood asks the node
// for the same share of the machine.
constexpr double kStrangersPerSecond = 1000;
constexpr int kWarmUpStrangers = 200;

class StrangerFlood : public FloodScenario {
 protected:
  // `count` packets from as many made-up ids at the flood's pace, each on a
  // connection of its own; `halfway` runs when half of them are out.
  // Returns the connections that could not be made.
  int flood(int count, bool offers, std::mt19937_64& random, const std::function<void()>& halfway) {
    std::deque<net::TcpStream> open;
    int refused = 0;
    const auto start = Clock::now();
    const auto gap = std::chrono::duration<double>(time_scale() / kStrangersPerSecond);
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(i * gap));
      if (i == count / 2 && halfway) halfway();
      std::optional<net::TcpStream> link =
          net::TcpStream::connect("127.0.0.1", 40127, scaled(std::chrono::seconds(5)));
      if (!link) {
        ++refused;
        continue;
      }
      (void)node::testing::write_frame(
          *link,
          stranger_text(stranger_packet(random, a_id_,
                                        offers ? StrangerKind::crypto_offer : StrangerKind::chat),
                        /*sealed=*/false));
      open.push_back(std::move(*link));
      if (open.size() > kOpenStrangerLinks) open.pop_front();
    }
    return refused;
  }

  // One more stranger's packet, answered by the node: the flood has been
  // read. False when no answer came.
  bool answered_last(std::mt19937_64& random) {
    std::optional<net::TcpStream> link =
        net::TcpStream::connect("127.0.0.1", 40127, scaled(std::chrono::seconds(5)));
    return link &&
           node::testing::write_frame(
               *link, stranger_text(stranger_packet(random, a_id_, StrangerKind::chat),
                                    /*sealed=*/false)) &&
           node::testing::read_frame(*link, scaled(std::chrono::seconds(30)));
  }

  // `strangers` packets from as many made-up ids, with a mail from the
  // genuine peer B put in halfway.
  void run(int strangers, bool offers) {
    std::unique_ptr<RerurProcess> a;
    std::unique_ptr<RerurProcess> b;
    ASSERT_TRUE(start_linked(a, b)) << log_of("b", b_id_);
    const fs::path inbox = dir("a") / "mail" / "inbox";
    const int pid = a->pid();
    auto drain = std::make_unique<OutputDrain>(*a);
    std::mt19937_64 random(static_cast<std::uint64_t>(strangers));
    // A few strangers first: the sanitizer's allocator and stack records
    // grow once when the node's paths for strangers first run, and idle is
    // measured after that.
    (void)flood(kWarmUpStrangers, offers, random, {});
    ASSERT_TRUE(answered_last(random));
    std::this_thread::sleep_for(scaled(std::chrono::seconds(3)));
    const ProcessFigures before = measure(pid);

    PeakWatch peak(pid);
    Clock::time_point mail_put{};
    std::optional<Clock::time_point> mail_in;
    std::thread mail_watch;
    const auto flood_start = Clock::now();
    const int refused = flood(strangers, offers, random, [&] {
      ASSERT_TRUE(b->send("mail " + a_id_ + " during the flood\r\n"));
      mail_put = Clock::now();
      mail_watch = std::thread([&] {
        if (wait_until([&] { return count_files(inbox, ".json") == 2; },
                       scaled(std::chrono::seconds(60)))) {
          mail_in = Clock::now();
        }
      });
    });
    const auto sent_all = Clock::now();
    EXPECT_TRUE(answered_last(random)) << "the node never answered the flood's last packet";
    const auto flood_end = Clock::now();
    if (mail_watch.joinable()) mail_watch.join();
    std::this_thread::sleep_until(flood_end + kIdleAfterFlood);
    const ProcessFigures after = measure(pid);
    peak.finish();

    const double idle_limit = std::max(0.10, 2 * before.cores + 0.05);
    // The mail's arrival is seen by polling every 20 ms, so it is late by
    // that much at most.
    const auto mail_ms =
        mail_in ? std::chrono::duration_cast<std::chrono::milliseconds>(*mail_in - mail_put).count()
                : -1;
    std::cout << "[FLOOD] strangers=" << strangers << " type=" << (offers ? "CRYPTO_OFFER" : "CHAT")
              << " refused_connects=" << refused
              << " sent_s=" << std::chrono::duration<double>(sent_all - flood_start).count()
              << " flood_s=" << std::chrono::duration<double>(flood_end - flood_start).count()
              << "\n"
              << "[FLOOD] A before rss_kib=" << before.rss_kib << " threads=" << before.threads
              << " cores=" << before.cores << "\n"
              << "[FLOOD] A peak rss_kib=" << peak.rss_kib() << " threads=" << peak.threads()
              << " descriptors=" << peak.descriptors() << "\n"
              << "[FLOOD] A 10 s after rss_kib=" << after.rss_kib << " threads=" << after.threads
              << " cores=" << after.cores << "\n"
              << "[FLOOD] mail_during_flood_ms=" << mail_ms << "\n"
              << "[FLOOD] softpeers a=" << line_count(dir("a") / "softpeers.dat") << "\n";

    EXPECT_TRUE(mail_in) << log_of("b", b_id_);
    EXPECT_LE(mail_ms,
              std::chrono::duration_cast<std::chrono::milliseconds>(kMailDuringFlood).count());
    EXPECT_LE(peak.threads(), before.threads + kStrangerExtraThreads);
    EXPECT_LE(peak.rss_kib(), before.rss_kib + kStrangerExtraMemoryKib);
    EXPECT_LE(after.cores, idle_limit);
    EXPECT_LE(line_count(dir("a") / "softpeers.dat"), kSoftPeerCap);
    drain.reset();
    // What the node's own peer list holds of the flood, from its status
    // line: the bound on ids that never answered, beside B and the
    // strangers whose links may still be open.
    const long runtime_peers = status_count(status_line(*a), "runtime_peers");
    std::cout << "[FLOOD] runtime_peers a=" << runtime_peers << "\n";
    EXPECT_GE(runtime_peers, 0);
    EXPECT_LE(runtime_peers,
              static_cast<long>(node::kMaxStrangerRuntimePeers + 2 + kOpenStrangerLinks));
    stop(*b);
    stop(*a);
  }
};

TEST_F(StrangerFlood, ChatFromThousandsOfMadeUpIdsCostsBoundedWork) {
  run(kChatStrangers, /*offers=*/false);
}

TEST_F(StrangerFlood, CryptoOffersFromThousandsOfMadeUpIdsCostBoundedWork) {
  run(kOfferStrangers, /*offers=*/true);
}

// ---- One stranger's connection, kept open ----

// Packets on the one connection (KIV_KEPT_OPEN_PACKETS changes it: 0
// shows the genuine peer's part alone).
constexpr int kKeptOpenPackets = 2000;
// The stranger's own address: connections to it come from it (a route of
// the test's namespace), so the stranger shares no address with B.
constexpr char kStrangerAddress[] = "127.0.0.9";

// A stranger's connection to A, whose answers are read and dropped on a
// thread of its own (so that the node's writes never wait on it) until the
// node closes it.
class StrangerLink {
 public:
  explicit StrangerLink(net::TcpStream stream)
      : stream_(std::move(stream)), reader_([this] {
          std::string buffer(65536, '\0');
          while (true) {
            const net::IoResult got = stream_.recv_some(std::span<char>(buffer));
            if (!got.ok()) break;
            answered_ += got.size;
          }
          closed_ = true;
        }) {}
  ~StrangerLink() {
    stream_.shutdown();
    reader_.join();
  }
  StrangerLink(const StrangerLink&) = delete;
  StrangerLink& operator=(const StrangerLink&) = delete;

  bool send(const std::string& text) { return node::testing::write_frame(stream_, text); }
  bool closed() const { return closed_; }
  std::size_t answered_bytes() const { return answered_; }

 private:
  net::TcpStream stream_;
  std::atomic<std::size_t> answered_{0};
  std::atomic<bool> closed_{false};
  std::thread reader_;
};

class KeptOpenStranger : public FloodScenario {
 protected:
  void SetUp() override {
    FloodScenario::SetUp();
    const std::string route = std::string("ip route replace local ") + kStrangerAddress +
                              "/32 dev lo src " + kStrangerAddress + " table local";
    ASSERT_EQ(std::system(route.c_str()), 0) << route;
  }

  std::unique_ptr<StrangerLink> connect_stranger() {
    std::optional<net::TcpStream> stream =
        net::TcpStream::connect(kStrangerAddress, 40127, scaled(std::chrono::seconds(5)));
    if (!stream) return nullptr;
    return std::make_unique<StrangerLink>(std::move(*stream));
  }

  // Sends a last frame that A's link reader drops with a line of its own
  // (a strong envelope for another node), and waits until that line is in
  // A's log, or A closed the link: either way A has read the whole flood.
  bool wait_until_read(StrangerLink& link, std::mt19937_64& random, const std::string& from) {
    node::Packet probe = stranger_packet(random, random_hex(random, 32), StrangerKind::chat, from);
    const std::string sealed = node::serialize_packet(
        node::seal_packet_with_view(probe, node::SealingView{true, random_hex(random, 64), 1}));
    if (!link.send(sealed)) return link.closed();
    return wait_until(
        [&] {
          return link.closed() || log_of("a", a_id_)
                                          .find("CRYPTO_MISDIRECTED_DROP from=" + from +
                                                " intended=" + probe.to) != std::string::npos;
        },
        scaled(std::chrono::seconds(120)));
  }

  const int packets_ = env_int("KIV_KEPT_OPEN_PACKETS", kKeptOpenPackets);
};

TEST_F(KeptOpenStranger, RelayRequestsOfOneMadeUpIdLeaveAGenuinePeersRequestWaiting) {
  std::unique_ptr<RerurProcess> a;
  std::unique_ptr<RerurProcess> b;
  ASSERT_TRUE(start_linked(a, b)) << log_of("b", b_id_);
  // B asks A to be its exit; A's owner has not decided yet.
  ASSERT_TRUE(a->send("relay on\r\n"));
  ASSERT_TRUE(b->send("relay exit " + a_id_ + " 1080\r\n"));
  const std::string waiting = "peer=" + b_id_ + " direction=1 state=REQUEST_RECEIVED";
  ASSERT_TRUE(wait_for_tunnel(*a, waiting, scaled(std::chrono::seconds(60)))) << log_of("b", b_id_);

  // One made-up id asks for new tunnels again and again on one connection.
  std::mt19937_64 random(kKeptOpenPackets);
  const std::string stranger = random_hex(random, 32);
  std::unique_ptr<StrangerLink> link = connect_stranger();
  ASSERT_TRUE(link);
  int sent = 0;
  while (sent < packets_ && link->send(stranger_text(stranger_packet(
                                random, a_id_, StrangerKind::relay_request, stranger)))) {
    ++sent;
  }
  EXPECT_TRUE(wait_until_read(*link, random, stranger)) << "A never read the requests";
  const std::string after = relay_status(*a);
  std::size_t tunnels = 0;
  for (std::size_t at = after.find("[RELAY] tunnel "); at != std::string::npos;
       at = after.find("[RELAY] tunnel ", at + 1)) {
    ++tunnels;
  }
  std::cout << "[FLOOD] relay_requests sent=" << sent
            << " answered_bytes=" << link->answered_bytes() << " tunnels_listed=" << tunnels
            << " genuine_request_kept=" << (after.find(waiting) != std::string::npos) << "\n";

  // B's request still waits, and allowing B opens its tunnel at both ends.
  EXPECT_NE(after.find("[RELAY] tunnel " + waiting + "\n"), std::string::npos)
      << "B's request is gone";
  ASSERT_TRUE(a->send("relay allow " + b_id_ + "\r\n"));
  EXPECT_TRUE(wait_for_tunnel(*a, "peer=" + b_id_ + " direction=1 state=TUNNEL_ACTIVE",
                              scaled(std::chrono::seconds(30))))
      << "allowing B opened no tunnel at A";
  EXPECT_TRUE(wait_for_tunnel(*b, "peer=" + a_id_ + " direction=0 state=TUNNEL_ACTIVE",
                              scaled(std::chrono::seconds(30))))
      << "B never had A's approval\n"
      << log_of("b", b_id_);
  link.reset();
  stop(*b);
  stop(*a);
}

TEST_F(KeptOpenStranger, MadeUpIdsOnOneKeptOpenConnectionStayWithinTheBoundOnStrangers) {
  std::unique_ptr<RerurProcess> a;
  std::unique_ptr<RerurProcess> b;
  ASSERT_TRUE(start_linked(a, b)) << log_of("b", b_id_);
  std::mt19937_64 random(kKeptOpenPackets + 1);
  std::unique_ptr<StrangerLink> link = connect_stranger();
  ASSERT_TRUE(link);
  std::string last;
  int sent = 0;
  {
    OutputDrain drain(*a);  // a line per CHAT
    for (int i = 0; i < packets_; ++i) {
      const node::Packet chat = stranger_packet(random, a_id_, StrangerKind::chat);
      if (!link->send(stranger_text(chat))) break;
      last = chat.from;
      ++sent;
    }
    EXPECT_TRUE(wait_until_read(*link, random, last)) << "A never read the ids";
  }
  // Read while the connection is still open.
  const std::string status = status_line(*a);
  const long runtime_peers = status_count(status, "runtime_peers");
  const long strangers = status_count(status, "strangers");
  std::cout << "[FLOOD] kept_open ids_sent=" << sent << " link_closed=" << link->closed()
            << " runtime_peers=" << runtime_peers << " strangers=" << strangers << "\n";
  // The bound on ids not in use, beside B and the id the link is filed
  // under; the strangers count what the bounds count: those entries, and
  // the filed ids of live links (B's and the kept-open link's) while they
  // are not in use.
  EXPECT_GE(runtime_peers, 0) << status;
  EXPECT_LE(runtime_peers, static_cast<long>(node::kMaxStrangerRuntimePeers + 2)) << status;
  EXPECT_GE(strangers, std::min<long>(sent, node::kMaxStrangerRuntimePeers)) << status;
  EXPECT_LE(strangers, static_cast<long>(node::kMaxStrangerRuntimePeers + 2)) << status;
  link.reset();
  stop(*b);
  stop(*a);
}

}  // namespace
