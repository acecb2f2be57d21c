// rerur under hostile input: peers that send counters at their limits,
// claim another peer's link, stall huge frames, flood ids or connections;
// a second node in the same directory, SIGHUP, credential guessing, and
// service polls answered on the bus.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/store_connection.h"
#include "node/core/crypto_envelope.h"
#include "node/core/crypto_state.h"
#include "node/core/packet.h"
#include "node/core/test_link_frames.h"
#include "platform/files/files.h"
#include "platform/net/net.h"
#include "platform/proc/proc.h"
#include "tests/support/rerur_process.h"
#include "tests/support/time_scale.h"

namespace {

namespace fs = std::filesystem;
namespace net = platform::net;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kNodePort = 40127;
const std::string kVictim = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";
const std::string kElsewhere = "11111111111111111111111111111111";

std::string read_text(const fs::path& path) {
  return platform::files::read_file(path.string()).value_or("");
}

// One field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
long status_kib(int pid, const std::string& field) {
  const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find(field + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + field.size() + 1, nullptr, 10);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

node::Packet make_packet(const std::string& from, const std::string& to, std::string category,
                         std::string type, std::string payload) {
  static int counter = 0;
  node::Packet p = node::init_packet();
  p.id = from + "_" + std::to_string(Clock::now().time_since_epoch().count()) + "_" +
         std::to_string(++counter);
  p.from = from;
  p.to = to;
  p.category = std::move(category);
  p.type = std::move(type);
  p.timestamp = 1700000000;
  p.ttl = 5;
  p.listen_port = 40200;
  p.payload = std::move(payload);
  p.payload_size = static_cast<std::int32_t>(p.payload.size());
  return p;
}

// A peer on a raw connection: writes plain packets, reads and opens what
// the node sends back (weak envelopes open with the two ids alone).
class FakePeer {
 public:
  FakePeer(std::string id, const fs::path& dir)
      : id_(std::move(id)),
        crypto_(node::CryptoStateOptions{dir, dir / "user.key", {}}) {}

  bool connect() {
    auto stream = net::TcpStream::connect("127.0.0.1", kNodePort, tests::scaled(5000ms));
    if (!stream) return false;
    stream_ = std::move(*stream);
    return true;
  }
  bool send(const node::Packet& packet) {
    return node::testing::write_frame(stream_, node::serialize_packet(packet));
  }
  // The next packet of `type` within `timeout`; others are skipped.
  std::optional<node::Packet> wait_for(const std::string& type,
                                       std::chrono::milliseconds timeout = tests::scaled(30000ms)) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      const auto left = std::chrono::duration_cast<net::Millis>(end - Clock::now());
      std::optional<std::string> text = node::testing::read_frame(stream_, left);
      if (!text) return std::nullopt;
      node::Packet packet = node::open_crypto_envelope(crypto_, node::parse_packet(*text), id_).packet;
      if (packet.type == type) return packet;
    }
    return std::nullopt;
  }
  const std::string& id() const { return id_; }
  net::TcpStream& stream() { return stream_; }

 private:
  std::string id_;
  node::CryptoState crypto_;
  net::TcpStream stream_;
};

class HostilePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("kiv_hostile_" + std::to_string(rd()) + std::to_string(rd()));
    dir_ = root_ / "node";
    fs::create_directories(dir_);
    fs::create_directories(root_ / "peers");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<tests::RerurProcess> start(std::vector<std::string> prefix = {}) {
    auto rerur = std::make_unique<tests::RerurProcess>(dir_, std::vector<std::string>{},
                                                       std::move(prefix));
    EXPECT_TRUE(rerur->send("\r\n"));
    EXPECT_TRUE(rerur->wait_for_output("[PORT] using 40127\n", tests::scaled(60000ms)))
        << rerur->out() << rerur->err();
    node_id_ = read_text(dir_ / "identity.dat").substr(0, 32);
    return rerur;
  }
  std::string log() const {
    return read_text(dir_ / (node_id_ + ".log")) + read_text(dir_ / (node_id_ + ".debug.log"));
  }
  bool wait_for_log(const std::string& text,
                    std::chrono::milliseconds timeout = tests::scaled(30000ms)) const {
    return wait_until([&] { return log().find(text) != std::string::npos; }, timeout);
  }
  // "status" answers: the node is alive and its loop runs.
  static std::string status(tests::RerurProcess& rerur) {
    const std::size_t from = rerur.out().size();
    EXPECT_TRUE(rerur.send("status\r\n"));
    std::size_t at = std::string::npos;
    EXPECT_TRUE(wait_until(
        [&] {
          (void)rerur.wait_for_output("\x01", 100ms);  // collects what came
          at = rerur.out().find("[STATUS]", from);
          return at != std::string::npos && rerur.out().find('\n', at) != std::string::npos;
        },
        tests::scaled(30000ms)));
    if (at == std::string::npos) return {};
    return rerur.out().substr(at, rerur.out().find('\n', at) - at);
  }
  FakePeer peer(const std::string& id, const std::string& name) {
    fs::create_directories(root_ / "peers" / name);
    return FakePeer(id, root_ / "peers" / name);
  }

  fs::path root_;
  fs::path dir_;
  std::string node_id_;
};

TEST_F(HostilePeerTest, CountersAtTheirLimitAreDroppedAndTheNodeLives) {
  auto rerur = start();
  FakePeer sender = peer(kVictim, "sender");
  ASSERT_TRUE(sender.connect());
  node::Packet forward = make_packet(kVictim, kElsewhere, "DATA", "CHAT", "onward");
  forward.hops = std::numeric_limits<std::int32_t>::max();
  ASSERT_TRUE(sender.send(forward));
  node::Packet relay = make_packet(kVictim, kElsewhere, "RELAY", "RELAY_OPEN", "relay_id=r1\n");
  relay.hop_count = std::numeric_limits<std::int32_t>::max();
  ASSERT_TRUE(sender.send(relay));
  EXPECT_TRUE(wait_for_log("PACKET_COUNTER_DROP id=" + forward.id)) << log();
  EXPECT_TRUE(wait_for_log("PACKET_COUNTER_DROP id=" + relay.id)) << log();
  EXPECT_NE(status(*rerur).find("running=1"), std::string::npos) << rerur->err();
  rerur->close_input();
  EXPECT_EQ(rerur->wait_exit(tests::scaled(30000ms)), 0) << rerur->err();
}

TEST_F(HostilePeerTest, ForgedAckFromTheVictimsHostLeavesThePendingPacket) {
  auto rerur = start();
  FakePeer victim = peer(kVictim, "victim");
  ASSERT_TRUE(victim.connect());
  ASSERT_TRUE(victim.send(make_packet(kVictim, node_id_, "DATA", "CHAT", "hello")));
  ASSERT_TRUE(victim.wait_for("ACK"));

  ASSERT_TRUE(rerur->send("chat " + kVictim + " first\r\n"));
  std::optional<node::Packet> first = victim.wait_for("CHAT");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->payload, "first");

  // The intruder shares the victim's address and claims its id and port.
  FakePeer intruder = peer(kVictim, "intruder");
  ASSERT_TRUE(intruder.connect());
  ASSERT_TRUE(intruder.send(make_packet(kVictim, node_id_, "DATA", "CHAT", "it is me")));
  ASSERT_TRUE(intruder.send(make_packet(kVictim, node_id_, "CONTROL", "ACK", first->id)));
  EXPECT_TRUE(wait_for_log("ACK_ROUTE_REJECT packet_id=" + first->id)) << log();
  EXPECT_EQ(log().find("ACK_RECV " + first->id), std::string::npos);
  EXPECT_NE(status(*rerur).find("transactions=1"), std::string::npos);

  // The victim's next packet still goes on the victim's own link.
  ASSERT_TRUE(rerur->send("chat " + kVictim + " second\r\n"));
  // Resends of the still pending first packet may come before it, on the
  // victim's link as well.
  std::optional<node::Packet> second = victim.wait_for("CHAT");
  for (int resends = 0; second && second->id == first->id && resends < 20; ++resends) {
    second = victim.wait_for("CHAT");
  }
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, "second");
  EXPECT_FALSE(intruder.wait_for("CHAT", 1000ms));

  // The victim's own ACK settles the first packet.
  ASSERT_TRUE(victim.send(make_packet(kVictim, node_id_, "CONTROL", "ACK", first->id)));
  EXPECT_TRUE(wait_for_log("ACK_RECV " + first->id)) << log();
  rerur->close_input();
  EXPECT_EQ(rerur->wait_exit(tests::scaled(30000ms)), 0);
}

TEST_F(HostilePeerTest, MemoryStaysBoundedUnderStalledFramesAndLongIds) {
  // A small allocator quarantine, so that the resident size shows what
  // the node holds rather than what the sanitizer keeps of freed blocks.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string options = std::string(asan != nullptr ? asan : "") +
                              ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64";
  ::setenv("ASAN_OPTIONS", options.c_str(), 1);
  auto rerur = start();
  const long before = status_kib(rerur->pid(), "VmRSS");
  ASSERT_GT(before, 0);

  // 20 links each send 10 MB of a frame that never ends.
  constexpr std::size_t kStall = 10'000'000;
  std::vector<net::TcpStream> stalled;
  std::vector<std::thread> writers;
  for (int i = 0; i < 20; ++i) {
    auto stream = net::TcpStream::connect("127.0.0.1", kNodePort, tests::scaled(5000ms));
    ASSERT_TRUE(stream);
    stalled.push_back(std::move(*stream));
  }
  for (net::TcpStream& stream : stalled) {
    writers.emplace_back([&stream] {
      const std::uint32_t length = kStall + 1;
      const char header[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                              static_cast<char>(length >> 8), static_cast<char>(length)};
      const std::string body(kStall, 'x');
      (void)stream.send_all(std::string_view(header, 4));
      (void)stream.send_all(body, Clock::now() + tests::scaled(60s));
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_TRUE(wait_for_log("LINK_FRAME_BUDGET_CLOSE")) << log();
  const long after_frames = status_kib(rerur->pid(), "VmHWM");
  EXPECT_LT(after_frames - before, 190 * 1024) << "KiB before " << before;
  stalled.clear();

  // 4096 packets with 16 KiB ids each, then one that must be answered.
  FakePeer flood = peer(kOther, "flood");
  ASSERT_TRUE(flood.connect());
  const long before_ids = status_kib(rerur->pid(), "VmRSS");
  for (int i = 0; i < 4096; ++i) {
    node::Packet p = make_packet(kOther, node_id_, "DATA", "CHAT", "x");
    p.id = std::string(16 * 1024, 'a' + i % 26) + std::to_string(i);
    ASSERT_TRUE(flood.send(p));
  }
  ASSERT_TRUE(flood.send(make_packet(kOther, node_id_, "DATA", "CHAT", "last")));
  ASSERT_TRUE(flood.wait_for("ACK", tests::scaled(120000ms)));
  EXPECT_NE(log().find("PACKET_ID_REJECT length=16388"), std::string::npos);
  const long after_ids = status_kib(rerur->pid(), "VmRSS");
  EXPECT_LT(after_ids - before_ids, 32 * 1024) << "KiB before " << before_ids;
  EXPECT_LT(fs::file_size(dir_ / (node_id_ + ".log")), 16u << 20);
  rerur->close_input();
  EXPECT_EQ(rerur->wait_exit(tests::scaled(30000ms)), 0);
}

TEST_F(HostilePeerTest, NewPeerIsAnsweredAfterThousandsOfIdleConnections) {
  // Room for the test's own 3000 sockets; the node gets the usual 1024.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 4096) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ASSERT_GE(limit.rlim_cur, 3100u) << "descriptor limit too low for this scenario";
  auto rerur = start({"prlimit", "--nofile=1024:1024", "--"});
  // 16 openers at once: a connect takes its round trip however fast the
  // node accepts.
  constexpr int kOpeners = 16;
  constexpr int kEach = 3000 / kOpeners + 1;
  std::vector<std::vector<net::TcpStream>> idle(kOpeners);
  std::vector<int> failed(kOpeners, 0);
  std::vector<std::thread> openers;
  for (int t = 0; t < kOpeners; ++t) {
    openers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto stream = net::TcpStream::connect("127.0.0.1", kNodePort, tests::scaled(10000ms));
        if (!stream) {
          ++failed[t];
          continue;
        }
        idle[t].push_back(std::move(*stream));
      }
    });
  }
  for (std::thread& opener : openers) opener.join();
  std::size_t opened = 0;
  for (const auto& list : idle) opened += list.size();
  EXPECT_GE(opened, 3000u);
  FakePeer newcomer = peer(kOther, "newcomer");
  ASSERT_TRUE(newcomer.connect());
  const node::Packet hello = make_packet(kOther, node_id_, "DATA", "CHAT", "anyone there?");
  ASSERT_TRUE(newcomer.send(hello));
  std::optional<node::Packet> ack = newcomer.wait_for("ACK", tests::scaled(60000ms));
  ASSERT_TRUE(ack) << log().substr(0, 2000);
  EXPECT_EQ(ack->payload, hello.id);
  // The strangers made room, at the limit or after their time-out.
  EXPECT_TRUE(log().find("CONNECTION_GIVE_WAY") != std::string::npos ||
              log().find("CONNECTION_UNIDENTIFIED_CLOSE") != std::string::npos);
  idle.clear();
  rerur->close_input();
  EXPECT_EQ(rerur->wait_exit(tests::scaled(30000ms)), 0);
}

TEST_F(HostilePeerTest, SecondNodeInOneDirectoryIsRefused) {
  auto first = start();
  tests::RerurProcess second(dir_);
  (void)second.send("\r\n");
  EXPECT_EQ(second.wait_exit(tests::scaled(30000ms)), 1);
  EXPECT_NE(second.err().find("another node is running in this directory"), std::string::npos)
      << second.err();
  EXPECT_EQ(second.out().find("[PORT]"), std::string::npos);
  EXPECT_NE(status(*first).find("running=1"), std::string::npos);
  first->close_input();
  EXPECT_EQ(first->wait_exit(tests::scaled(30000ms)), 0);
  // The lock goes with the node.
  auto again = start();
  again->close_input();
  EXPECT_EQ(again->wait_exit(tests::scaled(30000ms)), 0);
}

TEST_F(HostilePeerTest, HangupStopsCleanly) {
  auto rerur = start();
  platform::proc::SpawnOptions hangup;
  hangup.argv = {"kill", "-HUP", std::to_string(rerur->pid())};
  hangup.search_path = true;
  auto kill = platform::proc::ChildProcess::spawn(hangup);
  ASSERT_TRUE(kill);
  EXPECT_EQ(kill->wait(tests::scaled(10000ms)), 0);
  EXPECT_EQ(rerur->wait_exit(tests::scaled(30000ms)), 0);
  EXPECT_NE(rerur->out().find("[SHUTDOWN] clean exit"), std::string::npos) << rerur->out();
  EXPECT_TRUE(wait_for_log(" SHUTDOWN clean exit\r\n", tests::scaled(5000ms)));
}

TEST_F(HostilePeerTest, WrongCredentialsGetTheGrowingWait) {
  {
    tests::RerurProcess first(dir_);
    ASSERT_TRUE(first.send("secret\r\n"));
    ASSERT_TRUE(first.wait_for_output("[PORT] using", tests::scaled(60000ms))) << first.err();
    first.close_input();
    ASSERT_EQ(first.wait_exit(tests::scaled(30000ms)), 0);
  }
  const fs::path record = dir_ / "local_credential.json";
  // One try of `credential`; its standard error.
  auto attempt = [&](const std::string& credential) {
    tests::RerurProcess rerur(dir_);
    (void)rerur.send(credential + "\r\n");
    EXPECT_EQ(rerur.wait_exit(tests::scaled(60000ms)), 2) << rerur.err();
    return rerur.err();
  };
  // Tries until the running wait is over (tries during it are not counted).
  auto after_wait = [&](const std::string& credential) {
    std::string err;
    EXPECT_TRUE(wait_until(
        [&] {
          err = attempt(credential);
          return err.find("try again later") == std::string::npos;
        },
        tests::scaled(60000ms)));
    return err;
  };
  // The waits stand in the file, so a slow start cannot make a try early:
  // every try during a wait is answered "try again later" and not counted.
  EXPECT_NE(attempt("guess 1").find("invalid local credential; next try in (2 s)"),
            std::string::npos);
  EXPECT_NE(read_text(record).find("\"failed_attempts\":1,"), std::string::npos);
  EXPECT_NE(after_wait("guess 2").find("next try in (4 s)"), std::string::npos);
  EXPECT_NE(read_text(record).find("\"failed_attempts\":2,"), std::string::npos);
  EXPECT_NE(after_wait("guess 3").find("next try in (8 s)"), std::string::npos);
  EXPECT_NE(read_text(record).find("\"failed_attempts\":3,"), std::string::npos);
  // The right credential after the last wait resets the count.
  std::string err;
  EXPECT_TRUE(wait_until(
      [&] {
        tests::RerurProcess right(dir_);
        (void)right.send("secret\r\n");
        if (right.wait_for_output("[PORT] using", tests::scaled(60000ms))) {
          right.close_input();
          EXPECT_EQ(right.wait_exit(tests::scaled(30000ms)), 0);
          return true;
        }
        err = right.err();
        EXPECT_NE(err.find("try again later"), std::string::npos) << err;
        return false;
      },
      tests::scaled(60000ms)))
      << err;
  EXPECT_NE(read_text(record).find("\"failed_attempts\":0,"), std::string::npos);
}

TEST_F(HostilePeerTest, ServicePollIsAnsweredAndItsMarkerKept) {
  auto rerur = start();
  FakePeer client = peer(kOther, "client");
  ASSERT_TRUE(client.connect());
  const node::Packet poll = make_packet(kOther, node_id_, "CONTROL", "SERVICE_POLL",
                                        "service=vedevez\nlast_processed=m-17\n");
  ASSERT_TRUE(client.send(poll));
  std::optional<node::Packet> answer = client.wait_for("SERVICE_POLL_RESPONSE");
  ASSERT_TRUE(answer) << log();
  EXPECT_EQ(answer->payload.rfind("reply_to=" + poll.id + "\nservice=vedevez\navailable=", 0), 0u)
      << answer->payload;
  EXPECT_TRUE(wait_for_log("SERVICE_POLL_RX peer=" + kOther + " service=vedevez marker=m-17"));

  base::StoreConnection connection;
  std::string error;
  ASSERT_TRUE(connection.open((dir_ / "program_bus.sqlite").string(), "bus", {}, &error,
                              base::StoreOpenMode::existing_only))
      << error;
  base::StoreLock lock(connection);
  base::StoreStatement select(lock.handle(), "SELECT value FROM program_runtime WHERE key = ?1;",
                              &error);
  select.bind_text(1, "service-client-marker:" + kOther + ":vedevez");
  ASSERT_EQ(select.step(&error), base::StoreStep::row) << error;
  EXPECT_EQ(select.column_text(0), "m-17");
}

}  // namespace
