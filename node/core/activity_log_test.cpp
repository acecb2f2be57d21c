#include "node/core/activity_log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "node/core/test_temp_dir.h"

namespace node {
namespace {

constexpr char kId[] = "0123456789abcdef0123456789abcdef";

class ActivityLogTest : public ::testing::Test {
 protected:
  ActivityLogTest() : log_(dir_.path(), kId, [this] { return now_; }) {}

  std::string main_log() const { return dir_.read(std::string(kId) + ".log"); }
  std::string debug_log() const { return dir_.read(std::string(kId) + ".debug.log"); }

  testing::TempDir dir_;
  std::int64_t now_ = 1700000000;
  ActivityLog log_;
};

TEST_F(ActivityLogTest, MainLogLineForms) {
  log_.write_event("MAIL_SENT", "mail=m1 to=x");
  log_.write_event("MAIL_SENT", "");
  EXPECT_EQ(main_log(), "1700000000 MAIL_SENT mail=m1 to=x\r\n1700000000 MAIL_SENT\r\n");
  EXPECT_EQ(debug_log(), "");
}

TEST(ActivityLogKinds, Routing) {
  struct Case {
    const char* kind;
    bool main;
  } cases[] = {
      {"START", true},
      {"MAIL_SENT", true},
      {"RELAY_RELAY_OPEN_FAIL", true},
      {"GUI_CLICK", true},
      {"GUI_", true},
      {"GUI", false},
      {"STREAM_ERRORX", true},
      {"STREAM_ERROR", true},
      {"CONNECTION_LOST", true},
      {"start", false},
      {"HELLO", false},
      {"SEND", false},
      {"ERROR", true},
      {"IDENTITY_ERROR", false},
      {"MAIL_SENTX", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_main_log_kind(c.kind), c.main) << c.kind;
  EXPECT_TRUE(is_compact_log_kind("RELAY_DATA_REJECT"));
  EXPECT_FALSE(is_compact_log_kind("HELLO"));
  EXPECT_TRUE(is_hex_payload_kind("MESSAGE_UTF8_HEX"));
  EXPECT_TRUE(is_hex_payload_kind("X_HEXY"));
  EXPECT_FALSE(is_hex_payload_kind("HEX"));
}

TEST_F(ActivityLogTest, CompactKindsThrottleByKind) {
  log_.write_event("SEND", "to=a");
  now_ += 59;
  log_.write_event("SEND", "to=b");
  EXPECT_EQ(debug_log(), "1700000000 SEND to=a\r\n");
  now_ += 1;
  log_.write_event("SEND", "to=c");
  EXPECT_EQ(debug_log(), "1700000000 SEND to=a\r\n1700000060 SEND to=c\r\n");
}

// Other kinds are keyed on the first 96 bytes of their text: texts that
// differ only after them are one line a minute, others are apart. The
// packet id that opens MAIL_ARRIVAL keeps every arrival apart.
TEST_F(ActivityLogTest, OtherKindsDropRepeatsOfTheSameOpeningWithinAMinute) {
  const std::string opening(kDebugThrottleKeyBytes, 'c');
  struct Step {
    std::string kind;
    std::int64_t advance;
    std::string text;
    bool written;
  } steps[] = {
      {"HELLO", 0, opening + " id=1", true},
      {"HELLO", 0, opening + " id=2", false},
      {"HELLO", 0, opening, false},
      {"HELLO", 59, opening.substr(1) + "d", true},
      {"HELLO", 1, opening + " id=3", true},
      {"HELLO", 0, "y" + opening, true},
      {"HELLO", 0, "", true},
      {"HELLO", 0, "", false},
      {"MAIL_ARRIVAL", 0, "id=p1 from=" + opening + " path=direct hops=1", true},
      {"MAIL_ARRIVAL", 0, "id=p2 from=" + opening + " path=direct hops=1", true},
      {"MAIL_ARRIVAL", 0, "id=p1 from=" + opening + " path=relay hops=2", false},
  };
  std::string expected;
  for (const Step& step : steps) {
    now_ += step.advance;
    log_.write_event(step.kind, step.text);
    if (step.written) {
      expected += std::to_string(now_) + " " + step.kind +
                  (step.text.empty() ? "" : " " + step.text) + "\r\n";
    }
    EXPECT_EQ(debug_log(), expected) << step.kind << " " << step.text;
  }
}

// The table of recent keys is bounded: keys that no longer hold a line
// back leave it first, a key that still does stays.
TEST_F(ActivityLogTest, StaleThrottleKeysLeaveFirst) {
  for (std::size_t i = 0; i < kThrottleKeysKept; ++i) {
    log_.write_event("HELLO", "n=" + std::to_string(i));
  }
  const std::string t0 = std::to_string(now_);
  now_ += kDebugThrottleSeconds;
  log_.write_event("HELLO", "live");  // one key too many: the stale ones go
  log_.write_event("HELLO", "live");
  log_.write_event("HELLO", "n=0");
  const std::string t = std::to_string(now_);
  EXPECT_TRUE(debug_log().ends_with(t0 + " HELLO n=" + std::to_string(kThrottleKeysKept - 1) +
                                    "\r\n" + t + " HELLO live\r\n" + t + " HELLO n=0\r\n"));
}

TEST_F(ActivityLogTest, ClockGoingBackLetsTheNextLinePass) {
  log_.write_event("SEND", "a");
  now_ -= 5;
  log_.write_event("SEND", "b");
  EXPECT_EQ(debug_log(), "1700000000 SEND a\r\n1699999995 SEND b\r\n");
}

TEST_F(ActivityLogTest, RelayDataIsNeverWritten) {
  log_.write_event("RELAY_RELAY_DATA", "x");
  log_.write_debug_event("RELAY_RELAY_DATA", "x");
  EXPECT_FALSE(dir_.exists(std::string(kId) + ".debug.log"));
  EXPECT_FALSE(dir_.exists(std::string(kId) + ".log"));
}

TEST_F(ActivityLogTest, OutsideBytesCannotForgeLines) {
  log_.write_event("MESSAGE", "text=hi\r\n1700000000 START forged\x01\x7f\t end");
  EXPECT_EQ(main_log(),
            "1700000000 MESSAGE text=hi\\r\\n1700000000 START forged\\x01\\x7F\\x09 end\r\n");
  log_.write_event("GUI_\nX", "");
  EXPECT_TRUE(main_log().ends_with("1700000000 GUI_\\nX\r\n"));
  EXPECT_EQ(sanitize_log_text("Привет"), "Привет");
}

TEST_F(ActivityLogTest, RotatesAboveTheLimit) {
  const std::string name = std::string(kId) + ".log";
  dir_.write(name + ".old", "older");
  dir_.write(name, std::string(kMainLogLimit, 'a'));
  log_.write_event("START", "");
  EXPECT_EQ(std::filesystem::file_size(dir_ / name), kMainLogLimit + 18);  // not rotated
  EXPECT_EQ(dir_.read(name + ".old"), "older");
  log_.write_event("START", "again");
  EXPECT_EQ(main_log(), "1700000000 START again\r\n");
  EXPECT_EQ(std::filesystem::file_size(dir_ / (name + ".old")), kMainLogLimit + 18);
}

TEST_F(ActivityLogTest, DebugLogRotatesAboveTwoMiB) {
  const std::string name = std::string(kId) + ".debug.log";
  dir_.write(name, std::string(kDebugLogLimit + 1, 'a'));
  log_.write_event("HELLO", "x");
  EXPECT_EQ(debug_log(), "1700000000 HELLO x\r\n");
  EXPECT_EQ(std::filesystem::file_size(dir_ / (name + ".old")), kDebugLogLimit + 1);
}

TEST_F(ActivityLogTest, ThreadsWriteWholeLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 100; ++i)
        log_.write_event("HELLO", "t=" + std::to_string(t) + " i=" + std::to_string(i));
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string text = debug_log();
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(text.substr(at, end - at).starts_with("1700000000 HELLO t="));
    at = end + 2;
    ++lines;
  }
  EXPECT_EQ(lines, 400u);
}

TEST(ActivityLogNames, FromIdentityMadeFileSafe) {
  testing::TempDir dir;
  dir.write("identity.dat", "ab/c:d*e_f.g-h\nlocal_credential=v2\n");
  ActivityLog log(dir.path(), [] { return std::int64_t{5}; });
  EXPECT_EQ(log.main_log_path(), dir / "abcde_f.g-h.log");
  EXPECT_EQ(log.debug_log_path(), dir / "abcde_f.g-h.debug.log");
  EXPECT_EQ(sanitize_file_name("a b\xff/..x"), "ab..x");
  log.write_event("START", "");
  EXPECT_EQ(dir.read("abcde_f.g-h.log"), "5 START\r\n");
  EXPECT_EQ(get_log_file_size(dir.path(), "abcde_f.g-h"), 9u);
  EXPECT_EQ(get_log_file_size(dir.path(), "missing"), 0u);
}

TEST(ActivityLogNames, MissingIdentityIsCreated) {
  testing::TempDir dir;
  ActivityLog log(dir.path());
  const std::filesystem::path path = log.main_log_path();
  ASSERT_TRUE(dir.exists("identity.dat"));
  EXPECT_EQ(path, dir / (dir.read("identity.dat") + ".log"));
}

}  // namespace
}  // namespace node
