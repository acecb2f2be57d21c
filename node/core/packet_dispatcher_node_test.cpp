#include "node/core/packet_dispatcher_node.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node/core/crypto_envelope.h"
#include "node/core/identity.h"
#include "node/core/node.h"
#include "node/core/packet_sender.h"
#include "node/core/peer_directory.h"
#include "node/core/test_link_frames.h"
#include "node/core/test_temp_dir.h"
#include "platform/net/net.h"

namespace node {
namespace {

namespace net = platform::net;

using testing::read_frame;
using testing::write_frame;

// A running node with the dispatcher installed, and a bare client that
// speaks the envelope protocol over one TCP link.
class NodeDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NodeDispatchOptions options;
    options.user_key_path = home_ / "user.key";
    options.queue_contact_packet = [](Node& node, const Packet& packet, bool weak) {
      (void)node.links().send_packet_to_peer(packet.to, packet, weak);
    };
    options.describe_self_artifact = [](Node&) {
      return std::optional<Artifact>(
          Artifact{"linux_x64_rerur_1", "rerur", "", 1, "linux", "x64", 1, "local"});
    };
    dispatch_ = std::make_unique<NodeDispatch>(std::move(options));
    node_ = std::make_unique<Node>(node_options(node_dir_.path()));
    ASSERT_TRUE(node_->start_node());
  }
  NodeOptions node_options(const std::filesystem::path& dir) {
    NodeOptions o;
    o.node_dir = dir;
    o.bind_address = "127.0.0.1";
    o.hooks.print_line = [](std::string_view) {};
    dispatch_->install(o.hooks);
    return o;
  }
  void TearDown() override {
    if (node_) node_->stop_node();
  }

  Packet client_packet(std::string type, std::string payload) {
    Packet p = init_packet();
    p.id = new_packet_id(client_id_);
    p.from = client_id_;
    p.to = node_->node_id();
    p.category = "CONTROL";
    p.type = std::move(type);
    p.timestamp = system_unix_seconds();
    p.ttl = 2;
    p.listen_port = 40999;
    p.payload = std::move(payload);
    return p;
  }
  std::string sealed_wire(const Packet& p) {
    return serialize_packet(*seal_packet_weak(client_crypto_, p, {}));
  }
  std::optional<Packet> next_inner(net::TcpStream& stream) {
    std::optional<std::string> wire = read_frame(stream);
    if (!wire) return std::nullopt;
    const Packet outer = parse_packet(*wire);
    EXPECT_EQ(outer.type, "ENVELOPE");
    return open_crypto_envelope(client_crypto_, outer, client_id_).packet;
  }
  // A link to the node that has sent it a HELLO; the HELLO in `hello`.
  std::optional<net::TcpStream> greet_node(Packet& hello) {
    std::optional<net::TcpStream> link = net::TcpStream::connect(
        "127.0.0.1", static_cast<std::uint16_t>(node_->tcp_port()), net::Millis(3000));
    if (!link) return std::nullopt;
    hello = client_packet("HELLO", "h rerur 1 linux x64 1 x\nROLE slave");
    if (!write_frame(*link, sealed_wire(hello))) return std::nullopt;
    return link;
  }

  testing::TempDir node_dir_;
  testing::TempDir client_dir_;
  testing::TempDir home_;
  const std::string client_id_ = random_hex(32);
  CryptoState client_crypto_{CryptoStateOptions{client_dir_.path(), home_ / "client.key", {}}};
  std::unique_ptr<NodeDispatch> dispatch_;
  std::unique_ptr<Node> node_;
};

TEST_F(NodeDispatchTest, GreetingOverARealLink) {
  // The client greets the node: an ACK of the HELLO and a PEERS list come back sealed.
  Packet hello;
  std::optional<net::TcpStream> link = greet_node(hello);
  ASSERT_TRUE(link.has_value());
  std::optional<Packet> first = next_inner(*link);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->type, "ACK");
  EXPECT_EQ(first->payload, hello.id);
  std::optional<Packet> second = next_inner(*link);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->type, "PEERS");

  // The node greets the client; the client's ACK settles the HELLO.
  send_hello(dispatch_->control(), Peer{client_id_, "127.0.0.1", 40999});
  EXPECT_EQ(dispatch_->pending().size(), 1u);
  std::optional<Packet> greeting = next_inner(*link);
  ASSERT_TRUE(greeting.has_value());
  ASSERT_EQ(greeting->type, "HELLO");
  ASSERT_TRUE(write_frame(*link, sealed_wire(client_packet("ACK", greeting->id))));
  const auto settle_by = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (dispatch_->pending().size() != 0 && std::chrono::steady_clock::now() < settle_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(dispatch_->pending().size(), 0u);
  EXPECT_TRUE(dispatch_->tables().is_greeted(client_id_));
}

// A strong envelope that opens under a record the user's own call made
// puts its sender in use at the address it came from; a weak envelope, or
// a strong one under a record that packets made, does not.
TEST_F(NodeDispatchTest, AStrongEnvelopeUnderTheUsersRecordPutsItsSenderInUse) {
  struct Case {
    const char* name;
    bool users_record;
    bool strong;
  };
  const Case cases[] = {
      {"strong under the user's record", true, true},
      {"weak beside the user's record", true, false},
      {"strong under a record packets made", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = random_hex(32);
    testing::TempDir dir;
    CryptoState client(CryptoStateOptions{dir.path(), home_ / "client.key", {}});
    ASSERT_TRUE(client.set_shared_word(node_->node_id(), "our word"));
    PacketRecordGate packets;
    ASSERT_TRUE(c.users_record
                    ? dispatch_->crypto().set_shared_word(id, "our word")
                    : dispatch_->crypto().set_shared_word(id, "our word", &packets, "127.0.0.1"));
    std::optional<net::TcpStream> link = net::TcpStream::connect(
        "127.0.0.1", static_cast<std::uint16_t>(node_->tcp_port()), net::Millis(3000));
    ASSERT_TRUE(link.has_value());
    Packet chat = client_packet("CHAT", "hello");
    chat.from = id;
    chat.id = new_packet_id(id);
    chat.category = "DATA";
    const std::optional<Packet> sealed =
        c.strong ? seal_packet(client, chat, {}) : seal_packet_weak(client, chat, {});
    ASSERT_TRUE(sealed.has_value());
    ASSERT_TRUE(write_frame(*link, serialize_packet(*sealed)));
    // The ACK comes once the packet was handled.
    std::optional<std::string> wire = read_frame(*link);
    ASSERT_TRUE(wire.has_value());
    const Packet ack = open_crypto_envelope(client, parse_packet(*wire), id).packet;
    EXPECT_EQ(ack.type, "ACK");
    EXPECT_EQ(ack.payload, chat.id);
    EXPECT_EQ(peer_directory().standing_at(id, "127.0.0.1") == Standing::in_use,
              c.users_record && c.strong);
  }
}

// The greetings a node keeps waiting for their ACK count to the address
// greeted unless the id is in use there: a stranger, an id that answered
// and one in use at another address are counted.
TEST_F(NodeDispatchTest, GreetingsCountToTheirAddressUnlessThePeerIsInUseThere) {
  PeerDirectory& directory = peer_directory();
  const std::string answered = random_hex(32);
  const std::string elsewhere = random_hex(32);
  const std::string in_use = random_hex(32);
  directory.note_answered(answered, "10.70.0.1");
  directory.note_in_use(elsewhere, "10.70.0.2");
  directory.note_in_use(in_use, "10.70.0.1");
  const auto& is_in_use_at = dispatch_->control().is_in_use_at;
  ASSERT_TRUE(is_in_use_at);
  EXPECT_FALSE(is_in_use_at(Peer{random_hex(32), "10.70.0.1", 40127}));
  EXPECT_FALSE(is_in_use_at(Peer{answered, "10.70.0.1", 40127}));
  EXPECT_FALSE(is_in_use_at(Peer{elsewhere, "10.70.0.1", 40127}));
  EXPECT_TRUE(is_in_use_at(Peer{in_use, "10.70.0.1", 40127}));
}

TEST_F(NodeDispatchTest, ANodeBuiltAfterAStopIsServedByTheSameDispatch) {
  node_->stop_node();
  node_.reset();
  testing::TempDir second_dir;
  node_ = std::make_unique<Node>(node_options(second_dir.path()));
  ASSERT_TRUE(node_->start_node());
  Packet hello;
  std::optional<net::TcpStream> link = greet_node(hello);
  ASSERT_TRUE(link.has_value());
  std::optional<Packet> ack = next_inner(*link);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->type, "ACK");
  EXPECT_EQ(ack->from, node_->node_id());
  EXPECT_EQ(ack->payload, hello.id);
  node_->stop_node();
  node_.reset();
}

// The link layer alone, with this folder's crypto steps.
class LinkCryptoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_id_ = load_or_create_identity(dir_.path()).node_id;
    links_.set_bind_address("127.0.0.1");
    links_.set_tcp_port(40131);
    LinkCrypto crypto;
    crypto.seal = [this](const Packet& p, bool weak) -> std::optional<Packet> {
      if (fail_seal_) return std::nullopt;
      return weak ? seal_packet_weak(state_, p, {}) : seal_packet(state_, p, {});
    };
    crypto.open = [this](const Packet& p) { return open_crypto_envelope(state_, p, local_id_); };
    links_.set_crypto(std::move(crypto));
    ASSERT_TRUE(links_.listen_tcp([this](const Packet& p) {
      platform::MutexLock lock(mutex_);
      received_.push_back(p);
      origins_.push_back(current_receive_origin());
    }));
  }
  std::size_t received_count() {
    platform::MutexLock lock(mutex_);
    return received_.size();
  }

  testing::TempDir dir_;
  testing::TempDir home_;
  std::string local_id_;
  CryptoState state_{CryptoStateOptions{dir_.path(), home_ / "k", {}}};
  PeerDirectory peers_;
  TransportLinks links_{dir_.path(), {}, &peers_};
  bool fail_seal_ = false;
  platform::Mutex mutex_;
  std::vector<Packet> received_;
  std::vector<PacketOrigin> origins_;
};

TEST_F(LinkCryptoTest, WeakEnvelopeForAnotherNodeReachesTheHandlerWithItsOrigin) {
  std::optional<net::TcpStream> link =
      net::TcpStream::connect("127.0.0.1", 40131, net::Millis(3000));
  ASSERT_TRUE(link.has_value());
  const std::string sender = random_hex(32);
  const std::string other = random_hex(32);
  testing::TempDir client_dir;
  CryptoState client(CryptoStateOptions{client_dir.path(), home_ / "c", {}});
  Packet onward = init_packet();
  onward.id = new_packet_id(sender);
  onward.from = sender;
  onward.to = other;
  onward.category = "DATA";
  onward.type = "CHAT";
  onward.ttl = 3;
  onward.payload = "for someone else";
  ASSERT_TRUE(client.set_shared_word(other, "w"));
  Packet strong = onward;
  strong.id += "s";
  ASSERT_TRUE(write_frame(*link, serialize_packet(*seal_packet(client, strong, {}))));
  ASSERT_TRUE(write_frame(*link, serialize_packet(*seal_packet_weak(client, onward, {}))));
  for (int i = 0; i < 100 && received_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  platform::MutexLock lock(mutex_);
  ASSERT_EQ(received_.size(), 1u);  // the strong one was dropped
  EXPECT_EQ(received_[0].to, other);
  EXPECT_EQ(received_[0].payload, "for someone else");
  EXPECT_EQ(origins_[0].path, ArrivalPath::link);
  EXPECT_EQ(origins_[0].peer_id, sender);
  EXPECT_NE(origins_[0].link, kNoLink);
}

TEST_F(LinkCryptoTest, FailedSealWritesNothing) {
  std::optional<net::TcpStream> link =
      net::TcpStream::connect("127.0.0.1", 40131, net::Millis(3000));
  ASSERT_TRUE(link.has_value());
  const std::string sender = random_hex(32);
  testing::TempDir client_dir;
  CryptoState client(CryptoStateOptions{client_dir.path(), home_ / "c", {}});
  Packet hello = init_packet();
  hello.id = new_packet_id(sender);
  hello.from = sender;
  hello.to = local_id_;
  hello.category = "CONTROL";
  hello.type = "HELLO";
  hello.ttl = 2;
  ASSERT_TRUE(write_frame(*link, serialize_packet(*seal_packet_weak(client, hello, {}))));
  for (int i = 0; i < 100 && received_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(received_count(), 1u);

  Packet reply = hello;
  reply.from = local_id_;
  reply.to = sender;
  fail_seal_ = true;
  EXPECT_FALSE(links_.send_packet_to_peer(sender, reply, false));
  EXPECT_TRUE(was_send_skipped());
  std::array<char, 1> byte{};
  EXPECT_FALSE(link->recv_some(std::span<char>(byte), net::Millis(300)).ok());
  fail_seal_ = false;
  EXPECT_TRUE(links_.send_packet_to_peer(sender, reply, false));
  EXPECT_TRUE(link->recv_some(std::span<char>(byte), net::Millis(3000)).ok());
}

}  // namespace
}  // namespace node
