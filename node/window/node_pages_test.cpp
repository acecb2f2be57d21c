// The node window's pages on the recording backend: known-node strips,
// chat, partners, mail rows and links, received files, the backup name
// and the picture identity tool window.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "node/core/crypto_state.h"
#include "node/mail/mail_store.h"
#include "node/window/node_window.h"
#include "node/window/window_test_support.h"

namespace node {
namespace {

namespace ui = platform::ui;
using Events = std::vector<std::string>;

std::string hex_id(char digit, std::size_t length = 32) { return std::string(length, digit); }

class NodePagesTest : public testing::NodeWindowFixture {
 protected:
  void write_event_line(const std::string& line) {
    std::ofstream(log_path(), std::ios::app | std::ios::binary) << line << "\n";
  }

  std::vector<std::string> chat_strip(int kind) {
    static constexpr int kRows[] = {18, 53, 88, 123};
    std::vector<std::string> ids;
    for (int cid = window_id::kFirstChatButton; cid < window_id::kFirstChatButton + 320; ++cid) {
      const ui::RecordedControl* c = recording_->state(cid);
      if (c == nullptr) break;
      if (c->spec.rect.y == kRows[kind]) ids.push_back(c->spec.tooltip);
    }
    return ids;
  }
};

TEST_F(NodePagesTest, KnownNodeChipsFromBootstrapIgnoreInvalidIdsAndTheOwnId) {
  const std::string id80 = hex_id('a', 80);
  dir_.write("bootstrap.dat", hex_id('1', 15) + " 127.0.0.1 1\n" +             // too short
                                  hex_id('2', 31) + "g 127.0.0.1 1\n" +        // not hex
                                  node_id() + " 127.0.0.1 1\n" +               // the own id
                                  id80 + " 127.0.0.1 1\n" + hex_id('b') + "\n");
  ASSERT_TRUE(recording_->click(1014));
  EXPECT_EQ(chat_strip(0), (std::vector<std::string>{id80, hex_id('b')}));
  EXPECT_EQ(text_of(1104), "2");
  // A node heard from ("from=<id>" in the log) is recent and comes first.
  dir_.write("softpeers.dat", hex_id('c') + " 127.0.0.1 40000 1\n" + hex_id('d') + " 127.0.0.1 40000 1\n");
  write_event_line("1700000100 CHAT_RECV from=" + hex_id('d') + " len=2");
  ASSERT_TRUE(recording_->tick(window_id::kRefreshTimer));
  EXPECT_EQ(chat_strip(2), (std::vector<std::string>{hex_id('d'), hex_id('c')}));
  EXPECT_EQ(chat_strip(3), (std::vector<std::string>{hex_id('d')}));
  // A chip fills the chat line for that node.
  const ui::Control recent = recording_->find(window_id::kFirstChatButton + 2);
  ASSERT_TRUE(recording_->click(recent));
  EXPECT_EQ(text_of(window_id::kChatText), "send " + hex_id('d') + " ");
  const KnownNodeList all = collect_all_known_rerur(
      KnownNodeSources{dir_.path(), log_path(), node_id(), {}});
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].node_id, hex_id('d'));
  EXPECT_TRUE(all[0].recent);
  EXPECT_EQ(all[0].kind, 2);  // the first kind that knew it
}

TEST_F(NodePagesTest, TheStripScrollBarAppearsAtSixteenNodesAndTheOffsetFollowsTheMaximum) {
  const auto write_ids = [this](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
      char id[33];
      std::snprintf(id, sizeof id, "%032x", i + 1);
      text += std::string(id) + " 127.0.0.1 1\n";
    }
    dir_.write("peers.dat", text);
  };
  write_ids(16);
  ASSERT_TRUE(recording_->click(1014));
  const ui::RecordedControl* bar = recording_->state(window_id::kFirstStripBar + 1);
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->visible);
  EXPECT_EQ(bar->scroll_maximum, 21);
  EXPECT_EQ(bar->scroll_page, 60);
  ASSERT_TRUE(recording_->move_scroll_bar(recording_->find(window_id::kFirstStripBar + 1), 21));
  EXPECT_EQ(window_->strip_offset(1), 21);
  EXPECT_EQ(chat_strip(1).size(), 16u);
  write_ids(15);
  ASSERT_TRUE(recording_->tick(window_id::kRefreshTimer));
  EXPECT_FALSE(recording_->state(window_id::kFirstStripBar + 1)->visible);
  EXPECT_EQ(window_->strip_offset(1), 0);
  // Leaving the page hides the strips and their bars.
  ASSERT_TRUE(recording_->click(1100));
  EXPECT_FALSE(recording_->state(window_id::kFirstChatButton)->visible);
}

TEST_F(NodePagesTest, ChatSendAndItsHistory) {
  ASSERT_TRUE(recording_->click(1014));
  (void)new_events();
  const ui::Control edit = recording_->find(window_id::kChatText);
  ASSERT_TRUE(recording_->type(edit, "send " + hex_id('e')));
  ASSERT_TRUE(recording_->click(window_id::kChatSend));
  EXPECT_EQ(new_events(), (Events{"GUI_CHAT_SEND bad_command"}));
  ASSERT_TRUE(recording_->type(edit, "send " + hex_id('e') + " hello"));
  ASSERT_TRUE(recording_->click(window_id::kChatSend));
  EXPECT_EQ(new_events(), (Events{"GUI_CHAT_SEND failed " + hex_id('e')}));  // no node runs
  EXPECT_EQ(text_of(window_id::kChatText), "send " + hex_id('e') + " hello");
  write_event_line("1700000200 MESSAGE_UTF8_HEX 68656c6c6f");
  write_event_line("no time MAIL_SEND queued");
  ASSERT_TRUE(recording_->tick(window_id::kRefreshTimer));
  const std::string history = text_of(window_id::kChatHistory);
  EXPECT_NE(history.find("GUI_CHAT_SEND bad_command\r\n"), std::string::npos) << history;
  EXPECT_NE(history.find("no time MAIL_SEND queued\r\n"), std::string::npos) << history;
  EXPECT_EQ(history.find("_HEX"), std::string::npos) << history;

  ASSERT_TRUE(handle_->start(false, true));
  ASSERT_TRUE(recording_->type(edit, "send " + hex_id('e') + " hello"));
  ASSERT_TRUE(recording_->press(edit, ui::Key::enter));
  EXPECT_EQ(text_of(window_id::kChatText), "");
  EXPECT_NE(text_of(window_id::kChatHistory).find("GUI_CHAT_SEND " + hex_id('e') + " hello"),
            std::string::npos);
}

TEST_F(NodePagesTest, PartnersComeFromTheCryptoStateAndSetCryptoKeepsTheSecretOutOfTheLog) {
  CryptoState& crypto = get_crypto_state(dir_.path());
  for (int i = 0; i < 20; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i + 1);
    ASSERT_TRUE(crypto.set_peer_topsecure(id, TopsecureOverride::on));
  }
  ASSERT_TRUE(recording_->click(1018));
  ASSERT_EQ(window_->partners().size(), 20u);
  const ui::RecordedControl* bar = recording_->state(window_id::kPartnerBar);
  EXPECT_EQ(bar->scroll_maximum, 19);
  ASSERT_TRUE(recording_->move_scroll_bar(recording_->find(window_id::kPartnerBar), 9));
  EXPECT_EQ(window_->first_partner(), 2);
  ASSERT_TRUE(recording_->click(window_id::kFirstPartner + 17));
  EXPECT_EQ(text_of(window_id::kPartnerEdit), window_->partners()[19]);

  // The chosen partner's row has the thick border; both halves are weak.
  ui::RecordingPainter painter;
  ASSERT_TRUE(recording_->draw(recording_->find(window_id::kFirstPartner + 17), painter));
  ASSERT_GE(painter.ops.size(), 3u);
  EXPECT_EQ(painter.ops[0].color, ui::rgb(217, 45, 32));
  EXPECT_EQ(painter.ops[2].width, 3);

  (void)new_events();
  ASSERT_TRUE(recording_->type(recording_->find(window_id::kSecretEdit), "wordofpower"));
  ASSERT_TRUE(recording_->type(recording_->find(window_id::kBlockEdit), "12x"));
  ASSERT_TRUE(recording_->click(1768));
  const Events events = new_events();
  ASSERT_EQ(events.size(), 2u);  // no block for "12x"
  EXPECT_TRUE(events[0].starts_with("GUI_CRYPTO_SECRET crypto peer=")) << events[0];
  EXPECT_EQ(events[1], "GUI_CRYPTO_OFFER pending_no_route " + window_->partners()[19]);
  EXPECT_EQ(text_of(window_id::kSecretEdit), "");
  EXPECT_EQ(dir_.read(node_id() + ".log").find("wordofpower"), std::string::npos);

  ASSERT_TRUE(recording_->click(window_id::kTopSecret));
  EXPECT_EQ(new_events(), (Events{"GUI_CRYPTO_TOPSECURE_ALL on"}));
  EXPECT_EQ(text_of(window_id::kTopSecret), "Top secret for all: ON");
}

TEST_F(NodePagesTest, MailRowsTheViewAndItsLinks) {
  MailListEntry row{"outbox", "mail_1", 1700000000, "0123456789abcdef", "", "", "queued", 2};
  EXPECT_EQ(format_mail_row(row), "14.11 22:13 | 01234567 -> - | mail_1 | queued | attempts=2");
  row.created = 0;
  row.subject = "Hi";
  EXPECT_EQ(format_mail_row(row), "- | 01234567 -> - | Hi | queued | attempts=2");

  MailStore store(dir_.path());
  store.ensure_mail_folders();
  std::vector<MailAttachment> attachments;
  for (int i = 0; i < 41; ++i) {
    attachments.push_back(MailAttachment{"link", "", "h", "https://example.org/?a=1&b=<" +
                                                              std::to_string(i) + ">", "", 0});
  }
  attachments[1].value = "file:///etc/passwd";
  MailMessage mail = new_mail_message(hex_id('a'), node_id(), "", "body text", attachments, 3600, 0);
  ASSERT_TRUE(store.save_inbox_mail(mail));
  ASSERT_TRUE(recording_->click(1015));
  ASSERT_EQ(window_->mail_rows().size(), 1u);
  ASSERT_TRUE(recording_->select(recording_->find(window_id::kMailList), 0));
  const std::string view = text_of(window_id::kMailView);
  EXPECT_TRUE(view.starts_with("id: " + mail.id + "\r\nfrom: " + hex_id('a'))) << view;
  EXPECT_NE(view.find("\r\nBody\r\nbody text\r\n\r\nObjects\r\n"), std::string::npos) << view;
  EXPECT_EQ(recording_->find_all(window_id::kFirstMailLink + 39).size(), 1u);
  EXPECT_FALSE(recording_->find(window_id::kFirstMailLink + 40));
  // Three links a line: 20, 260, 500, then the next line 24 pixels lower.
  EXPECT_EQ(recording_->state(window_id::kFirstMailLink + 2)->spec.rect,
            (ui::Rect{500, 354, 230, 22}));
  EXPECT_EQ(recording_->state(window_id::kFirstMailLink + 3)->spec.rect,
            (ui::Rect{20, 378, 230, 22}));

  // A web address opens after it was shown and confirmed; others never.
  ui_.message_answers = {ui::MessageAnswer::yes};
  ASSERT_TRUE(recording_->activate_link(recording_->find(window_id::kFirstMailLink)));
  ASSERT_EQ(desktop_.opened.size(), 1u);
  EXPECT_EQ(desktop_.opened[0], "https://example.org/?a=1&b=<0>");
  EXPECT_NE(ui_.message_boxes.back().spec.text.find("https://example.org/?a=1&b=<0>"),
            std::string::npos);
  ASSERT_TRUE(recording_->activate_link(recording_->find(window_id::kFirstMailLink + 1)));
  EXPECT_EQ(desktop_.opened.size(), 1u);
  EXPECT_EQ(ui_.message_boxes.back().spec.icon, ui::MessageIcon::warning);

  // Delete removes the mail; the page leaves no links behind.
  ASSERT_TRUE(recording_->click(1815));
  EXPECT_TRUE(window_->mail_rows().empty());
  EXPECT_FALSE(recording_->find(window_id::kFirstMailLink));
}

TEST_F(NodePagesTest, SendFromTheFormGoesToTheOutbox) {
  ASSERT_TRUE(recording_->click(1015));
  (void)new_events();
  ASSERT_TRUE(recording_->type(recording_->find(window_id::kMailTo), hex_id('f')));
  ASSERT_TRUE(recording_->click(1811));
  EXPECT_EQ(new_events(), (Events{"GUI_MAIL_SEND empty"}));
  ASSERT_TRUE(recording_->type(recording_->find(window_id::kMailBody), "a letter"));
  ASSERT_TRUE(recording_->click(1811));
  EXPECT_EQ(new_events(), (Events{"GUI_MAIL_SEND queued_or_failed " + hex_id('f')}));
  ASSERT_TRUE(handle_->start(false, true));
  dir_.write("note.txt", "12345");
  ASSERT_TRUE(recording_->type(recording_->find(window_id::kMailAttach), (dir_ / "note.txt").string()));
  (void)new_events();
  ASSERT_TRUE(recording_->click(1811));
  EXPECT_EQ(new_events(), (Events{"GUI_MAIL_SEND " + hex_id('f')}));
  EXPECT_EQ(window_->current_mail_folder(), "outbox");
  ASSERT_EQ(window_->mail_rows().size(), 1u);
  EXPECT_EQ(text_of(window_id::kMailBody), "");
  EXPECT_EQ(text_of(window_id::kMailTo), hex_id('f'));
  const MailViewDetails sent = MailStore(dir_.path()).mail_view_details(window_->mail_rows()[0].id);
  ASSERT_EQ(sent.attachments.size(), 1u);
  EXPECT_EQ(sent.attachments[0].name, "note.txt");
}

TEST_F(NodePagesTest, ReceivedFilesAreListedAndNeverRun) {
  const std::filesystem::path files = dir_ / "mail" / "files";
  std::filesystem::create_directories(files);
  dir_.write("mail/files/b.txt", "hello");
  dir_.write("mail/files/a.sh", "echo");
  dir_.write("mail/files/c.dat", "#!/bin/sh\n");
  dir_.write("mail/files/d.txt", "plain");
  ASSERT_EQ(::chmod((files / "d.txt").c_str(), 0755), 0);
  ASSERT_TRUE(recording_->click(1017));
  const ui::RecordedControl* list = recording_->state(window_id::kFilesList);
  ASSERT_EQ(list->items,
            (std::vector<std::string>{"a.sh    4 bytes", "b.txt    5 bytes", "c.dat    10 bytes",
                                      "d.txt    5 bytes"}));
  for (const int refused : {0, 2, 3}) {
    ASSERT_TRUE(recording_->double_click(recording_->find(window_id::kFilesList), refused));
    EXPECT_EQ(ui_.message_boxes.back().spec.icon, ui::MessageIcon::warning) << refused;
  }
  EXPECT_TRUE(desktop_.folders.empty());
  ui_.message_answers = {ui::MessageAnswer::yes};
  ASSERT_TRUE(recording_->double_click(recording_->find(window_id::kFilesList), 1));
  EXPECT_NE(ui_.message_boxes.back().spec.text.find("b.txt"), std::string::npos);
  ASSERT_EQ(desktop_.folders.size(), 1u);
  EXPECT_EQ(std::filesystem::path(desktop_.folders[0]), std::filesystem::canonical(files));
  EXPECT_TRUE(desktop_.opened.empty());
}

TEST_F(NodePagesTest, BackupNameAndTheBackupArchive) {
  EXPECT_EQ(default_backup_name("", 1741338301), "7v7-node--20250307090501.7v7backup");
  EXPECT_EQ(default_backup_name(hex_id('a'), 1741338301),
            "7v7-node-" + hex_id('a') + "-20250307090501.7v7backup");
  ASSERT_TRUE(recording_->click(1013));
  (void)new_events();
  const std::filesystem::path archive =
      dir_.path().parent_path() / (dir_.path().filename().string() + "-x.7v7backup");
  ui_.file_answers = {archive.string()};
  ASSERT_TRUE(recording_->click(1763));
  EXPECT_TRUE(ui_.file_dialogs.back().spec.initial_path.starts_with("7v7-node--"));
  const Events events = new_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("GUI_BACKUP_CREATE ")) << events[0];
  EXPECT_EQ(ui_.message_boxes.back().spec.icon, ui::MessageIcon::information);
  EXPECT_TRUE(std::filesystem::is_regular_file(archive));
  std::filesystem::remove(archive);
}

TEST_F(NodePagesTest, RouteToolsWithoutAPartnerWarn) {
  ASSERT_TRUE(recording_->click(1013));
  (void)new_events();
  ASSERT_TRUE(recording_->click(1776));
  EXPECT_EQ(new_events(), (Events{"GUI_LOOKUP Enter a valid partner node_id."}));
  EXPECT_EQ(ui_.message_boxes.back().spec.icon, ui::MessageIcon::warning);
  // Import copies any chosen file to bootstrap.dat.
  dir_.write("other.txt", hex_id('9') + " 127.0.0.1 40000\n");
  ui_.file_answers = {(dir_ / "other.txt").string()};
  ASSERT_TRUE(recording_->click(1761));
  EXPECT_EQ(dir_.read("bootstrap.dat"), hex_id('9') + " 127.0.0.1 40000\n");
  EXPECT_EQ(ui_.message_boxes.back().spec.text, "bootstrap.dat imported.");
}

TEST_F(NodePagesTest, ThePictureToolWindowShowsTheOwnPictureAndSimulatesOthers) {
  // The first start draws the picture on a thread of its own.
  window_->finish_identity_picture();
  EXPECT_TRUE(window_->own_picture().ok);
  EXPECT_EQ(recording_->state(window_id::kPicture)->image.width, 96);
  ASSERT_TRUE(recording_->click(window_id::kPicture));
  ui::RecordingWindow* tool = ui_.last_window();
  ASSERT_NE(tool, recording_);
  EXPECT_EQ(tool->title(), "7V7 Picture Identity");
  EXPECT_TRUE(tool->text(tool->find(13)).starts_with("OWN PICTURE | ")) << tool->text(tool->find(13));
  ASSERT_TRUE(tool->type(tool->find(11), hex_id('a', 31)));
  ASSERT_TRUE(tool->click(2));
  EXPECT_EQ(tool->text(tool->find(13)), "node_id must contain 32 hexadecimal characters");
  ASSERT_TRUE(tool->type(tool->find(11), hex_id('a')));
  ASSERT_TRUE(tool->type(tool->find(12), "4095"));
  ASSERT_TRUE(tool->click(2));
  EXPECT_EQ(tool->text(tool->find(13)), "SIMULATION | 4095 bytes | 230400 points");
  EXPECT_EQ(dir_.read("picture_identity_simulated.cache"),
            "deterministic-ifs-v1 " + hex_id('a') + " 4095 230400\n");
  EXPECT_EQ(window_->own_picture().node_id, node_id());
  // A second click raises the open window.
  ASSERT_TRUE(recording_->click(1013));
  ASSERT_TRUE(recording_->click(1951));
  EXPECT_EQ(tool->raises(), 1);
  ASSERT_TRUE(tool->click(3));
  ui_.run_posted();
  EXPECT_EQ(window_->picture_window(), nullptr);
}

TEST_F(NodePagesTest, OpenBrowserStartsAPrivateProfileThroughTheSocksExit) {
  ::setenv("TMPDIR", home_.path().c_str(), 1);
  ASSERT_TRUE(recording_->click(1016));
  ASSERT_TRUE(recording_->click(1735));
  EXPECT_EQ(text_of(1746), "No relay corridors. Select a known node and send an explicit request.");
  (void)new_events();
  const std::string profile = (home_.path() / "7v7-managed-browser-").string();

  ::setenv("BROWSER", "/opt/My Browser/FireFox-esr", 1);
  ASSERT_TRUE(recording_->click(1756));
  ASSERT_EQ(desktop_.started.size(), 1u);
  EXPECT_EQ(desktop_.started[0].program, "/opt/My Browser/FireFox-esr");
  EXPECT_EQ(desktop_.started[0].args,
            (std::vector<std::string>{"-no-remote", "-profile", profile + "firefox-profile",
                                      "https://example.org/"}));
  EXPECT_EQ(home_.read("7v7-managed-browser-firefox-profile/prefs.js"),
            "user_pref(\"network.proxy.type\", 1);\n"
            "user_pref(\"network.proxy.socks\", \"127.0.0.1\");\n"
            "user_pref(\"network.proxy.socks_port\", 1080);\n"
            "user_pref(\"network.proxy.socks_version\", 5);\n"
            "user_pref(\"network.proxy.socks_remote_dns\", true);\n"
            "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n");
  EXPECT_EQ(new_events(), (Events{"GUI_BROWSER_OPEN /opt/My Browser/FireFox-esr", "GUI_RELAY ok "}));

  ::unsetenv("BROWSER");
  ASSERT_TRUE(recording_->click(1756));
  ASSERT_EQ(desktop_.started.size(), 2u);
  EXPECT_EQ(desktop_.started[1].program, "chromium");
  EXPECT_EQ(desktop_.started[1].args,
            (std::vector<std::string>{"--user-data-dir=" + profile + "chromium-profile",
                                      "--proxy-server=socks5://127.0.0.1:1080",
                                      "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
                                      "https://example.org/"}));
  // No browser starts: every candidate tried, then "failed".
  desktop_.accept = false;
  (void)new_events();
  ASSERT_TRUE(recording_->click(1756));
  EXPECT_EQ(desktop_.started.size(), 8u);
  EXPECT_EQ(new_events(), (Events{"GUI_BROWSER_OPEN failed", "GUI_RELAY failed "}));
  // Relay actions without their subsystem fail.
  ASSERT_TRUE(recording_->type(recording_->find(window_id::kRelayNodeId), hex_id('a')));
  ASSERT_TRUE(recording_->click(1741));
  ASSERT_TRUE(recording_->click(1747));
  EXPECT_EQ(new_events(),
            (Events{"GUI_RELAY failed " + hex_id('a'), "GUI_RELAY start_failed_node_not_running"}));
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace node
