#include "node/services/stream_spool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "node/core/test_temp_dir.h"
#include "platform/files/file_size_limit_test_support.h"
#include "platform/files/files.h"
#include "platform/net/net.h"

namespace node {
namespace {

namespace fs = std::filesystem;
namespace net = platform::net;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'800'000'000;
const std::string kSender = "0123456789abcdef0123456789abcdef";

std::string read_text(const fs::path& path) {
  return platform::files::read_file(path.string()).value_or("");
}

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(platform::files::write_file(path.string(), text));
}

std::string archive_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 256);
  return bytes;
}

// Reads until the other end closes.
std::string read_all(net::TcpStream& stream) {
  std::string all;
  std::array<char, 4096> piece{};
  while (true) {
    net::IoResult got = stream.recv_some(std::span<char>(piece), net::Millis(10000));
    if (!got.ok() || got.size == 0) return all;
    all.append(piece.data(), got.size);
  }
}

// One spool folder with its own StreamSpool and the events it logged.
struct SpoolSide {
  explicit SpoolSide(fs::path dir) : spool(dir / "Backup" / "network") {
    StreamSpoolHooks hooks;
    hooks.log_event = [this](std::string_view kind, std::string_view text) {
      std::lock_guard<std::mutex> lock(events_mutex);
      events.push_back(std::string(kind) + " " + std::string(text));
    };
    hooks.spool_dir = [this] { return spool; };
    hooks.peer_endpoints_of = [this](std::string_view) { return endpoints; };
    hooks.unix_now = [] { return kNow; };
    worker = std::make_unique<StreamSpool>(std::move(hooks));
  }
  fs::path transfer(std::string_view id) const { return spool / std::string(id); }
  void offer(std::string_view id, const std::string& bytes, std::int64_t expires = kNow) {
    write_text(transfer(id) / "archive.zip", bytes);
    write_text(transfer(id) / "stream.offer",
               "from=" + kSender + "\nhash=" + base::sha256_hex(bytes) + "\nsize=" +
                   std::to_string(bytes.size()) + "\nexpires=" + std::to_string(expires) + "\n");
  }
  void expect(std::string_view id, const std::string& bytes, std::string size_text = "") {
    if (size_text.empty()) size_text = std::to_string(bytes.size());
    write_text(transfer(id) / "stream.expected",
               "peer=" + kSender + "\nhash=" + base::sha256_hex(bytes) + "\nsize=" + size_text +
                   "\nexpires=" + std::to_string(kNow + 60) + "\n");
  }
  bool logged(std::string_view line) {
    std::lock_guard<std::mutex> lock(events_mutex);
    return std::find(events.begin(), events.end(), line) != events.end();
  }

  fs::path spool;
  std::vector<PeerEntry> endpoints;
  std::mutex events_mutex;
  std::vector<std::string> events;
  std::unique_ptr<StreamSpool> worker;
};

// Accepts connections on 127.0.0.1 and serves each with the side's spool.
class StreamServer {
 public:
  explicit StreamServer(SpoolSide& side) : side_(side) {
    listener_ = *net::TcpListener::bind("127.0.0.1", 0);
    thread_ = std::thread([this] {
      while (true) {
        std::optional<net::TcpStream> stream = listener_.accept();
        if (!stream) return;
        side_.worker->serve_stream_connection(*stream, stream->peer_host(), stream->peer_port());
        stream->shutdown();
        ++served_;
      }
    });
  }
  ~StreamServer() {
    listener_.close();
    thread_.join();
  }
  int port() const { return listener_.port(); }
  int served() const { return served_; }
  // Waits until `count` connections have been served.
  void wait_served(int count) const {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (served_ < count && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
  }
  net::TcpStream connect() const { return *net::TcpStream::connect("127.0.0.1", port(), 3000ms); }

 private:
  SpoolSide& side_;
  net::TcpListener listener_;
  std::atomic<int> served_{0};
  std::thread thread_;
};

class StreamSpoolTest : public ::testing::Test {
 protected:
  node::testing::TempDir dir_;
};

TEST(StreamFields, ParsesLinesWithoutTrimming) {
  const auto fields = parse_stream_fields("KIV/1 STREAM\na=1\nb= x=y\r\nnoequals\na=2\n=e\n");
  EXPECT_EQ(fields.at("a"), "2");
  EXPECT_EQ(fields.at("b"), " x=y\r");
  EXPECT_EQ(fields.at(""), "e");
  EXPECT_EQ(fields.count("noequals"), 0u);
  EXPECT_EQ(fields.count("KIV/1 STREAM"), 0u);
}

TEST(StreamFields, TransferIds) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {{"a", true},
               {"ic-log-2024_01", true},
               {std::string(100, 'x'), true},
               {"", false},
               {std::string(101, 'x'), false},
               {"..", false},
               {"a/b", false},
               {"a b", false},
               {"a.zip", false},
               {"\xc3\xa4", false}};
  for (const auto& c : cases) EXPECT_EQ(is_transfer_id(c.id), c.valid) << c.id;
}

TEST_F(StreamSpoolTest, ReadSmallFileRefusesLargeFilesAndFolders) {
  write_text(dir_.path() / "m", std::string(4096, 'a'));
  EXPECT_EQ(read_small_file(dir_.path() / "m", 4096).size(), 4096u);
  write_text(dir_.path() / "m", std::string(4097, 'a'));
  EXPECT_EQ(read_small_file(dir_.path() / "m", 4096), "");
  EXPECT_EQ(read_small_file(dir_.path(), 4096), "");
  EXPECT_EQ(read_small_file(dir_.path() / "missing", 4096), "");
}

TEST_F(StreamSpoolTest, FetchReturnsHeaderAndExactlyTheArchive) {
  SpoolSide holder(dir_.path() / "holder");
  const std::string bytes = archive_bytes(100'000);
  holder.offer("backup-1", bytes);
  StreamServer server(holder);
  net::TcpStream client = server.connect();
  ASSERT_TRUE(client.send_all(std::string_view("KIV/1 STREAM-GET\nid=backup-1\n\n")).ok());
  const std::string header =
      "KIV/1 STREAM\nvedevez-backup-id=backup-1\nhash=" + base::sha256_hex(bytes) +
      "\nsize=100000\nfrom=" + kSender + "\n\n";
  const std::string answer = read_all(client);
  EXPECT_EQ(answer.substr(0, header.size()), header);
  EXPECT_EQ(answer.size(), header.size() + bytes.size());
  EXPECT_EQ(base::sha256_hex(answer.substr(header.size())), base::sha256_hex(bytes));
}

TEST_F(StreamSpoolTest, UnservableFetchesCloseWithNothingWritten) {
  SpoolSide holder(dir_.path() / "holder");
  holder.offer("old", "abc", kNow - 1);
  holder.offer("ok", "abc");
  write_text(holder.spool / "ok-short" / "archive.zip", "ab");
  write_text(holder.spool / "ok-short" / "stream.offer",
             "from=x\nhash=" + base::sha256_hex("abc") +
                 "\nsize=3\nexpires=" + std::to_string(kNow) + "\n");
  StreamServer server(holder);
  for (const std::string& id : std::vector<std::string>{
           "../holder", "ok/../ok", "", "old", "missing", "ok-short", std::string(101, 'o')}) {
    net::TcpStream client = server.connect();
    ASSERT_TRUE(client.send_all("KIV/1 STREAM-GET\nid=" + id + "\n\n").ok());
    EXPECT_EQ(read_all(client), "") << id;
  }
}

// The pushing side writes the stream itself; `body` may differ from the
// archive the header announces.
void push(const StreamServer& server, std::string_view id, const std::string& announced,
          const std::string& body, std::string from = kSender) {
  const int before = server.served();
  net::TcpStream client = server.connect();
  const std::string header = "KIV/1 STREAM\nvedevez-backup-id=" + std::string(id) +
                             "\nhash=" + base::sha256_hex(announced) +
                             "\nsize=" + std::to_string(announced.size()) + "\nfrom=" + from +
                             "\n\n";
  (void)client.send_all(header + body);
  // Ends the stream here: a body cut short is seen at once, not after the time-out.
  client.shutdown();
  server.wait_served(before + 1);
}

TEST_F(StreamSpoolTest, PushedArchiveIsPlacedWithReadyMarker) {
  SpoolSide receiver(dir_.path() / "receiver");
  const std::string bytes = archive_bytes(70'000);
  receiver.expect("backup-2", bytes);
  {
    StreamServer server(receiver);
    push(server, "backup-2", bytes, bytes);
  }
  EXPECT_EQ(base::sha256_hex(read_text(receiver.transfer("backup-2") / "archive.zip")),
            base::sha256_hex(bytes));
  EXPECT_EQ(read_text(receiver.transfer("backup-2") / "stream.ready"),
            base::sha256_hex(bytes) + "\r\n");
  EXPECT_FALSE(fs::exists(receiver.transfer("backup-2") / "archive.receiving"));
  EXPECT_TRUE(receiver.logged("VEDEVEZ_STREAM_RECEIVED id=backup-2 bytes=70000"));
}

TEST_F(StreamSpoolTest, MismatchesLeaveNoPartialFilesAndKeepTheEarlierArchive) {
  const std::string bytes = archive_bytes(20'000);
  std::string corrupt = bytes;
  corrupt[10'000] ^= 1;
  const struct {
    const char* name;
    std::string announced;
    std::string body;
    std::string from;
  } cases[] = {
      {"wrong hash in body", bytes, corrupt, kSender},
      {"body cut short", bytes, bytes.substr(0, 15'000), kSender},
      {"announced size differs", bytes + "x", bytes + "x", kSender},
      {"other sender", bytes, bytes, "fedcba9876543210fedcba9876543210"},
  };
  for (const auto& c : cases) {
    SpoolSide receiver(dir_.path() / c.name);
    receiver.expect("t", bytes);
    write_text(receiver.transfer("t") / "archive.zip", "earlier archive");
    {
      StreamServer server(receiver);
      push(server, "t", c.announced, c.body, c.from);
    }
    EXPECT_EQ(read_text(receiver.transfer("t") / "archive.zip"), "earlier archive") << c.name;
    EXPECT_FALSE(fs::exists(receiver.transfer("t") / "archive.receiving")) << c.name;
    EXPECT_FALSE(fs::exists(receiver.transfer("t") / "stream.ready")) << c.name;
    EXPECT_TRUE(receiver.events.empty()) << c.name << ": " << receiver.events.front();
  }
}

// Archives of several MiB arrive whole whether pushed or fetched; the hash,
// computed beside the reception, covers every byte: a change in the first
// piece, in a piece after the hasher's pieces came round again, or in the
// last byte is refused.
TEST_F(StreamSpoolTest, LargeArchivesArriveWholeAndAreHashedToTheLastByte) {
  const std::size_t mib = std::size_t{1} << 20;
  for (const std::size_t size : {mib - 1, mib, mib + 1, 5 * mib / 2, 19 * mib / 2}) {
    const std::string bytes = archive_bytes(size);
    std::vector<std::pair<std::string, std::string>> corrupt;
    for (const std::size_t at : {std::size_t{0}, 5 * mib + 17, size - 1}) {
      if (at >= size) continue;
      std::string changed = bytes;
      changed[at] ^= 1;
      corrupt.emplace_back("bad-" + std::to_string(at), std::move(changed));
    }
    SpoolSide receiver(dir_.path() / ("r" + std::to_string(size)));
    SpoolSide holder(dir_.path() / ("h" + std::to_string(size)));
    receiver.expect("push", bytes);
    for (const auto& [id, body] : corrupt) receiver.expect(id, bytes);
    receiver.expect("fetch", bytes);
    holder.offer("fetch", bytes);
    {
      StreamServer server(receiver);
      push(server, "push", bytes, bytes);
      for (const auto& [id, body] : corrupt) push(server, id, bytes, body);
      StreamServer holder_server(holder);
      EXPECT_TRUE(receiver.worker->stream_vedevez_backup(
          "fetch", StreamDirection::download,
          {{"h", "127.0.0.1", static_cast<std::uint16_t>(holder_server.port())}}));
    }
    for (const char* id : {"push", "fetch"}) {
      EXPECT_EQ(base::sha256_hex(read_text(receiver.transfer(id) / "archive.zip")),
                base::sha256_hex(bytes))
          << size << " " << id;
      EXPECT_TRUE(fs::exists(receiver.transfer(id) / "stream.ready")) << size << " " << id;
    }
    for (const auto& [id, body] : corrupt) {
      EXPECT_FALSE(fs::exists(receiver.transfer(id) / "archive.zip")) << size << " " << id;
      EXPECT_FALSE(fs::exists(receiver.transfer(id) / "archive.receiving")) << size << " " << id;
      EXPECT_FALSE(fs::exists(receiver.transfer(id) / "stream.ready")) << size << " " << id;
    }
  }
}

// A write that fails while the archive arrives (here the file size limit,
// as a full disk would) ends the reception: nothing partial stays, the
// earlier archive is kept and nothing is logged.
TEST_F(StreamSpoolTest, AFailedDiskWriteEndsTheReception) {
  const std::size_t mib = std::size_t{1} << 20;
  const std::string bytes = archive_bytes(6 * mib);
  SpoolSide receiver(dir_.path() / "receiver");
  receiver.expect("full", bytes);
  write_text(receiver.transfer("full") / "archive.zip", "earlier archive");
  {
    StreamServer server(receiver);
    ASSERT_TRUE(platform::files::testing::with_file_size_limit(
        5 * mib / 2, [&] { push(server, "full", bytes, bytes); }));
  }
  EXPECT_EQ(read_text(receiver.transfer("full") / "archive.zip"), "earlier archive");
  EXPECT_FALSE(fs::exists(receiver.transfer("full") / "archive.receiving"));
  EXPECT_FALSE(fs::exists(receiver.transfer("full") / "stream.ready"));
  EXPECT_TRUE(receiver.events.empty()) << receiver.events.front();
}

TEST_F(StreamSpoolTest, ExpectedSizeIsComparedAsText) {
  SpoolSide receiver(dir_.path() / "receiver");
  const std::string bytes = archive_bytes(10);
  receiver.expect("t", bytes, "010");
  {
    StreamServer server(receiver);
    push(server, "t", bytes, bytes);
  }
  EXPECT_FALSE(fs::exists(receiver.transfer("t") / "archive.zip"));
}

TEST_F(StreamSpoolTest, SpoolPassPushesAndFetchesThenRemovesTheRequest) {
  SpoolSide a(dir_.path() / "a");
  SpoolSide b(dir_.path() / "b");
  StreamServer server_b(b);
  StreamServer server_a(a);
  // a pushes "up" to b; b fetches "down" from a.
  const std::string up = archive_bytes(30'000);
  const std::string down = archive_bytes(12'345);
  a.offer("up", up);
  write_text(a.transfer("up") / "stream.send", "peer=b\nexpires=" + std::to_string(kNow) + "\n");
  b.expect("up", up);
  a.offer("down", down);
  b.expect("down", down);
  write_text(b.transfer("down") / "stream.get", "peer=a\nexpires=" + std::to_string(kNow) + "\n");
  // An unreachable endpoint first: it counts as one try.
  a.endpoints = {{"b", "127.0.0.1", 1},
                 {"b", "127.0.0.1", static_cast<std::uint16_t>(server_b.port())}};
  b.endpoints = {{"a", "name.invalid", 40127},
                 {"a", "127.0.0.1", static_cast<std::uint16_t>(server_a.port())}};

  const auto start = std::chrono::steady_clock::now();
  a.worker->process_stream_spool(start);
  b.worker->process_stream_spool(start);
  server_b.wait_served(1);
  server_a.wait_served(1);
  EXPECT_TRUE(a.logged("VEDEVEZ_STREAM_SENT id=up upload"));
  EXPECT_TRUE(b.logged("VEDEVEZ_STREAM_SENT id=down download"));
  EXPECT_TRUE(b.logged("VEDEVEZ_STREAM_RECEIVED id=up bytes=30000"));
  EXPECT_TRUE(b.logged("VEDEVEZ_STREAM_RECEIVED id=down bytes=12345"));
  EXPECT_FALSE(fs::exists(a.transfer("up") / "stream.send"));
  EXPECT_FALSE(fs::exists(b.transfer("down") / "stream.get"));
  EXPECT_EQ(base::sha256_hex(read_text(b.transfer("up") / "archive.zip")), base::sha256_hex(up));
  EXPECT_EQ(base::sha256_hex(read_text(b.transfer("down") / "archive.zip")),
            base::sha256_hex(down));
  // The holder's own files stay.
  EXPECT_TRUE(fs::exists(a.transfer("up") / "stream.offer"));
  EXPECT_TRUE(fs::exists(a.transfer("up") / "archive.zip"));
}

TEST_F(StreamSpoolTest, FailedAndExpiredRequestsWaitTheirInterval) {
  SpoolSide a(dir_.path() / "a");
  a.offer("x", "abc");
  write_text(a.transfer("x") / "stream.send", "peer=b\nexpires=" + std::to_string(kNow) + "\n");
  a.offer("ic-log-1", "abc");
  write_text(a.transfer("ic-log-1") / "stream.send",
             "peer=b\nexpires=" + std::to_string(kNow - 1) + "\n");
  int asked = 0;
  a.endpoints = {{"b", "127.0.0.1", 1}};
  StreamSpoolHooks hooks;
  hooks.spool_dir = [&] { return a.spool; };
  hooks.peer_endpoints_of = [&](std::string_view) {
    ++asked;
    return a.endpoints;
  };
  hooks.unix_now = [] { return kNow; };
  StreamSpool spool(std::move(hooks));
  const auto t0 = std::chrono::steady_clock::now();
  spool.process_stream_spool(t0);
  EXPECT_EQ(asked, 1);                  // the expired log request is not asked for
  spool.process_stream_spool(t0 + 4s);  // within the pass interval: nothing
  spool.process_stream_spool(t0 + 6s);  // both wait their retry time
  EXPECT_EQ(asked, 1);
  spool.process_stream_spool(t0 + 31s);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(fs::exists(a.transfer("x") / "stream.send"));
  EXPECT_TRUE(fs::exists(a.transfer("ic-log-1") / "stream.send"));
}

}  // namespace
}  // namespace node
