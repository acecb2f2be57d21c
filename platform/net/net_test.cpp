#include "platform/net/net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace platform::net {
namespace {

using namespace std::chrono_literals;

TEST(NetAddress, ParsesAndFormatsIpv4) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"127.0.0.1", 0x7f000001},
      {"0.0.0.0", 0},
      {"255.255.255.255", 0xffffffff},
      {"10.1", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"host", std::nullopt},
      {"", std::nullopt},
      {"1.2.3.4x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_ipv4(c.text), c.expected) << c.text;
  EXPECT_EQ(format_ipv4(0xc0a80107), "192.168.1.7");
  EXPECT_TRUE(is_loopback_ipv4("127.8.0.1"));
  EXPECT_FALSE(is_loopback_ipv4("128.0.0.1"));
  EXPECT_TRUE(is_ipv6_literal("::1"));
  EXPECT_FALSE(is_ipv6_literal("127.0.0.1x"));
}

TEST(NetAddress, ParsesEndpoints) {
  auto e = parse_endpoint("10.0.0.2:40127");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->host, "10.0.0.2");
  EXPECT_EQ(e->port, 40127);
  auto v6 = parse_endpoint("[::1]:80");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(format_endpoint(v6->host, v6->port), "[::1]:80");
  EXPECT_EQ(format_endpoint("1.2.3.4", 5), "1.2.3.4:5");
  for (const char* bad : {"1.2.3.4", "1.2.3.4:", "1.2.3.4:0", "1.2.3.4:65536", ":80", "::1:80",
                          "[::1]80", "1.2.3.4:8a", "[zz]:80"})
    EXPECT_FALSE(parse_endpoint(bad)) << bad;
}

// Tests run in a namespace of their own with only loopback up.
TEST(NetAddress, ListsInterfaceAddresses) {
  const std::vector<InterfaceAddress> interfaces = ipv4_interfaces();
  auto loopback = std::find_if(interfaces.begin(), interfaces.end(),
                               [](const InterfaceAddress& a) { return a.address == "127.0.0.1"; });
  ASSERT_NE(loopback, interfaces.end());
  EXPECT_TRUE(loopback->is_loopback);
  EXPECT_EQ(loopback->netmask, "255.0.0.0");
  EXPECT_EQ(loopback->broadcast, "");
}

TEST(NetTcp, ConnectSendReceive) {
  std::string error;
  auto listener = TcpListener::bind(kLoopbackAddress, 0, 10, &error);
  ASSERT_TRUE(listener) << error;
  ASSERT_NE(listener->port(), 0);

  auto client = TcpStream::connect(kLoopbackAddress, listener->port(), 1s, &error);
  ASSERT_TRUE(client) << error;
  auto server = listener->accept(1s, &error);
  ASSERT_TRUE(server) << error;
  EXPECT_EQ(server->peer_host(), "127.0.0.1");
  EXPECT_EQ(server->peer_port(), client->local_port());
  EXPECT_EQ(client->peer_address(), "127.0.0.1:" + std::to_string(listener->port()));
  EXPECT_NE(client->id(), server->id());

  ASSERT_TRUE(client->send_all("K-hello", Clock::now() + 1s).ok());
  EXPECT_EQ(server->peek_byte(1s), 'K');
  char buffer[7];
  IoResult read = server->recv_exact(std::span(buffer), 1s);
  ASSERT_TRUE(read.ok()) << read.error;
  EXPECT_EQ(std::string(buffer, 7), "K-hello");

  // A large write completes across many short writes.
  std::string big(4 << 20, 'x');
  std::thread writer([&] { EXPECT_TRUE(client->send_all(big).ok()); });
  std::string received(big.size(), '\0');
  EXPECT_TRUE(server->recv_exact(std::span(received), 5s).ok());
  writer.join();
  EXPECT_EQ(received, big);

  client->close();
  IoResult end = server->recv_some(std::span(buffer), 1s);
  EXPECT_EQ(end.status, IoStatus::closed);
  EXPECT_EQ(server->send_all(big, Clock::now() + 1s).status == IoStatus::ok, false);
}

TEST(NetTcp, ShutdownSendEndsOneDirectionOnly) {
  auto listener = TcpListener::bind(kLoopbackAddress, 0);
  ASSERT_TRUE(listener);
  auto client = TcpStream::connect(kLoopbackAddress, listener->port(), 1s);
  ASSERT_TRUE(client);
  auto server = listener->accept(1s);
  ASSERT_TRUE(server);

  ASSERT_TRUE(client->send_all("ask").ok());
  client->shutdown_send();
  char buffer[8];
  IoResult read = server->recv_exact(std::span(buffer, 3), 1s);
  ASSERT_TRUE(read.ok()) << read.error;
  EXPECT_EQ(server->recv_some(std::span(buffer), 1s).status, IoStatus::closed);
  // The answer still reaches the side that stopped sending.
  ASSERT_TRUE(server->send_all("answer").ok());
  read = client->recv_exact(std::span(buffer, 6), 1s);
  ASSERT_TRUE(read.ok()) << read.error;
  EXPECT_EQ(std::string(buffer, 6), "answer");
}

TEST(NetTcp, TimeoutsAndRefusals) {
  auto listener = TcpListener::bind(kLoopbackAddress, 0);
  ASSERT_TRUE(listener);
  std::string error;
  auto start = Clock::now();
  EXPECT_FALSE(listener->accept(50ms, &error));
  EXPECT_EQ(error, "timed out");
  EXPECT_FALSE(listener->is_closed());
  EXPECT_GE(Clock::now() - start, 45ms);

  auto client = TcpStream::connect(kLoopbackAddress, listener->port(), 1s);
  auto server = listener->accept(1s);
  ASSERT_TRUE(client && server);
  char byte;
  EXPECT_EQ(server->recv_exact(std::span(&byte, 1), 30ms).status, IoStatus::timed_out);
  EXPECT_FALSE(server->peek_byte(10ms));

  // A writer whose reader never reads runs into its deadline.
  std::string big(64 << 20, 'y');
  IoResult sent = client->send_all(big, Clock::now() + 200ms);
  EXPECT_EQ(sent.status, IoStatus::timed_out);
  EXPECT_LT(sent.size, big.size());

  const std::uint16_t port = listener->port();
  listener.reset();
  EXPECT_FALSE(TcpStream::connect(kLoopbackAddress, port, 1s, &error));
  EXPECT_NE(error.find("Connection refused"), std::string::npos) << error;
  EXPECT_FALSE(TcpStream::connect("localhost", port, 1s, &error));
  EXPECT_FALSE(wake_tcp_listener(port));
}

TEST(NetTcp, PortInUseIsDetected) {
  auto first = TcpListener::bind(kAnyAddress, 0);
  ASSERT_TRUE(first);
  std::string error;
  EXPECT_FALSE(TcpListener::bind(kAnyAddress, first->port(), 10, &error));
  EXPECT_EQ(error, "bind 0.0.0.0:" + std::to_string(first->port()) + ": Address already in use");
  EXPECT_FALSE(TcpListener::bind(kLoopbackAddress, first->port()));
  EXPECT_FALSE(TcpListener::bind("nonsense", 0, 10, &error));
}

TEST(NetTcp, CloseWakesBlockedAccept) {
  auto listener = TcpListener::bind(kLoopbackAddress, 0);
  ASSERT_TRUE(listener);
  std::string error;
  std::thread acceptor([&] { EXPECT_FALSE(listener->accept(kNoTimeout, &error)); });
  std::this_thread::sleep_for(50ms);
  listener->close();
  acceptor.join();
  EXPECT_EQ(error, "closed");
  EXPECT_TRUE(listener->is_closed());
  EXPECT_FALSE(listener->accept(1s));
}

TEST(NetTcp, WakeConnectAndShutdownWakeBlockedCalls) {
  auto listener = TcpListener::bind(kLoopbackAddress, 0);
  ASSERT_TRUE(listener);
  std::optional<TcpStream> woken;
  std::thread acceptor([&] { woken = listener->accept(); });
  EXPECT_TRUE(wake_tcp_listener(listener->port()));
  acceptor.join();
  EXPECT_TRUE(woken);

  auto client = TcpStream::connect(kLoopbackAddress, listener->port(), 1s);
  auto server = listener->accept(1s);
  ASSERT_TRUE(client && server);
  IoResult read;
  std::thread reader([&] {
    char buffer[4];
    read = server->recv_exact(std::span(buffer));
  });
  std::this_thread::sleep_for(50ms);
  server->shutdown();
  reader.join();
  EXPECT_EQ(read.status, IoStatus::closed);
}

// One wait over the listener and its connections: a waiting connect, the
// one stream that has bytes, a hang-up, a time-out, and close().
TEST(NetTcp, WaitAnyTellsWhichConnectionsCanBeRead) {
  auto listener = TcpListener::bind(kLoopbackAddress, 0);
  ASSERT_TRUE(listener);
  auto quiet = TcpStream::connect(kLoopbackAddress, listener->port(), 1s);
  auto talking = TcpStream::connect(kLoopbackAddress, listener->port(), 1s);
  ASSERT_TRUE(quiet && talking);
  EXPECT_TRUE(listener->wait_any({}, 1s).has_connection);
  auto quiet_in = listener->accept(1s);
  auto talking_in = listener->accept(1s);
  ASSERT_TRUE(quiet_in && talking_in);
  const TcpStream* streams[] = {&*quiet_in, &*talking_in};
  TcpListener::Readiness ready = listener->wait_any(streams, 50ms);
  EXPECT_FALSE(ready.has_connection);
  EXPECT_TRUE(ready.readable.empty());

  ASSERT_TRUE(talking->send_all("GET /").ok());
  ready = listener->wait_any(streams, 1s);
  EXPECT_EQ(ready.readable, std::vector<std::size_t>{1});
  quiet->close();
  ready = listener->wait_any(streams, 1s);
  EXPECT_EQ(ready.readable, (std::vector<std::size_t>{0, 1}));

  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    listener->close();
  });
  const auto started = std::chrono::steady_clock::now();
  const TcpStream* idle[] = {&*talking_in};
  char buffer[8];
  ASSERT_TRUE(talking_in->recv_some(std::span(buffer), 1s).ok());
  ready = listener->wait_any(idle, kNoTimeout);
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(ready.readable.empty());
  EXPECT_FALSE(ready.has_connection);
}

// A poll set wakes once per arming: the stream with bytes, a hang-up, none
// again until it is armed anew, nothing for a removed stream, and wake().
TEST(NetTcp, PollSetWakesEachArmedStreamOnce) {
  auto listener = TcpListener::bind(kLoopbackAddress, 0);
  ASSERT_TRUE(listener);
  auto quiet = TcpStream::connect(kLoopbackAddress, listener->port(), 1s);
  auto talking = TcpStream::connect(kLoopbackAddress, listener->port(), 1s);
  ASSERT_TRUE(quiet && talking);
  auto quiet_in = listener->accept(1s);
  auto talking_in = listener->accept(1s);
  ASSERT_TRUE(quiet_in && talking_in);
  std::optional<PollSet> set = PollSet::create();
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->arm(*quiet_in, 1));
  ASSERT_TRUE(set->arm(*talking_in, 2));
  EXPECT_TRUE(set->wait(50ms).empty());

  ASSERT_TRUE(talking->send_all("abc").ok());
  EXPECT_EQ(set->wait(1s), std::vector<std::uint64_t>{2});
  // Not armed again: more bytes wake nobody.
  ASSERT_TRUE(talking->send_all("def").ok());
  EXPECT_TRUE(set->wait(50ms).empty());
  ASSERT_TRUE(set->arm(*talking_in, 2));
  EXPECT_EQ(set->wait(1s), std::vector<std::uint64_t>{2});
  char buffer[16];
  EXPECT_EQ(talking_in->recv_some(std::span(buffer), 0ms).size, 6u);
  EXPECT_EQ(talking_in->recv_some(std::span(buffer), 0ms).status, IoStatus::timed_out);

  quiet->close();
  EXPECT_EQ(set->wait(1s), std::vector<std::uint64_t>{1});
  EXPECT_EQ(quiet_in->recv_some(std::span(buffer), 0ms).status, IoStatus::closed);

  ASSERT_TRUE(set->arm(*talking_in, 2));
  set->remove(*talking_in);
  ASSERT_TRUE(talking->send_all("ghi").ok());
  EXPECT_TRUE(set->wait(50ms).empty());

  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    set->wake();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(set->wait(kNoTimeout).empty());
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(set->wait(kNoTimeout).empty());  // the wake stands
  set->rearm_wake();
  EXPECT_TRUE(set->wait(50ms).empty());
}

TEST(NetUdp, RoundTripAndTimeouts) {
  std::string error;
  auto a = UdpSocket::bind(kLoopbackAddress, 0, {}, &error);
  ASSERT_TRUE(a) << error;
  auto b = UdpSocket::bind(kLoopbackAddress, 0, {.broadcast = true}, &error);
  ASSERT_TRUE(b) << error;

  ASSERT_TRUE(a->send_to(kLoopbackAddress, b->local_port(), "ping", 100ms, &error)) << error;
  Datagram got = b->recv_from(1s);
  ASSERT_TRUE(got.ok()) << got.error;
  EXPECT_EQ(got.data, "ping");
  EXPECT_EQ(got.host, "127.0.0.1");
  EXPECT_EQ(got.port, a->local_port());

  // Answer the sender, cut to the receiver's limit.
  ASSERT_TRUE(b->send_to(got.host, got.port, "pong-long"));
  Datagram reply = a->recv_from(1s, 4);
  EXPECT_EQ(reply.data, "pong");

  EXPECT_EQ(a->recv_from(30ms).status, IoStatus::timed_out);
  EXPECT_FALSE(a->send_to("::1", b->local_port(), "x", 100ms, &error));
  EXPECT_FALSE(a->send_to("name.example", b->local_port(), "x"));

  // The port is taken unless sharing was asked for.
  EXPECT_FALSE(UdpSocket::bind(kLoopbackAddress, b->local_port(), {}, &error));
  EXPECT_NE(error.find("Address already in use"), std::string::npos);

  EXPECT_TRUE(send_loopback_datagram(b->local_port(), "shutdown:0"));
  EXPECT_EQ(b->recv_from(1s).data, "shutdown:0");
}

TEST(NetUdp, AskedReceiveBufferIsGrantedWithinTheSystemCap) {
  auto plain = UdpSocket::bind(kLoopbackAddress, 0);
  auto large = UdpSocket::bind(kLoopbackAddress, 0, {.receive_buffer_bytes = std::size_t{4} << 20});
  ASSERT_TRUE(plain && large);
  // The system grants up to its cap and doubles it for its own overhead.
  EXPECT_GT(large->receive_buffer_bytes(), plain->receive_buffer_bytes());
}

TEST(NetUdp, ManyAtOnceInTheOrderTheyCame) {
  auto a = UdpSocket::bind(kLoopbackAddress, 0);
  auto b = UdpSocket::bind(kLoopbackAddress, 0);
  ASSERT_TRUE(a && b);
  for (const std::string text : {"one", "two-long", "three"}) {
    ASSERT_TRUE(a->send_to(kLoopbackAddress, b->local_port(), text));
  }
  std::vector<Datagram> batch(2);
  IoStatus status = IoStatus::failed;
  // As many as there is room for, cut to the limit; then the rest.
  ASSERT_EQ(b->recv_many(batch, status, 1s, 5), 2u);
  EXPECT_EQ(status, IoStatus::ok);
  EXPECT_EQ(batch[0].data, "one");
  EXPECT_EQ(batch[1].data, "two-l");
  EXPECT_EQ(batch[1].host, "127.0.0.1");
  EXPECT_EQ(batch[1].port, a->local_port());
  ASSERT_EQ(b->recv_many(batch, status, 1s), 1u);
  EXPECT_EQ(batch[0].data, "three");
  EXPECT_EQ(b->recv_many(batch, status, 30ms), 0u);
  EXPECT_EQ(status, IoStatus::timed_out);
  b->close();
  EXPECT_EQ(b->recv_many(batch, status, 1s), 0u);
  EXPECT_EQ(status, IoStatus::closed);
}

TEST(NetUdp, CloseWakesBlockedReceive) {
  auto socket = UdpSocket::bind(kAnyAddress, 0);
  ASSERT_TRUE(socket);
  Datagram got;
  std::thread receiver([&] { got = socket->recv_from(); });
  std::this_thread::sleep_for(50ms);
  socket->close();
  receiver.join();
  EXPECT_EQ(got.status, IoStatus::closed);
  EXPECT_TRUE(socket->is_closed());
  EXPECT_FALSE(socket->send_to(kLoopbackAddress, 9, "x"));
}

}  // namespace
}  // namespace platform::net
