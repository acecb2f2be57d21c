#include "node/core/tcp_links.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "node/core/packet_sender.h"
#include "node/core/peer_directory.h"
#include "node/core/test_link_frames.h"

namespace node {
namespace {

namespace fs = std::filesystem;
namespace net = platform::net;
using namespace std::chrono_literals;

const std::string kIdA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kIdB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kIdC = "cccccccccccccccccccccccccccccccc";

std::optional<std::string> testing_frame(net::TcpStream& stream,
                                         net::Millis timeout = net::Millis(5000)) {
  return testing::read_frame(stream, timeout);
}

// Collects what other threads report, with a wait for a count.
template <class T>
class Inbox {
 public:
  void add(T item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(item));
    condition_.notify_all();
  }
  bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
  }
  std::vector<T> items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<T> items_;
};

// Holds the threads that pass() until open() (at most a minute).
class Gate {
 public:
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    condition_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool open_ = false;
};

struct LinkEnd {
  LinkEnd(const fs::path& dir, const std::string& address, int port)
      : links(
            dir,
            [this](std::string_view kind, std::string_view text) {
              events.add(std::string(kind) + " " + std::string(text));
            },
            &peers) {
    links.set_bind_address(address);
    links.set_tcp_port(port);
  }
  bool listen() {
    return links.listen_tcp([this](const Packet& p) { packets.add(p); });
  }
  std::vector<std::string> event_kinds() {
    std::vector<std::string> kinds;
    for (const std::string& e : events.items()) kinds.push_back(e.substr(0, e.find(' ')));
    return kinds;
  }

  PeerDirectory peers;
  Inbox<Packet> packets;
  Inbox<std::string> events;
  TransportLinks links;
};

class TcpLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("kiv_links_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
    std::ofstream(dir_ / "a" / "identity.dat") << kIdA;
    std::ofstream(dir_ / "b" / "identity.dat") << kIdB;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static Packet packet_from(const std::string& from, const std::string& to, std::string payload) {
    Packet p;
    p.id = from + "_1_1";
    p.from = from;
    p.to = to;
    p.category = "DATA";
    p.type = "CHAT";
    p.listen_port = 40127;
    p.payload = std::move(payload);
    return p;
  }

  static std::string frame(std::uint32_t length, std::string_view text) {
    std::string out;
    out.push_back(static_cast<char>(length >> 24));
    out.push_back(static_cast<char>(length >> 16));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length));
    out.append(text);
    return out;
  }

  static net::TcpStream connect_to(const std::string& host, int port) {
    auto stream = net::TcpStream::connect(host, static_cast<std::uint16_t>(port), 2000ms);
    EXPECT_TRUE(stream.has_value());
    return stream ? std::move(*stream) : net::TcpStream();
  }

  // True when the other side closes the connection within the time.
  static bool closed_by_peer(net::TcpStream& stream) {
    char byte = 0;
    net::IoResult r = stream.recv_some(std::span<char>(&byte, 1), 3000ms);
    return r.status == net::IoStatus::closed || r.status == net::IoStatus::failed;
  }

  fs::path dir_;
};

TEST_F(TcpLinksTest, TwoNodesExchangeFramedPacketsOverOneLink) {
  LinkEnd a(dir_ / "a", "127.0.0.1", 40127);
  LinkEnd b(dir_ / "b", "127.0.0.2", 40127);
  ASSERT_TRUE(a.listen());
  ASSERT_TRUE(b.listen());

  const std::string payload("chat\0bytes\n\nand more", 20);
  ASSERT_TRUE(b.links.send_packet_to_endpoint("127.0.0.1", 40127, kIdB,
                                              packet_from("ignored", kIdA, payload), false));
  ASSERT_TRUE(a.packets.wait_for_count(1));
  const Packet got = a.packets.items()[0];
  EXPECT_EQ(got.from, kIdB);
  EXPECT_EQ(got.payload, payload);
  EXPECT_FALSE(got.remote_host.empty());

  // The inbound link is now filed under the sender; the answer uses it.
  EXPECT_TRUE(a.links.has_link_to_peer(kIdB));
  auto runtime = a.peers.find_runtime_peer(kIdB);
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->port, 40127);
  ASSERT_TRUE(a.links.send_packet_to_peer(kIdB, packet_from(kIdA, "", "answer"), false));
  ASSERT_TRUE(b.packets.wait_for_count(1));
  const Packet answer = b.packets.items()[0];
  EXPECT_EQ(answer.payload, "answer");
  EXPECT_EQ(answer.to, kIdB);
  EXPECT_TRUE(b.links.has_link_to_peer(kIdA));
  EXPECT_EQ(a.links.link_count(), 1u);
  EXPECT_EQ(b.links.link_count(), 1u);
  const auto kinds = b.event_kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "CONNECTION_OPEN"), kinds.end());
}

TEST_F(TcpLinksTest, PeerWithoutALinkIsReachedAtItsKnownEndpoint) {
  LinkEnd a(dir_ / "a", "127.0.0.1", 40127);
  LinkEnd b(dir_ / "b", "127.0.0.2", 40127);
  ASSERT_TRUE(a.listen());
  ASSERT_TRUE(b.listen());
  a.peers.set_known_peers({{kIdB, "127.0.0.2", 40127}});
  ASSERT_TRUE(a.links.send_packet_to_peer(kIdB, packet_from("", "", "no sender"), false));
  ASSERT_TRUE(b.packets.wait_for_count(1));
  EXPECT_EQ(b.packets.items()[0].from, "unknown");
  EXPECT_EQ(b.packets.items()[0].to, kIdB);
  // The same link carries the next packet, and its outbound reader takes
  // B's answer.
  ASSERT_TRUE(a.links.send_packet_to_peer(kIdB, packet_from(kIdA, "", "signed"), false));
  ASSERT_TRUE(b.packets.wait_for_count(2));
  ASSERT_TRUE(b.links.send_packet_to_peer(kIdA, packet_from(kIdB, kIdA, "back"), false));
  ASSERT_TRUE(a.packets.wait_for_count(1));
  EXPECT_EQ(a.packets.items()[0].payload, "back");
  EXPECT_EQ(a.links.link_count(), 1u);
  EXPECT_EQ(b.links.link_count(), 1u);
}

TEST_F(TcpLinksTest, BadFrameLengthsEndTheLinkWithoutAnEvent) {
  LinkEnd a(dir_ / "a", "127.0.0.1", 40127);
  ASSERT_TRUE(a.listen());
  for (std::uint32_t length : {0u, 134217729u, 0xffffffffu}) {
    net::TcpStream client = connect_to("127.0.0.1", 40127);
    ASSERT_TRUE(client.send_all(frame(length, "x")).ok());
    EXPECT_TRUE(closed_by_peer(client)) << length;
  }
  // A huge announced length that never arrives: the link waits for bytes
  // and ends when the peer goes, without reserving the announced size.
  {
    net::TcpStream client = connect_to("127.0.0.1", 40127);
    ASSERT_TRUE(client.send_all(frame(134217728u, "only a few bytes")).ok());
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(a.packets.items().empty());
  for (const std::string& kind : a.event_kinds()) EXPECT_EQ(kind, "CONNECTION_IN");
  EXPECT_EQ(a.links.link_count(), 0u);
}

TEST_F(TcpLinksTest, StreamConnectionIsHandedOffAndClosed) {
  Inbox<std::string> headers;
  LinkEnd a(dir_ / "a", "127.0.0.1", 40127);
  a.links.set_stream_handoff([&](net::TcpStream& stream, const std::string& host, int) {
    std::string header;
    std::string rest;
    if (!TransportLinks::read_stream_header(stream, header, rest)) return;
    while (rest.size() < 4) {
      char more[16];
      net::IoResult r = stream.recv_some(std::span<char>(more), 2000ms);
      if (!r.ok()) break;
      rest.append(more, r.size);
    }
    headers.add(host + "|" + header + "|" + rest);
  });
  ASSERT_TRUE(a.listen());
  net::TcpStream client = connect_to("127.0.0.1", 40127);
  ASSERT_TRUE(client.send_all(std::string_view("KIV/1 STREAM\nid=7\n\nbody")).ok());
  ASSERT_TRUE(headers.wait_for_count(1));
  EXPECT_EQ(headers.items()[0], "127.0.0.1|KIV/1 STREAM\nid=7\n\n|body");
  EXPECT_TRUE(closed_by_peer(client));
  EXPECT_TRUE(a.packets.items().empty());
  EXPECT_TRUE(a.events.items().empty());
}

TEST_F(TcpLinksTest, MisdirectedEnvelopeIsDroppedAndTheLinkStays) {
  LinkEnd a(dir_ / "a", "127.0.0.1", 40127);
  ASSERT_TRUE(a.listen());
  net::TcpStream client = connect_to("127.0.0.1", 40127);
  Packet envelope = packet_from(kIdB, kIdC, "crypto:v0.1\nlevel:strong\n");
  envelope.category = "CRYPTO";
  envelope.type = "ENVELOPE";
  ASSERT_TRUE(client
                  .send_all(frame(static_cast<std::uint32_t>(serialize_packet(envelope).size()),
                                  serialize_packet(envelope)))
                  .ok());
  const std::string plain = serialize_packet(packet_from(kIdB, kIdA, "after"));
  ASSERT_TRUE(client.send_all(frame(static_cast<std::uint32_t>(plain.size()), plain)).ok());
  ASSERT_TRUE(a.packets.wait_for_count(1));
  EXPECT_EQ(a.packets.items()[0].payload, "after");
  bool dropped = false;
  for (const std::string& e : a.events.items()) {
    if (e == "CRYPTO_MISDIRECTED_DROP from=" + kIdB + " intended=" + kIdC + " local=" + kIdA) {
      dropped = true;
    }
  }
  EXPECT_TRUE(dropped);
}

TEST_F(TcpLinksTest, OnlyDirectPacketsFileTheLinkUnderTheirSender) {
  LinkEnd a(dir_ / "a", "127.0.0.1", 40127);
  ASSERT_TRUE(a.listen());
  net::TcpStream client = connect_to("127.0.0.1", 40127);
  Packet relayed = packet_from(kIdC, kIdA, "relayed");
  relayed.hops = 1;
  const std::string first = serialize_packet(relayed);
  ASSERT_TRUE(client.send_all(frame(static_cast<std::uint32_t>(first.size()), first)).ok());
  ASSERT_TRUE(a.packets.wait_for_count(1));
  EXPECT_FALSE(a.links.has_link_to_peer(kIdC));
  ASSERT_EQ(a.links.link_keys().size(), 1u);
  EXPECT_EQ(a.links.link_keys()[0].rfind("127.0.0.1:", 0), 0u);

  const std::string direct = serialize_packet(packet_from(kIdB, kIdA, "direct"));
  ASSERT_TRUE(client.send_all(frame(static_cast<std::uint32_t>(direct.size()), direct)).ok());
  ASSERT_TRUE(a.packets.wait_for_count(2));
  EXPECT_TRUE(a.links.has_link_to_peer(kIdB));
  EXPECT_EQ(a.links.link_keys(), std::vector<std::string>{kIdB});
  EXPECT_EQ(a.links.connected_peer_ids(), std::vector<std::string>{kIdB});
}

TEST_F(TcpLinksTest, HandlerExceptionDoesNotEndTheLink) {
  std::atomic<int> calls{0};
  Inbox<std::string> seen;
  LinkEnd a(dir_ / "a", "127.0.0.1", 40127);
  ASSERT_TRUE(a.links.listen_tcp([&](const Packet& p) {
    seen.add(p.payload);
    if (++calls == 1) throw std::runtime_error("boom");
  }));
  net::TcpStream client = connect_to("127.0.0.1", 40127);
  for (const char* body : {"one", "two"}) {
    const std::string text = serialize_packet(packet_from(kIdB, kIdA, body));
    ASSERT_TRUE(client.send_all(frame(static_cast<std::uint32_t>(text.size()), text)).ok());
  }
  ASSERT_TRUE(seen.wait_for_count(2));
  EXPECT_EQ(seen.items(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(TcpLinksTest, OpenLinkRefusesNamesAndBadPortsWithoutConnecting) {
  LinkEnd a(dir_ / "a", "127.0.0.1", 40127);
  ASSERT_TRUE(a.listen());
  EXPECT_EQ(a.links.open_link("localhost", 40127), kNoLink);
  EXPECT_EQ(a.links.open_link("", 40127), kNoLink);
  const Packet p = packet_from(kIdA, kIdB, "x");
  EXPECT_FALSE(a.links.send_packet_to_endpoint("127.0.0.1", 0, kIdA, p, false));
  EXPECT_FALSE(a.links.send_packet_to_endpoint("127.0.0.1", 65536, kIdA, p, false));
  EXPECT_FALSE(a.links.send_packet_to_endpoint("", 40127, kIdA, p, false));
  EXPECT_FALSE(a.links.send_packet_to_peer(kIdC, p, false));
  EXPECT_EQ(a.links.link_count(), 0u);
}

TEST_F(TcpLinksTest, OversizedFrameIsRefusedBeforeTheSocket) {
  LinkEnd a(dir_ / "a", "127.0.0.1", 40127);
  LinkEnd b(dir_ / "b", "127.0.0.2", 40127);
  ASSERT_TRUE(a.listen());
  ASSERT_TRUE(b.listen());
  const LinkSocketId link = b.links.open_link("127.0.0.1", 40127);
  ASSERT_NE(link, kNoLink);
  Packet big = packet_from(kIdB, kIdA, std::string(67108864, 'x'));
  EXPECT_FALSE(b.links.send_packet_on_channel(link, big, false));
  EXPECT_TRUE(was_send_skipped());
  EXPECT_TRUE(b.links.send_packet_on_channel(link, packet_from(kIdB, kIdA, "small"), false));
  ASSERT_TRUE(a.packets.wait_for_count(1));
  EXPECT_EQ(a.packets.items()[0].payload, "small");
}

// Bytes the kernel holds unsent on connections to 127.0.0.1:`port` (the
// namespace's /proc/net/tcp).
std::size_t unsent_bytes_to(int port) {
  std::ifstream table("/proc/net/tcp");
  char remote[16];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::size_t total = 0;
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues;
    fields >> slot >> from >> to >> state >> queues;
    if (to != remote) continue;
    total += std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return total;
}

TEST_F(TcpLinksTest, SecondWriterOnABusyLinkIsSkippedAndTheLinkStays) {
  Gate gate;
  Inbox<std::string> seen;
  LinkEnd a(dir_ / "a", "127.0.0.1", 40127);
  LinkEnd b(dir_ / "b", "127.0.0.2", 40127);
  // The first packet holds A's reader, so B's big frame fills the socket.
  ASSERT_TRUE(a.links.listen_tcp([&](const Packet& p) {
    seen.add(p.payload.substr(0, 5));
    gate.pass();
  }));
  ASSERT_TRUE(b.listen());
  const LinkSocketId link = b.links.open_link("127.0.0.1", 40127);
  ASSERT_NE(link, kNoLink);
  ASSERT_TRUE(b.links.send_packet_on_channel(link, packet_from(kIdB, kIdA, "first"), false));
  ASSERT_TRUE(seen.wait_for_count(1));
  std::atomic<bool> big_sent{false};
  const Packet big = packet_from(kIdB, kIdA, std::string(32 * 1024 * 1024, 'b'));
  std::thread writer([&] { big_sent = b.links.send_packet_on_channel(link, big, false); });
  // Sealing 32 MiB takes a while on a loaded machine: wait until the frame
  // fills the socket, so the writer holds the link.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (unsent_bytes_to(40127) < (1u << 20)) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the big frame never filled the socket";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(b.links.send_packet_on_channel(link, packet_from(kIdB, kIdA, "small"), false));
  EXPECT_TRUE(was_send_skipped());
  gate.open();
  writer.join();
  EXPECT_TRUE(big_sent);
  EXPECT_TRUE(b.links.send_packet_on_channel(link, packet_from(kIdB, kIdA, "after"), false));
  ASSERT_TRUE(seen.wait_for_count(3));
  EXPECT_EQ(seen.items(), (std::vector<std::string>{"first", "bbbbb", "after"}));
}

TEST_F(TcpLinksTest, SecondLinkClaimingALivePeerIdIsNotFiled) {
  LinkEnd a(dir_ / "a", "127.0.0.1", 40127);
  ASSERT_TRUE(a.listen());
  net::TcpStream victim = connect_to("127.0.0.1", 40127);
  const std::string hello = serialize_packet(packet_from(kIdB, kIdA, "victim"));
  ASSERT_TRUE(victim.send_all(frame(static_cast<std::uint32_t>(hello.size()), hello)).ok());
  ASSERT_TRUE(a.packets.wait_for_count(1));
  ASSERT_TRUE(a.links.has_link_to_peer(kIdB));

  // Same host, same id, same listen port: still not the peer's link.
  net::TcpStream intruder = connect_to("127.0.0.1", 40127);
  const std::string claim = serialize_packet(packet_from(kIdB, kIdA, "intruder"));
  ASSERT_TRUE(intruder.send_all(frame(static_cast<std::uint32_t>(claim.size()), claim)).ok());
  ASSERT_TRUE(a.packets.wait_for_count(2));
  EXPECT_EQ(a.links.connected_peer_ids(), std::vector<std::string>{kIdB});
  ASSERT_TRUE(a.links.send_packet_to_peer(kIdB, packet_from(kIdA, kIdB, "for the victim"), false));
  std::optional<std::string> got = testing_frame(victim);
  ASSERT_TRUE(got);
  EXPECT_EQ(parse_packet(*got).payload, "for the victim");
  EXPECT_FALSE(testing_frame(intruder, 300ms));
  bool refused = false;
  for (const std::string& e : a.events.items()) refused = refused || e.starts_with("LINK_CLAIM_REFUSE");
  EXPECT_TRUE(refused);

  // Once the live link has gone, the next claim files the other link.
  victim.shutdown();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (a.links.link_count() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(intruder.send_all(frame(static_cast<std::uint32_t>(claim.size()), claim)).ok());
  ASSERT_TRUE(a.packets.wait_for_count(3));
  ASSERT_TRUE(a.links.send_packet_to_peer(kIdB, packet_from(kIdA, kIdB, "now yours"), false));
  got = testing_frame(intruder);
  ASSERT_TRUE(got);
  EXPECT_EQ(parse_packet(*got).payload, "now yours");
}

TEST_F(TcpLinksTest, DialsToOneEndpointAtOnceShareOneConnection) {
  // A listener whose queue is full drops handshakes, so every connect to it
  // takes a second or more (the repeated SYN) and the dials overlap.
  auto listener = net::TcpListener::bind("127.0.0.1", 40128, 1);
  ASSERT_TRUE(listener);
  std::vector<net::TcpStream> queued;
  for (int i = 0; i < 2; ++i) queued.push_back(connect_to("127.0.0.1", 40128));
  LinkEnd a(dir_ / "a", "127.0.0.1", 40127);
  // A greeting, a probe and an answer dial the same peer in one moment.
  std::vector<LinkSocketId> ids(6, kNoLink);
  std::vector<std::thread> dialers;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    dialers.emplace_back([&, i] { ids[i] = a.links.open_link("127.0.0.1", 40128); });
  }
  std::this_thread::sleep_for(300ms);
  int accepted = 0;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until && a.links.link_count() == 0) {
    if (listener->accept(100ms)) ++accepted;
  }
  for (std::thread& t : dialers) t.join();
  while (listener->accept(300ms)) ++accepted;
  for (LinkSocketId id : ids) EXPECT_EQ(id, ids.front());
  EXPECT_NE(ids.front(), kNoLink);
  EXPECT_EQ(accepted, 3);  // the two queued ones and one dial
  EXPECT_EQ(a.links.link_count(), 1u);
}

TEST_F(TcpLinksTest, WhenThePeersLinkGoesTheLinkDialedToItCarriesOnAtOnce) {
  LinkEnd a(dir_ / "a", "127.0.0.1", 40127);
  ASSERT_TRUE(a.listen());
  auto b_listener = net::TcpListener::bind("127.0.0.1", 40128, 16);
  ASSERT_TRUE(b_listener);
  Packet from_b = packet_from(kIdB, kIdA, "over the link B opened");
  from_b.listen_port = 40128;
  // B connected to A and A to B at once: B's link is filed, A's own dial is
  // left beside it (B answers on it too).
  net::TcpStream b_dialed = connect_to("127.0.0.1", 40127);
  ASSERT_TRUE(testing::write_frame(b_dialed, serialize_packet(from_b)));
  ASSERT_TRUE(a.packets.wait_for_count(1));
  ASSERT_TRUE(a.links.send_packet_to_endpoint("127.0.0.1", 40128, kIdA,
                                              packet_from(kIdA, kIdB, "greeting"), false));
  std::optional<net::TcpStream> a_dialed = b_listener->accept(3000ms);
  ASSERT_TRUE(a_dialed);
  ASSERT_TRUE(testing_frame(*a_dialed));
  from_b.payload = "answer on the link A opened";
  ASSERT_TRUE(testing::write_frame(*a_dialed, serialize_packet(from_b)));
  ASSERT_TRUE(a.packets.wait_for_count(2));
  ASSERT_EQ(a.links.link_count(), 2u);

  // B's link goes: A's own link to B is B's link from then on, without
  // waiting for B to send on it first.
  b_dialed.shutdown();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (a.links.link_count() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(a.links.link_count(), 1u);
  EXPECT_TRUE(a.links.has_link_to_peer(kIdB));
  ASSERT_TRUE(a.links.send_packet_to_peer(kIdB, packet_from(kIdA, "", "mail"), false));
  std::optional<std::string> got = testing_frame(*a_dialed);
  ASSERT_TRUE(got);
  EXPECT_EQ(parse_packet(*got).payload, "mail");
}

TEST_F(TcpLinksTest, SilentAndIdleConnectionsAreClosed) {
  LinkEnd a(dir_ / "a", "127.0.0.1", 40127);
  LinkLimits limits;
  limits.unidentified_timeout = 1500ms;
  limits.idle_timeout = 2500ms;
  a.links.set_link_limits(limits);
  ASSERT_TRUE(a.listen());
  net::TcpStream silent = connect_to("127.0.0.1", 40127);
  net::TcpStream talker = connect_to("127.0.0.1", 40127);
  const std::string text = serialize_packet(packet_from(kIdB, kIdA, "hi"));
  ASSERT_TRUE(talker.send_all(frame(static_cast<std::uint32_t>(text.size()), text)).ok());
  ASSERT_TRUE(a.packets.wait_for_count(1));
  const auto start = std::chrono::steady_clock::now();
  char byte = 0;
  EXPECT_EQ(silent.recv_some(std::span<char>(&byte, 1), 10000ms).status, net::IoStatus::closed);
  const auto silent_closed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(talker.recv_some(std::span<char>(&byte, 1), 10000ms).status, net::IoStatus::closed);
  EXPECT_GT(std::chrono::steady_clock::now() - start, silent_closed);
  const auto kinds = a.event_kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "CONNECTION_UNIDENTIFIED_CLOSE"), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "CONNECTION_IDLE_CLOSE"), kinds.end());
}

// Connections that never send a byte hold nothing up, and a burst of
// connects larger than a small listen queue is taken whole: every client
// connects within the 1 s a peer's first connect gives itself (the kernel
// completes the handshakes while the accept loop hands them on).
TEST_F(TcpLinksTest, SilentPeersAndABurstOfConnectsDoNotHoldUpAccepting) {
  LinkEnd a(dir_ / "a", "127.0.0.1", 40127);
  ASSERT_TRUE(a.listen());
  std::vector<net::TcpStream> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(connect_to("127.0.0.1", 40127));
  constexpr int kBurst = 300;
  std::atomic<int> connected{0};
  std::mutex mutex;
  std::vector<net::TcpStream> held;
  std::vector<std::thread> clients;
  for (int i = 0; i < kBurst; ++i) {
    clients.emplace_back([&] {
      std::optional<net::TcpStream> s = net::TcpStream::connect("127.0.0.1", 40127, 1000ms);
      if (!s) return;
      ++connected;
      std::lock_guard<std::mutex> lock(mutex);
      held.push_back(std::move(*s));
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(connected.load(), kBurst);
  net::TcpStream talker = connect_to("127.0.0.1", 40127);
  const std::string text = serialize_packet(packet_from(kIdB, kIdA, "after the burst"));
  ASSERT_TRUE(talker.send_all(frame(static_cast<std::uint32_t>(text.size()), text)).ok());
  ASSERT_TRUE(a.packets.wait_for_count(1));
  EXPECT_EQ(a.packets.items()[0].payload, "after the burst");
}

TEST_F(TcpLinksTest, AtTheLimitTheOldestStrangerGivesWay) {
  LinkEnd a(dir_ / "a", "127.0.0.1", 40127);
  LinkLimits limits;
  limits.max_inbound_connections = 2;
  a.links.set_link_limits(limits);
  ASSERT_TRUE(a.listen());
  net::TcpStream oldest = connect_to("127.0.0.1", 40127);
  net::TcpStream known = connect_to("127.0.0.1", 40127);
  const std::string text = serialize_packet(packet_from(kIdB, kIdA, "hi"));
  ASSERT_TRUE(known.send_all(frame(static_cast<std::uint32_t>(text.size()), text)).ok());
  ASSERT_TRUE(a.packets.wait_for_count(1));
  net::TcpStream newcomer = connect_to("127.0.0.1", 40127);
  EXPECT_TRUE(closed_by_peer(oldest));
  const std::string second = serialize_packet(packet_from(kIdC, kIdA, "new"));
  ASSERT_TRUE(newcomer.send_all(frame(static_cast<std::uint32_t>(second.size()), second)).ok());
  ASSERT_TRUE(a.packets.wait_for_count(2));
  EXPECT_EQ(a.packets.items()[1].payload, "new");
  EXPECT_TRUE(a.links.has_link_to_peer(kIdB));
}

// Entries of /proc/self/`what` ("task": threads, "fd": descriptors).
std::size_t proc_self_count(const char* what) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fs::path("/proc/self") / what)) {
    ++n;
  }
  return n;
}

// Waits until `done` holds or 5 s have passed.
template <class Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A made-up id per connection, as a flood sends them.
std::string made_up_id(std::size_t i) {
  std::string n = std::to_string(i);
  return std::string(32 - n.size(), 'f') + n;
}

// Connections of ids not in use from the given source addresses, in
// order: those that stay open are the newest within both bounds (an
// address's share, then the table, where the address holding the most
// gives way), whether their ids answered or not; no more readers than
// their bound, and what the flood cost in threads and descriptors goes
// when it ends.
struct StrangerFloodCase {
  const char* name;
  std::vector<std::string> sources;  // one connection per entry
  bool sends_packet;                 // a packet from a made-up id, or silence
  bool answered;                     // each made-up id answered at its address
  std::vector<std::size_t> open;     // the connections left open
};

std::vector<std::string> repeated(const std::string& host, std::size_t n) {
  return std::vector<std::string>(n, host);
}

std::vector<std::string> one_each(std::size_t n) {
  std::vector<std::string> hosts;
  for (std::size_t i = 0; i < n; ++i) hosts.push_back("127.0.2." + std::to_string(i + 1));
  return hosts;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(TcpLinksTest, ConnectionsOfIdsNotInUseStayWithinTheirAddressesSharesOldestFirst) {
  // A table of 6 connections, 3 for one address, and 2 readers.
  const std::vector<StrangerFloodCase> cases = {
      {"one source", repeated("127.0.1.1", 12), true, false, {9, 10, 11}},
      {"one source, silent", repeated("127.0.1.1", 12), false, false, {9, 10, 11}},
      {"one source, every id answered", repeated("127.0.1.1", 12), true, true, {9, 10, 11}},
      {"many sources", one_each(15), true, false, {9, 10, 11, 12, 13, 14}},
      {"many sources, every id answered", one_each(15), true, true, {9, 10, 11, 12, 13, 14}},
      {"two others beside one source",
       joined({"127.0.1.2", "127.0.1.3"}, repeated("127.0.1.1", 10)),
       true,
       false,
       {0, 1, 9, 10, 11}},
      {"one source beside a crowd at the limit",
       joined(one_each(6), {"127.0.1.1"}),
       true,
       true,
       {1, 2, 3, 4, 5, 6}},
  };
  for (const StrangerFloodCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinkEnd a(dir_ / "a", "127.0.0.1", 40127);
    LinkLimits limits;
    limits.max_inbound_connections = 6;
    limits.max_connections_per_host = 3;
    limits.max_readers = 2;
    a.links.set_link_limits(limits);
    ASSERT_TRUE(a.listen());
    const std::size_t threads_before = proc_self_count("task");
    const std::size_t fds_before = proc_self_count("fd");
    std::vector<net::TcpStream> clients;
    for (std::size_t i = 0; i < c.sources.size(); ++i) {
      if (c.answered) a.peers.note_answered(made_up_id(i), c.sources[i]);
      auto client = net::TcpStream::connect("127.0.0.1", 40127, 2000ms, nullptr, c.sources[i]);
      ASSERT_TRUE(client) << i;
      if (c.sends_packet) {
        ASSERT_TRUE(testing::write_frame(
            *client, serialize_packet(packet_from(made_up_id(i), kIdA, "flood"))));
      }
      clients.push_back(std::move(*client));
      EXPECT_LE(proc_self_count("task"), threads_before + limits.max_readers) << i;
    }
    ASSERT_TRUE(eventually([&] { return a.links.link_count() == c.open.size(); }))
        << a.links.link_count();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const bool kept = std::find(c.open.begin(), c.open.end(), i) != c.open.end();
      char byte = 0;
      const net::IoResult r =
          clients[i].recv_some(std::span<char>(&byte, 1), kept ? 100ms : 3000ms);
      EXPECT_EQ(r.status, kept ? net::IoStatus::timed_out : net::IoStatus::closed) << i;
    }
    // A descriptor at each end of an open connection, none for a reader.
    EXPECT_TRUE(eventually([&] {
      return proc_self_count("fd") <= fds_before + clients.size() + c.open.size();
    })) << proc_self_count("fd")
        << " descriptors, " << fds_before << " before";
    EXPECT_LE(proc_self_count("task"), threads_before + limits.max_readers);
    clients.clear();
    EXPECT_TRUE(eventually([&] { return a.links.link_count() == 0; }));
    EXPECT_TRUE(eventually([&] { return proc_self_count("task") <= threads_before; }))
        << proc_self_count("task") << " threads, " << threads_before << " before";
    EXPECT_TRUE(eventually([&] { return proc_self_count("fd") <= fds_before; }))
        << proc_self_count("fd") << " descriptors, " << fds_before << " before";
    const auto kinds = a.event_kinds();
    EXPECT_EQ(
        static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), "CONNECTION_GIVE_WAY")),
        c.sources.size() - c.open.size());
  }
}

// Links whose packets take long hold no more threads than the readers'
// bound, and every link is read once a reader is free: a held connection
// costs its descriptor, not a thread, and none is closed for it. A link of
// a peer in use is read before the strangers waiting.
TEST_F(TcpLinksTest, ReadersStayWithinTheirBoundWhileHandlersBlock) {
  Gate gate;
  Inbox<std::string> seen;
  LinkEnd a(dir_ / "a", "127.0.0.1", 40127);
  LinkLimits limits;
  limits.max_readers = 1;
  a.links.set_link_limits(limits);
  ASSERT_TRUE(a.links.listen_tcp([&](const Packet& p) {
    seen.add(p.payload);
    if (p.payload != "in use") gate.pass();
  }));
  auto peer = net::TcpStream::connect("127.0.0.1", 40127, 2000ms, nullptr, "127.0.1.1");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(testing::write_frame(*peer, serialize_packet(packet_from(kIdB, kIdA, "in use"))));
  ASSERT_TRUE(seen.wait_for_count(1));
  a.peers.note_in_use(kIdB, "127.0.1.1");
  const std::size_t threads_before = proc_self_count("task");
  const std::size_t fds_before = proc_self_count("fd");
  constexpr std::size_t kFlood = 20;
  std::vector<net::TcpStream> clients;
  for (std::size_t i = 0; i < kFlood; ++i) {
    const std::string source = "127.0.2." + std::to_string(i + 1);
    auto client = net::TcpStream::connect("127.0.0.1", 40127, 2000ms, nullptr, source);
    ASSERT_TRUE(client);
    ASSERT_TRUE(testing::write_frame(
        *client, serialize_packet(packet_from(made_up_id(i), kIdA, std::to_string(i)))));
    clients.push_back(std::move(*client));
    EXPECT_LE(proc_self_count("task"), threads_before + limits.max_readers) << i;
  }
  ASSERT_TRUE(seen.wait_for_count(1 + limits.max_readers));
  // The frame a marked link sent goes before the strangers' waiting ones.
  ASSERT_TRUE(testing::write_frame(*peer, serialize_packet(packet_from(kIdB, kIdA, "in use"))));
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(proc_self_count("task"), threads_before + limits.max_readers);
  EXPECT_LE(proc_self_count("fd"), fds_before + 2 * kFlood);
  EXPECT_EQ(seen.items().size(), 1 + limits.max_readers);
  gate.open();
  ASSERT_TRUE(seen.wait_for_count(2 + kFlood));
  EXPECT_EQ(seen.items()[1 + limits.max_readers], "in use");
  EXPECT_EQ(a.links.link_count(), 1 + kFlood);
  const auto kinds = a.event_kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "CONNECTION_GIVE_WAY"), 0);
  clients.clear();
  peer->close();
  EXPECT_TRUE(eventually([&] { return a.links.link_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return proc_self_count("task") <= threads_before; }));
  EXPECT_TRUE(eventually([&] { return proc_self_count("fd") <= fds_before; }));
}

// A peer in use keeps its link whatever others send from its own address
// and from others, and leaves its address's share to them; being in use at
// another address would not do.
TEST_F(TcpLinksTest, APeerInUseKeepsItsLinkThroughAFloodAndHoldsNoShare) {
  LinkEnd a(dir_ / "a", "127.0.0.1", 40127);
  LinkLimits limits;
  limits.max_inbound_connections = 5;
  limits.max_connections_per_host = 2;
  a.links.set_link_limits(limits);
  ASSERT_TRUE(a.listen());
  auto peer = net::TcpStream::connect("127.0.0.1", 40127, 2000ms, nullptr, "127.0.1.1");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(testing::write_frame(*peer, serialize_packet(packet_from(kIdB, kIdA, "hello"))));
  ASSERT_TRUE(a.packets.wait_for_count(1));
  a.peers.note_in_use(kIdB, "127.0.1.1");
  EXPECT_EQ(a.peers.standing_at(kIdB, "127.0.1.2"), Standing::stranger);
  std::vector<net::TcpStream> flood;
  for (std::size_t i = 0; i < 10; ++i) {
    auto client = net::TcpStream::connect("127.0.0.1", 40127, 2000ms, nullptr, "127.0.1.1");
    ASSERT_TRUE(client);
    ASSERT_TRUE(
        testing::write_frame(*client, serialize_packet(packet_from(made_up_id(i), kIdA, "flood"))));
    flood.push_back(std::move(*client));
  }
  // Its address's two places are the strangers' beside it.
  EXPECT_TRUE(eventually([&] { return a.links.link_count() == 1 + 2; })) << a.links.link_count();
  for (std::size_t i = 0; i < 20; ++i) {
    auto client =
        net::TcpStream::connect("127.0.0.1", 40127, 2000ms, nullptr, "127.0.2." + std::to_string(i));
    ASSERT_TRUE(client);
    ASSERT_TRUE(testing::write_frame(
        *client, serialize_packet(packet_from(made_up_id(100 + i), kIdA, "flood"))));
    flood.push_back(std::move(*client));
  }
  EXPECT_TRUE(eventually([&] { return a.links.link_count() == 5; })) << a.links.link_count();
  ASSERT_TRUE(a.links.send_packet_to_peer(kIdB, packet_from(kIdA, kIdB, "still here"), false));
  std::optional<std::string> got = testing_frame(*peer);
  ASSERT_TRUE(got);
  EXPECT_EQ(parse_packet(*got).payload, "still here");
}

// Every inbound place held by peers in use: a newcomer from an address of
// its own still finds one, taken from the address holding the most such
// links, its oldest first; the peer in use at an address of its own stays.
TEST_F(TcpLinksTest, EveryPlaceAPeerInUseStillLeavesANewcomerAPlace) {
  LinkEnd a(dir_ / "a", "127.0.0.1", 40127);
  LinkLimits limits;
  limits.max_inbound_connections = 3;
  a.links.set_link_limits(limits);
  ASSERT_TRUE(a.listen());
  struct Held {
    std::string host;
    std::string id;
  };
  const std::vector<Held> held = {{"127.0.4.1", made_up_id(200)},
                                  {"127.0.4.1", made_up_id(201)},
                                  {"127.0.4.2", made_up_id(202)}};
  std::vector<net::TcpStream> streams;
  for (const Held& h : held) {
    auto s = net::TcpStream::connect("127.0.0.1", 40127, 2000ms, nullptr, h.host);
    ASSERT_TRUE(s);
    ASSERT_TRUE(testing::write_frame(*s, serialize_packet(packet_from(h.id, kIdA, "mail"))));
    ASSERT_TRUE(a.packets.wait_for_count(streams.size() + 1));
    a.peers.note_in_use(h.id, h.host);
    streams.push_back(std::move(*s));
  }
  auto newcomer = net::TcpStream::connect("127.0.0.1", 40127, 2000ms, nullptr, "127.0.4.3");
  ASSERT_TRUE(newcomer);
  ASSERT_TRUE(testing::write_frame(*newcomer, serialize_packet(packet_from(kIdB, kIdA, "hello"))));
  ASSERT_TRUE(a.packets.wait_for_count(held.size() + 1));
  EXPECT_TRUE(closed_by_peer(streams[0]));
  EXPECT_EQ(a.links.link_count(), 3u);
  for (const std::string& id : {held[1].id, held[2].id, std::string(kIdB)}) {
    EXPECT_TRUE(a.links.send_packet_to_peer(id, packet_from(kIdA, id, "still here"), false)) << id;
  }
  for (net::TcpStream* s : {&streams[1], &streams[2], &*newcomer}) {
    std::optional<std::string> got = testing_frame(*s);
    ASSERT_TRUE(got);
    EXPECT_EQ(parse_packet(*got).payload, "still here");
  }
}

// Links this node dials to ids not in use: at most the bound, the oldest
// of the address holding the most closed first; a link to a peer in use
// stays.
TEST_F(TcpLinksTest, DialsToIdsNotInUseStayWithinTheirBound) {
  LinkEnd a(dir_ / "a", "127.0.0.1", 40127);
  LinkLimits limits;
  limits.max_dials = 3;
  a.links.set_link_limits(limits);
  const std::size_t fds_before = proc_self_count("fd");
  std::vector<net::TcpListener> listeners;
  for (int i = 0; i <= 8; ++i) {
    auto l = net::TcpListener::bind("127.0.3." + std::to_string(i + 1), 40140, 16);
    ASSERT_TRUE(l);
    listeners.push_back(std::move(*l));
  }
  // A route-file entry that answered where it is listed: in use.
  a.peers.set_known_peers({{kIdB, "127.0.3.1", 40140}});
  a.peers.note_answered(kIdB, "127.0.3.1");
  std::vector<net::TcpStream> accepted;
  const auto dial = [&](std::size_t i, const std::string& to) {
    ASSERT_TRUE(a.links.send_packet_to_endpoint("127.0.3." + std::to_string(i + 1), 40140, kIdA,
                                                packet_from(kIdA, to, "greeting"), false));
    std::optional<net::TcpStream> s = listeners[i].accept(2000ms);
    ASSERT_TRUE(s);
    ASSERT_TRUE(testing_frame(*s));
    accepted.push_back(std::move(*s));
  };
  dial(0, kIdB);
  for (std::size_t i = 1; i <= 8; ++i) dial(i, made_up_id(i));
  EXPECT_TRUE(eventually([&] { return a.links.link_count() == 1 + 3; })) << a.links.link_count();
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    const bool kept = i == 0 || i >= 6;
    char byte = 0;
    const net::IoResult r = accepted[i].recv_some(std::span<char>(&byte, 1), kept ? 100ms : 3000ms);
    EXPECT_EQ(r.status, kept ? net::IoStatus::timed_out : net::IoStatus::closed) << i;
  }
  accepted.clear();
  listeners.clear();
  EXPECT_TRUE(eventually([&] { return a.links.link_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return proc_self_count("fd") <= fds_before; }));
}

TEST_F(TcpLinksTest, PartialFramesShareOneBudget) {
  LinkEnd a(dir_ / "a", "127.0.0.1", 40127);
  LinkLimits limits;
  limits.partial_frame_budget = 1 << 20;
  a.links.set_link_limits(limits);
  ASSERT_TRUE(a.listen());
  // 700 KiB of a 2 MiB frame holds most of the budget...
  net::TcpStream first = connect_to("127.0.0.1", 40127);
  ASSERT_TRUE(first.send_all(frame(2u << 20, std::string(700 << 10, 'x'))).ok());
  std::this_thread::sleep_for(300ms);
  // ...so the second stalled frame passes it and its link goes.
  net::TcpStream second = connect_to("127.0.0.1", 40127);
  ASSERT_TRUE(second.send_all(frame(2u << 20, std::string(700 << 10, 'y'))).ok());
  EXPECT_TRUE(closed_by_peer(second));
  bool logged = false;
  for (const std::string& e : a.events.items()) {
    logged = logged || e.starts_with("LINK_FRAME_BUDGET_CLOSE");
  }
  EXPECT_TRUE(logged);
  // The budget comes back when a link ends; a whole frame then fits.
  first.shutdown();
  std::this_thread::sleep_for(300ms);
  net::TcpStream third = connect_to("127.0.0.1", 40127);
  const std::string text = serialize_packet(packet_from(kIdB, kIdA, std::string(900 << 10, 'z')));
  ASSERT_TRUE(third.send_all(frame(static_cast<std::uint32_t>(text.size()), text)).ok());
  ASSERT_TRUE(a.packets.wait_for_count(1));
  EXPECT_EQ(a.packets.items()[0].payload.size(), 900u << 10);
}

TEST(ReadStreamHeader, SplitsHeaderAndRestAndRefusesEndlessHeaders) {
  auto listener = net::TcpListener::bind("127.0.0.3", 0);
  ASSERT_TRUE(listener);
  auto client = net::TcpStream::connect("127.0.0.3", listener->port(), 2000ms);
  ASSERT_TRUE(client);
  auto server = listener->accept(2000ms);
  ASSERT_TRUE(server);

  ASSERT_TRUE(client->send_all(std::string_view("KIV/1 STREAM-GET\nid=1\n\nXYZ")).ok());
  std::string header;
  std::string rest;
  ASSERT_TRUE(TransportLinks::read_stream_header(*server, header, rest));
  EXPECT_EQ(header, "KIV/1 STREAM-GET\nid=1\n\n");
  EXPECT_TRUE(std::string("XYZ").rfind(rest, 0) == 0);

  // A buffer that already holds the blank line is returned unchanged.
  std::string ready = "a\n\nb";
  std::string untouched = "keep";
  EXPECT_TRUE(TransportLinks::read_stream_header(*server, ready, untouched));
  EXPECT_EQ(ready, "a\n\nb");
  EXPECT_EQ(untouched, "keep");

  ASSERT_TRUE(client->send_all(std::string(70000, 'h')).ok());
  std::string endless;
  EXPECT_FALSE(TransportLinks::read_stream_header(*server, endless, rest));
  EXPECT_GT(endless.size(), 65536u);
}

}  // namespace
}  // namespace node
