#include "node/services/artifact_exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "node/core/control_messages.h"
#include "node/core/tcp_links.h"
#include "node/core/test_temp_dir.h"
#include "node/services/artifacts.h"
#include "platform/net/net.h"

namespace node {
namespace {

namespace net = platform::net;
const std::string kPeer = "0123456789abcdef0123456789abcdef";
const std::string kHash = "linux_x64_rerur_5";

std::string header(std::string_view hash, std::string_view size, std::string_view extra = "") {
  return "KIV/1 STREAM\nhash=" + std::string(hash) + "\nname=rerur\nsize=" + std::string(size) +
         "\nplatform=linux\narch=x64\ntimestamp=9\nsource=" + kPeer + "\nfrom=" + kPeer +
         "\nlisten_port=40127\n" + std::string(extra) + "\n";
}

// The header with another name line.
std::string named(std::string text, std::string_view name) {
  const std::size_t at = text.find("\nname=rerur\n");
  return text.replace(at, 12, "\nname=" + std::string(name) + "\n");
}

class ArtifactExchangeTest : public ::testing::Test {
 protected:
  ArtifactNode node() {
    ArtifactNode n;
    n.node_dir = dir_.path();
    n.own_id = "ffffffffffffffffffffffffffffffff";
    n.listen_port = 40127;
    n.is_bootstrap_mode = [this] { return bootstrap_; };
    n.log_event = [this](std::string_view kind, std::string_view text) {
      events_.push_back(std::string(kind) + " " + std::string(text));
    };
    n.send_control = [this](std::string_view type, std::string_view to, std::string payload) {
      sent_.push_back(std::string(type) + " " + std::string(to) + " " + payload);
    };
    return n;
  }
  void ask(std::string_view hash = kHash) {
    exchange_.send_artifact_interest(node(), Peer{kPeer, "127.0.0.1", 40127}, hash);
  }
  // Sends `bytes` on a fresh loopback connection and lets the exchange
  // take it as a push.
  void push(const std::string& bytes) {
    std::optional<net::TcpListener> listener = net::TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    std::thread client([&] {
      auto s = net::TcpStream::connect("127.0.0.1", listener->port(), net::Millis(5000));
      ASSERT_TRUE(s);
      (void)s->send_all(bytes);
      s->shutdown();
    });
    std::optional<net::TcpStream> stream = listener->accept(net::Millis(5000));
    ASSERT_TRUE(stream);
    std::string head;
    std::string early;
    if (TransportLinks::read_stream_header(*stream, head, early, net::Millis(5000))) {
      exchange_.receive_artifact_stream(node(), *stream, "127.0.0.1", head, early);
    }
    client.join();
  }
  bool has_event(const std::string& line) const {
    return std::find(events_.begin(), events_.end(), line) != events_.end();
  }

  testing::TempDir dir_;
  ArtifactExchange exchange_;
  bool bootstrap_ = true;
  std::vector<std::string> events_;
  std::vector<std::string> sent_;
};

// An interest is sent once per announcement: it waits in the contact
// queue (retried there) instead of one try at a link that another writer
// may hold, where it would be dropped.
TEST(ArtifactControlSender, TheInterestWaitsInTheContactQueue) {
  ControlTables tables;
  PendingPacketTable pending;
  ControlContext control{.tables = tables, .pending = pending};
  control.local_id = "ffffffffffffffffffffffffffffffff";
  std::vector<Packet> queued;
  int direct = 0;
  control.send_packet_to_peer = [&direct](std::string_view, const Packet&, bool) {
    ++direct;
    return false;  // a busy link
  };
  control.queue_contact_packet = [&queued](const Packet& p, bool weak) {
    EXPECT_FALSE(weak);
    queued.push_back(p);
  };
  control_sender(control)("ARTIFACT_INTEREST", kPeer, kHash);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(direct, 0);
  EXPECT_EQ(queued[0].category, "CONTROL");
  EXPECT_EQ(queued[0].type, "ARTIFACT_INTEREST");
  EXPECT_EQ(queued[0].to, kPeer);
  EXPECT_EQ(queued[0].from, control.local_id);
  EXPECT_EQ(queued[0].ttl, 2);
  EXPECT_EQ(queued[0].payload, kHash);
  // Without a contact queue it is one send to the peer.
  control.queue_contact_packet = nullptr;
  control_sender(control)("ARTIFACT_INTEREST", kPeer, kHash);
  EXPECT_EQ(direct, 1);
}

TEST_F(ArtifactExchangeTest, AnAskedPushIsStoredListedAndHashed) {
  ask();
  EXPECT_EQ(events_.front(), "ARTIFACT_INTEREST node: " + kPeer + "hash:" + kHash);
  EXPECT_EQ(sent_, std::vector<std::string>{"ARTIFACT_INTEREST " + kPeer + " " + kHash});
  push(header(kHash, "5") + "hello");
  EXPECT_TRUE(has_event("PACKAGE_STREAM_RECEIVED " + kHash + " 5 bytes"));
  EXPECT_EQ(dir_.read("museum/" + kHash), "hello");
  const std::vector<Artifact> listed = load_artifacts(dir_.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].source, kPeer);
  EXPECT_EQ(artifact_sha256(dir_.path(), kHash), base::sha256_hex("hello"));
  // The ask is used up: the same push again is refused.
  events_.clear();
  push(header(kHash, "5") + "HELLO");
  EXPECT_EQ(events_, std::vector<std::string>{"ARTIFACT_PUSH_REJECT hash=" + kHash +
                                              " from=127.0.0.1"});
  EXPECT_EQ(dir_.read("museum/" + kHash), "hello");
}

TEST_F(ArtifactExchangeTest, PushesOutsideTheRulesLeaveNoFile) {
  const struct {
    std::string bytes;
    bool ask;
    bool bootstrap;
    std::string event;  // empty: none
  } cases[] = {
      {header(kHash, "5") + "hello", false, true,
       "ARTIFACT_PUSH_REJECT hash=" + kHash + " from=127.0.0.1"},
      {header(kHash, "5") + "hello", true, false,
       "ARTIFACT_PUSH_REJECT hash=" + kHash + " from=127.0.0.1"},
      {"KIV/1 STREAM \nhash=" + kHash + "\n\n", true, true, "STREAM_ERROR invalid_magic"},
      {header("..", "5") + "hello", true, true, ""},
      {header("a/b", "5") + "hello", true, true, ""},
      {header("a\\b", "5") + "hello", true, true, ""},
      {header(kHash, "1073741825"), true, true, "STREAM_ERROR invalid_size 1073741825"},
      {header(kHash, "0"), true, true, "STREAM_ERROR invalid_size 0"},
      {header(kHash, "5", "offset=1\n") + "ello", true, true, "STREAM_ERROR invalid_offset 1"},
      {header(kHash, "5", "chunk-size=0\n") + "hello", true, true,
       "STREAM_ERROR invalid_chunk_size"},
      {header(kHash, "5", "chunk-size=1048577\n") + "hello", true, true,
       "STREAM_ERROR invalid_chunk_size"},
      {header(kHash, "6") + "hello", true, true, "STREAM_ERROR incomplete " + kHash + " 5/6"},
      // A name that would break out of the seed server's download header,
      // or name a path.
      {named(header(kHash, "5"), "rerur\";x=\"") + "hello", true, true, ""},
      {named(header(kHash, "5"), "rerur;x=1") + "hello", true, true, ""},
      {named(header(kHash, "5"), "rerur'") + "hello", true, true, ""},
      {named(header(kHash, "5"), "../rerur") + "hello", true, true, ""},
      {named(header(kHash, "5"), "re\x01rur") + "hello", true, true, ""},
      {named(header(kHash, "5"), "") + "hello", true, true, ""},
  };
  for (const auto& c : cases) {
    events_.clear();
    bootstrap_ = c.bootstrap;
    std::string hash = kHash;
    if (c.bytes.find("hash=..") != std::string::npos) hash = "..";
    if (c.ask) ask(hash);
    events_.clear();
    push(c.bytes);
    if (c.event.empty()) {
      EXPECT_TRUE(events_.empty()) << c.bytes;
    } else {
      EXPECT_EQ(events_, std::vector<std::string>{c.event}) << c.bytes;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / ("museum/" + kHash))) << c.bytes;
    EXPECT_TRUE(load_artifacts(dir_.path()).empty());
  }
}

TEST_F(ArtifactExchangeTest, RequestsPushListedFilesToTheAsker) {
  dir_.write("program.bin", "0123456789");
  Artifact record;
  record.hash = kHash;
  record.name = "rerur";
  record.size = 10;
  record.platform = "linux";
  record.arch = "x64";
  record.source = kPeer;
  record.local_path = (dir_ / "program.bin").string();
  ASSERT_TRUE(append_artifact_record(dir_.path(), record));

  exchange_.serve_artifact_request(node(), Peer{kPeer, "127.0.0.1", 40127}, "unknown-hash");
  EXPECT_TRUE(events_.empty());
  exchange_.serve_artifact_request(node(), Peer{kPeer, "127.0.0.1", 0}, kHash);
  EXPECT_EQ(events_, std::vector<std::string>{"PACKAGE_FETCH_RESPONSE_FAIL " + kHash +
                                              " no_target_route"});

  std::optional<net::TcpListener> listener = net::TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  std::string received;
  std::thread taker([&] {
    std::optional<net::TcpStream> s = listener->accept(net::Millis(5000));
    ASSERT_TRUE(s);
    std::array<char, 4096> piece{};
    while (true) {
      net::IoResult r = s->recv_some(std::span<char>(piece), net::Millis(5000));
      if (!r.ok() || r.size == 0) break;
      received.append(piece.data(), r.size);
    }
  });
  events_.clear();
  exchange_.serve_artifact_request(node(), Peer{kPeer, "127.0.0.1", listener->port()}, kHash);
  taker.join();
  EXPECT_EQ(events_, std::vector<std::string>{"PACKAGE_FETCH_STREAM " + kHash});
  EXPECT_EQ(received, "KIV/1 STREAM\nhash=" + kHash +
                          "\nname=rerur\nsize=10\nplatform=linux\narch=x64\ntimestamp=0\nsource=" +
                          kPeer + "\nfrom=ffffffffffffffffffffffffffffffff\nlisten_port=40127\n"
                          "chunk-size=8192\noffset=0\n\n0123456789");
}

TEST_F(ArtifactExchangeTest, PackageFetchResponsesAreRefused) {
  Packet p;
  p.from = kPeer;
  p.payload = "hash=" + kHash + "\nname=rerur\nsize=5\n\naGVsbG8=";
  exchange_.handle_package_fetch_response(node(), p);
  EXPECT_EQ(events_, std::vector<std::string>{"PACKAGE_FETCH_RESPONSE_REJECT from=" + kPeer});
  EXPECT_FALSE(std::filesystem::exists(dir_ / "museum"));
}

}  // namespace
}  // namespace node
