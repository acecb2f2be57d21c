// The main window on the recording backend: layout, pages, the status
// line and log pane, Start and Stop, the timer, drawing and closing.

#include "node/window/node_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/window/window_test_support.h"
#include "platform/net/net.h"

namespace node {
namespace {

namespace ui = platform::ui;
using Events = std::vector<std::string>;

class NodeWindowTest : public testing::NodeWindowFixture {};

TEST_F(NodeWindowTest, TheMainPageHasEveryControlAtItsPlace) {
  EXPECT_EQ(recording_->title(), "7V7 Node GUI");
  EXPECT_EQ(recording_->client_size(), (ui::Size{774, 586}));
  EXPECT_TRUE(recording_->is_shown());
  ASSERT_EQ(recording_->spec().menus.size(), 1u);
  EXPECT_EQ(recording_->spec().menus[0].title, "Security");
  EXPECT_EQ(recording_->spec().menus[0].items[0].id, 1990);
  EXPECT_EQ(recording_->spec().menus[0].items[0].text, "Local credential...");
  std::vector<ui::Control> visible;
  for (const ui::Control c : recording_->controls()) {
    if (recording_->is_visible(c)) visible.push_back(c);
  }
  ASSERT_EQ(visible.size(), testing::main_page_layout().size());
  for (std::size_t i = 0; i < visible.size(); ++i) {
    const testing::PlacedControl& want = testing::main_page_layout()[i];
    const ui::RecordedControl* got = recording_->state(visible[i]);
    EXPECT_EQ(got->spec.id, want.id) << want.caption;
    if (want.id != window_id::kLogPane) {
      EXPECT_EQ(got->text, want.caption) << want.id;
    }
    EXPECT_EQ(got->spec.rect, want.rect) << want.id << " " << want.caption;
  }
  const ui::RecordedControl* pane = recording_->state(window_id::kLogPane);
  EXPECT_EQ(pane->spec.kind, ui::ControlKind::multi_line_edit);
  EXPECT_TRUE(pane->spec.read_only);
  EXPECT_TRUE(pane->spec.vertical_scroll_bar);
  EXPECT_TRUE(recording_->state(1950)->spec.notify);
  EXPECT_TRUE(recording_->has_timer(window_id::kRefreshTimer));
  EXPECT_EQ(recording_->timer_interval(window_id::kRefreshTimer), 1000);
  EXPECT_EQ(new_events(), (Events{"GUI_START peerdesk"}));
  // The command line masks a "secret" line's word while it is typed.
  EXPECT_EQ(recording_->state(window_id::kCommand)->spec.masked_after, "secret ");
}

TEST_F(NodeWindowTest, StatusLineAndButtonsWithoutANodeAndWithARunningOne) {
  EXPECT_EQ(text_of(1008), "Stopped");
  EXPECT_EQ(text_of(1011), "-");
  EXPECT_EQ(text_of(1002), "-");
  EXPECT_EQ(text_of(1003), "OFF");
  EXPECT_EQ(text_of(1012), "-");
  EXPECT_TRUE(enabled(window_id::kStart));
  EXPECT_FALSE(enabled(window_id::kStop));
  EXPECT_TRUE(enabled(window_id::kRun));
  (void)new_events();

  ASSERT_TRUE(recording_->click(window_id::kStart));
  EXPECT_EQ(new_events(), (Events{"GUI_NODE_START requested", "GUI_NODE_START ok seed_url_empty"}));
  EXPECT_EQ(text_of(1008), "Running");
  EXPECT_EQ(text_of(1011), node_id());
  EXPECT_EQ(text_of(1002), "40127");
  EXPECT_EQ(text_of(1003), "OFF");
  EXPECT_FALSE(enabled(window_id::kStart));
  EXPECT_TRUE(enabled(window_id::kStop));
  EXPECT_TRUE(enabled(window_id::kRun));

  // The node id button copies its caption.
  ASSERT_TRUE(recording_->click(window_id::kNodeIdButton));
  EXPECT_EQ(ui_.clipboard_text, node_id());

  ASSERT_TRUE(recording_->click(window_id::kStop));
  EXPECT_EQ(new_events(), (Events{"GUI_NODE_STOP requested", "GUI_NODE_STOP ok"}));
  EXPECT_EQ(text_of(1008), "Stopped");
  EXPECT_TRUE(enabled(window_id::kStart));
  EXPECT_FALSE(enabled(window_id::kStop));
}

TEST_F(NodeWindowTest, AStartWithoutAFreePortFailsAndTheWindowStays) {
  std::vector<platform::net::TcpListener> taken;
  for (const int port : kDefaultTcpPorts) {
    std::optional<platform::net::TcpListener> listener = platform::net::TcpListener::bind(
        platform::net::kAnyAddress, static_cast<std::uint16_t>(port));
    ASSERT_TRUE(listener.has_value()) << port;
    taken.push_back(std::move(*listener));
  }
  (void)new_events();
  ASSERT_TRUE(recording_->click(window_id::kStart));
  EXPECT_EQ(new_events(), (Events{"GUI_NODE_START requested", "GUI_NODE_START failed"}));
  EXPECT_EQ(text_of(1008), "Stopped");
  EXPECT_TRUE(enabled(window_id::kStart));
  EXPECT_FALSE(recording_->is_closed());
}

TEST_F(NodeWindowTest, CopyButtonsShowingADashLeaveTheClipboardAlone) {
  ASSERT_TRUE(recording_->click(window_id::kNodeIdButton));
  ASSERT_TRUE(recording_->click(window_id::kSeedUrlButton));
  EXPECT_EQ(ui_.clipboard_writes, 0);
}

TEST_F(NodeWindowTest, TheLogPaneShowsTheLastTenLinesWithoutHexPayloads) {
  std::string log = dir_.read(node_id() + ".log");
  for (int i = 0; i < 12; ++i) {
    log += std::to_string(1700000000 + i) + " GUI_TEST line" + std::to_string(i) + "\r\n";
  }
  log += "1700000100 MESSAGE_UTF8_HEX 41\r\n";
  dir_.write(node_id() + ".log", log);
  ASSERT_TRUE(recording_->tick(window_id::kRefreshTimer));
  const std::string pane = text_of(window_id::kLogPane);
  EXPECT_EQ(pane.find("_HEX"), std::string::npos);
  EXPECT_EQ(pane.find("line1\r\n"), std::string::npos);
  EXPECT_EQ(pane.substr(0, 35), "14:11:2023 22:13:22 GUI_TEST line2\r");
  EXPECT_TRUE(pane.ends_with("14:11:2023 22:13:31 GUI_TEST line11\r\n"));
  std::size_t lines = 0;
  for (std::size_t at = pane.find("\r\n"); at != std::string::npos;
       at = pane.find("\r\n", at + 2)) {
    ++lines;
  }
  EXPECT_EQ(lines, 10u);
  EXPECT_GT(recording_->state(window_id::kLogPane)->scrolled_to_end, 0);
}

TEST_F(NodeWindowTest, TheTimerRefreshesOnlyWhereThePageAsksAndIgnoresOtherTimers) {
  const auto pane_after_tick = [this](int timer, const std::string& mark) {
    dir_.write(node_id() + ".log", "1700000000 GUI_MARK " + mark + "\r\n");
    (void)recording_->tick(timer);
    return text_of(window_id::kLogPane);
  };
  EXPECT_EQ(pane_after_tick(1, "a"), "14:11:2023 22:13:20 GUI_MARK a\r\n");
  recording_->start_timer(2, 500);
  EXPECT_EQ(pane_after_tick(2, "b"), "14:11:2023 22:13:20 GUI_MARK a\r\n");
  ASSERT_TRUE(recording_->click(1015));  // the mail page keeps the pane as it is
  EXPECT_EQ(pane_after_tick(1, "c"), "14:11:2023 22:13:20 GUI_MARK a\r\n");
  ASSERT_TRUE(recording_->click(1800));  // back on the main page
  EXPECT_EQ(pane_after_tick(1, "d"), "14:11:2023 22:13:20 GUI_MARK d\r\n");
}

TEST_F(NodeWindowTest, PageButtonsShowOnePageAndBackReturns) {
  ASSERT_TRUE(recording_->click(1013));  // Service
  EXPECT_EQ(window_->visible_page(), NodePage::service);
  EXPECT_FALSE(visible(window_id::kStart));
  EXPECT_TRUE(visible(1761));
  EXPECT_TRUE(visible(window_id::kShutdown));
  EXPECT_FALSE(visible(1760));  // the Security page's
  ASSERT_TRUE(recording_->click(recording_->find(1700)));
  EXPECT_EQ(window_->visible_page(), NodePage::main);
  EXPECT_TRUE(visible(window_id::kStart));
  EXPECT_FALSE(visible(1761));

  ASSERT_TRUE(recording_->click(1014));  // Chat
  EXPECT_TRUE(recording_->has_focus(recording_->find(window_id::kChatText)));
  EXPECT_FALSE(visible(1600));  // the strip scroll bars wait for the strips
  ASSERT_TRUE(recording_->click(1100));
  ASSERT_TRUE(recording_->click(1016));  // Programs
  // Each entry's picture (the first control of its id) is shown.
  for (const int entry : {1731, 1732, 1735}) {
    EXPECT_EQ(recording_->state(entry)->spec.kind, ui::ControlKind::picture);
    EXPECT_EQ(recording_->state(entry)->image.width, 30) << entry;
  }
  ASSERT_TRUE(recording_->click(1735));  // Relay / Tunnel
  EXPECT_EQ(window_->visible_page(), NodePage::relay);
  EXPECT_EQ(window_->program_subpage(), 3);
  EXPECT_FALSE(visible(1731));
  ASSERT_TRUE(recording_->click(1736));
  EXPECT_EQ(window_->visible_page(), NodePage::programs);
  EXPECT_EQ(window_->program_subpage(), 0);
  ASSERT_TRUE(recording_->click(1730));
  ASSERT_TRUE(recording_->click(1017));  // Files
  EXPECT_TRUE(recording_->has_focus(recording_->find(window_id::kFilesList)));
  ASSERT_TRUE(recording_->click(1900));
  EXPECT_EQ(window_->visible_page(), NodePage::main);
}

TEST_F(NodeWindowTest, NetworkRulesHoldTheMainWindowAndEnterSendsTheChatLine) {
  ASSERT_TRUE(recording_->click(1013));
  (void)new_events();
  ASSERT_TRUE(recording_->click(1775));
  ui::RecordingWindow* rules = ui_.last_window();
  ASSERT_NE(rules, recording_);
  EXPECT_FALSE(recording_->is_window_enabled());
  ASSERT_TRUE(rules->click(2));  // Cancel: nothing saved, nothing said
  ui_.run_posted();
  EXPECT_TRUE(recording_->is_window_enabled());
  EXPECT_TRUE(new_events().empty());
  ASSERT_TRUE(recording_->click(recording_->find(1700)));
  ASSERT_TRUE(recording_->click(1014));
  // Enter in the chat text sends and does not reach the edit.
  ASSERT_TRUE(recording_->type(recording_->find(window_id::kChatText), "send"));
  EXPECT_TRUE(recording_->press(recording_->find(window_id::kChatText), ui::Key::enter));
  EXPECT_FALSE(recording_->press(recording_->find(window_id::kChatText), ui::Key::escape));
  EXPECT_EQ(new_events(), (Events{"GUI_CHAT_SEND bad_command"}));
  EXPECT_EQ(text_of(window_id::kChatText), "send");
  ASSERT_TRUE(recording_->click(1100));
  EXPECT_FALSE(recording_->press(recording_->find(window_id::kCommand), ui::Key::enter));
  EXPECT_TRUE(new_events().empty());
}

TEST_F(NodeWindowTest, NewEmptiesTheMailFormAndBrowsePutsThePathIntoAttach) {
  ASSERT_TRUE(recording_->click(1015));
  for (int id :
       {window_id::kMailTo, window_id::kMailBody, window_id::kMailAttach, window_id::kMailLink}) {
    ASSERT_TRUE(recording_->type(recording_->find(id), "x"));
  }
  ASSERT_TRUE(recording_->click(1810));
  for (int id :
       {window_id::kMailTo, window_id::kMailBody, window_id::kMailAttach, window_id::kMailLink}) {
    EXPECT_EQ(text_of(id), "") << id;
  }
  EXPECT_TRUE(recording_->has_focus(recording_->find(window_id::kMailTo)));
  ui_.file_answers.push_back(std::string("/tmp/a file.txt"));
  ASSERT_TRUE(recording_->click(window_id::kMailBrowse));
  EXPECT_EQ(text_of(window_id::kMailAttach), "/tmp/a file.txt");
  ASSERT_EQ(ui_.file_dialogs.size(), 1u);
  EXPECT_FALSE(ui_.file_dialogs[0].save);
  EXPECT_EQ(ui_.file_dialogs[0].spec.filters[0].name, "All files");
  ASSERT_TRUE(recording_->click(window_id::kMailBrowse));  // cancelled: kept
  EXPECT_EQ(text_of(window_id::kMailAttach), "/tmp/a file.txt");
}

TEST_F(NodeWindowTest, ThePickedRelayRequestPutsItsNodeIdIntoTheEdit) {
  ASSERT_TRUE(recording_->click(1016));
  ASSERT_TRUE(recording_->click(1735));
  const ui::Control requests = recording_->find(window_id::kRelayRequests);
  recording_->list_add(requests, "00112233445566778899aabbccddeeff | waiting | tcp");
  recording_->list_add(requests, "plain");
  ASSERT_TRUE(recording_->select(requests, 0));
  EXPECT_EQ(text_of(window_id::kRelayNodeId), "00112233445566778899aabbccddeeff");
  ASSERT_TRUE(recording_->select(requests, 1));
  EXPECT_EQ(text_of(window_id::kRelayNodeId), "plain");
}

TEST_F(NodeWindowTest, TheShutdownButtonIsDrawnInItsColours) {
  ui::RecordingPainter painter;
  ASSERT_TRUE(recording_->draw(recording_->find(window_id::kShutdown), painter));
  ASSERT_EQ(painter.ops.size(), 3u);
  EXPECT_EQ(painter.ops[0].kind, ui::PaintOp::Kind::fill);
  EXPECT_EQ(painter.ops[0].rect, (ui::Rect{0, 0, 180, 36}));
  EXPECT_EQ(painter.ops[0].color, ui::rgb(122, 28, 20));
  EXPECT_EQ(painter.ops[1].kind, ui::PaintOp::Kind::frame);
  EXPECT_EQ(painter.ops[1].color, ui::rgb(83, 18, 14));
  EXPECT_EQ(painter.ops[1].width, 1);
  EXPECT_EQ(painter.ops[2].text, "Shutdown node");
  EXPECT_EQ(painter.ops[2].color, ui::kWhite);
  EXPECT_EQ(painter.ops[2].align.horizontal, ui::TextAlign::center);
  EXPECT_TRUE(painter.ops[2].align.vertical_center);

  ui::RecordingPainter pressed;
  recording_->set_focus(recording_->find(window_id::kShutdown));
  ASSERT_TRUE(recording_->draw(recording_->find(window_id::kShutdown), pressed, -1, false, true));
  ASSERT_EQ(pressed.ops.size(), 4u);
  EXPECT_EQ(pressed.ops[2].rect, (ui::Rect{1, 1, 180, 36}));
  EXPECT_EQ(pressed.ops[3].kind, ui::PaintOp::Kind::focus_rect);
  EXPECT_EQ(pressed.ops[3].rect, (ui::Rect{3, 3, 174, 30}));

  ui::RecordingPainter other;
  EXPECT_FALSE(recording_->draw(recording_->find(1780), other));  // no partners yet
}

TEST_F(NodeWindowTest, ShutdownAsksFirstAndNoLeavesTheNodeRunning) {
  ASSERT_TRUE(recording_->click(window_id::kStart));
  ASSERT_TRUE(recording_->click(1013));
  (void)new_events();
  ui_.message_answers.push_back(ui::MessageAnswer::no);
  ASSERT_TRUE(recording_->click(window_id::kShutdown));
  ASSERT_EQ(ui_.message_boxes.size(), 1u);
  const ui::MessageBoxSpec& ask = ui_.message_boxes[0].spec;
  EXPECT_EQ(ask.text, "Stop VPN, Relay, network listeners and close the application?");
  EXPECT_EQ(ask.title, "Shutdown node");
  EXPECT_EQ(ask.buttons, ui::MessageButtons::yes_no);
  EXPECT_EQ(ask.default_answer, ui::MessageAnswer::no);
  EXPECT_EQ(ask.icon, ui::MessageIcon::warning);
  EXPECT_TRUE(handle_->is_running());
  EXPECT_TRUE(new_events().empty());

  ui_.message_answers.push_back(ui::MessageAnswer::yes);
  ASSERT_TRUE(recording_->click(window_id::kShutdown));
  EXPECT_FALSE(handle_->is_running());
  EXPECT_FALSE(recording_->is_closed());  // closed after the handler
  ui_.run_posted();
  EXPECT_TRUE(recording_->is_closed());
  EXPECT_EQ(new_events(),
            (Events{"GUI_NODE_SHUTDOWN requested", "GUI_NODE_SHUTDOWN ok", "GUI_EXIT peerdesk"}));
  EXPECT_EQ(ui_.quit_code(), 0);
}

TEST_F(NodeWindowTest, ClosingFromTheTitleBarStopsTheNodeWithoutAsking) {
  ASSERT_TRUE(recording_->click(window_id::kStart));
  (void)new_events();
  recording_->request_close();
  EXPECT_TRUE(ui_.message_boxes.empty());
  EXPECT_FALSE(handle_->is_running());
  EXPECT_FALSE(recording_->has_timer(window_id::kRefreshTimer));
  EXPECT_EQ(new_events(), (Events{"GUI_EXIT peerdesk"}));
  EXPECT_EQ(ui_.quit_code(), 0);
}

}  // namespace
}  // namespace node
