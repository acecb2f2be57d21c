// Finance archives between two rerur nodes on hosts the test made: one
// pushed by the sender's spool, one fetched by the receiver's spool.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "platform/files/files.h"
#include "tests/support/rerur_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tests::RerurProcess;

std::string read_text(const fs::path& path) {
  return platform::files::read_file(path.string()).value_or("");
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(platform::files::write_file(path.string(), text));
}

bool wait_for_file(const fs::path& path, const std::string& text,
                   std::chrono::milliseconds timeout = tests::scaled(60000ms)) {
  const auto end = Clock::now() + timeout;
  while (read_text(path).find(text) == std::string::npos) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string archive_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

class StreamScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ =
        fs::temp_directory_path() / ("kiv_stream_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path dir(const char* name) const { return root_ / name; }
  fs::path transfer(const char* node, const char* id) const {
    return dir(node) / "Backup" / "network" / id;
  }
  static std::string id_of(const fs::path& dir) {
    return read_text(dir / "identity.dat").substr(0, 32);
  }
  static fs::path debug_log(const fs::path& dir) { return dir / (id_of(dir) + ".debug.log"); }
  static void stop(RerurProcess& node) {
    ASSERT_TRUE(node.send("stop\r\n"));
    EXPECT_EQ(node.wait_exit(), 0) << node.out() << node.err();
  }

  // The holder's side of a transfer: archive and offer.
  void offer(const char* node, const char* id, const std::string& bytes) {
    write_text(transfer(node, id) / "archive.zip", bytes);
    write_text(transfer(node, id) / "stream.offer",
               "from=" + id_of(dir(node)) + "\nhash=" + base::sha256_hex(bytes) +
                   "\nsize=" + std::to_string(bytes.size()) + "\nexpires=" + expires() + "\n");
  }
  void expect(const char* node, const char* id, const std::string& bytes, const char* from) {
    write_text(transfer(node, id) / "stream.expected",
               "peer=" + id_of(dir(from)) + "\nhash=" + base::sha256_hex(bytes) +
                   "\nsize=" + std::to_string(bytes.size()) + "\nexpires=" + expires() + "\n");
  }
  static std::string expires() { return std::to_string(std::time(nullptr) + 600); }

  fs::path root_;
};

TEST_F(StreamScenario, ArchivesArePushedAndFetchedBetweenHosts) {
  tests::TestHosts hosts(2);
  RerurProcess a(dir("a"), {}, hosts.exec_prefix(1));
  ASSERT_TRUE(a.send("\r\n"));
  ASSERT_TRUE(a.wait_for_output("[PORT] using 40127\n")) << a.out() << a.err();
  write_text(dir("b") / "bootstrap.dat", id_of(dir("a")) + " " + hosts.address(1) + ":40127\r\n");
  RerurProcess b(dir("b"), {}, hosts.exec_prefix(2));
  ASSERT_TRUE(b.send("\r\n"));
  ASSERT_TRUE(b.wait_for_output("[PORT] using 40127\n")) << b.out() << b.err();
  const std::string b_id = id_of(dir("b"));
  // A knows B's endpoint once B has greeted it.
  ASSERT_TRUE(wait_for_file(debug_log(dir("a")), " BOOTSTRAP_RESPONSE " + b_id + "\r\n"));

  const std::string pushed = archive_bytes(3'000'000, 1);
  expect("b", "push-1", pushed, "a");
  offer("a", "push-1", pushed);
  write_text(transfer("a", "push-1") / "stream.send", "peer=" + b_id + "\nexpires=" + expires() + "\n");

  const std::string fetched = archive_bytes(500'000, 2);
  offer("a", "ic-log-fetch", fetched);
  expect("b", "ic-log-fetch", fetched, "a");
  write_text(transfer("b", "ic-log-fetch") / "stream.get",
             "peer=" + id_of(dir("a")) + "\nexpires=" + expires() + "\n");

  EXPECT_TRUE(wait_for_file(transfer("b", "push-1") / "stream.ready",
                            base::sha256_hex(pushed) + "\r\n"));
  EXPECT_TRUE(wait_for_file(transfer("b", "ic-log-fetch") / "stream.ready",
                            base::sha256_hex(fetched) + "\r\n"));
  EXPECT_TRUE(wait_for_file(debug_log(dir("a")), " VEDEVEZ_STREAM_SENT id=push-1 upload\r\n"));
  EXPECT_TRUE(
      wait_for_file(debug_log(dir("b")), " VEDEVEZ_STREAM_SENT id=ic-log-fetch download\r\n"));
  stop(b);
  stop(a);

  EXPECT_EQ(read_text(transfer("b", "push-1") / "stream.ready"), base::sha256_hex(pushed) + "\r\n");
  EXPECT_EQ(base::sha256_hex(read_text(transfer("b", "push-1") / "archive.zip")),
            base::sha256_hex(pushed));
  EXPECT_EQ(base::sha256_hex(read_text(transfer("b", "ic-log-fetch") / "archive.zip")),
            base::sha256_hex(fetched));
  const std::string b_log = read_text(debug_log(dir("b")));
  EXPECT_NE(b_log.find(" VEDEVEZ_STREAM_RECEIVED id=push-1 bytes=3000000\r\n"), std::string::npos);
  EXPECT_NE(b_log.find(" VEDEVEZ_STREAM_RECEIVED id=ic-log-fetch bytes=500000\r\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(transfer("a", "push-1") / "stream.send"));
  EXPECT_FALSE(fs::exists(transfer("b", "ic-log-fetch") / "stream.get"));
  EXPECT_FALSE(fs::exists(transfer("b", "push-1") / "archive.receiving"));
  // The sender keeps its archive and offer.
  EXPECT_TRUE(fs::exists(transfer("a", "push-1") / "archive.zip"));
  EXPECT_TRUE(fs::exists(transfer("a", "push-1") / "stream.offer"));
}

}  // namespace
