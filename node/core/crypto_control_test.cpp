#include "node/core/crypto_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "node/core/crypto_envelope.h"
#include "node/core/packet_dispatcher.h"
#include "node/core/peer_directory.h"
#include "node/core/test_temp_dir.h"
#include "tests/support/time_scale.h"

namespace node {
namespace {

// The coordinator of the pair is A (the smaller id).
const std::string kA = "1111111111111111aaaaaaaaaaaaaaaa";
const std::string kB = "2222222222222222bbbbbbbbbbbbbbbb";

struct Event {
  std::string kind;
  std::string text;
};

// One node: its crypto state, control context and what it sent and logged.
struct Side {
  Side(const std::string& id, const std::filesystem::path& key, std::int64_t* now)
      : state(CryptoStateOptions{dir.path(), key, [now] { return *now; }}),
        control(ControlContext{.tables = tables, .pending = pending}) {
    control.local_id = id;
    control.listen_port = [] { return 40127; };
    control.unix_now = [now] { return *now; };
    control.log_event = [this](std::string_view kind, std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back({std::string(kind), std::string(text)});
    };
    const auto send = [this](std::string_view, const Packet& p, bool weak) {
      EXPECT_TRUE(weak);
      std::lock_guard<std::mutex> lock(mutex);
      sent.push_back(p);
      return reachable;
    };
    control.send_packet_to_peer = send;
    control.send_to_peer_or_probe = [send](std::string_view peer, const Packet& p, bool weak,
                                           bool) { return send(peer, p, weak); };
    crypto = std::make_unique<CryptoControl>(
        control, state, [this](std::string_view peer) { woken.emplace_back(peer); },
        std::function<std::int64_t()>{}, &directory,
        [this](std::string_view peer) {
          const auto found = addresses.find(std::string(peer));
          return found == addresses.end() ? std::string() : found->second;
        });
  }

  // The peer is in use (its own mail acknowledged there).
  void use(const std::string& peer) { directory.note_in_use(peer, "10.1.0.9"); }
  bool logged(std::string_view kind) const { return count(kind) > 0; }
  // Events of `kind` whose text names `peer` (any when empty).
  std::size_t count(std::string_view kind, std::string_view peer = {}) const {
    std::size_t n = 0;
    for (const Event& e : events) n += e.kind == kind && e.text.find(peer) != std::string::npos;
    return n;
  }
  bool holds(std::string_view peer) const {
    bool found = false;
    state.read_peer_state(peer, [&](const PeerCryptoState& r) { found = !r.peer.empty(); });
    return found;
  }
  Packet take() {
    EXPECT_FALSE(sent.empty());
    Packet p = sent.front();
    sent.pop_front();
    return p;
  }

  testing::TempDir dir;
  CryptoState state;
  ControlTables tables;
  PendingPacketTable pending;
  ControlContext control;
  std::unique_ptr<CryptoControl> crypto;
  std::deque<Packet> sent;
  std::vector<Event> events;
  std::vector<std::string> woken;
  // Peers in use: their records stay.
  PeerDirectory directory;
  // The host each peer is known at (the peer directory's endpoint).
  std::map<std::string, std::string> addresses;
  bool reachable = true;
  std::mutex mutex;  // sent and events, for senders on several threads
};

class CryptoControlTest : public ::testing::Test {
 protected:
  CryptoControlTest() : a(kA, home.path() / "user.key", &now), b(kB, home.path() / "user.key", &now) {
    a.crypto->fill_handlers(handlers_a);
    b.crypto->fill_handlers(handlers_b);
  }

  // Hands a packet to the receiver's handler of its type, as the dispatcher does.
  static void deliver(DispatchHandlers& h, const Packet& p) {
    if (p.type == "CRYPTO_OFFER") h.handle_crypto_offer(p);
    if (p.type == "CRYPTO_ACCEPT") h.handle_crypto_accept(p);
    if (p.type == "CRYPTO_BLOCK") h.handle_crypto_block(p);
    if (p.type == "CRYPTO_BLOCK_ACK") h.handle_crypto_block_ack(p);
    if (p.type == "CRYPTO_REKEY") h.handle_crypto_rekey(p);
    if (p.type == "ACK_RECOVERY_REQUIRED") h.handle_ack_recovery_required(p);
  }

  static Packet chat(const std::string& from, const std::string& to) {
    Packet p = init_packet();
    p.id = new_packet_id(from);
    p.from = from;
    p.to = to;
    p.category = "DATA";
    p.type = "CHAT";
    p.payload = "hello";
    return p;
  }

  static Packet control(const std::string& from, const std::string& to, std::string type,
                        std::string payload) {
    Packet p = chat(from, to);
    p.category = "CONTROL";
    p.type = std::move(type);
    p.payload = std::move(payload);
    return p;
  }

  // B's strong offer reaches A from `address`: applied and answered, and
  // B's packets then open at the strong level.
  void exchange_offer_of_b(const std::string& address) {
    ASSERT_TRUE(b.state.prepare_strong_offer(kA, "our word", kB));
    ASSERT_TRUE(b.crypto->send_crypto_offer(kA));
    Packet from_b = b.take();
    from_b.remote_host = address;
    deliver(handlers_a, from_b);
    EXPECT_TRUE(a.logged("CRYPTO_OFFER_RX"));
    deliver(handlers_b, a.take());
    EXPECT_TRUE(b.logged("CRYPTO_ACCEPT_RX"));
    EXPECT_EQ(carry(b, a, chat(kB, kA)), "strong");
  }

  // Seals at `from`'s level and opens at the other side; the envelope's level.
  static std::string carry(Side& from, Side& to, const Packet& packet) {
    const std::optional<Packet> sealed = seal_packet(from.state, packet, {});
    EXPECT_TRUE(sealed);
    const OpenedEnvelope opened = open_crypto_envelope(to.state, *sealed, to.control.local_id);
    EXPECT_EQ(opened.packet.payload, "hello");
    return envelope_field(sealed->payload, "level");
  }

  std::int64_t now = 1700000000;
  testing::TempDir home;
  Side a;
  Side b;
  DispatchHandlers handlers_a;
  DispatchHandlers handlers_b;
};

TEST_F(CryptoControlTest, AutoStrongUpgradeMovesOneDirectionAndEnvelopesFollow) {
  ASSERT_TRUE(a.state.set_global_topsecure(true));
  EXPECT_EQ(carry(a, b, chat(kA, kB)), "weak");

  EXPECT_TRUE(a.crypto->request_auto_strong_crypto(kB, chat(kA, kB)));
  const Packet offer = a.take();
  EXPECT_EQ(offer.type, "CRYPTO_OFFER");
  EXPECT_EQ(offer.ttl, 2);
  EXPECT_EQ(offer.id.rfind(kA + "_", 0), 0u);
  EXPECT_EQ(offer.payload, "offer:" + a.state.get_peer_state(kB).pending_word_hash + "\n");
  EXPECT_TRUE(a.logged("CRYPTO_AUTO_STRONG_OFFER"));

  deliver(handlers_b, offer);
  EXPECT_TRUE(b.logged("CRYPTO_OFFER_RX"));
  EXPECT_TRUE(b.logged("CRYPTO_ACCEPT_TX"));
  const Packet accept = b.take();
  ASSERT_EQ(accept.type, "CRYPTO_ACCEPT");
  ASSERT_EQ(accept.payload.rfind("nonce:", 0), 0u);

  deliver(handlers_a, accept);
  EXPECT_TRUE(a.logged("CRYPTO_ACCEPT_RX"));
  EXPECT_TRUE(a.logged("MAIL_RETRY_AFTER_CRYPTO"));
  EXPECT_EQ(a.woken, std::vector<std::string>{kB});
  EXPECT_EQ(carry(a, b, chat(kA, kB)), "strong");
  EXPECT_EQ(carry(b, a, chat(kB, kA)), "weak");  // the reverse needs B's own offer

  // Done: no more offers.
  EXPECT_TRUE(a.crypto->request_auto_strong_crypto(kB, chat(kA, kB)));
  EXPECT_TRUE(a.sent.empty());
}

TEST_F(CryptoControlTest, CrossingOffersBothComplete) {
  ASSERT_TRUE(a.state.set_global_topsecure(true));
  ASSERT_TRUE(b.state.set_global_topsecure(true));
  EXPECT_TRUE(a.crypto->request_auto_strong_crypto(kB, chat(kA, kB)));
  EXPECT_TRUE(b.crypto->request_auto_strong_crypto(kA, chat(kB, kA)));
  const Packet offer_a = a.take();
  const Packet offer_b = b.take();
  deliver(handlers_b, offer_a);  // B accepts while its own offer is out
  deliver(handlers_a, offer_b);
  deliver(handlers_a, b.take());
  deliver(handlers_b, a.take());
  EXPECT_TRUE(a.logged("CRYPTO_ACCEPT_RX"));
  EXPECT_TRUE(b.logged("CRYPTO_ACCEPT_RX"));
  EXPECT_EQ(carry(a, b, chat(kA, kB)), "strong");
  EXPECT_EQ(carry(b, a, chat(kB, kA)), "strong");
}

TEST_F(CryptoControlTest, HookDoesNothingWithTheSwitchOffOrForControlPackets) {
  EXPECT_TRUE(a.crypto->request_auto_strong_crypto(kB, chat(kA, kB)));
  ASSERT_TRUE(a.state.set_global_topsecure(true));
  Packet control = chat(kA, kB);
  control.category = "CONTROL";
  control.type = "CRYPTO_BLOCK";
  EXPECT_TRUE(a.crypto->request_auto_strong_crypto(kB, control));
  EXPECT_TRUE(a.sent.empty());
  EXPECT_TRUE(a.events.empty());
  // Unreachable: the offer stays pending and goes out again before the next packet.
  a.reachable = false;
  EXPECT_TRUE(a.crypto->request_auto_strong_crypto(kB, chat(kA, kB)));
  EXPECT_TRUE(a.logged("CRYPTO_AUTO_STRONG_PENDING"));
  const std::string pending = a.state.get_peer_state(kB).pending_word_hash;
  EXPECT_TRUE(a.crypto->request_auto_strong_crypto(kB, chat(kA, kB)));
  EXPECT_EQ(a.sent.size(), 2u);
  EXPECT_EQ(a.sent[1].payload, "offer:" + pending + "\n");
}

TEST_F(CryptoControlTest, RepeatedOfferGetsTheSameNonceAndMovesNoEpoch) {
  ASSERT_TRUE(a.state.prepare_strong_offer(kB, "shared words", kA));
  ASSERT_TRUE(a.crypto->send_crypto_offer(kB));
  const Packet offer = a.take();
  deliver(handlers_b, offer);
  const Packet first = b.take();
  const std::uint64_t epoch = b.state.get_peer_state(kA).inbound_epoch;
  deliver(handlers_b, offer);
  const Packet second = b.take();
  EXPECT_EQ(first.payload, second.payload);
  EXPECT_EQ(b.state.get_peer_state(kA).inbound_epoch, epoch);
  EXPECT_EQ(epoch, 1u);
}

TEST_F(CryptoControlTest, BlockedSidesAnswerWithoutApplying) {
  ASSERT_TRUE(a.crypto->send_crypto_block(kB, 60));
  deliver(handlers_b, a.take());
  EXPECT_TRUE(b.logged("CRYPTO_BLOCK_RX"));
  EXPECT_TRUE(b.logged("CRYPTO_BLOCK_ACK_TX"));
  const Packet ack = b.take();
  EXPECT_EQ(ack.payload, "seconds:60\n");
  deliver(handlers_a, ack);
  EXPECT_TRUE(a.logged("CRYPTO_BLOCK_ACK_RX"));
  EXPECT_EQ(a.state.get_peer_state(kB).blocked_until, static_cast<std::uint64_t>(now + 60));

  ASSERT_TRUE(a.state.prepare_strong_offer(kB, "word", kA));
  ASSERT_TRUE(a.crypto->send_crypto_offer(kB));
  deliver(handlers_b, a.take());
  EXPECT_TRUE(b.logged("CRYPTO_OFFER_BLOCKED_FAKE_ACCEPT"));
  EXPECT_FALSE(b.state.get_peer_state(kA).inbound_strong);
  deliver(handlers_a, b.take());
  EXPECT_TRUE(a.logged("CRYPTO_ACCEPT_BLOCKED_IGNORED"));
  EXPECT_TRUE(a.state.get_peer_state(kB).pending_word_hash.empty());
  EXPECT_FALSE(a.state.get_peer_state(kB).outbound_strong);
  EXPECT_TRUE(a.woken.empty());
}

TEST_F(CryptoControlTest, MalformedAndUnrequestedMessagesAreIgnoredSilently) {
  struct Case {
    std::string type;
    std::string payload;
  };
  const Case cases[] = {
      {"CRYPTO_OFFER", "offer:abc\n"},
      {"CRYPTO_OFFER", "nothing\n"},
      {"CRYPTO_ACCEPT", "nonce:00112233445566778899aabbccddeeff\n"},  // no pending offer
      {"CRYPTO_ACCEPT", "nonce:0011\n"},
      {"CRYPTO_BLOCK", "seconds:0\n"},
      {"CRYPTO_BLOCK", "seconds:18446744073709551615\n"},  // overflows the clock
      {"CRYPTO_BLOCK_ACK", "seconds:x\n"},
  };
  for (const Case& c : cases) {
    Packet p = chat(kA, kB);
    p.category = "CONTROL";
    p.type = c.type;
    p.payload = c.payload;
    deliver(handlers_b, p);
    EXPECT_TRUE(b.sent.empty()) << c.type << " " << c.payload;
    EXPECT_TRUE(b.events.empty()) << c.type << " " << c.payload;
  }
  // An accept without a pending offer leaves no record behind either.
  EXPECT_TRUE(b.state.snapshot_peers().empty());
}

// Anyone may send crypto control under any number of made-up ids. Senders
// without a record pass the gate: a flood adds one minute's records (and
// saves) from its source; in a full state each of them takes the place of
// a record that packets made and that never came into use (the oldest
// stored ones, then the flood's own), while peers in use, peers with a
// record and the user's own calls go on as before.
TEST_F(CryptoControlTest, NewSendersPassTheRecordGate) {
  struct Case {
    const char* name;
    std::string type;
    std::string payload;     // of the flood and of kB's first packet
    std::string again;       // of kB's packet during the flood
    std::string saved_kind;  // the event after each save
    bool full;               // kMaxPacketRecords records before the flood
    int senders;
  };
  const std::string offer = "offer:" + std::string(64, 'a') + "\n";
  const std::string other_offer = "offer:" + std::string(64, 'b') + "\n";
  const Case cases[] = {
      {"offers", "CRYPTO_OFFER", offer, other_offer, "CRYPTO_OFFER_RX", false, 10000},
      {"blocks", "CRYPTO_BLOCK", "seconds:60\n", "seconds:120\n", "CRYPTO_BLOCK_RX", false, 10000},
      {"block acks", "CRYPTO_BLOCK_ACK", "seconds:60\n", "seconds:120\n", "CRYPTO_BLOCK_ACK_RX",
       false, 10000},
      {"recoveries", "ACK_RECOVERY_REQUIRED", "weak_after_strong", "weak_after_strong",
       "CRYPTO_REKEY_TX", false, 10000},
      {"offers at the cap", "CRYPTO_OFFER", offer, other_offer, "CRYPTO_OFFER_RX", true, 100},
      {"recoveries at the cap", "ACK_RECOVERY_REQUIRED", "weak_after_strong", "weak_after_strong",
       "CRYPTO_REKEY_TX", true, 100},
  };
  // Above kA, so that kA coordinates every recovery.
  const auto id = [](char lead, int i) {
    char text[33];
    std::snprintf(text, sizeof text, "%c%031x", lead, i);
    return std::string(text);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Side side(kA, home.path() / "user.key", &now);
    DispatchHandlers handlers;
    side.crypto->fill_handlers(handlers);
    const auto count = [&side](std::string_view kind, bool from_b) {
      std::size_t n = 0;
      for (const Event& e : side.events) {
        n += e.kind == kind && (e.text.find(kB) != std::string::npos) == from_b;
      }
      return n;
    };
    if (c.full) {
      std::string text = "version=2\nglobal_topsecure=off\npeer " + kB + "\n";
      for (std::size_t i = 1; i < kMaxPacketRecords; ++i) text += "peer " + id('e', i) + "\n";
      side.dir.write("crypto_state.dat", text);
      side.state.load_crypto_state();
      side.use(kB);
    } else {
      deliver(handlers, control(kB, kA, c.type, c.payload));
      ASSERT_EQ(count(c.saved_kind, true), 1u);
    }
    const std::size_t before = side.state.snapshot_peers().size();
    side.sent.clear();

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < c.senders; ++i)
      deliver(handlers, control(id('f', i), kA, c.type, c.payload));
    EXPECT_LT(std::chrono::steady_clock::now() - start, tests::scaled(std::chrono::seconds(10)));
    const std::size_t records = side.state.snapshot_peers().size();
    const auto held = [&side](const std::string& peer) {
      for (const PeerCryptoState& r : side.state.snapshot_peers()) {
        if (r.peer == peer) return true;
      }
      return false;
    };
    EXPECT_EQ(records, c.full ? kMaxPacketRecords : kPacketRecordsPerMinute);
    const std::size_t made = c.full ? kPacketRecordsPerMinute : records - before;
    EXPECT_EQ(count(c.saved_kind, false), made);
    EXPECT_LE(side.sent.size(), made);
    EXPECT_EQ(count("CRYPTO_NEW_PEER_REJECT", false), 1u);
    if (c.full) {
      // kB is in use and stays; the two oldest stored records gave way, then
      // the flood's own oldest, so it holds two.
      EXPECT_TRUE(held(kB));
      EXPECT_FALSE(held(id('e', 1)));
      EXPECT_FALSE(held(id('e', 2)));
      EXPECT_TRUE(held(id('e', 3)));
      EXPECT_FALSE(held(id('f', 13)));
      EXPECT_TRUE(held(id('f', 14)));
      EXPECT_TRUE(held(id('f', 15)));
    }
    // Strangers' records wait in memory for the batch; once it is written
    // the file holds every record.
    ASSERT_TRUE(side.state.flush());
    const std::string file = side.dir.read("crypto_state.dat");
    std::size_t lines = 0;
    for (std::size_t at = file.find("\npeer "); at != std::string::npos;
         at = file.find("\npeer ", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, records);

    // A peer with a record is heard as before, the user adds records freely.
    now += kRecoverySpacingSeconds;
    deliver(handlers, control(kB, kA, c.type, c.again));
    EXPECT_EQ(count(c.saved_kind, true), c.full ? 1u : 2u);
    ASSERT_TRUE(side.state.prepare_strong_offer(id('1', 1), "word", kA));
    EXPECT_EQ(side.state.snapshot_peers().size(), records + 1);

    // A minute on, the gate opens again; a full state keeps its size.
    now += kPacketRecordWindowSeconds;
    deliver(handlers, control(id('f', c.senders), kA, c.type, c.payload));
    EXPECT_EQ(side.state.snapshot_peers().size(), records + (c.full ? 1 : 2));
    EXPECT_TRUE(held(id('f', c.senders)));
  }
}

// A state held at its cap by made-up ids (a file a flood left, and the
// flood going on from a few addresses minute after minute): a genuine new
// peer's strong offer is taken, and so are those of a crowd of new peers
// each at its own address; the flood gives way, not them, nor a peer in
// use.
TEST_F(CryptoControlTest, AtTheCapANewPeersStrongOfferIsTaken) {
  const auto id = [](char lead, int i) {
    char text[33];
    std::snprintf(text, sizeof text, "%c%031x", lead, i);
    return std::string(text);
  };
  // The two oldest records: one the user marked, one of a peer in use.
  const std::string marked = id('d', 0);
  const std::string linked = id('c', 0);
  std::string text =
      "version=2\nglobal_topsecure=off\npeer " + marked + " topsecure=on\npeer " + linked + "\n";
  for (std::size_t i = 2; i < kMaxPacketRecords; ++i) text += "peer " + id('e', i) + "\n";
  a.dir.write("crypto_state.dat", text);
  a.state.load_crypto_state();
  a.use(linked);
  const std::string offer = "offer:" + std::string(64, 'a') + "\n";
  int flooded = 0;
  const auto flood_minute = [&] {
    for (int source = 0; source < 2; ++source) {
      for (std::size_t i = 0; i <= kPacketRecordsPerMinute; ++i) {
        Packet p = control(id('f', flooded++), kA, "CRYPTO_OFFER", offer);
        p.remote_host = "10.9.0." + std::to_string(source + 1);
        deliver(handlers_a, p);
      }
    }
    now += kPacketRecordWindowSeconds;
  };
  flood_minute();
  flood_minute();
  const auto held = [this](const std::string& peer) {
    for (const PeerCryptoState& r : a.state.snapshot_peers()) {
      if (r.peer == peer) return true;
    }
    return false;
  };
  ASSERT_EQ(a.state.snapshot_peers().size(), kMaxPacketRecords);
  a.events.clear();
  a.sent.clear();

  // The genuine peer: its offer is applied and answered, and its packets
  // then open at the strong level.
  exchange_offer_of_b("10.1.0.2");

  // A crowd of new peers, each at its own address, all taken at once.
  constexpr int kCrowd = 20;
  for (int i = 0; i < kCrowd; ++i) {
    Packet p = control(id('9', i), kA, "CRYPTO_OFFER", offer);
    p.remote_host = "10.2.0." + std::to_string(i + 1);
    deliver(handlers_a, p);
  }
  std::size_t taken = 0;
  for (const Event& e : a.events) taken += e.kind == "CRYPTO_OFFER_RX";
  EXPECT_EQ(taken, static_cast<std::size_t>(kCrowd + 1));

  // The flood goes on: what it made gives way among itself.
  flood_minute();
  EXPECT_EQ(a.state.snapshot_peers().size(), kMaxPacketRecords);
  EXPECT_TRUE(held(kB));
  EXPECT_TRUE(held(linked));
  EXPECT_TRUE(held(marked));
  EXPECT_FALSE(held(id('e', 2)));  // the oldest stored record that nobody used
  for (int i = 0; i < kCrowd; ++i) EXPECT_TRUE(held(id('9', i))) << i;
  EXPECT_EQ(a.state.get_peer_state(kB).inbound_epoch, 1u);
  // A record that gave way took its key archive with it (written with the batch).
  ASSERT_TRUE(a.state.flush());
  std::size_t archived = 0;
  for (const auto& folder : std::filesystem::directory_iterator(a.dir.path() / kSessionKeyFolder)) {
    ++archived;
    EXPECT_TRUE(held(folder.path().filename().string())) << folder.path();
  }
  EXPECT_GE(archived, static_cast<std::size_t>(kCrowd + 1));
}

// `lead` and `i` in hex, 32 digits.
std::string numbered_id(char lead, int i) {
  char text[33];
  std::snprintf(text, sizeof text, "%c%031x", lead, i);
  return std::string(text);
}

// A state at its cap as a top-secure node's file is after a flood: the
// oldest records hold the send path's offers to made-up ids, the user
// marked one record and another is of a peer in use.
void write_full_topsecure_state(Side& side, const std::string& marked, const std::string& linked,
                                std::size_t stored_offers) {
  const std::string offer = " pending_word_hash=" + std::string(64, 'e');
  std::string text = "version=2\nglobal_topsecure=on\npeer " + marked + " topsecure=on\npeer " +
                     linked + offer + "\n";
  for (std::size_t i = 2; i < kMaxPacketRecords; ++i) {
    text += "peer " + numbered_id('e', static_cast<int>(i)) + (i < 2 + stored_offers ? offer : "");
    text += "\n";
  }
  side.dir.write("crypto_state.dat", text);
  side.state.load_crypto_state();
  side.use(linked);
}

// With the top-secure switch on the node offers to every peer it writes
// to, the ACKs of strangers' packets under made-up ids included. Those
// records pass the gate under the address the peer is known at, and a
// pending offer keeps none of them (nor one a flood left in the file): a
// flood of such sends stays within a minute's records per address and
// gives way among itself, a genuine peer's strong offer is taken and a
// genuine peer the node writes to gets its offer; the peers in use,
// the user's override and the user's own offer of this run stay.
TEST_F(CryptoControlTest, WithTopsecureOnSendsTowardMadeUpIdsGiveWay) {
  const std::string marked = numbered_id('d', 0);
  const std::string linked = numbered_id('c', 0);
  constexpr std::size_t kStoredOffers = 8;
  write_full_topsecure_state(a, marked, linked, kStoredOffers);
  ASSERT_TRUE(a.state.get_global_topsecure());
  const std::string own = numbered_id('b', 0);  // never answers
  ASSERT_TRUE(a.state.prepare_strong_offer(own, "our word", kA));
  const std::size_t size = a.state.snapshot_peers().size();
  ASSERT_EQ(size, kMaxPacketRecords + 1);

  int made_up = 0;
  const auto send_minute = [&] {
    a.sent.clear();
    for (int source = 0; source < 2; ++source) {
      for (std::size_t i = 0; i <= kPacketRecordsPerMinute; ++i) {
        const std::string peer = numbered_id('f', made_up++);
        a.addresses[peer] = "10.9.0." + std::to_string(source + 1);
        EXPECT_TRUE(a.crypto->request_auto_strong_crypto(peer, chat(kA, peer)));
      }
    }
    EXPECT_EQ(a.sent.size(), 2 * kPacketRecordsPerMinute);
    for (const Packet& p : a.sent) EXPECT_EQ(p.type, "CRYPTO_OFFER");
    EXPECT_EQ(a.state.snapshot_peers().size(), size);
    now += kPacketRecordWindowSeconds;
  };
  send_minute();
  EXPECT_EQ(a.count("CRYPTO_NEW_PEER_REJECT"), 1u);
  EXPECT_FALSE(a.logged("CRYPTO_AUTO_STRONG_SKIP"));
  // The oldest stored offer went first; the flood holds few of its own.
  EXPECT_FALSE(a.holds(numbered_id('e', 2)));
  EXPECT_TRUE(a.holds(numbered_id('e', 2 + kStoredOffers)));
  std::size_t flood_held = 0;
  for (int i = 0; i < made_up; ++i) flood_held += a.holds(numbered_id('f', i));
  EXPECT_LE(flood_held, 4u);
  // A made-up id the node already writes to is heard like any sender.
  const std::string kept = numbered_id('f', made_up - 2);  // the last one was refused
  ASSERT_TRUE(a.holds(kept));
  deliver(handlers_a, control(kept, kA, "CRYPTO_OFFER", "offer:" + std::string(64, 'a') + "\n"));
  EXPECT_EQ(a.count("CRYPTO_OFFER_RX", kept), 1u);

  // A genuine peer's strong offer is taken.
  a.events.clear();
  a.sent.clear();
  exchange_offer_of_b("10.1.0.2");
  a.use(kB);

  // A genuine peer the node writes to gets its offer, and completes it.
  const std::string kC = "3333333333333333cccccccccccccccc";
  Side c(kC, home.path() / "user.key", &now);
  DispatchHandlers handlers_c;
  c.crypto->fill_handlers(handlers_c);
  a.addresses[kC] = "10.1.0.3";
  EXPECT_TRUE(a.crypto->request_auto_strong_crypto(kC, chat(kA, kC)));
  EXPECT_EQ(a.count("CRYPTO_AUTO_STRONG_OFFER", kC), 1u);
  Packet to_c = a.take();
  ASSERT_EQ(to_c.type, "CRYPTO_OFFER");
  deliver(handlers_c, to_c);
  deliver(handlers_a, c.take());
  EXPECT_EQ(a.count("CRYPTO_ACCEPT_RX", kC), 1u);
  EXPECT_EQ(carry(a, c, chat(kA, kC)), "strong");
  a.use(kC);

  // The flood goes on for a while: what it made gives way among itself,
  // and the others stay.
  for (int minute = 0; minute < 4; ++minute) send_minute();
  for (const std::string& peer : {kB, kC, linked, marked, own}) EXPECT_TRUE(a.holds(peer)) << peer;
  EXPECT_FALSE(a.holds(kept));
  flood_held = 0;
  for (int i = 0; i < made_up; ++i) flood_held += a.holds(numbered_id('f', i));
  EXPECT_LE(flood_held, 4u);
  EXPECT_FALSE(a.state.get_peer_state(own).pending_word_hash.empty());
  EXPECT_TRUE(a.state.get_peer_state(kC).outbound_strong);
}

// Genuine peers met at once, each at its own address, with top-secure on
// and the state held at its cap by a flood: every one gets its record and
// a single offer, whichever sending thread comes first.
TEST_F(CryptoControlTest, WithTopsecureOnACrowdOfNewPeersAllGetTheirOffers) {
  write_full_topsecure_state(a, numbered_id('d', 0), numbered_id('c', 0), 0);
  constexpr int kCrowd = 40;
  constexpr int kThreads = 4;
  std::vector<std::string> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    crowd.push_back(numbered_id('7', i));
    a.addresses[crowd.back()] = "10.3.0." + std::to_string(i + 1);
  }
  // Made-up ids at one address go on meanwhile.
  for (int i = 0; i < 100; ++i) a.addresses[numbered_id('f', i)] = "10.9.0.1";
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kCrowd; ++i) {
          const std::string& peer = crowd[(i + t * 7) % kCrowd];
          (void)a.crypto->request_auto_strong_crypto(peer, chat(kA, peer));
        }
        for (int i = 0; i < 100 / kThreads; ++i) {
          const std::string peer = numbered_id('f', t * (100 / kThreads) + i);
          (void)a.crypto->request_auto_strong_crypto(peer, chat(kA, peer));
        }
      }
    });
  }
  for (std::thread& sender : senders) sender.join();

  std::map<std::string, std::set<std::string>> offers;
  for (const Packet& p : a.sent) offers[p.to].insert(p.payload);
  for (const std::string& peer : crowd) {
    const PeerCryptoState record = a.state.get_peer_state(peer);
    ASSERT_TRUE(a.holds(peer)) << peer;
    EXPECT_EQ(offers[peer], std::set<std::string>{"offer:" + record.pending_word_hash + "\n"})
        << peer;
  }
  EXPECT_EQ(a.state.snapshot_peers().size(), kMaxPacketRecords);
  EXPECT_FALSE(a.logged("CRYPTO_AUTO_STRONG_SKIP"));
}

TEST_F(CryptoControlTest, RecoveryRekeysFromTheCoordinatorAndIsSpaced) {
  Packet from_b = chat(kB, kA);
  from_b.category = "CONTROL";
  from_b.type = "ACK_RECOVERY_REQUIRED";
  from_b.payload = "weak_after_strong";
  deliver(handlers_a, from_b);
  const Packet rekey = a.take();
  ASSERT_EQ(rekey.type, "CRYPTO_REKEY");
  EXPECT_EQ(rekey.ttl, 1);
  EXPECT_EQ(rekey.payload.size(), 32u);
  EXPECT_TRUE(a.logged("CRYPTO_REKEY_TX"));
  for (const Event& e : a.events) EXPECT_EQ(e.text.find(rekey.payload), std::string::npos);
  EXPECT_EQ(a.woken, std::vector<std::string>{kB});

  b.crypto->note_recovery_asked(kA);  // B's link reader asked A for it
  deliver(handlers_b, rekey);
  EXPECT_TRUE(b.logged("CRYPTO_REKEY_RX"));
  EXPECT_EQ(carry(a, b, chat(kA, kB)), "strong");
  EXPECT_EQ(carry(b, a, chat(kB, kA)), "strong");
  EXPECT_EQ(a.state.get_peer_state(kB).outbound_epoch, 1u);

  now += 5;
  deliver(handlers_a, from_b);
  EXPECT_TRUE(a.logged("CRYPTO_RECOVERY_SUPPRESS"));
  EXPECT_TRUE(a.sent.empty());
  now += 5;
  deliver(handlers_a, from_b);
  EXPECT_EQ(a.take().type, "CRYPTO_REKEY");

  // B is not the coordinator: it hands recovery to A, and A's rekey from B is refused.
  Packet from_a = chat(kA, kB);
  from_a.category = "CONTROL";
  from_a.type = "ACK_RECOVERY_REQUIRED";
  deliver(handlers_b, from_a);
  const Packet delegate = b.take();
  EXPECT_EQ(delegate.payload, "delegate_to_coordinator");
  EXPECT_TRUE(b.logged("CRYPTO_RECOVERY_DELEGATE"));
  deliver(handlers_a, control(kB, kA, "CRYPTO_REKEY", "00000000000000000000000000000000"));
  EXPECT_TRUE(a.logged("CRYPTO_REKEY_REJECT"));
  // Own id and malformed ids are refused.
  Packet self = from_b;
  self.from = kA;
  deliver(handlers_a, self);
  EXPECT_EQ(a.events.back().kind, "CRYPTO_RECOVERY_REJECT");
}

// Anyone may ask for recoveries under any number of ids: the spacing
// table keeps at most kMaxRecoveryTimes recent ones, and a peer it holds
// stays spaced through a flood of asks; the flood's stale times go.
TEST_F(CryptoControlTest, ASpacingTableFullOfStrangersKeepsItsPeersSpaced) {
  const auto ask = [this](const std::string& from) {
    deliver(handlers_a, control(from, kA, "ACK_RECOVERY_REQUIRED", "weak_after_strong"));
  };
  ask(kB);
  ASSERT_TRUE(a.logged("CRYPTO_REKEY_TX"));
  // Below kA: each is handed to its coordinator, at no record's cost.
  const int flood = static_cast<int>(kMaxRecoveryTimes) + 50;
  for (int i = 0; i < flood; ++i) ask(numbered_id('0', i));
  now += kRecoverySpacingSeconds / 2;
  a.events.clear();
  ask(kB);
  ask(numbered_id('0', 0));
  ask(numbered_id('0', flood - 1));  // past the bound: not remembered
  EXPECT_EQ(a.count("CRYPTO_RECOVERY_SUPPRESS", kB), 1u);
  EXPECT_EQ(a.count("CRYPTO_RECOVERY_SUPPRESS", numbered_id('0', 0)), 1u);
  EXPECT_EQ(a.count("CRYPTO_RECOVERY_DELEGATE", numbered_id('0', flood - 1)), 1u);

  // The flood's times have passed: a newcomer is remembered again.
  now += kRecoverySpacingSeconds;
  const std::string late = numbered_id('0', flood);
  ask(late);
  ask(late);
  EXPECT_EQ(a.count("CRYPTO_RECOVERY_SUPPRESS", late), 1u);
}

// A rekey replaces the peer's secret: one nobody asked for, a second one
// for a single ask, or one after the minute is refused, and the secret stays.
TEST_F(CryptoControlTest, OnlyARekeyThatAnswersAnAskIsTaken) {
  Packet rekey = control(kA, kB, "CRYPTO_REKEY", "0123456789abcdef0123456789abcdef");
  deliver(handlers_b, rekey);
  EXPECT_TRUE(b.logged("CRYPTO_REKEY_REJECT"));
  EXPECT_FALSE(b.logged("CRYPTO_REKEY_RX"));
  EXPECT_TRUE(b.state.get_peer_state(kA).inbound_word_hash.empty());

  b.crypto->note_recovery_asked(kA);
  now += kRekeyAnswerSeconds + 1;
  deliver(handlers_b, rekey);
  EXPECT_FALSE(b.logged("CRYPTO_REKEY_RX"));

  b.crypto->note_recovery_asked(kA);
  deliver(handlers_b, rekey);
  EXPECT_TRUE(b.logged("CRYPTO_REKEY_RX"));
  const std::string taken = b.state.get_peer_state(kA).inbound_word_hash;
  EXPECT_FALSE(taken.empty());
  b.events.clear();
  rekey.payload = "ffffffffffffffffffffffffffffffff";
  deliver(handlers_b, rekey);
  EXPECT_TRUE(b.logged("CRYPTO_REKEY_REJECT"));
  EXPECT_EQ(b.state.get_peer_state(kA).inbound_word_hash, taken);
}

// Strangers' strong envelopes that fail make the node ask for recoveries
// under any number of ids: the asks of a flood do not shut out the rekey
// a genuine coordinator sends back to this node's own ask.
TEST_F(CryptoControlTest, AFloodOfAsksLeavesRoomForAGenuineRekey) {
  for (int i = 0; i < static_cast<int>(kMaxAskedRecoveries) + 50; ++i) {
    b.crypto->note_recovery_asked(numbered_id('0', i));
  }
  b.crypto->note_recovery_asked(kA);
  for (int i = 0; i < 8; ++i) b.crypto->note_recovery_asked(numbered_id('1', i));
  deliver(handlers_b, control(kA, kB, "CRYPTO_REKEY", "0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(b.logged("CRYPTO_REKEY_RX"));
  EXPECT_TRUE(b.state.get_peer_state(kA).inbound_strong);
}

TEST_F(CryptoControlTest, SendersRefuseBadPeersAndMissingOffers) {
  EXPECT_FALSE(a.crypto->send_crypto_offer(kB));
  EXPECT_FALSE(a.crypto->send_crypto_offer(kB.substr(1)));
  EXPECT_FALSE(a.crypto->send_crypto_block(kB.substr(1), 5));
  EXPECT_TRUE(a.sent.empty());
}

TEST(CryptoControlField, ReadsTheFirstMatchingLine) {
  EXPECT_EQ(crypto_control_field("x:1\nseconds: 5 \t\nseconds:7\n", "seconds:"), " 5");
  EXPECT_EQ(crypto_control_field("seconds:", "seconds:"), "");
  EXPECT_EQ(crypto_control_field("", "offer:"), "");
}

}  // namespace
}  // namespace node
