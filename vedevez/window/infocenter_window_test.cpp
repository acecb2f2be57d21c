// The Data page, the information popup and the Infocenter windows on the
// recording backend: the contact list and its marks, the badge count, the
// chat and letter views, the logs view's refusals, work search status and
// the Data page's commands and kept fields.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ui/recording_ui.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_test_support.h"
#include "vedevez/window/gui_text.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;

const std::string kPeerB = std::string(32, 'b');
const std::string kPeerC = std::string(32, 'c');

class InfocenterWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::pin_test_environment(home_.path());
    setenv("TZ", "UTC", 1);
    tzset();
    testing::write_file(node_.path() / kLanguageFile, "en");
    gui_ = std::make_unique<Gui>(ui_, testing::options_without_rerur(node_, &now_));
    gui_->open("");
    window_ = ui_.last_window();
    ASSERT_NE(window_, nullptr);
    ASSERT_NE(gui_->engine(), nullptr);
    own_ = gui_->engine()->node_id();
  }

  void sql(const std::string& text) { exec_sql(gui_->engine()->db(), text); }
  std::string text_of(const std::string& query) {
    Statement statement(gui_->engine()->db(), query);
    return statement.step_row() ? statement.column_text(0) : "<none>";
  }
  void show(int page) {
    gui_->set_page(page);
    gui_->show_page();
  }
  void message(const std::string& id, const std::string& peer, const std::string& kind,
               const std::string& sender, const std::string& subject, const std::string& body,
               int created, int unread, const std::string& state = "received") {
    sql("INSERT INTO ic_messages(id,peer,kind,sender,subject,body,created,unread,state) VALUES('" +
        id + "','" + peer + "','" + kind + "','" + sender + "','" + subject + "','" + body + "'," +
        std::to_string(created) + "," + std::to_string(unread) + ",'" + state + "');");
  }
  ui::RecordingWindow* popup() const {
    return dynamic_cast<ui::RecordingWindow*>(gui_->active_popup());
  }
  std::string last_box() const {
    return ui_.message_boxes.empty() ? std::string() : ui_.message_boxes.back().spec.text;
  }
  std::vector<std::string> row(ui::Control list, int index) const {
    std::vector<std::string> cells;
    for (int column = 0; column < 6; ++column) {
      cells.push_back(window_->table_cell(list, index, column));
    }
    return cells;
  }

  testing::ScratchFolder home_;
  test_support::TestNode node_;
  std::int64_t now_ = 1700000000;
  ui::RecordingBackend ui_;
  std::unique_ptr<Gui> gui_;
  ui::RecordingWindow* window_ = nullptr;
  std::string own_;
};

TEST_F(InfocenterWindowTest, ContactListShowsTheOwnNodeFirstThenMarksAndRequestCounts) {
  sql("INSERT INTO ic_contacts(peer) VALUES('" + kPeerC + "'),('" + kPeerB + "');");
  message("m1", kPeerB, "chat", kPeerB, "", "a", 1, 1);
  message("m2", kPeerB, "chat", kPeerB, "", "b", 2, 1);
  message("m3", kPeerB, "mail", kPeerB, "s", "c", 3, 1);
  message("m4", kPeerB, "chat", kPeerB, "", "d", 4, 0);
  sql("INSERT INTO ic_logs(id,peer,direction,state,created) VALUES"
      "('l1','" + kPeerC + "','in','requested',1),('l2','" + kPeerC + "','in','requested',2),"
      "('l3','" + kPeerC + "','in','sent',3),('l4','" + kPeerC + "','out','requested',4);");
  show(10);
  const ui::Control list = window_->find(1909);
  ASSERT_TRUE(list);
  ASSERT_EQ(window_->table_row_count(list), 3);
  EXPECT_EQ(row(list, 0), (std::vector<std::string>{own_, "", "", "", "", ""}));
  EXPECT_EQ(row(list, 1), (std::vector<std::string>{kPeerB, "Chat +2", "Mail +1", "Transactions",
                                                    "Ask logs", "No requests"}));
  EXPECT_EQ(row(list, 2), (std::vector<std::string>{kPeerC, "Chat", "Mail", "Transactions",
                                                    "Ask logs", "Requests: 2"}));
  EXPECT_EQ(window_->table_columns(list)[5].heading, "Send logs");
  EXPECT_EQ(window_->table_columns(list)[0].width, 345);

  // The badge counts unread messages and unanswered incoming log requests;
  // the unread button the messages alone.
  show(0);
  EXPECT_EQ(window_->text(window_->find(gui_id::kUnreadCounter)), "3");
  ui::RecordingPainter painter;
  ASSERT_TRUE(window_->draw(window_->find(gui_id::kInfocenter), painter));
  bool badge = false;
  for (const ui::PaintOp& op : painter.ops) badge = badge || op.text == "+5";
  EXPECT_TRUE(badge);

  gui_->set_english(false);
  show(10);
  EXPECT_EQ(row(window_->find(1909), 1)[1], "Чат +2");
  EXPECT_EQ(row(window_->find(1909), 2)[5], "Запросов: 2");
}

TEST_F(InfocenterWindowTest, StateWordsFollowTheLanguageAndLeaveOtherStatesAlone) {
  EXPECT_EQ(gui_->ic_state_word("requested"), "pending");
  EXPECT_EQ(gui_->ic_state_word("submitted"), "submitted to Kiv Mail");
  EXPECT_EQ(gui_->ic_state_word("failed"), "failed");
  EXPECT_EQ(gui_->ic_state_word(""), "");
  gui_->set_english(false);
  EXPECT_EQ(gui_->ic_state_word("stream_queued"), "ожидание / передача stream");
}

TEST_F(InfocenterWindowTest, ChatShowsBlocksMarksReadAndRefusesAnEmptyBody) {
  sql("INSERT INTO ic_contacts(peer) VALUES('" + kPeerB + "');");
  message("m1", kPeerB, "chat", kPeerB, "", "first", 1700000000, 1);
  message("m2", kPeerB, "chat", own_, "", "second", 1700000001, 0, "delivered");
  show(10);
  ASSERT_TRUE(window_->mouse(window_->find(1909), ui::MouseButton::left, true, 1, 1));
  ASSERT_NE(popup(), nullptr);
  EXPECT_EQ(gui_->infocenter_view(), "chat");
  EXPECT_EQ(popup()->text(popup()->find(1001)), kPeerB);
  EXPECT_EQ(popup()->text(popup()->find(1004)),
            "14.11.2023 22:13:20 | " + kPeerB + " | received\r\nfirst\r\n\r\n" +
                "14.11.2023 22:13:21 | " + own_ + " | delivered\r\nsecond\r\n\r\n");
  EXPECT_EQ(text_of("SELECT sum(unread) FROM ic_messages;"), "0");

  // An empty body is refused with the operation's text; the input keeps its text.
  ASSERT_TRUE(popup()->click(1007));
  EXPECT_EQ(last_box(), "Invalid message (maximum 64 KiB) / Неверное сообщение (не более 64 KiB)");
  EXPECT_EQ(ui_.message_boxes.back().owner, gui_->active_popup());
  const std::string cyrillic = [] {
    std::string text;
    for (int i = 0; i < 40000; ++i) text += "ж";
    return text;
  }();
  ASSERT_TRUE(popup()->type(popup()->find(1005), cyrillic));
  ASSERT_TRUE(popup()->click(1007));
  EXPECT_EQ(popup()->text(popup()->find(1005)), cyrillic);
  EXPECT_EQ(text_of("SELECT count(*) FROM ic_messages;"), "2");

  ASSERT_TRUE(popup()->type(popup()->find(1005), "hello"));
  ASSERT_TRUE(popup()->click(1007));
  EXPECT_EQ(popup()->text(popup()->find(1005)), "");
  EXPECT_NE(popup()->text(popup()->find(1004)).find(own_ + " | submitted to Kiv Mail\r\nhello\r\n\r\n"),
            std::string::npos)
      << popup()->text(popup()->find(1004));
}

TEST_F(InfocenterWindowTest, SelectedLetterShowsMarksReadAndStaysSelected) {
  message("m1", kPeerB, "mail", kPeerB, "Older", "body one", 1700000000, 1);
  message("m2", kPeerB, "mail", own_, "Newer", "body two", 1700000001, 0, "submitted");
  sql("INSERT INTO ic_contacts(peer) VALUES('" + kPeerB + "');");
  show(10);
  ASSERT_TRUE(window_->mouse(window_->find(1909), ui::MouseButton::left, true, 1, 2));
  const ui::Control letters = popup()->find(1009);
  ASSERT_EQ(popup()->list_count(letters), 2);
  EXPECT_EQ(popup()->list_text(letters, 0),
            "14.11.2023 22:13:21 | Me → Newer | submitted to Kiv Mail");
  EXPECT_EQ(popup()->list_text(letters, 1), "14.11.2023 22:13:20 | ● ← Partner Older | received");
  ASSERT_TRUE(popup()->select(letters, 1));
  EXPECT_EQ(popup()->text(popup()->find(1004)),
            "14.11.2023 22:13:20 | " + kPeerB + "\r\nOlder\r\n\r\nbody one");
  EXPECT_EQ(text_of("SELECT unread FROM ic_messages WHERE id='m1';"), "0");
  EXPECT_EQ(popup()->list_text(letters, 1), "14.11.2023 22:13:20 | ← Partner Older | received");
  EXPECT_EQ(popup()->list_selection(letters), 1);

  // The unread list opens a letter with one line break before its body.
  message("m3", kPeerC, "mail", kPeerC, "Hi", "text", 1700000002, 1);
  show(0);
  ASSERT_TRUE(window_->click(gui_id::kUnreadCounter));
  ASSERT_EQ(gui_->infocenter_view(), "unread");
  ASSERT_EQ(popup()->list_count(popup()->find(1009)), 1);
  ASSERT_TRUE(popup()->select(popup()->find(1009), 0));
  EXPECT_EQ(gui_->infocenter_view(), "mail");
  EXPECT_EQ(gui_->infocenter_peer(), kPeerC);
  EXPECT_EQ(popup()->text(popup()->find(1004)), "14.11.2023 22:13:22 | " + kPeerC + "\r\nHi\r\ntext");
  EXPECT_EQ(text_of("SELECT unread FROM ic_messages WHERE id='m3';"), "0");
}

TEST_F(InfocenterWindowTest, LogsViewRefusesWithoutASelectionOrAnArchive) {
  sql("INSERT INTO ic_contacts(peer) VALUES('" + kPeerB + "');");
  sql("INSERT INTO ic_logs(id,peer,direction,state,created) VALUES"
      "('in1','" + kPeerB + "','in','requested',1700000001),('out1','" + kPeerB + "','out','requested',1700000000);");
  show(10);
  ASSERT_TRUE(window_->mouse(window_->find(1909), ui::MouseButton::left, true, 1, 4));
  ASSERT_EQ(gui_->infocenter_view(), "logs");
  const ui::Control list = popup()->find(1010);
  ASSERT_EQ(popup()->list_count(list), 2);
  EXPECT_EQ(popup()->list_text(list, 0), "14.11.2023 22:13:21 | Incoming request | pending");
  EXPECT_EQ(popup()->list_text(list, 1).substr(22), "My request | pending");

  ASSERT_TRUE(popup()->click(1012));
  EXPECT_EQ(last_box(), "Select a request in the list.");
  ASSERT_TRUE(popup()->select(list, 1));
  ASSERT_TRUE(popup()->click(1012));
  EXPECT_EQ(last_box(), "Select an incoming log request / Выберите входящий запрос журналов");
  for (const int line : {0, 1}) {
    ASSERT_TRUE(popup()->select(list, line));
    ASSERT_TRUE(popup()->click(1013));
    EXPECT_EQ(last_box(), "The partner has not sent the archive yet.");
  }
  ASSERT_TRUE(popup()->click(1011));
  EXPECT_EQ(popup()->list_count(list), 3);
  EXPECT_EQ(popup()->list_selection(list), 2);  // the same exchange, below the new one
}

TEST_F(InfocenterWindowTest, ProfilesAndTransactions) {
  sql("INSERT INTO ic_contacts(peer) VALUES('" + kPeerB + "');");
  show(10);
  // The own row opens the own, editable profile from any column.
  ASSERT_TRUE(window_->mouse(window_->find(1909), ui::MouseButton::left, true, 0, 3));
  ASSERT_EQ(gui_->infocenter_view(), "profile");
  ASSERT_TRUE(popup()->type(popup()->find(1040), "Nick"));
  ASSERT_TRUE(popup()->click(1002));
  EXPECT_EQ(last_box(), "Profile saved.");
  EXPECT_EQ(text_of("SELECT count(*) FROM ic_messages;"), "0");

  // A peer's profile asks for it and waits.
  ASSERT_TRUE(window_->mouse(window_->find(1909), ui::MouseButton::left, true, 1, 0));
  EXPECT_FALSE(popup()->state(1040)->enabled && !popup()->state(1040)->text.empty());
  EXPECT_EQ(popup()->text(popup()->find(1014)), "Waiting for the partner's response…");
  EXPECT_EQ(text_of("SELECT peer FROM ic_profile_requests;"), kPeerB);

  ASSERT_TRUE(window_->mouse(window_->find(1909), ui::MouseButton::left, true, 1, 3));
  const ui::Control list = popup()->find(1015);
  ASSERT_TRUE(list);
  EXPECT_EQ(popup()->table_columns(list).size(), 7u);
  EXPECT_EQ(popup()->table_row_count(list), 0);
}

TEST_F(InfocenterWindowTest, WorkSearchStatusBeforeAnySearch) {
  gui_->handle_main_command(1510);
  ASSERT_EQ(gui_->infocenter_view(), "work-search");
  EXPECT_EQ(popup()->text(popup()->find(1523)),
            "Responses: 0/0. Requests: 0. No matching published requests.");
  ASSERT_TRUE(popup()->click(1506));
  EXPECT_EQ(last_box(), "Select a request");
}

TEST_F(InfocenterWindowTest, TheRequestListKeepsItsTopLineWhenTheTickRewritesIt) {
  sql("INSERT INTO works(work_id,owner_node_id,name,created_at,updated_at) VALUES('w1','" + own_ +
      "','Works',1,1);");
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(100 + i);
    sql("INSERT INTO work_items(request_id,work_id,name,price_minor,price_issuer_node_id,"
        "quantity_wanted,created_at,updated_at) VALUES('own-" +
        n + "','w1','Task " + n + "',100000000,'" + own_ + "',1,1," + n + ");");
  }
  gui_->handle_main_command(1511);
  const ui::Control list = popup()->find(1505);
  ASSERT_EQ(popup()->list_count(list), 40);
  EXPECT_EQ(popup()->list_top_index(list), 0);
  // The user scrolls down and selects a line; the tick then finds another
  // row changed and rewrites the list.
  popup()->list_set_top_index(list, 12);
  ASSERT_TRUE(popup()->select(list, 14));
  const std::string top = popup()->list_text(list, 12);
  sql("UPDATE work_items SET name='Renamed' WHERE request_id='own-130';");
  gui_->on_timer();
  EXPECT_EQ(popup()->list_text(list, 9), own_ + " | Renamed | 1.00000000 | draft/closed");
  EXPECT_EQ(popup()->list_top_index(list), 12);
  EXPECT_EQ(popup()->list_text(list, 12), top);
  EXPECT_EQ(popup()->list_selection(list), 14);
}

TEST_F(InfocenterWindowTest, WorkSearchResultsRespondAndOwnRequestsPublish) {
  sql("INSERT INTO ic_work_queries(id,created) VALUES('s0',1),('s1',2);");
  sql("INSERT INTO ic_work_targets(search_id,peer) VALUES('s1','" + kPeerB + "'),('s1','" + kPeerC +
      "');");
  sql("INSERT INTO ic_work_responses(search_id,peer,count) VALUES('s1','" + kPeerB + "',1);");
  sql("INSERT INTO ic_work_results(search_id,owner,request_id,work_name,name,details,price,quantity) "
      "VALUES('s1','" + kPeerB + "','req-1','Tools','Fix','soon',150000000,1);");
  gui_->handle_main_command(1510);
  ASSERT_EQ(gui_->work_search_id(), "s1");
  const ui::Control list = popup()->find(1505);
  ASSERT_EQ(popup()->list_count(list), 1);
  EXPECT_EQ(popup()->list_text(list, 0), kPeerB + " | Tools: Fix | 1.50000000 | soon");
  EXPECT_EQ(popup()->text(popup()->find(1523)),
            "Responses: 1/2. Requests: 1. Waiting for replies.");
  ASSERT_TRUE(popup()->select(list, 0));
  EXPECT_EQ(popup()->text(popup()->find(1001)), kPeerB);
  ASSERT_TRUE(popup()->click(1506));
  EXPECT_EQ(gui_->infocenter_view(), "compose");
  EXPECT_EQ(gui_->infocenter_peer(), kPeerB);
  EXPECT_EQ(popup()->text(popup()->find(1006)), "Work: Tools: Fix");

  // Own requests: Publish marks the selected one published.
  sql("INSERT INTO works(work_id,owner_node_id,name,created_at,updated_at) VALUES('w1','" + own_ +
      "','Works',1,1);");
  sql("INSERT INTO work_items(request_id,work_id,name,price_minor,price_issuer_node_id,"
      "quantity_wanted,created_at,updated_at) VALUES('own-1','w1','Paint',200000000,'" + own_ +
      "',2,1,1);");
  gui_->handle_main_command(1511);
  ASSERT_EQ(gui_->infocenter_view(), "work-own");
  ASSERT_TRUE(popup()->click(1506));
  EXPECT_EQ(last_box(), "Select a request");
  ASSERT_TRUE(popup()->select(popup()->find(1505), 0));
  ASSERT_TRUE(popup()->click(1506));
  EXPECT_EQ(text_of("SELECT published FROM ic_work_public WHERE request_id='own-1';"), "1");
  EXPECT_EQ(popup()->list_text(popup()->find(1505), 0),
            own_ + " | Paint | 2.00000000 | published");
  EXPECT_EQ(popup()->list_selection(popup()->find(1505)), 0);

  // The editor keeps what was typed when the price does not parse, and a
  // "no" to the delete question leaves the request active.
  EXPECT_THROW(gui_->show_work_editor("no-such-request"), std::runtime_error);
  gui_->show_work_editor("own-1");
  ASSERT_EQ(gui_->infocenter_view(), "work-edit");
  EXPECT_EQ(popup()->text(popup()->find(1001)), "own-1");
  EXPECT_EQ(popup()->text(popup()->find(844)), "2.00000000");
  EXPECT_EQ(popup()->list_selection(popup()->find(846)), 0);
  EXPECT_TRUE(popup()->is_checked(popup()->find(1522)));
  ASSERT_TRUE(popup()->type(popup()->find(844), "1.123456789"));
  ASSERT_TRUE(popup()->click(1520));
  EXPECT_EQ(gui_->infocenter_view(), "work-edit");
  EXPECT_EQ(popup()->text(popup()->find(844)), "1.123456789");
  EXPECT_EQ(text_of("SELECT price_minor FROM work_items;"), "200000000");
  ui_.message_answers.push_back(ui::MessageAnswer::no);
  ASSERT_TRUE(popup()->click(1521));
  EXPECT_EQ(ui_.message_boxes.back().spec.title, "Delete request");
  EXPECT_EQ(text_of("SELECT active FROM work_items;"), "1");
  EXPECT_NE(popup(), nullptr);
}

TEST_F(InfocenterWindowTest, DataPageCreatesARecordAndKeepsItsIdAfterTheRebuild) {
  show(8);
  const ui::Control types = window_->find(600);
  ASSERT_TRUE(types);
  ASSERT_TRUE(window_->select(types, 1));  // "note"
  ASSERT_TRUE(window_->type(window_->find(601), "hello record"));
  ASSERT_TRUE(window_->click(602));
  const std::string id = text_of("SELECT info_id FROM information_records;");
  EXPECT_EQ(last_box(), "Created: " + id);
  EXPECT_EQ(window_->text(window_->find(604)), id);
  EXPECT_EQ(window_->list_selection(window_->find(600)), 1);
  EXPECT_EQ(text_of("SELECT data_kind FROM information_records;"), "note");
  EXPECT_EQ(window_->table_row_count(window_->find(1908)), 1);

  // A double right click opens the record; its node id cells open the transfer form.
  ASSERT_TRUE(window_->mouse(window_->find(1908), ui::MouseButton::right, true, 0, 3));
  ASSERT_NE(popup(), nullptr);
  EXPECT_EQ(popup()->title(), "Information container");
  EXPECT_TRUE(popup()->find(961));
  EXPECT_EQ(popup()->state(960)->text, "");
  ASSERT_TRUE(popup()->click(961));
  EXPECT_EQ(last_box(), "Неверный node_id получателя / Invalid recipient node_id");
}

TEST_F(InfocenterWindowTest, DataPageRefusalsAndComeBackEmptiesThePassword) {
  show(8);
  ASSERT_TRUE(window_->click(602));
  EXPECT_EQ(last_box(),
            "Выберите тип из списка и введите текст до 16 MiB / Select a listed type and enter "
            "text up to 16 MiB");
  ASSERT_TRUE(window_->click(613));
  EXPECT_EQ(last_box(), "Enter the lost identity node_id below.");
  ASSERT_TRUE(window_->click(617));
  EXPECT_EQ(last_box(), "Enter the lost identity node_id below.");
  ASSERT_TRUE(window_->type(window_->find(616), kPeerB));
  ASSERT_TRUE(window_->click(617));  // the own node is selected
  EXPECT_EQ(last_box(), "Select a remote holder.");
  EXPECT_EQ(text_of("SELECT count(*) FROM backup_requests;"), "0");

  // Export with no path and a cancelled dialog does nothing.
  const std::size_t boxes = ui_.message_boxes.size();
  ASSERT_TRUE(window_->click(610));
  EXPECT_EQ(ui_.message_boxes.size(), boxes);
  EXPECT_EQ(ui_.file_dialogs.size(), 1u);

  // A failed Come Back leaves nothing of the password, in the field or after a rebuild.
  ASSERT_TRUE(window_->type(window_->find(614), "secret"));
  ASSERT_TRUE(window_->click(615));
  EXPECT_NE(last_box(), "");
  EXPECT_EQ(window_->text(window_->find(614)), "");
  ASSERT_TRUE(window_->type(window_->find(614), "secret"));
  show(8);
  EXPECT_EQ(window_->text(window_->find(614)), "");
  EXPECT_EQ(window_->text(window_->find(616)), kPeerB);

  // Backup to the own node makes a local copy and reports its path.
  set_node_key(*gui_->engine(), "internal", "internal-key-of-the-test");
  ASSERT_TRUE(window_->click(612));
  EXPECT_EQ(last_box().rfind("Local backup created: ", 0), 0u) << last_box();
}

TEST_F(InfocenterWindowTest, ANewBackupRowSendsTheBackupListBackToItsNewestRows) {
  const auto request = [&](int n) {
    sql("INSERT INTO backup_requests(id,peer,owner,kind,created) VALUES('r" + std::to_string(100 + n) +
        "','" + kPeerB + "','" + kPeerC + "','lookup'," + std::to_string(1700000000 + n) + ");");
  };
  show(8);
  EXPECT_EQ(window_->table_row_count(window_->find(1907)), 0);
  for (int n = 0; n < 25; ++n) request(n);
  show(8);
  const auto first_cell = [&] { return window_->table_cell(window_->find(1907), 0, 0); };
  EXPECT_EQ(first_cell(), "r124");
  EXPECT_EQ(window_->table_columns(window_->find(1907))[8].heading, "Request time");
  EXPECT_EQ(window_->table_cell(window_->find(1907), 0, 3), "request");
  // The pager sits just before its list.
  const std::vector<ui::Control> all = window_->controls();
  ui::Control pager;
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i] == window_->find(1907)) pager = all[i - 1];
  }
  ASSERT_TRUE(window_->click(pager));
  EXPECT_EQ(first_cell(), "r104");
  show(8);  // an unchanged newest row keeps the page
  EXPECT_EQ(first_cell(), "r104");
  request(25);
  show(8);
  EXPECT_EQ(first_cell(), "r125");

  ui::RecordingPainter painter;
  ASSERT_TRUE(window_->draw_cell(window_->find(1907), painter, 0, 7));
  ASSERT_FALSE(painter.ops.empty());
  EXPECT_EQ(painter.ops.back().text, "pending");
  EXPECT_EQ(painter.ops.back().color, gui::kGreen);
}

}  // namespace
}  // namespace vedevez
