#include "node/routes/punch_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "node/core/activity_log.h"

namespace node {
namespace {

using namespace std::chrono_literals;

const std::string kA(32, 'a');
const std::string kB(32, 'b');
const std::string kR(32, 'c');
const std::string kPunch = "punch-0000000001";

// Events and delivered packets of one transport, with waits (15 s: the
// machine may be loaded).
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::vector<Packet> packets;

  void event(std::string_view kind, std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::string(kind) + " " + std::string(text));
    changed.notify_all();
  }
  void packet(const Packet& p) {
    std::lock_guard<std::mutex> lock(mutex);
    packets.push_back(p);
    changed.notify_all();
  }
  bool wait_event(const std::string& start, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
      for (const std::string& e : events) {
        if (e.rfind(start, 0) == 0) return true;
      }
      return false;
    });
  }
  bool wait_packets(std::size_t n, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return packets.size() >= n; });
  }
  bool has_event(const std::string& start) { return wait_event(start, 0ms); }
};

// A transport on a free loopback port with clocks the test can move on.
struct Side {
  explicit Side(const std::string& id,
                std::function<bool(std::string_view, std::string_view)> linked = {}) {
    PunchTransportOptions o;
    o.own_id = id;
    o.is_linked_source = std::move(linked);
    o.event_sink = [this](std::string_view k, std::string_view t) { seen.event(k, t); };
    o.packet_handler = [this](const Packet& p) { seen.packet(p); };
    o.unix_now = [this] { return system_unix_seconds() + unix_shift.load(); };
    o.steady_ms = [this] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
                 .count() +
             steady_shift.load();
    };
    o.discovery_wait = 2000ms;
    o.on_direct_route = [this](const std::string& peer) { seen.event("ROUTE_UP", peer); };
    transport = std::make_unique<PunchTransport>(o);
    EXPECT_TRUE(transport->start(0));
  }
  Peer peer(const std::string& id) const { return Peer{id, "127.0.0.1", transport->port()}; }

  Seen seen;
  std::atomic<std::int64_t> unix_shift{0};
  std::atomic<std::int64_t> steady_shift{0};
  std::unique_ptr<PunchTransport> transport;
};

Packet chat(const std::string& from, const std::string& to, std::string payload) {
  Packet p = init_packet();
  p.id = from + "_1";
  p.from = from;
  p.to = to;
  p.category = std::string(PacketCategory::kMail);
  p.type = "CHAT";
  p.ttl = 2;
  p.payload = std::move(payload);
  return p;
}

// The send lock is only try-locked, so a send may meet the loop's PROBE or
// KEEPALIVE and be dropped: tries again for up to 15 s.
bool send_soon(PunchTransport& transport, const std::string& peer, const Packet& packet) {
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (!transport.send_via_punch(peer, packet, true)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A raw socket that speaks the datagram form.
std::optional<PunchDatagram> exchange(platform::net::UdpSocket& socket, std::uint16_t port,
                                      const PunchFields& fields) {
  EXPECT_TRUE(socket.send_to("127.0.0.1", port, format_punch_datagram(fields, "")));
  const platform::net::Datagram d = socket.recv_from(3000ms);
  if (!d.ok()) return std::nullopt;
  return read_punch_datagram(d.data);
}

TEST(PunchTransport, DiscoverIsAnsweredWithTheSourceAddressAndATicket) {
  Side r(kR);
  std::optional<platform::net::UdpSocket> raw = platform::net::UdpSocket::bind("127.0.0.1", 0);
  ASSERT_TRUE(raw);
  // 32 characters that are not hexadecimal still get an answer.
  const std::string odd_id(32, 'z');
  std::optional<PunchDatagram> answer =
      exchange(*raw, r.transport->port(),
               {{"kind", "DISCOVER"}, {"node_id", odd_id}, {"nonce", std::string(32, '1')}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(get_punch_field(answer->fields, "kind"), "OBSERVED");
  EXPECT_EQ(get_punch_field(answer->fields, "nonce"), std::string(32, '1'));
  EXPECT_EQ(get_punch_field(answer->fields, "ip"), "127.0.0.1");
  EXPECT_EQ(get_punch_field(answer->fields, "port"), std::to_string(raw->local_port()));
  const std::string ticket = get_punch_field(answer->fields, "ticket");
  EXPECT_EQ(ticket.size(), 64u);
  EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(r.transport->redeem_punch_ticket(ticket, odd_id, "127.0.0.1", raw->local_port()));
  // Single use.
  EXPECT_FALSE(r.transport->redeem_punch_ticket(ticket, odd_id, "127.0.0.1", raw->local_port()));

  // A short node id or nonce gets no answer at all.
  EXPECT_FALSE(exchange(*raw, r.transport->port(),
                        {{"kind", "DISCOVER"}, {"node_id", kA.substr(1)}, {"nonce", kPunch}}));
  EXPECT_FALSE(exchange(*raw, r.transport->port(),
                        {{"kind", "DISCOVER"}, {"node_id", kA}, {"nonce", "short"}}));
}

// A flood of DISCOVER from one (perhaps forged) address: it gets back no
// more than its allowance, however much it sends, and holds a few tickets.
TEST(PunchTransport, DiscoverFloodFromOneSourceIsBounded) {
  Side r(kR);
  std::optional<platform::net::UdpSocket> raw = platform::net::UdpSocket::bind("127.0.0.1", 0);
  ASSERT_TRUE(raw);
  std::size_t sent_bytes = 0;
  std::size_t answers = 0;
  std::size_t answered_bytes = 0;
  for (int i = 0; i < 200; ++i) {
    char nonce[33];
    std::snprintf(nonce, sizeof nonce, "%032d", i);
    const std::string text = format_punch_datagram(
        {{"kind", "DISCOVER"}, {"node_id", kA}, {"nonce", std::string(nonce)}}, "");
    ASSERT_TRUE(raw->send_to("127.0.0.1", r.transport->port(), text));
    sent_bytes += text.size();
    for (platform::net::Datagram d = raw->recv_from(i == 0 ? 3000ms : 20ms); d.ok();
         d = raw->recv_from(20ms)) {
      ++answers;
      answered_bytes += d.data.size();
    }
  }
  for (platform::net::Datagram d = raw->recv_from(500ms); d.ok(); d = raw->recv_from(200ms)) {
    ++answers;
    answered_bytes += d.data.size();
  }
  EXPECT_GE(answers, 1u);
  EXPECT_LE(answers, kMaxPunchTicketsPerSource);
  EXPECT_LE(answered_bytes, kPunchReplyAllowanceBytes);
  EXPECT_LE(r.transport->ticket_count(), kMaxPunchTicketsPerSource);
  // A ticket lifetime later the address is answered again and the old
  // tickets are gone.
  r.unix_shift = kPunchTicketSeconds + 1;
  std::optional<PunchDatagram> answer =
      exchange(*raw, r.transport->port(),
               {{"kind", "DISCOVER"}, {"node_id", kA}, {"nonce", std::string(32, 'f')}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(get_punch_field(answer->fields, "kind"), "OBSERVED");
  EXPECT_EQ(r.transport->ticket_count(), 1u);
}

// One DISCOVER from `socket` under `node_id`; the nonce tells the asks apart.
std::string discover_text(const std::string& node_id, int ask) {
  char nonce[33];
  std::snprintf(nonce, sizeof nonce, "%032d", ask);
  return format_punch_datagram(
      {{"kind", "DISCOVER"}, {"node_id", node_id}, {"nonce", std::string(nonce)}}, "");
}

// A node id per number, as made-up ids look.
std::string made_up_id(int i) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", i);
  return id;
}

// Floods of DISCOVER, round by round (each socket asks once a round), in
// batches small enough for the transport's socket buffer. After each
// batch a linked sentinel asks and redeems its ticket: its answer comes
// once the batch was handled, so the answers to the batch are all in.
struct FloodCase {
  const char* name;
  int addresses;
  int ports;  // sockets per address
  int asks;   // per socket
  // The budget's clock is moved on 10 s before each batch, so that only
  // the allowances and the table bound the flood, which fills the table.
  bool refill;
};

class DiscoverFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(DiscoverFlood, EachAddressStaysWithinItsAllowanceAndNewcomersAreAnswered) {
  const FloodCase& c = GetParam();
  const std::string sentinel_id(32, 'e');
  Side r(kR, [&](std::string_view id, std::string_view host) {
    return id == sentinel_id && host == "127.0.9.9";
  });
  const std::uint16_t port = r.transport->port();
  std::optional<platform::net::UdpSocket> sentinel = platform::net::UdpSocket::bind("127.0.9.9", 0);
  ASSERT_TRUE(sentinel);
  // A peer that asked before the flood.
  std::optional<platform::net::UdpSocket> early = platform::net::UdpSocket::bind("127.0.9.1", 0);
  ASSERT_TRUE(early);
  const std::optional<PunchDatagram> first =
      exchange(*early, port, {{"kind", "DISCOVER"}, {"node_id", kA}, {"nonce", kPunch}});
  ASSERT_TRUE(first);

  std::vector<std::vector<platform::net::UdpSocket>> sockets(static_cast<std::size_t>(c.addresses));
  for (int a = 0; a < c.addresses; ++a) {
    const std::string address =
        "127.1." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1);
    for (int p = 0; p < c.ports; ++p) {
      std::optional<platform::net::UdpSocket> socket = platform::net::UdpSocket::bind(address, 0);
      ASSERT_TRUE(socket) << address;
      sockets[static_cast<std::size_t>(a)].push_back(std::move(*socket));
    }
  }
  std::vector<std::size_t> answered(sockets.size(), 0);
  std::size_t sent_bytes = 0;
  std::size_t answered_bytes = 0;
  std::size_t newcomers = 0;
  std::int64_t shifted_ms = 0;
  const auto started = std::chrono::steady_clock::now();
  const auto read_answers = [&] {
    for (std::size_t a = 0; a < sockets.size(); ++a) {
      for (platform::net::UdpSocket& socket : sockets[a]) {
        for (platform::net::Datagram d = socket.recv_from(0ms); d.ok(); d = socket.recv_from(0ms)) {
          answered[a] += d.data.size();
          answered_bytes += d.data.size();
        }
      }
    }
  };
  // A sentinel's answer: the batch before it was handled. Its ticket is
  // redeemed, but for the last.
  const auto batch_done = [&](int n, bool redeem) {
    const std::optional<PunchDatagram> answer = exchange(
        *sentinel, port,
        {{"kind", "DISCOVER"}, {"node_id", sentinel_id}, {"nonce", made_up_id(900000 + n)}});
    ASSERT_TRUE(answer) << n;
    if (!redeem) return;
    ASSERT_TRUE(r.transport->redeem_punch_ticket(get_punch_field(answer->fields, "ticket"),
                                                 sentinel_id, "127.0.9.9", sentinel->local_port()));
  };
  constexpr int kBatch = 48;
  int in_batch = 0;
  int batches = 0;
  for (int round = 0; round < c.asks; ++round) {
    for (std::size_t a = 0; a < sockets.size(); ++a) {
      for (platform::net::UdpSocket& socket : sockets[a]) {
        if (in_batch == 0 && c.refill) {
          r.steady_shift += 10000;
          shifted_ms += 10000;
        }
        const std::string text = discover_text(made_up_id(static_cast<int>(a)), round);
        ASSERT_TRUE(socket.send_to("127.0.0.1", port, text));
        sent_bytes += text.size();
        if (++in_batch < kBatch) continue;
        in_batch = 0;
        // Now and then a newcomer at an address of its own asks amid the
        // flood, right behind a batch that spent what the budget held.
        if (++batches % 40 == 0) {
          std::optional<platform::net::UdpSocket> newcomer =
              platform::net::UdpSocket::bind("127.0.10." + std::to_string(++newcomers), 0);
          ASSERT_TRUE(newcomer);
          const auto asked = std::chrono::steady_clock::now();
          const std::optional<PunchDatagram> answer =
              exchange(*newcomer, port, {{"kind", "DISCOVER"}, {"node_id", kB}, {"nonce", kPunch}});
          ASSERT_TRUE(answer) << "newcomer " << newcomers;
          EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
          EXPECT_TRUE(r.transport->redeem_punch_ticket(get_punch_field(answer->fields, "ticket"),
                                                       kB, "127.0.10." + std::to_string(newcomers),
                                                       newcomer->local_port()));
        }
        batch_done(batches, true);
        read_answers();
      }
    }
  }
  batch_done(-1, false);
  read_answers();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() +
      static_cast<double>(shifted_ms) / 1000;

  EXPECT_GE(newcomers, 1u);
  EXPECT_GT(answered_bytes, 0u);
  if (!c.refill) {
    EXPECT_LT(answered_bytes, sent_bytes / 4);
  }
  for (std::size_t a = 0; a < answered.size(); ++a) {
    EXPECT_LE(answered[a], kPunchReplyAllowanceBytes) << "address " << a;
  }
  // All strangers together (the newcomers' answers came out of it too).
  EXPECT_LE(answered_bytes, kPunchReplyBurstBytes +
                                static_cast<std::size_t>(seconds + 1) * kPunchReplyBytesPerSecond);
  if (c.refill) {
    EXPECT_EQ(r.transport->ticket_count(), kMaxPunchTickets);
  }
  EXPECT_LE(r.transport->ticket_count(), kMaxPunchTickets);
  // The peer that asked before keeps its ticket: the flood's sources gave
  // way among themselves.
  EXPECT_TRUE(r.transport->redeem_punch_ticket(get_punch_field(first->fields, "ticket"), kA,
                                               "127.0.9.1", early->local_port()));
}

INSTANTIATE_TEST_SUITE_P(
    PunchTransport, DiscoverFlood,
    ::testing::Values(FloodCase{"OneAddressThrough500Ports", 1, 500, 4, false},
                      FloodCase{"SevenHundredAddressesAskingManyTimes", 700, 1, 20, false},
                      FloodCase{"AFullTable", 700, 1, 20, true}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

// A rendezvous that never starts: each DISCOVER goes straight to its
// rules on the test's clocks (no answer is sent), and a new ticket tells
// that it was answered.
class QuietRendezvous {
 public:
  QuietRendezvous() {
    PunchTransportOptions o;
    o.own_id = kR;
    o.unix_now = [this] { return kEpoch + ms_ / 1000; };
    o.steady_ms = [this] { return ms_; };
    transport_ = std::make_unique<PunchTransport>(o);
  }
  void pass(std::int64_t ms) { ms_ += ms; }
  std::int64_t elapsed_ms() const { return ms_ - kStartMs; }
  // Whether one DISCOVER from `host` was answered.
  bool ask(const std::string& host, std::size_t nonce_size, int n) {
    platform::net::Datagram d;
    d.status = platform::net::IoStatus::ok;
    d.host = host;
    d.port = 40000;
    std::string nonce = made_up_id(n);
    nonce.resize(nonce_size, '0');
    d.data = format_punch_datagram({{"kind", "DISCOVER"}, {"node_id", kA}, {"nonce", nonce}}, "");
    const std::size_t before = transport_->ticket_count();
    transport_->handle_datagram(d);
    if (transport_->ticket_count() == before) return false;
    // kind, nonce, ticket, ip, port and payload_size lines.
    answered_bytes_ += 12 + 14 + (7 + nonce_size) + (8 + 64) + (4 + host.size()) + 11 + 16;
    return true;
  }
  std::size_t answered_bytes() const { return answered_bytes_; }

 private:
  static constexpr std::int64_t kEpoch = 1'700'000'000;
  static constexpr std::int64_t kStartMs = 1'000'000;
  std::int64_t ms_ = kStartMs;
  std::size_t answered_bytes_ = 0;
  std::unique_ptr<PunchTransport> transport_;
};

// One step of an account: the clock moved on (by a flood when the asker
// is the flood: 300 addresses asking each 50 ms), then `asks` DISCOVERs
// from one address, or from each of `addresses` addresses (`host` and 100,
// 101, ...) in turn, of which between `least` and `most` are answered. An
// answer is 177 bytes (179 to the numbered addresses), with a 160-character
// nonce 305; the largest is 311.
constexpr char kFlood[] = "flood";
struct AccountStep {
  std::int64_t after_ms;
  const char* host;
  int asks = 0;
  int least = 0;
  int most = 0;
  std::size_t nonce = 32;
  int addresses = 1;
};
struct AccountCase {
  const char* name;
  std::vector<AccountStep> steps;
};

class RendezvousAccount : public ::testing::TestWithParam<AccountCase> {};

TEST_P(RendezvousAccount, AnswersGoToWhoWasRefusedLeast) {
  QuietRendezvous r;
  int n = 0;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const AccountStep& step = GetParam().steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(r.elapsed_ms()) + " ms");
    if (step.host == std::string_view(kFlood)) {
      for (std::int64_t t = 0; t < step.after_ms; t += 50) {
        for (int a = 0; a < 300; ++a) {
          (void)r.ask("127.1." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1), 32,
                      ++n);
        }
        r.pass(50);
      }
      continue;
    }
    r.pass(step.after_ms);
    int answered = 0;
    for (int a = 0; a < step.addresses; ++a) {
      const std::string host =
          step.addresses == 1 ? step.host : step.host + std::to_string(100 + a);
      for (int k = 0; k < step.asks; ++k) answered += r.ask(host, step.nonce, ++n) ? 1 : 0;
    }
    EXPECT_GE(answered, step.least) << step.host;
    EXPECT_LE(answered, step.most) << step.host;
  }
  // All strangers together stay within the budget.
  EXPECT_LE(r.answered_bytes(),
            kPunchReplyBurstBytes +
                static_cast<std::size_t>(r.elapsed_ms() / 1000 + 1) * kPunchReplyBytesPerSecond);
}

// Steps of an asker answered once and then again every 2 s beside a flood.
std::vector<AccountStep> known_asker_beside_a_flood() {
  std::vector<AccountStep> steps{{0, "127.3.0.1", 1, 1, 1}};
  for (int i = 0; i < 8; ++i) {
    steps.push_back({2000, kFlood});
    steps.push_back({0, "127.3.0.1", 1, 1, 1});
  }
  return steps;
}

INSTANTIATE_TEST_SUITE_P(
    PunchTransport, RendezvousAccount,
    ::testing::Values(
        // Answered at its pace, its answers do not count against it; the
        // flood's sources were refused over and over.
        AccountCase{"AnAskerAnsweredBeforeBesideAFlood", known_asker_beside_a_flood()},
        AccountCase{
            "FirstTimeAskersBesideAFlood",
            {{2000, kFlood}, {0, "127.3.0.2", 1, 1, 1}, {1000, kFlood}, {0, "127.3.0.3", 1, 1, 1}}},
        // 16 tickets, or 3072 bytes, whatever the budget holds; a ticket
        // lifetime later its tickets are gone, and its refusals only rank it.
        AccountCase{"AFlooderAtItsAllowance",
                    {{0, "127.3.0.1", 40, 16, 16},
                     {0, "127.3.0.2", 40, 10, 10, 160},
                     {0, "127.3.0.3", 1, 1, 1},
                     {10000, "127.3.0.1", 5, 0, 0},
                     {21000, "127.3.0.1", 16, 16, 16}}},
        // 91 answers to 100 addresses spend the burst to 95 bytes; the last
        // nine are refused once.
        AccountCase{"RefusedMarks",
                    {{0, "127.4.1.", 1, 91, 91, 32, 100},
                     // 300 bytes: a newcomer's 177, not 179 + 311 for one
                     // refused once or answered ahead of its pace.
                     {50, "127.4.1.199", 1, 0, 0},
                     {0, "127.4.1.100", 1, 0, 0},
                     {0, "127.3.0.1", 1, 1, 1},
                     // 614 bytes: 179 + 311 for one refused once, not
                     // 179 + 2 x 311 for one refused twice.
                     {120, "127.4.1.199", 1, 0, 0},
                     {0, "127.4.1.198", 1, 1, 1},
                     // A ticket lifetime after its last refusal it stands
                     // with a newcomer again.
                     {31000, "127.4.1.199", 1, 1, 1}}}),
    [](const ::testing::TestParamInfo<AccountCase>& info) { return std::string(info.param.name); });

// Nodes behind one NAT share its address and differ by port and id: forty
// of them, each redeeming its ticket as its punch goes on, are all answered;
// once linked (a peer that answered) they count apart and need not redeem.
// A forged address that asks from many ports still gets back no more
// than its allowance.
TEST(PunchTransport, DiscoverFromManyNodesBehindOneAddressIsServed) {
  constexpr int kNodes = 40;
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked" : "not linked");
    Side r(kR, [linked](std::string_view id, std::string_view host) {
      return linked && host == "127.0.0.1" && id.substr(0, 4) == "0000";
    });
    std::vector<platform::net::UdpSocket> nodes;
    for (int i = 0; i < kNodes; ++i) {
      std::optional<platform::net::UdpSocket> socket =
          platform::net::UdpSocket::bind("127.0.0.1", 0);
      ASSERT_TRUE(socket);
      // Linked nodes all ask at once; the others one after another.
      if (linked || i == 0) {
        ASSERT_TRUE(
            socket->send_to("127.0.0.1", r.transport->port(), discover_text(made_up_id(i), i)));
      }
      nodes.push_back(std::move(*socket));
    }
    for (int i = 0; i < kNodes; ++i) {
      const platform::net::Datagram d = nodes[i].recv_from(3000ms);
      ASSERT_TRUE(d.ok()) << i;
      const std::optional<PunchDatagram> answer = read_punch_datagram(d.data);
      ASSERT_TRUE(answer);
      EXPECT_EQ(get_punch_field(answer->fields, "port"), std::to_string(nodes[i].local_port()));
      if (!linked) {
        EXPECT_TRUE(r.transport->redeem_punch_ticket(get_punch_field(answer->fields, "ticket"),
                                                     made_up_id(i), "127.0.0.1",
                                                     nodes[i].local_port()));
      }
      if (!linked && i + 1 < kNodes) {
        // The next node asks once this one's punch has gone on.
        ASSERT_TRUE(nodes[i + 1].send_to("127.0.0.1", r.transport->port(),
                                         discover_text(made_up_id(i + 1), i + 1)));
      }
    }
    if (linked) {
      EXPECT_EQ(r.transport->ticket_count(), static_cast<std::size_t>(kNodes));
      continue;
    }
    std::optional<platform::net::UdpSocket> forged = platform::net::UdpSocket::bind("127.0.8.1", 0);
    ASSERT_TRUE(forged);
    std::size_t sent_bytes = 0;
    std::size_t answered_bytes = 0;
    for (int i = 0; i < 200; ++i) {
      std::optional<platform::net::UdpSocket> port = platform::net::UdpSocket::bind("127.0.8.1", 0);
      ASSERT_TRUE(port);
      const std::string text = discover_text(made_up_id(5000 + i), i);
      ASSERT_TRUE(port->send_to("127.0.0.1", r.transport->port(), text));
      sent_bytes += text.size();
      const platform::net::Datagram d = port->recv_from(20ms);
      if (d.ok()) answered_bytes += d.data.size();
    }
    EXPECT_GT(answered_bytes, 0u);
    EXPECT_LE(answered_bytes, kPunchReplyAllowanceBytes);
    EXPECT_LT(answered_bytes, sent_bytes);
  }
}

TEST(PunchTransport, DiscoveryGivesTheEndpointAndTicketsAreCheckedOnce) {
  Side r(kR);
  Side a(kA);
  const std::optional<PunchEndpoint> seen = a.transport->discover_public_endpoint(r.peer(kR));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->host, "127.0.0.1");
  EXPECT_EQ(seen->port, a.transport->port());
  // The right node id with another port fails and uses the ticket up.
  EXPECT_FALSE(r.transport->redeem_punch_ticket(seen->ticket, kA, "127.0.0.1", seen->port + 1));
  EXPECT_FALSE(r.transport->redeem_punch_ticket(seen->ticket, kA, "127.0.0.1", seen->port));

  const std::optional<PunchEndpoint> again = a.transport->discover_public_endpoint(r.peer(kR));
  ASSERT_TRUE(again);
  r.unix_shift = 31;
  EXPECT_FALSE(r.transport->redeem_punch_ticket(again->ticket, kA, "127.0.0.1", again->port));
  r.unix_shift = 0;

  // No rendezvous listening: the discovery gives up after its wait.
  std::optional<platform::net::UdpSocket> silent = platform::net::UdpSocket::bind("127.0.0.1", 0);
  ASSERT_TRUE(silent);
  EXPECT_FALSE(a.transport->discover_public_endpoint(Peer{kR, "127.0.0.1", silent->local_port()}));
}

// A DISCOVER and its OBSERVED go out once: a send that meets another
// sender of the same socket (the loop's PROBE, a PROBE_ACK) waits it out
// instead of leaving the discovery to fail after its whole wait.
TEST(PunchTransport, DiscoveryOutlastsABusySenderOnEitherSide) {
  Side r(kR);
  Side a(kA);
  for (Side* busy : {&a, &r}) {
    std::atomic<bool> holding{false};
    std::thread sender([&] {
      std::unique_lock<std::mutex> held = busy->transport->hold_send_lock();
      holding = true;
      std::this_thread::sleep_for(30ms);
    });
    while (!holding) std::this_thread::yield();
    const std::optional<PunchEndpoint> seen = a.transport->discover_public_endpoint(r.peer(kR));
    sender.join();
    EXPECT_TRUE(seen) << (busy == &a ? "asker busy" : "rendezvous busy");
  }
}

TEST(PunchTransport, ProbedPairCarriesDataWithinTheSizeLimit) {
  Side a(kA);
  Side b(kB);
  a.transport->begin_probing(kPunch, kB, "127.0.0.1", b.transport->port());
  EXPECT_FALSE(a.transport->send_via_punch(kB, chat(kA, kB, "early"), true));
  b.transport->begin_probing(kPunch, kA, "127.0.0.1", a.transport->port());
  ASSERT_TRUE(a.seen.wait_event("PUNCH_DIRECT id=" + kPunch + " peer=" + kB + " endpoint=127.0.0.1:"));
  ASSERT_TRUE(b.seen.wait_event("PUNCH_DIRECT id=" + kPunch + " peer=" + kA));
  EXPECT_TRUE(a.seen.has_event("PUNCH_PROBING id=" + kPunch + " peer=" + kB));
  EXPECT_TRUE(a.transport->has_direct_punch_route(kB));
  // The route coming up is told once, whatever follows on it.
  ASSERT_TRUE(a.seen.wait_event("ROUTE_UP " + kB));
  ASSERT_TRUE(b.seen.wait_event("ROUTE_UP " + kA));

  ASSERT_TRUE(send_soon(*a.transport, kB, chat(kA, kB, "hello")));
  ASSERT_TRUE(b.seen.wait_packets(1));
  {
    std::lock_guard<std::mutex> lock(b.seen.mutex);
    EXPECT_EQ(b.seen.packets[0].payload, "hello");
    EXPECT_EQ(b.seen.packets[0].remote_host, "127.0.0.1");
    EXPECT_EQ(b.seen.packets[0].listen_port, a.transport->port());
  }
  // A packet whose text is one byte over the limit does not go by UDP.
  // The header part of the text for a payload of three-digit length.
  const std::size_t base = serialize_packet(chat(kA, kB, std::string(100, 'x'))).size() - 100;
  ASSERT_EQ(serialize_packet(chat(kA, kB, std::string(1050 - base, 'x'))).size(), 1050u);
  EXPECT_FALSE(a.transport->send_via_punch(kB, chat(kA, kB, std::string(1051 - base, 'x')), true));
  EXPECT_TRUE(send_soon(*a.transport, kB, chat(kA, kB, std::string(1050 - base, 'x'))));
  ASSERT_TRUE(b.seen.wait_packets(2));
  // A packet addressed to another node is not handed on.
  EXPECT_TRUE(send_soon(*a.transport, kB, chat(kA, kR, "elsewhere")));
  EXPECT_TRUE(send_soon(*a.transport, kB, chat(kA, kB, "last")));
  ASSERT_TRUE(b.seen.wait_packets(3));
  std::lock_guard<std::mutex> lock(b.seen.mutex);
  EXPECT_EQ(b.seen.packets.back().payload, "last");
  EXPECT_EQ(std::count(b.seen.events.begin(), b.seen.events.end(), "ROUTE_UP " + kA), 1);
  EXPECT_EQ(b.seen.packets.size(), 3u);
}

TEST(PunchTransport, SilentPeerExpiresTheRoute) {
  Side a(kA);
  Side b(kB);
  a.transport->begin_probing(kPunch, kB, "127.0.0.1", b.transport->port());
  b.transport->begin_probing(kPunch, kA, "127.0.0.1", a.transport->port());
  ASSERT_TRUE(a.seen.wait_event("PUNCH_DIRECT"));
  b.transport->stop();
  // A datagram B sent just before it stopped may still be read; let it in
  // before A's clock moves.
  std::this_thread::sleep_for(300ms);
  a.unix_shift = 40;
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(a.transport->has_direct_punch_route(kB));
  EXPECT_FALSE(a.seen.has_event("PUNCH_EXPIRED"));
  // Past the silence even if a late datagram was read at +40.
  a.unix_shift = 87;
  ASSERT_TRUE(a.seen.wait_event("PUNCH_EXPIRED id=" + kPunch + " peer=" + kB));
  EXPECT_FALSE(a.transport->has_direct_punch_route(kB));
  EXPECT_FALSE(a.transport->send_via_punch(kB, chat(kA, kB, "gone"), true));
}

TEST(PunchTransport, KeepalivesAloneDoNotEstablishAndTheAttemptEnds) {
  Side a(kA);
  a.transport->set_punch_timing(2, 15);
  EXPECT_EQ(a.transport->attempt_seconds(), 5);
  std::optional<platform::net::UdpSocket> raw = platform::net::UdpSocket::bind("127.0.0.1", 0);
  ASSERT_TRUE(raw);
  a.transport->begin_probing(kPunch, kB, "127.0.0.1", raw->local_port());
  // The first PROBE comes from the maintenance loop.
  const platform::net::Datagram probe = raw->recv_from(5000ms);
  ASSERT_TRUE(probe.ok());
  std::optional<PunchDatagram> d = read_punch_datagram(probe.data);
  ASSERT_TRUE(d);
  EXPECT_EQ(get_punch_field(d->fields, "kind"), "PROBE");
  EXPECT_EQ(get_punch_field(d->fields, "to"), kB);
  const PunchFields keepalive{{"kind", "KEEPALIVE"}, {"punch_id", kPunch}, {"from", kB}, {"to", kA}};
  ASSERT_TRUE(raw->send_to("127.0.0.1", a.transport->port(), format_punch_datagram(keepalive, "")));
  // DATA for a probing route is dropped too.
  ASSERT_TRUE(raw->send_to("127.0.0.1", a.transport->port(),
                           format_punch_datagram({{"kind", "DATA"}, {"punch_id", kPunch},
                                                  {"from", kB}, {"to", kA}},
                                                 serialize_packet(chat(kB, kA, "x")))));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(a.transport->has_direct_punch_route(kB));
  EXPECT_FALSE(a.seen.has_event("PUNCH_DIRECT"));
  a.steady_shift = 5100;
  ASSERT_TRUE(a.seen.wait_event("PUNCH_FAILED id=" + kPunch + " peer=" + kB));
  std::lock_guard<std::mutex> lock(a.seen.mutex);
  EXPECT_TRUE(a.seen.packets.empty());
}

TEST(PunchTransport, SendsOnlyToIpv4WhileRunning) {
  Side a(kA);
  EXPECT_FALSE(a.transport->send_punch_datagram("::1", 40127, {{"kind", "PROBE"}}));
  EXPECT_FALSE(a.transport->send_punch_datagram("localhost", 40127, {{"kind", "PROBE"}}));
  EXPECT_TRUE(a.transport->send_punch_datagram("127.0.0.1", 40127, {{"kind", "PROBE"}}));
  a.transport->stop();
  EXPECT_FALSE(a.transport->send_punch_datagram("127.0.0.1", 40127, {{"kind", "PROBE"}}));
}

}  // namespace
}  // namespace node
