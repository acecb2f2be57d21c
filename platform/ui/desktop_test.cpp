// Which addresses the desktop opener may be given.

#include "platform/ui/desktop.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::ui {
namespace {

TEST(DesktopTest, OnlyWebAndMailAddressesMayBeOpened) {
  const struct {
    std::string url;
    bool openable;
  } cases[] = {
      {"https://example.org/?a=1&b=<2>", true},
      {"HTTP://example.org", true},
      {"mailto:someone@example.org", true},
      {"http://", false},
      {"mailto:", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"/usr/bin/xterm", false},
      {"mail/files/a.txt", false},
      {"https://example.org/a b", false},
      {"https://example.org/\n--new", false},
      {std::string("https://example.org/\0x", 22), false},
      {"httpsx://example.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_openable_address(c.url), c.openable) << c.url;
}

TEST(DesktopTest, TheRecordingDesktopKeepsEveryCall) {
  RecordingDesktop desktop;
  EXPECT_TRUE(desktop.open_url("https://example.org"));
  EXPECT_TRUE(desktop.start_detached("firefox", {"-no-remote", "a b"}));
  desktop.accept = false;
  EXPECT_FALSE(desktop.open_folder("/tmp/x"));
  ASSERT_EQ(desktop.started.size(), 1u);
  EXPECT_EQ(desktop.started[0].args, (std::vector<std::string>{"-no-remote", "a b"}));
  EXPECT_EQ(desktop.folders, (std::vector<std::string>{"/tmp/x"}));
}

}  // namespace
}  // namespace platform::ui
