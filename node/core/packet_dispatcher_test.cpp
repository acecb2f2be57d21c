#include "node/core/packet_dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "node/core/crypto_envelope.h"
#include "node/core/crypto_state.h"
#include "node/core/packet_sender.h"
#include "node/core/peer_directory.h"
#include "node/core/test_temp_dir.h"

namespace node {
namespace {

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kC = "cccccccccccccccccccccccccccccccc";

struct Frame {
  std::string from;
  std::string to;
  std::string wire;
};

// One node of the fake network: its crypto state, tables, the control and
// dispatcher contexts, and a record of what it logged and what its stubs saw.
struct FakeNode {
  FakeNode(std::string node_id, std::string node_host, int node_port, std::deque<Frame>& wire,
           const std::filesystem::path& key_file)
      : id(std::move(node_id)),
        host(std::move(node_host)),
        port(node_port),
        net(wire),
        crypto(CryptoStateOptions{dir.path(), key_file, [] { return std::int64_t{1700000000}; }}),
        control{.tables = tables, .pending = pending},
        dispatch{control, dispatcher_tables, polls, {}} {
    control.local_id = id;
    control.listen_port = [this] { return port; };
    control.unix_now = [] { return std::int64_t{1700000000}; };
    control.log_event = [this](std::string_view kind, std::string_view text) {
      events.push_back(std::string(kind) + " " + std::string(text));
    };
    control.write_log = control.log_event;
    control.print_line = [this](std::string_view line) { printed.emplace_back(line); };
    control.sleep = [](std::chrono::milliseconds) {};
    control.send_packet_to_peer = [this](std::string_view peer, const Packet& p, bool weak) {
      return send(peer, p, weak);
    };
    control.send_to_peer_or_probe = [this](std::string_view peer, const Packet& p, bool weak,
                                           bool) { return send(peer, p, weak); };
    control.send_packet_to_endpoint = [this](std::string_view, int, std::string_view,
                                             const Packet& p,
                                             bool weak) { return send(p.to, p, weak); };
    control.queue_contact_packet = [this](const Packet& p, bool weak) {
      queued_weak[p.payload] = weak;
      (void)send(p.to, p, weak);
    };
    control.describe_self_artifact = [] {
      return Artifact{"linux_x64_rerur_123", "rerur", "", 123, "linux", "x64", 1700000000, "local"};
    };
    control.node_capabilities_text = [] { return std::string("node-transport/v1,mail/v1"); };
    control.load_known_peers = [this] { return known; };
    control.peer_list_for_response = [this] { return known; };
    control.is_bootstrap_mode = [this] { return bootstrap; };
    DispatchHandlers& h = dispatch.handlers;
    h.handle_peers = [this](std::string_view payload, std::string_view from) {
      peer_lists.push_back(std::string(from) + "|" + std::string(payload));
    };
    h.promote_soft_peer = [this](const Peer& peer, std::string_view note, bool is_bootstrap) {
      promoted.push_back(peer.node_id + " " + std::string(note) + (is_bootstrap ? " b" : ""));
    };
    h.museum_has_artifact = [this](const Artifact& a) {
      museum_asked.push_back(a.hash);
      return false;
    };
    h.send_artifact_interest = [this](const Peer&, const Artifact& a) {
      interests.push_back(a.hash);
    };
    h.forward_data_packet = [this](const Packet& p, const Peer&) {
      forwarded.push_back(p);
      return true;
    };
    h.handle_ack_recovery_required = [this](const Packet& p) { crypto_calls.push_back(p); };
    h.handle_crypto_offer = [this](const Packet& p) { crypto_calls.push_back(p); };
    h.remove_transaction = [this](std::string_view packet_id) {
      removed_transactions.emplace_back(packet_id);
    };
    h.mail_addressing = [](const Packet& p) {
      return std::optional<MailAddressing>(MailAddressing{"mail-1", p.to});
    };
    h.peer_link_of = [this](std::string_view peer) -> std::optional<LinkSocketId> {
      auto it = live_links.find(std::string(peer));
      if (it == live_links.end()) return std::nullopt;
      return it->second;
    };
  }

  bool send(std::string_view peer, const Packet& packet, bool weak) {
    Packet copy = packet;
    if (copy.to.empty()) copy.to = std::string(peer);
    const EventSink sink = control.log_event;
    std::optional<Packet> sealed =
        weak ? seal_packet_weak(crypto, copy, sink) : seal_packet(crypto, copy, sink);
    if (!sealed) return false;
    net.push_back(Frame{id, std::string(peer), serialize_packet(*sealed)});
    return true;
  }

  // What a link reader does with one frame from `sender`.
  void receive(const FakeNode& sender, const std::string& wire) {
    const Packet outer = parse_packet(wire);
    if (is_misdirected_strong_envelope(outer, id)) return;
    const OpenedEnvelope opened = open_crypto_envelope(crypto, outer, id);
    if (is_crypto_envelope(opened.packet)) {
      control.log_event("CRYPTO_DECRYPT_FAIL", decrypt_fail_text(outer, opened.strong_failed));
      if (opened.strong_failed) {
        (void)send(outer.from, build_ack_recovery_required(outer, id, port, 1700000000000), true);
      }
      return;
    }
    Packet packet = opened.packet;
    packet.remote_host = sender.host;
    packet.remote_port = 50000;
    handle_packet(dispatch, packet,
                  PacketOrigin{ArrivalPath::link, link_from(sender.id), sender.id});
  }

  LinkSocketId link_from(const std::string& peer) const { return peer == kA ? 1 : 2; }

  bool has_event(std::string_view prefix) const {
    return std::any_of(events.begin(), events.end(),
                       [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  }
  int count_events(std::string_view prefix) const {
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const std::string& e) {
      return e.rfind(prefix, 0) == 0;
    }));
  }

  std::string id;
  std::string host;
  int port;
  bool bootstrap = false;
  std::deque<Frame>& net;
  testing::TempDir dir;
  CryptoState crypto;
  ControlTables tables;
  PendingPacketTable pending;
  DispatcherTables dispatcher_tables;
  ServicePollTable polls;
  ControlContext control;
  DispatcherContext dispatch;
  std::vector<Peer> known;
  std::map<std::string, LinkSocketId> live_links;

  std::vector<std::string> events;
  std::vector<std::string> printed;
  std::map<std::string, bool> queued_weak;  // ACK payload -> weak
  std::vector<std::string> peer_lists;
  std::vector<std::string> promoted;
  std::vector<std::string> museum_asked;
  std::vector<std::string> interests;
  std::vector<Packet> forwarded;
  std::vector<Packet> crypto_calls;
  std::vector<std::string> removed_transactions;
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    a_.known = {Peer{kC, "127.0.0.3", 40129}};
    b_.known = {Peer{kA, "127.0.0.1", 40127}, Peer{kC, "127.0.0.3", 40129}};
  }

  // Delivers frames until none is left; returns the frames it carried.
  std::vector<Frame> pump() {
    std::vector<Frame> carried;
    while (!net_.empty()) {
      Frame frame = net_.front();
      net_.pop_front();
      carried.push_back(frame);
      FakeNode& to = frame.to == kA ? a_ : b_;
      const FakeNode& from = frame.from == kA ? a_ : b_;
      if (frame.to == kA || frame.to == kB) to.receive(from, frame.wire);
    }
    return carried;
  }

  Packet packet_to_b(std::string id, std::string category, std::string type, int ttl = 2) {
    Packet p = init_packet();
    p.id = std::move(id);
    p.from = kA;
    p.to = kB;
    p.category = std::move(category);
    p.type = std::move(type);
    p.ttl = ttl;
    p.listen_port = 40127;
    p.remote_host = "127.0.0.1";
    p.payload = "text";
    return p;
  }
  PacketOrigin from_a() const { return PacketOrigin{ArrivalPath::link, 1, kA}; }

  // A packet of A's that does nothing but budgeted work, and how often B
  // did that work.
  struct BudgetedCase {
    const char* category;
    const char* type;
    const char* payload;
    std::function<std::size_t()> replies;
  };
  std::vector<BudgetedCase> budgeted_cases() {
    b_.dispatch.handlers.on_relay_packet = [this](const Packet& p) { relayed_.push_back(p); };
    const auto events = [this](std::string prefix) {
      return [this, prefix] { return static_cast<std::size_t>(b_.count_events(prefix)); };
    };
    return {
        {"CONTROL", "HELLO", "h rerur 1 linux x64 1 x\nROLE slave", events("SEND_PEERS " + kA)},
        {"ROUTING", "PEERS", "", [this] { return b_.peer_lists.size(); }},
        {"CONTROL", "REFRESH_REQUEST", "sent_at=1\ncapabilities=mail/v1",
         events("REFRESH_RESPONSE peer=" + kA)},
        {"CONTROL", "BOOTSTRAP_RESPONSE", "reply_to=unasked\\ncapabilities=\\n",
         [this] { return b_.peer_lists.size(); }},
        {"CONTROL", "BOOTSTRAP_REQUEST", "mail/v1", events("BOOTSTRAP_RESPONSE " + kA)},
        {"RELAY", "RELAY_REQUEST", "", [this] { return relayed_.size(); }},
    };
  }
  Packet budgeted_packet(const std::string& prefix, const BudgetedCase& c) {
    Packet p = packet_to_b(prefix + c.type, c.category, c.type);
    p.payload = c.payload;
    p.relay_id = "relay-1";
    return p;
  }

  testing::TempDir home_;
  std::deque<Frame> net_;
  FakeNode a_{kA, "127.0.0.1", 40127, net_, home_ / "user.key"};
  FakeNode b_{kB, "127.0.0.2", 40128, net_, home_ / "user.key"};
  std::vector<Packet> relayed_;
};

TEST_F(DispatcherTest, NodesGreetEachOther) {
  b_.bootstrap = true;
  b_.tables.role.bootstrap_at_build = true;
  send_hello(a_.control, Peer{kB, "127.0.0.2", 40128});
  ASSERT_EQ(a_.pending.size(), 1u);
  EXPECT_TRUE(a_.has_event("HELLO " + kB + " artifact=linux_x64_rerur_123"));
  EXPECT_EQ(a_.printed, std::vector<std::string>{"[HELLO] " + kB});
  const std::vector<Frame> carried = pump();

  // B: role noted, early ACK (weak for a HELLO), artifact interest, PEERS back.
  EXPECT_TRUE(b_.has_event("HELLO_ROLE " + kA + " slave"));
  EXPECT_TRUE(b_.has_event("ACK_SEND "));
  EXPECT_EQ(b_.museum_asked, std::vector<std::string>{"linux_x64_rerur_123"});
  EXPECT_EQ(b_.interests.size(), 1u);
  EXPECT_TRUE(b_.has_event("SEND_PEERS " + kA));
  // A: the HELLO is settled and B is greeted for good.
  EXPECT_TRUE(a_.has_event("ACK_RECV "));
  EXPECT_EQ(a_.pending.size(), 0u);
  EXPECT_TRUE(a_.tables.is_greeted(kB));
  ASSERT_EQ(a_.peer_lists.size(), 1u);
  EXPECT_EQ(a_.peer_lists[0], kB + "|" + kA + " 127.0.0.1 40127\n" + kC + " 127.0.0.3 40129\n");

  // Every frame was an envelope; B's PEERS reply carries the fixed lines.
  const auto reply = std::find_if(carried.begin(), carried.end(), [&](const Frame& f) {
    return f.from == kB && header_value(f.wire, "ttl") == "2";
  });
  ASSERT_NE(reply, carried.end());
  const Packet outer = parse_packet(reply->wire);
  EXPECT_EQ(outer.version, 3);
  EXPECT_EQ(outer.category, "CRYPTO");
  EXPECT_EQ(outer.type, "ENVELOPE");
  EXPECT_EQ(outer.from, kB);
  EXPECT_EQ(outer.to, kA);
  EXPECT_EQ(outer.payload.rfind("crypto:v0.1\nalg:AES-256-GCM-HKDF-SHA256\nlevel:weak\nepoch:0\n"
                                "nonce:",
                                0),
            0u);
  const OpenedEnvelope inner = open_crypto_envelope(a_.crypto, outer, kA);
  EXPECT_EQ(inner.packet.category, "ROUTING");
  EXPECT_EQ(inner.packet.type, "PEERS");

  // B greets back with its bootstrap role; A records it.
  send_hello(b_.control, Peer{kA, "127.0.0.1", 40127});
  pump();
  EXPECT_TRUE(a_.has_event("HELLO_ROLE " + kB + " bootstrap"));
  {
    platform::MutexLock lock(a_.dispatcher_tables.bootstrap_mutex);
    EXPECT_EQ(a_.dispatcher_tables.bootstrap_peers.count(kB), 1u);
  }
  // A greeted peer is not greeted again.
  send_hello(a_.control, Peer{kB, "127.0.0.2", 40128});
  EXPECT_TRUE(net_.empty());
}

TEST_F(DispatcherTest, HelloIntervalAndAckLevels) {
  std::chrono::steady_clock::time_point now{};
  a_.control.steady_now = [&] { return now; };
  send_hello(a_.control, Peer{kB, "127.0.0.2", 40128});
  send_hello(a_.control, Peer{kB, "127.0.0.2", 40128});
  EXPECT_EQ(net_.size(), 1u);
  now += std::chrono::seconds(30);
  send_hello(a_.control, Peer{kB, "127.0.0.2", 40128});
  EXPECT_EQ(net_.size(), 2u);
  send_hello(a_.control, Peer{kB, "", 40128});
  EXPECT_EQ(net_.size(), 2u);
  net_.clear();

  struct Case {
    const char* category;
    const char* type;
    bool weak;
  };
  for (const Case& c : {Case{"CONTROL", "HELLO", true}, Case{"MAIL", "MAIL_SEND", true},
                        Case{"DATA", "CHAT", false}, Case{"CONTROL", "REFRESH_REQUEST", false}}) {
    const Packet p = packet_to_b(std::string("id-") + c.type, c.category, c.type);
    send_ack(b_.control, p, Peer{});
    EXPECT_EQ(b_.queued_weak.at(p.id), c.weak) << c.type;
  }
  ASSERT_FALSE(net_.empty());
  const Packet ack = open_crypto_envelope(a_.crypto, parse_packet(net_.front().wire), kA).packet;
  EXPECT_EQ(ack.type, "ACK");
  EXPECT_EQ(ack.ttl, 3);
  EXPECT_EQ(ack.payload, "id-HELLO");
}

TEST_F(DispatcherTest, GreetingAndBootstrapAnswerWaitOutABusyLink) {
  // The link's writer is busy with another frame (an ACK, a peer list) for
  // the first two tries: the greeting and the answers, which go out once,
  // are written on the third instead of being lost.
  const auto send = a_.control.send_packet_to_peer;
  int tries = 0;
  a_.control.send_packet_to_peer = [&](std::string_view peer, const Packet& p, bool weak) {
    if (++tries <= 2) {
      set_send_skipped(true);
      return false;
    }
    return send(peer, p, weak);
  };
  const std::function<void()> greetings[] = {
      [&] {
        send_hello(a_.control, Peer{kB, "127.0.0.2", 40128});
      },
      [&] {
        send_bootstrap_response(a_.control, Peer{kB, "127.0.0.2", 40128}, "request-1");
      },
      [&] {
        send_refresh_response(a_.control, Peer{kB, "127.0.0.2", 40128}, "request-2");
      },
  };
  for (const auto& greet : greetings) {
    tries = 0;
    net_.clear();
    greet();
    EXPECT_EQ(tries, 3);
    EXPECT_EQ(net_.size(), 1u);
  }
}

TEST_F(DispatcherTest, AGreetingGoesToTheEndpointGreetedWhenTheDirectoryHasNone) {
  // No link and no endpoint in the peer directory (a full soft-peer file
  // took no beacon): the HELLO goes to the endpoint it greets, and only then.
  std::vector<std::string> dialed;
  a_.control.send_packet_to_peer = [](std::string_view, const Packet&, bool) { return false; };
  a_.control.send_packet_to_endpoint = [&](std::string_view host, int port, std::string_view,
                                           const Packet& p, bool) {
    dialed.push_back(p.type + " " + std::string(host) + ":" + std::to_string(port));
    return true;
  };
  for (const bool listed : {false, true}) {
    dialed.clear();
    a_.control.has_peer_endpoint = [listed](std::string_view) { return listed; };
    send_hello(a_.control, Peer{listed ? kC : kB, "10.201.0.9", 40127});
    EXPECT_EQ(dialed, listed ? std::vector<std::string>{}
                             : std::vector<std::string>{"HELLO 10.201.0.9:40127"});
  }
}

TEST_F(DispatcherTest, GreetingsOfIdsNotInUseAreBoundedAndAPeerInUseIsAlwaysGreeted) {
  std::chrono::steady_clock::time_point now{};
  a_.control.steady_now = [&] { return now; };
  a_.control.is_in_use_at = [](const Peer& endpoint) { return endpoint.node_id == kB; };
  const auto made_up = [](std::size_t i) {
    std::string id = std::to_string(i);
    return std::string(32 - id.size(), 'e') + id;
  };
  for (std::size_t i = 0; i < 2 * kMaxStrangerHellos; ++i) {
    send_hello(a_.control, Peer{made_up(i), "10.0.0.1", 40000});
  }
  send_hello(a_.control, Peer{kB, "127.0.0.2", 40128});
  EXPECT_EQ(a_.pending.outstanding_hello_count(), kMaxStrangerHellos + 1);
  {
    platform::MutexLock lock(a_.pending.mutex);
    std::set<std::string> greeted;
    for (const auto& [id, peer] : a_.pending.outstanding_hellos) greeted.insert(peer);
    EXPECT_EQ(greeted.count(kB), 1u);
    EXPECT_EQ(greeted.count(made_up(0)), 0u);  // the oldest gave way
    EXPECT_EQ(greeted.count(made_up(2 * kMaxStrangerHellos - 1)), 1u);
  }
  // Past the hello interval only the times of ids greeted since are kept.
  now += kHelloInterval;
  send_hello(a_.control, Peer{kC, "127.0.0.3", 40129});
  platform::MutexLock lock(a_.tables.hello_mutex);
  EXPECT_EQ(a_.tables.hello_times.size(), 1u);
  EXPECT_EQ(a_.tables.hello_order.size(), 1u);
}

TEST_F(DispatcherTest, GreetedPeersAreForgottenOldestFirstPastTheBound) {
  const auto id = [](std::size_t i) { return "g" + std::to_string(i); };
  for (std::size_t i = 0; i <= kMaxGreetedPeers; ++i) a_.tables.add_greeted(id(i));
  a_.tables.add_greeted(id(5));  // held already: no second place
  EXPECT_FALSE(a_.tables.is_greeted(id(0)));
  EXPECT_TRUE(a_.tables.is_greeted(id(1)));
  EXPECT_TRUE(a_.tables.is_greeted(id(kMaxGreetedPeers)));
  platform::MutexLock lock(a_.tables.hello_mutex);
  EXPECT_EQ(a_.tables.greeted.size(), kMaxGreetedPeers);
  EXPECT_EQ(a_.tables.greeted_order.size(), kMaxGreetedPeers);
}

TEST_F(DispatcherTest, DropsOwnExpiredAndDuplicatePackets) {
  Packet own = packet_to_b("own-1", "DATA", "CHAT");
  own.from = kB;
  handle_packet(b_.dispatch, own, from_a());
  EXPECT_EQ(b_.events.size(), 1u);  // RECV only
  EXPECT_TRUE(b_.has_event("RECV own-1 from=" + kB + " category=DATA type=CHAT"));
  {
    platform::MutexLock lock(b_.dispatcher_tables.seen_mutex);
    EXPECT_EQ(b_.dispatcher_tables.seen.contains("own-1"), false);
  }

  handle_packet(b_.dispatch, packet_to_b("old-1", "DATA", "CHAT", 0), from_a());
  EXPECT_FALSE(b_.has_event("MESSAGE"));
  EXPECT_FALSE(b_.has_event("ACK_SEND"));
  {
    platform::MutexLock lock(b_.dispatcher_tables.seen_mutex);
    EXPECT_EQ(b_.dispatcher_tables.seen.contains("old-1"), true);
  }

  const Packet chat = packet_to_b("chat-1", "DATA", "CHAT");
  handle_packet(b_.dispatch, chat, from_a());
  handle_packet(b_.dispatch, chat, from_a());
  EXPECT_EQ(b_.count_events("MESSAGE from " + kA + " text"), 1);
  EXPECT_EQ(b_.count_events("DELIVER chat-1 from " + kA), 1);
  EXPECT_EQ(b_.count_events("ACK_SEND chat-1 -> " + kA), 2);
  EXPECT_EQ(b_.printed, std::vector<std::string>{"[MESSAGE] from " + kA + ": text"});

  // Not for B: forwarded with one hop more, not acknowledged.
  Packet onward = packet_to_b("fwd-1", "DATA", "CHAT", 3);
  onward.to = kC;
  handle_packet(b_.dispatch, onward, from_a());
  ASSERT_EQ(b_.forwarded.size(), 1u);
  EXPECT_EQ(b_.forwarded[0].ttl, 2);
  EXPECT_EQ(b_.forwarded[0].hops, 1);
  EXPECT_EQ(b_.count_events("ACK_SEND fwd-1"), 0);
}

TEST_F(DispatcherTest, DropsPacketsWhoseCountersCannotBeAdvanced) {
  struct Case {
    std::string category;
    std::string type;
    std::int32_t hops;
    std::int32_t hop_count;
    bool to_b;
  };
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const Case cases[] = {
      {"DATA", "CHAT", kMax, 0, false},
      {"DATA", "CHAT", kMax, 0, true},
      {"RELAY", "RELAY_OPEN", 1, kMax, false},
      {"RELAY", "RELAY_OPEN", kMax, 0, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    Packet p = packet_to_b("max-" + std::to_string(++n), c.category, c.type, 3);
    p.hops = c.hops;
    p.hop_count = c.hop_count;
    if (!c.to_b) p.to = kC;
    handle_packet(b_.dispatch, p, from_a());
    EXPECT_TRUE(b_.has_event("PACKET_COUNTER_DROP id=" + p.id)) << p.id;
  }
  EXPECT_TRUE(b_.forwarded.empty());
  EXPECT_FALSE(b_.has_event("MESSAGE"));
}

TEST_F(DispatcherTest, RefusesIdsLongerThanTheIdRule) {
  Packet p = packet_to_b(std::string(kMaxPacketIdLength + 1, 'x'), "DATA", "CHAT");
  handle_packet(b_.dispatch, p, from_a());
  EXPECT_TRUE(b_.has_event("PACKET_ID_REJECT length=129 from=" + kA));
  EXPECT_FALSE(b_.has_event("RECV"));
  platform::MutexLock lock(b_.dispatcher_tables.seen_mutex);
  EXPECT_TRUE(b_.dispatcher_tables.seen.empty());
}

TEST(SeenPacketTable, KeepsItsCountAndAgeBounds) {
  DispatcherTables tables;
  const SteadyTime start{};
  for (std::size_t i = 0; i < kMaxSeenPackets + 10; ++i) {
    ASSERT_TRUE(note_seen(tables, "id-" + std::to_string(i), start));
  }
  EXPECT_FALSE(note_seen(tables, "id-" + std::to_string(kMaxSeenPackets + 9), start));
  {
    platform::MutexLock lock(tables.seen_mutex);
    EXPECT_EQ(tables.seen.size(), kMaxSeenPackets);
    EXPECT_FALSE(tables.seen.contains("id-0"));
    EXPECT_TRUE(tables.seen.contains("id-10"));
  }
  // Past the age every old entry goes, and an old id counts as new again.
  EXPECT_TRUE(note_seen(tables, "late", start + kSeenPacketAge + std::chrono::seconds(1)));
  EXPECT_TRUE(note_seen(tables, "id-10", start + kSeenPacketAge + std::chrono::seconds(1)));
  platform::MutexLock lock(tables.seen_mutex);
  EXPECT_EQ(tables.seen.size(), 2u);
}

TEST_F(DispatcherTest, CopyOfAProgramMessageThatWasNotStoredIsStoredThenAcknowledged) {
  std::vector<std::string> stored;
  bool bus_busy = true;
  DispatchHandlers& h = b_.dispatch.handlers;
  h.is_program_bus_open = [] { return true; };
  h.parse_program_message = [](std::string_view) {
    return ProgramMessageSummary{true, "", "chess", "request", "m-1"};
  };
  h.enqueue_program_message = [&](std::string_view payload, std::string_view, std::int64_t,
                                  std::string* error) {
    if (bus_busy) {
      *error = "database is locked";
      return false;
    }
    if (std::find(stored.begin(), stored.end(), payload) == stored.end()) {
      stored.emplace_back(payload);
    }
    return true;
  };
  Packet message = packet_to_b("prog-1", "DATA", "CHAT");
  message.payload = "KIV-PROGRAM/1\nmessage_id=m-1\n\n";
  handle_packet(b_.dispatch, message, from_a());
  EXPECT_EQ(b_.count_events("PROGRAM_RX_FAIL"), 1);
  EXPECT_EQ(b_.count_events("ACK_SEND prog-1"), 0);
  bus_busy = false;
  handle_packet(b_.dispatch, message, from_a());
  handle_packet(b_.dispatch, message, from_a());
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_EQ(b_.count_events("ACK_SEND prog-1 -> " + kA), 2);
}

TEST_F(DispatcherTest, ForgedAckLeavesPendingPacket) {
  Packet mail = packet_to_b("mail-pkt", "MAIL", "MAIL_SEND");
  mail.from = kA;
  a_.pending.add(mail, 100);
  a_.live_links[kB] = 2;
  Packet ack = init_packet();
  ack.id = "ack-1";
  ack.from = kB;
  ack.to = kA;
  ack.category = "CONTROL";
  ack.type = "ACK";
  ack.ttl = 3;
  ack.payload = "mail-pkt";
  struct Case {
    const char* name;
    PacketOrigin origin;
  };
  for (const Case& c :
       {Case{"other peer's link", {ArrivalPath::link, 7, kC}}, Case{"unknown route", {}},
        Case{"second link claiming the id", {ArrivalPath::link, 9, kB}},
        Case{"relay from elsewhere", {ArrivalPath::relay, kNoLink, kC}}}) {
    SCOPED_TRACE(c.name);
    handle_packet(a_.dispatch, ack, c.origin);
    EXPECT_TRUE(a_.pending.contains("mail-pkt"));
    EXPECT_TRUE(a_.removed_transactions.empty());
  }
  EXPECT_EQ(a_.count_events("ACK_ROUTE_REJECT packet_id=mail-pkt from=" + kB), 4);

  handle_packet(a_.dispatch, ack, PacketOrigin{ArrivalPath::link, 2, kB});
  EXPECT_FALSE(a_.pending.contains("mail-pkt"));
  EXPECT_EQ(a_.removed_transactions, std::vector<std::string>{"mail-pkt"});
  EXPECT_TRUE(a_.has_event("MAIL_ACK_RECV mail_id=mail-1 packet_id=mail-pkt from=" + kB));
}

TEST_F(DispatcherTest, AckFromCustodianOrForAnotherNodeKeepsEntry) {
  a_.pending.add(packet_to_b("p1", "MAIL", "MAIL_SEND"), 1);
  a_.dispatch.handlers.mail_addressing = [](const Packet&) {
    return std::optional<MailAddressing>(MailAddressing{"m1", kC});
  };
  Packet ack = init_packet();
  ack.from = kB;
  ack.to = kA;
  ack.category = "CONTROL";
  ack.type = "ACK";
  ack.payload = "p1";
  handle_packet(a_.dispatch, ack, PacketOrigin{ArrivalPath::link, 2, kB});
  EXPECT_TRUE(
      a_.has_event("MAIL_CUSTODY_ACK mail_id=m1 packet_id=p1 custodian=" + kB + " final=" + kC));
  ack.to = kC;
  handle_packet(a_.dispatch, ack, PacketOrigin{ArrivalPath::link, 2, kB});
  EXPECT_TRUE(a_.has_event("ACK_NONFINAL packet_id=p1 from=" + kB));
  EXPECT_TRUE(a_.pending.contains("p1"));
  EXPECT_TRUE(a_.forwarded.empty());
}

TEST_F(DispatcherTest, CryptoControlOnlyOverTheSendersRoute) {
  const Packet offer = packet_to_b("offer-1", "CONTROL", "CRYPTO_OFFER", 0);
  handle_packet(b_.dispatch, offer, PacketOrigin{ArrivalPath::punch, kNoLink, kC});
  EXPECT_TRUE(b_.crypto_calls.empty());
  EXPECT_TRUE(b_.has_event("CRYPTO_CONTROL_ROUTE_REJECT type=CRYPTO_OFFER from=" + kA));
  // ttl 0 and repeats are still handled, and never acknowledged.
  handle_packet(b_.dispatch, offer, from_a());
  handle_packet(b_.dispatch, offer, from_a());
  EXPECT_EQ(b_.crypto_calls.size(), 2u);
  EXPECT_FALSE(b_.has_event("ACK_SEND"));
}

TEST_F(DispatcherTest, BrokenStrongEnvelopeAsksSenderForRecovery) {
  ASSERT_TRUE(a_.crypto.set_shared_word(kB, "first"));
  ASSERT_TRUE(b_.crypto.set_shared_word(kA, "second"));
  ASSERT_TRUE(a_.send(kB, packet_to_b("strong-1", "DATA", "CHAT"), false));
  pump();
  EXPECT_TRUE(b_.has_event("CRYPTO_DECRYPT_FAIL from=" + kA + " level=strong epoch=1 recovery=1"));
  ASSERT_EQ(a_.crypto_calls.size(), 1u);
  EXPECT_EQ(a_.crypto_calls[0].type, "ACK_RECOVERY_REQUIRED");
  EXPECT_EQ(a_.crypto_calls[0].from, kB);
  EXPECT_EQ(a_.crypto_calls[0].payload, "weak_after_strong");
  EXPECT_FALSE(b_.has_event("MESSAGE"));
}

TEST_F(DispatcherTest, WeakEnvelopeForAnotherNodeIsForwarded) {
  Packet onward = packet_to_b("via-b", "DATA", "CHAT", 3);
  onward.to = kC;
  ASSERT_TRUE(a_.send(kB, onward, true));
  net_.front().to = kB;  // B is the next hop
  pump();
  ASSERT_EQ(b_.forwarded.size(), 1u);
  EXPECT_EQ(b_.forwarded[0].to, kC);
  EXPECT_EQ(b_.forwarded[0].hops, 1);
}

TEST_F(DispatcherTest, BootstrapRequestAndResponse) {
  send_bootstrap_request(a_.control, Peer{kB, "127.0.0.2", 40128}, "bootstrap");
  EXPECT_TRUE(a_.has_event("BOOTSTRAP_REQUEST " + kB));
  pump();
  EXPECT_TRUE(b_.has_event("BOOTSTRAP_RESPONSE " + kA));
  ASSERT_FALSE(a_.peer_lists.empty());
  const std::string& response = a_.peer_lists.front();
  EXPECT_NE(response.find("capabilities=node-transport/v1,mail/v1\\n"), std::string::npos);
  EXPECT_EQ(response.find('\n'), std::string::npos);
  EXPECT_EQ(a_.promoted, std::vector<std::string>{kB + " bootstrap"});
  EXPECT_TRUE(a_.has_event("SEND_PEERS " + kB));
  {
    platform::MutexLock lock(a_.tables.bootstrap_mutex);
    EXPECT_TRUE(a_.tables.bootstrap_requests.empty());
  }
  // A response that names no pending request merges but promotes nobody.
  Packet stray = packet_to_b("stray", "CONTROL", "BOOTSTRAP_RESPONSE");
  stray.from = kB;
  stray.to = kA;
  stray.payload = "reply_to=nothing\\ncapabilities=bootstrap\\n";
  handle_packet(a_.dispatch, stray, PacketOrigin{ArrivalPath::link, 2, kB});
  EXPECT_EQ(a_.promoted.size(), 1u);
  EXPECT_EQ(a_.peer_lists.size(), 3u);
}

// A stranger's requests and unasked peer lists cost its source's budget;
// past it they are dropped whole (no answer, no ACK). Answers are noted
// with the address they came from.
TEST_F(DispatcherTest, StrangersPayForWorkFromTheirSourcesBudget) {
  StrangerBudget budget(2, std::chrono::seconds(60), 16);
  std::set<std::string> answered_at_b;
  std::set<std::string> answered_at_a;
  b_.dispatch.handlers.admit_peer_work = [&](const Peer& endpoint, std::size_t units) {
    return budget.admit(endpoint.host, std::chrono::steady_clock::time_point{}, units);
  };
  b_.dispatch.handlers.note_answered = [&](std::string_view peer, std::string_view host) {
    answered_at_b.emplace(std::string(peer) + "@" + std::string(host));
  };
  a_.dispatch.handlers.note_answered = [&](std::string_view peer, std::string_view host) {
    answered_at_a.emplace(std::string(peer) + "@" + std::string(host));
  };
  const auto request = [&](const std::string& id) {
    Packet p = packet_to_b(id, "CONTROL", "BOOTSTRAP_REQUEST");
    p.payload = "node-transport/v1";
    handle_packet(b_.dispatch, p, from_a());
  };
  for (const char* id : {"req-1", "req-2", "req-3"}) request(id);
  EXPECT_EQ(b_.count_events("BOOTSTRAP_RESPONSE " + kA), 2);
  EXPECT_EQ(b_.count_events("ACK_SEND req-3"), 0);
  Packet peers = packet_to_b("peers-1", "ROUTING", "PEERS");
  handle_packet(b_.dispatch, peers, from_a());
  EXPECT_TRUE(b_.peer_lists.empty());
  Packet hello = packet_to_b("hello-1", "CONTROL", "HELLO");
  hello.payload = "h rerur 1 linux x64 1 x\nROLE slave";
  handle_packet(b_.dispatch, hello, from_a());
  EXPECT_FALSE(b_.has_event("SEND_PEERS " + kA));
  EXPECT_FALSE(b_.has_event("HELLO_ROLE " + kA));
  handle_packet(b_.dispatch, packet_to_b("refresh-1", "CONTROL", "REFRESH_REQUEST"), from_a());
  EXPECT_FALSE(b_.has_event("REFRESH_RESPONSE peer=" + kA));
  net_.clear();

  // B greets A; A's acknowledgement is an answer from A's address.
  send_hello(b_.control, Peer{kA, "127.0.0.1", 40127});
  pump();
  EXPECT_EQ(answered_at_b, std::set<std::string>{kA + "@" + a_.host});
  // A's bootstrap request answered (B's budget set aside): B answered
  // from its address.
  net_.clear();
  b_.dispatch.handlers.admit_peer_work = {};
  send_bootstrap_request(a_.control, Peer{kB, "127.0.0.2", 40128}, "peer");
  pump();
  EXPECT_EQ(answered_at_a.count(kB + "@" + b_.host), 1u);
}

// A stranger's packet that would do only budgeted work gets nothing back
// past the budget, not even its ACK, and is not taken for seen: the same
// packet sent again once the budget admits it is handled and acknowledged
// as any other.
TEST_F(DispatcherTest, WorkPastTheBudgetSendsNothingBack) {
  bool admit = false;
  b_.dispatch.handlers.admit_peer_work = [&](const Peer&, std::size_t) { return admit; };
  for (const BudgetedCase& c : budgeted_cases()) {
    SCOPED_TRACE(c.type);
    Packet p = budgeted_packet("budgeted-", c);
    const std::size_t before = c.replies();
    admit = false;
    handle_packet(b_.dispatch, p, from_a());
    EXPECT_EQ(b_.count_events("ACK_SEND " + p.id), 0);
    EXPECT_EQ(c.replies(), before);
    admit = true;
    handle_packet(b_.dispatch, p, from_a());
    EXPECT_EQ(b_.count_events("ACK_SEND " + p.id), 1);
    EXPECT_EQ(c.replies(), before + 1);
    net_.clear();
  }
}

// A copy sent again of a packet that the budget admitted is a duplicate:
// it is acknowledged again once the budget is spent, and does its work
// only once.
TEST_F(DispatcherTest, ACopyOfAnAdmittedPacketIsAcknowledgedPastTheBudget) {
  bool admit = true;
  b_.dispatch.handlers.admit_peer_work = [&](const Peer&, std::size_t) { return admit; };
  const std::set<std::string> types = {"HELLO", "PEERS", "REFRESH_REQUEST"};
  for (const BudgetedCase& c : budgeted_cases()) {
    if (types.count(c.type) == 0) continue;
    SCOPED_TRACE(c.type);
    Packet p = budgeted_packet("admitted-", c);
    const std::size_t before = c.replies();
    admit = true;
    handle_packet(b_.dispatch, p, from_a());
    EXPECT_EQ(b_.count_events("ACK_SEND " + p.id + " -> " + kA), 1);
    EXPECT_EQ(c.replies(), before + 1);
    admit = false;
    handle_packet(b_.dispatch, p, from_a());
    EXPECT_EQ(b_.count_events("ACK_SEND " + p.id + " -> " + kA), 2);
    EXPECT_EQ(c.replies(), before + 1);
    net_.clear();
  }
}

// Answering buys no free pass: an id that answered at an address shares
// that address's budget like its strangers. A peer this node's own mail
// reached is in use there and works free, there only.
TEST_F(DispatcherTest, OnlyAPeerInUseWorksFreeAndOnlyWhereItIsInUse) {
  PeerDirectory directory;
  const auto now = std::chrono::steady_clock::now();
  DispatchHandlers& h = b_.dispatch.handlers;
  h.admit_peer_work = [&](const Peer& endpoint, std::size_t units) {
    return admit_stranger_work(b_.dispatcher_tables, endpoint,
                               directory.standing_at(endpoint.node_id, endpoint.host), units,
                               std::chrono::steady_clock::now());
  };
  h.note_answered = [&](std::string_view peer, std::string_view host) {
    directory.note_answered(peer, host);
  };
  h.note_in_use = [&](std::string_view peer, std::string_view host) {
    directory.note_in_use(peer, host);
  };
  h.move_outbox_mail_to_sent = [](std::string_view) { return true; };
  const std::string home = a_.host;  // where A's packets come from
  const std::string elsewhere = "10.9.9.9";
  for (const std::string& host : {home, elsewhere}) {
    ASSERT_TRUE(b_.dispatcher_tables.strangers.admit(host, now, kStrangerWorkPerSource));
  }
  int sent = 0;
  // Whether B answers a refresh request of `id` from `host` (and ACKs it).
  const auto refresh_from = [&](const std::string& id, const std::string& host) {
    Packet p = packet_to_b("refresh-" + std::to_string(++sent), "CONTROL", "REFRESH_REQUEST");
    p.from = id;
    p.remote_host = host;
    const int answers = b_.count_events("REFRESH_RESPONSE peer=" + id);
    handle_packet(b_.dispatch, p, PacketOrigin{ArrivalPath::link, 7, id});
    net_.clear();
    const bool answered = b_.count_events("REFRESH_RESPONSE peer=" + id) == answers + 1;
    EXPECT_EQ(b_.count_events("ACK_SEND " + p.id + " "), answered ? 1 : 0);
    return answered;
  };
  EXPECT_FALSE(refresh_from(kA, home));

  // B greets A and A acknowledges from its address: answered, not in use.
  send_hello(b_.control, Peer{kA, home, 40127});
  pump();
  ASSERT_TRUE(b_.tables.is_greeted(kA));
  EXPECT_EQ(directory.standing_at(kA, home), Standing::answered);
  EXPECT_FALSE(refresh_from(kA, home));

  // B's own mail reaches A: in use where A acknowledged it, and free there.
  Packet mail = packet_to_b("mail-own", "MAIL", "MAIL_SEND");
  mail.from = kB;
  mail.to = kA;
  b_.pending.add(mail, 100);
  Packet ack = packet_to_b("ack-own", "CONTROL", "ACK");
  ack.from = kA;
  ack.remote_host = home;
  ack.payload = "mail-own";
  handle_packet(b_.dispatch, ack, PacketOrigin{ArrivalPath::link, 7, kA});
  EXPECT_EQ(directory.standing_at(kA, home), Standing::in_use);
  EXPECT_TRUE(refresh_from(kA, home));
  EXPECT_FALSE(refresh_from(kA, elsewhere));
  // An acknowledgement of mail this node only carried for another buys nothing.
  const std::string carrier(32, 'e');
  Packet held = packet_to_b("mail-held", "MAIL", "MAIL_SEND");
  held.to = carrier;
  b_.pending.add(held, 100);
  h.move_outbox_mail_to_sent = [](std::string_view) { return false; };
  ack.id = "ack-held";
  ack.from = carrier;
  ack.payload = "mail-held";
  handle_packet(b_.dispatch, ack, PacketOrigin{ArrivalPath::link, 7, carrier});
  EXPECT_EQ(directory.standing_at(carrier, home), Standing::answered);
  EXPECT_FALSE(refresh_from(carrier, home));
}

TEST_F(DispatcherTest, RefreshAndHelloEdgeCases) {
  send_refresh_request(a_.control, Peer{kA, "127.0.0.1", 40127});
  EXPECT_TRUE(net_.empty());
  send_refresh_request(a_.control, Peer{kB, "127.0.0.2", 40128});
  pump();
  EXPECT_TRUE(b_.has_event("REFRESH_RESPONSE peer=" + kA));
  EXPECT_TRUE(a_.has_event("REFRESH_CONFIRMED peer=" + kB));

  // A HELLO whose artifact hash is no plain file name never reaches the museum.
  b_.bootstrap = true;
  Packet hello = packet_to_b("h-evil", "CONTROL", "HELLO");
  hello.payload = "../../etc/passwd rerur 1 linux x64 1 x\nROLE slave";
  handle_packet(b_.dispatch, hello, from_a());
  EXPECT_TRUE(b_.museum_asked.empty());
  EXPECT_TRUE(b_.has_event("HELLO_ARTIFACT_REJECT from=" + kA));

  EXPECT_EQ(parse_hello_role("x\nROLE slave+abc\r\nROLE b"), "slave+abc\r");
  EXPECT_FALSE(parse_hello_role("ROLE").has_value());
  EXPECT_FALSE(is_plain_file_name(".."));
  EXPECT_FALSE(is_plain_file_name("a:b"));
  EXPECT_TRUE(is_plain_file_name("linux_x64_rerur_1"));
}

TEST_F(DispatcherTest, ServicePollAnsweredAndConfirmed) {
  b_.dispatch.handlers.node_capabilities = [] {
    return std::vector<std::string>{"node-transport/v1"};
  };
  Packet poll = packet_to_b("poll-1", "CONTROL", "SERVICE_POLL");
  poll.payload = "service=node-transport/v1\nlast_processed=\n";
  {
    platform::MutexLock lock(a_.polls.mutex);
    a_.polls.entries[service_poll_key(kB, "node-transport/v1")] =
        ServicePollEntry{kB, "node-transport/v1", "poll-1", 3};
  }
  ASSERT_TRUE(a_.send(kB, poll, true));
  pump();
  EXPECT_TRUE(b_.has_event("SERVICE_POLL_RX peer=" + kA + " service=node-transport/v1 marker="));
  EXPECT_TRUE(a_.has_event("SERVICE_POLL_CONFIRMED peer=" + kB + " available=1"));
  platform::MutexLock lock(a_.polls.mutex);
  EXPECT_EQ(a_.polls.entries.begin()->second.unanswered, 0);
  EXPECT_TRUE(a_.polls.entries.begin()->second.outstanding_packet_id.empty());
}

TEST(SummarizeTransaction, CopiesTheIndexFieldsOnly) {
  TransactionSummaryHooks hooks;
  hooks.is_vedevez_mail_packet = [](const Packet& p) { return p.category == "MAIL"; };
  hooks.mail_fields = [](std::string_view) {
    return std::optional<std::array<std::string, 3>>({"m1", kA, kB});
  };
  hooks.chess_refresh_key = [](const Packet&) { return std::string("chess-key"); };
  PersistentTransaction stored;
  stored.packet = init_packet();
  stored.packet.id = "t1";
  stored.packet.from = kA;
  stored.packet.to = kB;
  stored.packet.category = "MAIL";
  stored.packet.type = "MAIL_SEND";
  stored.packet.payload = "{}";
  stored.created_at = 5;
  stored.next_attempt = 6;
  stored.attempts = 2;
  stored.priority = true;
  stored.force_weak = true;
  PersistentTransaction out;
  summarize_transaction(out, stored, hooks);
  EXPECT_EQ(out.packet.id, "t1");
  EXPECT_EQ(out.packet.to, kB);
  EXPECT_TRUE(out.packet.payload.empty());
  EXPECT_EQ(out.attempts, 2);
  EXPECT_TRUE(out.priority);
  EXPECT_FALSE(out.force_weak);
  EXPECT_TRUE(out.finance_custody);
  EXPECT_EQ(out.mail_key, "m1\n" + kA + "\n" + kB);
  EXPECT_TRUE(out.lane_flag);
  EXPECT_EQ(out.coalescing_key, "chess-key");
  EXPECT_FALSE(out.chess_traffic);
}

TEST(ReceiveOrigin, ScopesNestAndRestore) {
  EXPECT_EQ(current_receive_origin().path, ArrivalPath::unknown);
  {
    ScopedReceiveOrigin outer(PacketOrigin{ArrivalPath::link, 4, kA});
    {
      ScopedReceiveOrigin inner(PacketOrigin{ArrivalPath::relay, kNoLink, kC});
      EXPECT_EQ(current_receive_origin().peer_id, kC);
    }
    EXPECT_EQ(current_receive_origin().link, 4);
  }
  EXPECT_TRUE(current_receive_origin().peer_id.empty());
}

}  // namespace
}  // namespace node
