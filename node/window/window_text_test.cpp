#include "node/window/window_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/core/test_temp_dir.h"
#include "platform/ui/qt_backend.h"

namespace node {
namespace {

class WindowTextTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::ui::pin_test_environment(home_.path()); }  // TZ=UTC
  testing::TempDir home_;
  testing::TempDir dir_;
};

TEST_F(WindowTextTest, LogLinesShowTheirTimeAsLocalTime) {
  const struct {
    std::string line;
    std::string shown;
  } cases[] = {
      {"1700000000 START 40127", "14:11:2023 22:13:20 START 40127"},
      {"  1700000000   GUI_COMMAND status  ", "14:11:2023 22:13:20 GUI_COMMAND status"},
      {"1700000000", "14:11:2023 22:13:20"},
      {"0 X", "01:01:1970 00:00:00 X"},
      {"START without a time", "START without a time"},
      {"", ""},
      {"99999999999999999999 OVERFLOW", "99999999999999999999 OVERFLOW"},
      {"1700000000 \xd0\x9f\xd1\x80\xd0\xb8", "14:11:2023 22:13:20 \xd0\x9f\xd1\x80\xd0\xb8"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_line(c.line), c.shown) << c.line;
}

TEST_F(WindowTextTest, TextThatIsNotUtf8IsStillShown) {
  // "Привет" in code page 1251.
  const std::string cp1251 = "\xcf\xf0\xe8\xe2\xe5\xf2";
  EXPECT_EQ(format_log_line("1700000000 GUI_CHAT " + cp1251),
            "14:11:2023 22:13:20 GUI_CHAT \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82");
}

TEST_F(WindowTextTest, TheTailKeepsTheLastTenLinesWithoutHexPayloads) {
  std::string log;
  for (int i = 0; i < 14; ++i) {
    log += std::to_string(1700000000 + i) + " GUI_LINE " + std::to_string(i) + "\r\n";
    if (i % 3 == 0) log += "1700000000 MESSAGE_UTF8_HEX 414243\r\n\r\n";
  }
  dir_.write("n.log", log);
  const std::vector<std::string> tail = read_log_tail(dir_ / "n.log");
  ASSERT_EQ(tail.size(), 10u);
  EXPECT_EQ(tail.front(), "1700000004 GUI_LINE 4");
  EXPECT_EQ(tail.back(), "1700000013 GUI_LINE 13");
  EXPECT_EQ(log_pane_text({tail.back()}), "14:11:2023 22:13:33 GUI_LINE 13\r\n");

  dir_.write("short.log", "1700000000 A\r\n1700000001 SEND_HEX 00\r\n1700000002 B\r\n");
  EXPECT_EQ(read_log_tail(dir_ / "short.log"),
            (std::vector<std::string>{"1700000000 A", "1700000002 B"}));
  dir_.write("hex.log", "1700000000 SEND_HEX 00\r\n1700000001 MESSAGE_HEX 11\r\n");
  EXPECT_TRUE(read_log_tail(dir_ / "hex.log").empty());
  EXPECT_TRUE(read_log_tail(dir_ / "missing.log").empty());
}

TEST_F(WindowTextTest, TrimTakesSpaceTabAndLineEndsFromBothEnds) {
  EXPECT_EQ(trim_text(" \t\r\n a b \r\n\t "), "a b");
  EXPECT_EQ(trim_text("\v x"), "\v x");
  EXPECT_EQ(trim_text("   "), "");
}

}  // namespace
}  // namespace node
