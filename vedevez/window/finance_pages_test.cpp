// The finance pages on the recording backend: the paged table view and its
// cell formats, the context tool, protected transfers, the balance pages'
// reconciliation column, the Keys and Masters pages.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/recording_ui.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_internal.h"
#include "vedevez/window/gui_test_support.h"
#include "vedevez/window/gui_text.h"
#include "vedevez/window/table_format.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;

const std::string kPartner = std::string(32, 'b');

class FinancePagesTest : public testing::RecordingGuiTest {
 protected:
  std::int64_t scalar(const std::string& text) {
    Statement statement(gui_->engine()->db(), text);
    return statement.step_row() ? statement.column_int64(0) : -1;
  }
  // The paging button built just before `list`.
  ui::Control pager_of(ui::Control list) const {
    const std::vector<ui::Control> all = window_->controls();
    for (std::size_t i = 1; i < all.size(); ++i) {
      if (all[i] == list) return all[i - 1];
    }
    return {};
  }
  std::vector<std::string> column(ui::Control list, int index) const {
    std::vector<std::string> out;
    for (int row = 0; row < window_->table_row_count(list); ++row) {
      out.push_back(window_->table_cell(list, row, index));
    }
    return out;
  }
  void type_in_popup(int id, const std::string& text) {
    ASSERT_TRUE(popup()->type(popup()->find(id), text));
  }
  // Right-click on a cell of a list id 0 that shows `value` under `heading`.
  void right_click_value(const std::string& value, const std::string& heading) {
    show(0);
    const ui::Control list = gui_->build_table_view(
        "SELECT '" + value + "' AS \"" + heading + "\"", 24, 400, 600, 200, 0);
    ASSERT_TRUE(window_->mouse(list, ui::MouseButton::right, false, 0, 0));
  }
};

std::vector<std::string> numbers(int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i) out.push_back(std::to_string(i));
  return out;
}

std::string counted_query(int rows) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(rows) + ") SELECT i AS row_number FROM n ORDER BY i;\n ";
}

TEST_F(FinancePagesTest, FortyFiveRowsPageByTwentyAndComeBackToTheNewest) {
  const std::string query = counted_query(45);
  struct Step {
    int first, last;
    const char* caption;
  };
  const Step steps[] = {{1, 20, "Next rows"}, {21, 40, "Next rows"}, {41, 45, "Back to newest"},
                        {1, 20, "Next rows"}};
  for (const Step& step : steps) {
    show(0);
    const ui::Control list = gui_->build_table_view(query, 24, 400, 600, 300, 0);
    const ui::Control pager = pager_of(list);
    EXPECT_EQ(column(list, 0), numbers(step.first, step.last));
    EXPECT_EQ(window_->text(pager), step.caption);
    EXPECT_TRUE(window_->is_enabled(pager));
    EXPECT_GE(window_->id_of(pager), 2200);
    EXPECT_EQ(window_->rect(pager), (ui::Rect{444, 370, 180, 32}));
    ASSERT_TRUE(window_->click(pager));
  }
}

TEST_F(FinancePagesTest, TwentyRowsAreOnePageTwentyOneAreTwo) {
  show(0);
  const ui::Control twenty = gui_->build_table_view(counted_query(20), 24, 400, 600, 300, 0);
  EXPECT_EQ(window_->table_row_count(twenty), 20);
  EXPECT_EQ(window_->text(pager_of(twenty)), "Back to newest");
  EXPECT_FALSE(window_->is_enabled(pager_of(twenty)));
  const ui::Control more = gui_->build_table_view(counted_query(21), 24, 100, 600, 300, 0);
  EXPECT_EQ(window_->text(pager_of(more)), "Next rows");
  EXPECT_TRUE(window_->is_enabled(pager_of(more)));
  EXPECT_EQ(window_->rect(pager_of(more)).y, 96);  // never above the tab bar's line
  const ui::Control none = gui_->build_table_view("SELECT 1 AS a WHERE 0", 24, 400, 600, 300, 0);
  EXPECT_EQ(window_->table_row_count(none), 0);
  EXPECT_EQ(window_->text(pager_of(none)), "Back to newest");
  EXPECT_FALSE(window_->is_enabled(pager_of(none)));
}

TEST_F(FinancePagesTest, CellsAreFormattedByColumnNameAndListId) {
  const std::string query =
      "SELECT -5 AS price_minor, NULL AS balance_minor, 150000000 AS rate, 1 AS enabled, "
      "1700000000 AS requested_at, 7 AS rate_denominator, 12 AS amount_atoms, "
      "'x' AS abcdefghijklmnopqrstuvwxyz1234, 'y' AS abc";
  struct Case {
    int list_id;
    std::vector<std::string> cells;
  };
  const Case cases[] = {
      {0, {"-0.00000005", "NULL", "150000000", "1", "1700000000", "1", "0.00000012", "x", "y"}},
      {1902, {"-0.00000005", "NULL", "1.50000000", "1", "1700000000", "1", "0.00000012", "x", "y"}},
      {1905, {"-0.00000005", "NULL", "150000000", "yes", "1700000000", "1", "0.00000012", "x", "y"}},
      {1907,
       {"-0.00000005", "NULL", "150000000", "1", "14.11.2023 22:13:20", "1", "0.00000012", "x", "y"}},
  };
  for (const Case& c : cases) {
    show(0);
    const ui::Control list = gui_->build_table_view(query, 24, 400, 900, 300, c.list_id);
    std::vector<std::string> cells;
    for (int i = 0; i < 9; ++i) cells.push_back(window_->table_cell(list, 0, i));
    EXPECT_EQ(cells, c.cells) << "list " << c.list_id;
    const std::vector<ui::TableColumn> columns = window_->table_columns(list);
    ASSERT_EQ(columns.size(), 9u);
    EXPECT_EQ(columns[7].width, 260);
    EXPECT_EQ(columns[8].width, 100);
    EXPECT_EQ(columns[0].heading, "price_minor");
    EXPECT_EQ(columns[0].width, 127);
  }
  show(0);
  const ui::Control off =
      gui_->build_table_view("SELECT 0 AS enabled", 24, 400, 900, 300, 1906);
  EXPECT_EQ(window_->table_cell(off, 0, 0), "no");
  EXPECT_EQ(trim_table_query("SELECT 1;; \n"), "SELECT 1");
}

TEST_F(FinancePagesTest, ABrokenQueryShowsAScreenError) {
  sql("DROP TABLE IF EXISTS orders;");
  show(5);
  bool found = false;
  for (const ui::Control control : window_->controls()) {
    found = found || window_->text(control).starts_with("Screen error: ");
  }
  EXPECT_TRUE(found);
}

TEST_F(FinancePagesTest, DoubleClickCopiesACellAndRightClickOpensTheContextTool) {
  show(0);
  const ui::Control list =
      gui_->build_table_view("SELECT 'hello' AS word", 24, 400, 600, 200, 0);
  ASSERT_TRUE(window_->mouse(list, ui::MouseButton::left, true, 0, 0));
  EXPECT_EQ(ui_.clipboard_text, "hello");
  ASSERT_TRUE(window_->mouse(list, ui::MouseButton::right, false, 0, 0, {300, 200}));
  ASSERT_NE(popup(), nullptr);
  EXPECT_EQ(popup()->spec().title, "Context tool");
  EXPECT_EQ(popup()->spec().client, (ui::Size{480, 260}));
  EXPECT_EQ(popup()->spec().position, (ui::Point{300, 200}));
  EXPECT_EQ(popup()->text(popup()->controls()[1]), "hello");
  // Escape closes it.
  EXPECT_TRUE(popup()->press(popup()->find(800), ui::Key::escape));
  ui_.run_posted();
  EXPECT_EQ(gui_->active_popup(), nullptr);
}

TEST_F(FinancePagesTest, TheValueDecidesBetweenTheTransferFormAndTheValueView) {
  const std::string own = gui_->engine()->node_id();
  std::string upper = own;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  right_click_value(upper, "x");
  EXPECT_EQ(popup()->spec().client, (ui::Size{560, 660}));
  EXPECT_EQ(popup()->text(popup()->find(880)), "");
  EXPECT_EQ(popup()->text(popup()->find(881)), upper);
  EXPECT_EQ(popup()->text(popup()->find(882)), "0.00000000");
  EXPECT_EQ(popup()->text(popup()->find(4004)), "3600");

  right_click_value(kPartner, "x");
  EXPECT_EQ(popup()->text(popup()->find(880)), kPartner);
  EXPECT_EQ(popup()->text(popup()->find(881)), "");
  const std::string short_id(31, 'c');
  right_click_value(short_id, "x");
  EXPECT_EQ(popup()->spec().client, (ui::Size{480, 260}));
  right_click_value(short_id + "cc", "x");
  EXPECT_EQ(popup()->spec().client, (ui::Size{480, 260}));
  right_click_value(short_id, "payer_node_id");
  EXPECT_EQ(popup()->spec().client, (ui::Size{560, 660}));
  EXPECT_EQ(popup()->text(popup()->find(880)), short_id);

  // An empty cell opens nothing and leaves the open popup.
  ui::Window* open = gui_->active_popup();
  right_click_value("", "payer_node_id");
  EXPECT_EQ(gui_->active_popup(), open);
  // A second popup closed the first one.
  ui_.run_posted();
  EXPECT_EQ(ui_.windows().size(), 2u);
}

TEST_F(FinancePagesTest, TransferRefusesInOrderAndQueuesWithItsId) {
  const std::string own = gui_->engine()->node_id();
  right_click_value(kPartner, "x");
  struct Case {
    std::string code, recipient, issuer, amount, message;
  };
  const Case cases[] = {
      {"secret-code", kPartner, own, "1", "A code is entered. Use the separate protected transfer button."},
      {"", "", own, "1", "Enter the recipient node_id."},
      {"", kPartner, "", "1", "Enter the asset issuer node_id."},
      {"", kPartner, own, "0.00000000", "Amount must be greater than zero."},
  };
  for (const Case& c : cases) {
    type_in_popup(4002, c.code);
    type_in_popup(880, c.recipient);
    type_in_popup(881, c.issuer);
    type_in_popup(882, c.amount);
    ASSERT_TRUE(popup()->click(884));
    EXPECT_EQ(last_box(), c.message);
    EXPECT_EQ(ui_.message_boxes.back().owner, gui_->active_popup());
    EXPECT_EQ(ui_.message_boxes.back().spec.icon, ui::MessageIcon::error);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM payment_authorizations"), 0);
  type_in_popup(882, "0.00000001");
  ASSERT_TRUE(popup()->click(884));
  const std::string text = last_box();
  ASSERT_TRUE(text.starts_with("Transfer queued in Kiv Mail: direct-")) << text;
  EXPECT_EQ(text.size(), std::string("Transfer queued in Kiv Mail: direct-").size() + 32);
  EXPECT_EQ(ui_.message_boxes.back().owner, window_);
  EXPECT_EQ(scalar("SELECT count(*) FROM payment_authorizations"), 1);
  ui_.run_posted();
  EXPECT_EQ(gui_->active_popup(), nullptr);
}

TEST_F(FinancePagesTest, ProtectedCreateRefusesWithOneMessageAndNoLeavesTheFields) {
  const std::string own = gui_->engine()->node_id();
  right_click_value(kPartner, "x");
  type_in_popup(881, own);
  const std::string refusal =
      "Check amount, matching codes (8..256 bytes), and lifetime 60..31622400 seconds.";
  struct Case {
    std::string amount, code, repeated, lifetime;
  };
  const Case cases[] = {
      {"1", "12345678", "12345678", "59"},
      {"1", "12345678", "12345678", "31622401"},
      {"1", "1234567", "1234567", "3600"},
      {"1", std::string(257, 'a'), std::string(257, 'a'), "3600"},
      {"1", "12345678", "12345679", "3600"},
      {"0", "12345678", "12345678", "3600"},
      {"1", "абв", "абв", "3600"},  // 6 bytes
  };
  for (const Case& c : cases) {
    type_in_popup(882, c.amount);
    type_in_popup(4002, c.code);
    type_in_popup(4003, c.repeated);
    type_in_popup(4004, c.lifetime);
    ASSERT_TRUE(popup()->click(4001));
    EXPECT_EQ(last_box(), refusal) << c.code << " " << c.lifetime;
  }
  type_in_popup(4004, "");
  ASSERT_TRUE(popup()->click(4001));
  EXPECT_EQ(last_box(), "invalid stoll argument");

  // Four two-byte characters are 8 bytes: the confirmation comes; No keeps all.
  type_in_popup(882, "1");
  type_in_popup(4002, "абвг");
  type_in_popup(4003, "абвг");
  type_in_popup(4004, "3600");
  ui_.message_answers.push_back(ui::MessageAnswer::no);
  ASSERT_TRUE(popup()->click(4001));
  const ui::RecordedMessageBox& confirm = ui_.message_boxes.back();
  EXPECT_EQ(confirm.spec.title, "Confirmation");
  EXPECT_EQ(confirm.spec.default_answer, ui::MessageAnswer::no);
  EXPECT_EQ(confirm.spec.text, "Recipient: " + kPartner + "\nIssuer: " + own +
                                   "\nAmount: 1.00000000\nMemo: \nLifetime from creation, "
                                   "seconds: 3600\nThree incorrect codes or expiry cancel and "
                                   "refund. Confirm one protected transfer?");
  EXPECT_EQ(popup()->text(popup()->find(4002)), "абвг");
  EXPECT_EQ(popup()->text(popup()->find(4003)), "абвг");
  EXPECT_TRUE(popup()->is_enabled(popup()->find(4001)));
  EXPECT_EQ(scalar("SELECT count(*) FROM protected_payments"), 0);

  // Yes creates it, empties the code fields and shows page 11.
  ui_.message_answers.push_back(ui::MessageAnswer::yes);
  ASSERT_TRUE(popup()->click(4001));
  ASSERT_TRUE(last_box().starts_with("Protected transfer saved: ")) << last_box();
  EXPECT_EQ(gui_->page(), 11);
  EXPECT_EQ(scalar("SELECT count(*) FROM protected_payments"), 1);
  const ui::Control list = window_->find(4007);
  ASSERT_EQ(window_->table_row_count(list), 1);
  EXPECT_EQ(window_->table_cell(list, 0, 4), "1.00000000");
  // Our own outgoing payment: only the note on refunds.
  ui_.run_posted();
  ASSERT_TRUE(window_->mouse(list, ui::MouseButton::left, false, 0, 2));
  EXPECT_EQ(last_box(),
            "The payer cannot cancel. Expiry or three wrong recipient codes trigger a refund.");
  EXPECT_EQ(gui_->active_popup(), nullptr);
}

TEST_F(FinancePagesTest, AnIncomingPaymentOpensTheModalWhichTracksItsState) {
  const std::string own = gui_->engine()->node_id();
  sql("INSERT INTO protected_payments(id,payer,payee,issuer,amount,memo,created,expires,state) "
      "VALUES('p1','" + kPartner + "','" + own + "','" + std::string(32, 'c') +
      "',250000000,'',1,99999999999,'pending');");
  show(11);
  const ui::Control list = window_->find(4007);
  ASSERT_TRUE(window_->mouse(list, ui::MouseButton::left, false, 0, 1));
  ASSERT_TRUE(gui_->is_protection_modal());
  EXPECT_FALSE(window_->is_window_enabled());
  EXPECT_EQ(popup()->spec().title, "Protection code");
  EXPECT_EQ(popup()->text(popup()->find(4003)),
            "Payer: " + kPartner + "\r\nRecipient: " + own + "\r\nIssuer: " +
                std::string(32, 'c') + "\r\nAmount: 2.50000000");
  EXPECT_EQ(popup()->state(4003)->text_color, ui::rgb(0, 80, 190));
  EXPECT_EQ(popup()->text(popup()->find(4008)),
            "State: pending; incorrect codes: 0 / 3\n\nEstablishing a protection channel with "
            "the issuer…");
  EXPECT_FALSE(popup()->is_enabled(popup()->find(4006)));
  EXPECT_TRUE(popup()->has_timer(1));

  sql("UPDATE protected_payments SET state='completed', reason='accepted' WHERE id='p1';");
  ASSERT_TRUE(popup()->tick(1));
  EXPECT_EQ(popup()->text(popup()->find(4008)), "State: completed; incorrect codes: 0 / 3\naccepted");
  EXPECT_FALSE(popup()->is_enabled(popup()->find(4002)));

  popup()->request_close();
  ui_.run_posted();
  EXPECT_TRUE(window_->is_window_enabled());
  EXPECT_EQ(gui_->active_popup(), nullptr);
}

TEST_F(FinancePagesTest, TheReconciliationColumnShowsEachStateInItsColour) {
  const std::string own = gui_->engine()->node_id();
  const std::string p1(32, '1'), p2(32, '2'), p3(32, '3'), p4(32, '4');
  for (const auto& [partner, balance] : std::vector<std::pair<std::string, int>>{
           {p1, 500000000}, {p2, 500000000}, {p3, 100}, {p4, 100}}) {
    sql("INSERT INTO asset_balances VALUES('" + own + "','" + partner + "'," +
        std::to_string(balance) + ",5,'t-" + partner.substr(0, 1) + "');");
  }
  sql("INSERT INTO balance_reconciliations(side,peer,request_id,local_minor,local_transaction,"
      "remote_minor,status,created,checked) VALUES"
      "('asset','" + p1 + "','r1',500000000,'t-1',300000000,'difference',1,1700000000),"
      "('asset','" + p2 + "','r2',400000000,'t-2',400000000,'match',1,1700000000),"
      "('asset','" + p3 + "','r3',100,'t-3',NULL,'pending',1,0);");
  show(1);
  const ui::Control list = window_->find(1904);
  ASSERT_EQ(window_->table_row_count(list), 4);
  EXPECT_EQ(window_->table_columns(list)[1], (ui::TableColumn{"Issuer", 155}));
  EXPECT_EQ(window_->table_columns(list)[6], (ui::TableColumn{"Check result", 430}));
  std::map<std::string, std::pair<std::string, ui::Color>> seen;
  for (int row = 0; row < 4; ++row) {
    EXPECT_EQ(window_->table_cell(list, row, 5), "Synchronize");
    seen[window_->table_cell(list, row, 1)] = {window_->table_cell(list, row, 6),
                                               gui_->check_result_colours().at(row)};
  }
  EXPECT_EQ(seen[p1].first, "14.11.2023 22:13:20 — difference: 2.00000000");
  EXPECT_EQ(seen[p1].second, ui::rgb(190, 40, 40));
  EXPECT_EQ(seen[p2].first,
            "14.11.2023 22:13:20 — match; balance changed — check again");
  EXPECT_EQ(seen[p2].second, ui::rgb(174, 125, 0));
  EXPECT_EQ(seen[p3].first, "Checking");
  EXPECT_EQ(seen[p3].second, ui::rgb(174, 125, 0));
  EXPECT_EQ(seen[p4].first, "Not checked yet");
  EXPECT_EQ(seen[p4].second, ui::rgb(0, 0, 0));

  // Column 5 draws as a button, column 6 in the row's colour.
  ui::RecordingPainter painter;
  ASSERT_TRUE(window_->draw_cell(list, painter, 0, 6));
  ASSERT_FALSE(painter.ops.empty());
  EXPECT_EQ(painter.ops.back().color, gui_->check_result_colours().at(0));
  ui::RecordingPainter button;
  ASSERT_TRUE(window_->draw_cell(list, button, 0, 5));
  EXPECT_EQ(button.ops[1].kind, ui::PaintOp::Kind::button_frame);
  EXPECT_EQ(button.ops[2].text, "Synchronize");
  EXPECT_FALSE(window_->draw_cell(list, button, 0, 2));

  // Clicking column 5 (or Space on the selection) starts a check.
  int row4 = 0;
  while (window_->table_cell(list, row4, 1) != p4) ++row4;
  ASSERT_TRUE(window_->mouse(list, ui::MouseButton::left, false, row4, 5));
  EXPECT_EQ(window_->table_cell(list, row4, 6), "Checking");
  EXPECT_EQ(scalar("SELECT count(*) FROM balance_reconciliations WHERE peer='" + p4 +
                   "' AND status='pending'"),
            1);
  EXPECT_TRUE(window_->press(list, ui::Key::space));
}

TEST_F(FinancePagesTest, AMalformedPartnerIsRefusedAndNothingStarts) {
  const std::string own = gui_->engine()->node_id();
  sql("INSERT INTO issuer_balances VALUES('" + own + "','not-a-node',5,5,'t');");
  show(2);
  const ui::Control list = window_->find(1904);
  EXPECT_EQ(window_->table_columns(list)[1].heading, "Holder");
  ASSERT_TRUE(window_->mouse(list, ui::MouseButton::left, false, 0, 5));
  EXPECT_EQ(last_box(), "Invalid partner node_id / Неверный node_id партнёра");
  EXPECT_EQ(scalar("SELECT count(*) FROM balance_reconciliations"), 0);
}

TEST_F(FinancePagesTest, BalanceLabelsNameAtMostThreeProtectedAmounts) {
  const std::string own = gui_->engine()->node_id();
  show(1);
  bool found = false;
  for (const ui::Control control : window_->controls()) {
    found = found || window_->text(control) ==
                         "Already excluded from available assets: none. See Protected transfers "
                         "for the full list.";
  }
  EXPECT_TRUE(found);
  for (int i = 1; i <= 4; ++i) {
    sql("INSERT INTO protected_payments(id,payer,payee,issuer,amount,memo,created,expires,state) "
        "VALUES('q" + std::to_string(i) + "','" + kPartner + "','" + std::string(32, 'c') +
        "','" + own + "'," + std::to_string(i) + "00000000,'',"+ std::to_string(i) +
        ",99999999999,'pending');");
  }
  show(2);
  found = false;
  for (const ui::Control control : window_->controls()) {
    found = found || window_->text(control) ==
                         "Additional protected liabilities: 4.00000000 " + own + " | 3.00000000 " +
                             own + " | 2.00000000 " + own +
                             ". See Protected transfers for the full list.";
  }
  EXPECT_TRUE(found);
}

TEST_F(FinancePagesTest, BothKeysGetTwoValuesThatNoListShowsAndTheFieldEmpties) {
  const std::string own = gui_->engine()->node_id();
  show(7);
  ASSERT_TRUE(window_->select(window_->find(502), 2));
  ASSERT_TRUE(window_->click(500));
  EXPECT_EQ(last_box(), "Selected keys created.");
  EXPECT_EQ(scalar("SELECT count(*) FROM node_keys WHERE node_id='" + own + "' AND is_current=1"),
            2);
  EXPECT_EQ(scalar("SELECT count(DISTINCT key_value) FROM node_keys WHERE node_id='" + own +
                   "' AND is_current=1"),
            2);

  ASSERT_TRUE(window_->select(window_->find(502), 2));
  ASSERT_TRUE(window_->type(window_->find(503), "typed-secret-value"));
  ASSERT_TRUE(window_->click(500));
  EXPECT_EQ(scalar("SELECT count(*) FROM node_keys WHERE is_current=1 AND "
                   "key_value='typed-secret-value'"),
            2);
  EXPECT_EQ(window_->text(window_->find(503)), "");
  for (const ui::Control control : window_->controls()) {
    for (int row = 0; row < window_->table_row_count(control); ++row) {
      for (std::size_t col = 0; col < window_->table_columns(control).size(); ++col) {
        EXPECT_EQ(window_->table_cell(control, row, static_cast<int>(col))
                      .find("typed-secret-value"),
                  std::string::npos);
      }
    }
  }
  ASSERT_TRUE(window_->click(505));  // empty node id
  EXPECT_EQ(last_box(), "invalid target_node_id");
  ASSERT_TRUE(window_->click(507));
  EXPECT_EQ(last_box(), "External key sent. Recipients: 0");
}

TEST_F(FinancePagesTest, TheMasterButtonTogglesTheFlagFileAndItsCaption) {
  const auto flag = node_.path() / kMasterFlagFile;
  show(9);
  EXPECT_EQ(window_->text(window_->find(706)), "Regular Node");
  ASSERT_TRUE(window_->click(706));
  EXPECT_EQ(testing::read_file(flag), "Kiv Vedevez master/bootstrap mode\n");
  EXPECT_EQ(window_->text(window_->find(706)), "Master");
  ASSERT_TRUE(window_->click(706));
  EXPECT_FALSE(std::filesystem::exists(flag));
  EXPECT_EQ(window_->text(window_->find(706)), "Regular Node");
}

TEST_F(FinancePagesTest, TheRegistryListsRouteContactsWithTheirStatuses) {
  const std::string own = gui_->engine()->node_id();
  show(9);
  ASSERT_TRUE(window_->type(window_->find(701), "127.0.0.1"));
  ASSERT_TRUE(window_->click(703));
  EXPECT_EQ(ui_.message_boxes.back().spec.icon, ui::MessageIcon::error);
  EXPECT_FALSE(std::filesystem::exists(node_.path() / "bootstrap.dat"));
  EXPECT_EQ(window_->text(window_->find(701)), "127.0.0.1");

  ASSERT_TRUE(window_->type(window_->find(700), kPartner));
  ASSERT_TRUE(window_->type(window_->find(701), "127.0.0.1:7000"));
  ASSERT_TRUE(window_->click(703));
  sql("INSERT INTO external_key_deliveries VALUES('" + kPartner + "','k',1);");
  sql("INSERT INTO received_exchange_rates(provider_node_id,payment_issuer_node_id,"
      "rate_numerator,rate_denominator,updated_at) VALUES('" + kPartner + "','" + own +
      "',1,1,1);");
  show(9);
  ui::Control registry;
  for (const ui::Control control : window_->controls()) {
    const auto columns = window_->table_columns(control);
    if (columns.size() == 6 && columns[0].heading == "source_file") registry = control;
  }
  ASSERT_TRUE(registry);
  ASSERT_GE(window_->table_row_count(registry), 1);
  EXPECT_EQ(window_->table_cell(registry, 0, 0), "bootstrap.dat");
  EXPECT_EQ(window_->table_cell(registry, 0, 1), kPartner);
  EXPECT_EQ(window_->table_cell(registry, 0, 2), "127.0.0.1:7000");
  EXPECT_EQ(window_->table_cell(registry, 0, 3), "passgot, limitok");
  EXPECT_EQ(window_->table_cell(registry, 0, 4), "");
}

TEST_F(FinancePagesTest, FieldsCopyOnDoubleClickAndOpenTheToolOnRightClick) {
  show(9);
  ASSERT_TRUE(window_->type(window_->find(700), kPartner));
  ASSERT_TRUE(window_->mouse(window_->find(700), ui::MouseButton::left, true));
  EXPECT_EQ(ui_.clipboard_text, kPartner);
  ASSERT_TRUE(window_->mouse(window_->find(700), ui::MouseButton::right, false));
  ASSERT_NE(popup(), nullptr);
  EXPECT_EQ(popup()->text(popup()->find(880)), kPartner);
}

TEST_F(FinancePagesTest, ADoubleRightClickMovesAConsoleLineToTheCommandLine) {
  show(0);
  const ui::Control output = window_->find(gui_id::kConsoleOutput);
  window_->set_text(output, "first line\r\nsecond line\r\nthird");
  ASSERT_TRUE(window_->mouse(output, ui::MouseButton::right, false, -1, -1, {}, {5, 20}));
  EXPECT_EQ(gui_->active_popup(), nullptr);  // no context tool on the output
  ASSERT_TRUE(window_->mouse(output, ui::MouseButton::right, true, -1, -1, {}, {5, 20}));
  const ui::Control command_line = window_->find(gui_id::kCommandLine);
  EXPECT_EQ(window_->text(command_line), "second line");
  EXPECT_TRUE(window_->has_focus(command_line));
  // Below the last line nothing changes.
  ASSERT_TRUE(window_->mouse(output, ui::MouseButton::right, true, -1, -1, {}, {5, 200}));
  EXPECT_EQ(window_->text(command_line), "second line");
}

}  // namespace
}  // namespace vedevez

namespace vedevez {
namespace {

class OrderPopupTest : public FinancePagesTest {
 protected:
  // An order row with one line; the newest is the first row of page 5.
  void add_order(const std::string& id, const std::string& buyer, const std::string& seller,
                 std::int64_t total, const std::string& status, int created) {
    sql("INSERT INTO orders(order_id,shop_id,buyer_node_id,seller_node_id,"
        "payment_issuer_node_id,seller_total_minor,status,status_reason,created_at,updated_at) "
        "VALUES('" + id + "','shop-1','" + buyer + "','" + seller + "','" + seller + "'," +
        std::to_string(total) + ",'" + status + "','[bbbbbbbb] hello'," +
        std::to_string(created) + ",1);"
        "INSERT INTO order_items VALUES('" + id + "',1,'item-7','sku','Tea',1,1,1);");
  }
  void add_option(const std::string& id, const std::string& issuer, int numerator,
                  int denominator, int limit) {
    sql("INSERT INTO order_payment_options VALUES('" + id + "','" + issuer + "'," +
        std::to_string(numerator) + "," + std::to_string(denominator) + "," +
        std::to_string(limit) + ",'');");
  }
  void open_first_order() {
    show(5);
    const ui::Control list = window_->find(1903);
    ASSERT_TRUE(window_->mouse(list, ui::MouseButton::right, true, 0, 3));
    ASSERT_NE(popup(), nullptr);
  }
  std::vector<std::string> lines(int id) const {
    std::vector<std::string> out;
    const ui::Control list = popup()->find(id);
    for (int i = 0; i < popup()->list_count(list); ++i) out.push_back(popup()->list_text(list, i));
    return out;
  }
};

TEST_F(OrderPopupTest, TheOrdersListLiesUnderItsTitleAndHintsAtItsDoubleRightClick) {
  const struct {
    bool english;
    ui::Size client;
    const char* tooltip;
  } cases[] = {
      {true,
       {1420, 900},
       "Double-right-click opens status, comment history, and payment for an awaiting order."},
      {false,
       {1000, 700},
       "Двойной правый щелчок открывает статус, историю комментариев и оплату ожидающего "
       "заказа."},
  };
  for (const auto& c : cases) {
    gui_->set_english(c.english);
    window_->resize(c.client);
    show(5);
    const ui::RecordedControl* list = window_->state(1903);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->spec.rect, (ui::Rect{24, 145, c.client.width - 48, c.client.height - 180}));
    EXPECT_EQ(list->spec.tooltip, c.tooltip);
  }
}

TEST_F(OrderPopupTest, TheBuyerSeesWhatEachOptionCostsAndPaysWithinTheLimit) {
  const std::string own = gui_->engine()->node_id();
  const std::string other = std::string(32, 'c');
  add_order("ord-1", own, kPartner, 1000, "awaiting_payment", 5);
  add_option("ord-1", kPartner, 2, 3, 0);
  add_option("ord-1", other, 1, 3, 333);
  open_first_order();
  EXPECT_EQ(popup()->title(), "Order: status, comments and payment");
  EXPECT_EQ(lines(877), (std::vector<std::string>{
                            kPartner + " | amount 0.00000667 | rate 0.00000002/0.00000003",
                            other + " | amount 0.00000334 | rate 0.00000001/0.00000003"}));
  EXPECT_EQ(lines(874).size(), 7u);
  EXPECT_TRUE(popup()->is_enabled(popup()->find(878)));

  // Nothing to change, then a comment above 20 characters: the core's refusals.
  ASSERT_TRUE(popup()->click(876));
  EXPECT_EQ(last_box(), "status or comment is required");
  EXPECT_EQ(ui_.message_boxes.back().owner, gui_->active_popup());

  // 334 over a limit of 333.
  ASSERT_TRUE(popup()->select(popup()->find(877), 1));
  ASSERT_TRUE(popup()->click(878));
  EXPECT_EQ(last_box(), "Amount exceeds the selected currency limit.");
  EXPECT_EQ(scalar("SELECT count(*) FROM payment_authorizations"), 0);

  ASSERT_TRUE(popup()->select(popup()->find(877), 0));
  ASSERT_TRUE(popup()->click(878));
  EXPECT_EQ(last_box(), "Payment retry was queued in Kiv Mail.");
  EXPECT_EQ(ui_.message_boxes.back().owner, window_);
  EXPECT_EQ(scalar("SELECT payment_total_minor FROM orders WHERE order_id='ord-1'"), 667);
  ui_.run_posted();
  EXPECT_EQ(gui_->active_popup(), nullptr);
}

TEST_F(OrderPopupTest, TheSellerCannotPayAndAPaidOrderStaysPaid) {
  const std::string own = gui_->engine()->node_id();
  add_order("ord-2", kPartner, own, 45, "paid", 7);
  add_option("ord-2", own, 1, 1, 0);
  open_first_order();
  EXPECT_FALSE(popup()->is_enabled(popup()->find(878)));
  ASSERT_TRUE(popup()->select(popup()->find(874), 5));  // Cancelled
  ASSERT_TRUE(popup()->click(876));
  EXPECT_EQ(last_box(), "a paid order cannot return to an unpaid status");
  EXPECT_EQ(scalar("SELECT count(*) FROM orders WHERE status='paid'"), 1);

  // A comment alone is saved and the popup closes.
  ASSERT_TRUE(popup()->select(popup()->find(874), 0));
  type_in_popup(875, "sent today");
  ASSERT_TRUE(popup()->click(876));
  ui_.run_posted();
  EXPECT_EQ(gui_->active_popup(), nullptr);
  Statement read(gui_->engine()->db(), "SELECT status_reason FROM orders WHERE order_id='ord-2'");
  ASSERT_TRUE(read.step_row());
  EXPECT_EQ(read.column_text(0), "[bbbbbbbb] hello\n[" + own.substr(0, 8) + "] sent today");
}

TEST_F(OrderPopupTest, PayAgainRefusesATotalBeyondSixtyFourBits) {
  const std::string own = gui_->engine()->node_id();
  add_order("ord-4", own, kPartner, 1000, "awaiting_payment", 5);
  sql("INSERT INTO order_payment_options VALUES('ord-4','" + kPartner +
      "',9223372036854775807,3,0,'');");
  open_first_order();
  ASSERT_TRUE(popup()->select(popup()->find(877), 0));
  ASSERT_TRUE(popup()->click(878));
  EXPECT_EQ(last_box(), "Payment amount is too large.");
  EXPECT_EQ(scalar("SELECT count(*) FROM payment_authorizations"), 0);
  EXPECT_NE(popup(), nullptr);
}

TEST_F(OrderPopupTest, NoOptionsShowTheHintAndNoOrderOpensNothing) {
  const std::string own = gui_->engine()->node_id();
  add_order("ord-3", own, kPartner, 45, "sent", 9);
  open_first_order();
  EXPECT_EQ(lines(877), std::vector<std::string>{"Request current terms from seller"});
  EXPECT_FALSE(popup()->is_enabled(popup()->find(877)));
  EXPECT_FALSE(popup()->is_enabled(popup()->find(878)));
  ASSERT_TRUE(popup()->press(popup()->find(875), ui::Key::escape));
  ui_.run_posted();
  EXPECT_EQ(gui_->active_popup(), nullptr);
  gui_->show_order_popup("ord-none");
  EXPECT_EQ(gui_->active_popup(), nullptr);
}

}  // namespace
}  // namespace vedevez

namespace vedevez {
namespace {

class RatesPageTest : public FinancePagesTest {
 protected:
  void SetUp() override {
    FinancePagesTest::SetUp();
    show(6);
  }
  void type(int id, const std::string& text) {
    ASSERT_TRUE(window_->type(window_->find(id), text));
  }
  void save_rate(const std::string& rate, const std::string& limit) {
    type(401, kPartner);
    type(402, rate);
    type(403, limit);
    ASSERT_TRUE(window_->click(404));
  }
};

TEST_F(RatesPageTest, AnOwnRateIsStoredOverOneHundredMillionAndBadTextsAreRefused) {
  struct Case {
    std::string rate, limit, message;
  };
  const Case refusals[] = {
      {"1.123456789", "0", "at most 8 decimal places are allowed"},
      {"0", "0", "Invalid rate or limit / Неверный курс или лимит"},
      {"1.5", "", "empty decimal amount"},
  };
  for (const Case& c : refusals) {
    save_rate(c.rate, c.limit);
    EXPECT_EQ(last_box(), c.message) << c.rate << " / " << c.limit;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM exchange_rates"), 0);
  // The refused texts stay in their fields.
  EXPECT_EQ(window_->text(window_->find(402)), "1.5");

  const std::size_t boxes = ui_.message_boxes.size();
  save_rate("1.5", "0");
  EXPECT_EQ(ui_.message_boxes.size(), boxes);  // no message on success
  EXPECT_EQ(scalar("SELECT rate_numerator FROM exchange_rates"), 150000000);
  EXPECT_EQ(scalar("SELECT rate_denominator FROM exchange_rates"), 100000000);
  EXPECT_EQ(scalar("SELECT payment_limit_minor FROM exchange_rates"), 0);
  const ui::Control list = window_->find(1905);
  ASSERT_EQ(window_->table_row_count(list), 1);
  EXPECT_EQ(window_->table_cell(list, 0, 2), "1.50000000");
  // Enabled in green; the note in red while the newest message is the terms.
  ui::RecordingPainter enabled;
  ASSERT_TRUE(window_->draw_cell(list, enabled, 0, 5));
  EXPECT_EQ(enabled.ops.back().color, gui::kGreen);
  ui::RecordingPainter note;
  ASSERT_TRUE(window_->draw_cell(list, note, 0, 6));
  EXPECT_EQ(note.ops.back().color, gui::kRed);
  EXPECT_FALSE(window_->draw_cell(list, note, 0, 2));
  // The typed rate stays after the rebuild.
  EXPECT_EQ(window_->text(window_->find(402)), "1.5");

  // A double right click on the issuer cell offers a transfer to it.
  ASSERT_TRUE(window_->mouse(list, ui::MouseButton::right, true, 0, 1));
  ASSERT_NE(popup(), nullptr);
  EXPECT_EQ(popup()->title(), "Context tool");
  EXPECT_EQ(popup()->text(popup()->find(880)), kPartner);

  // On the rate cell: the rate popup with only the rate to edit.
  ASSERT_TRUE(window_->mouse(list, ui::MouseButton::right, true, 0, 2));
  ASSERT_NE(popup(), nullptr);
  EXPECT_EQ(popup()->title(), "Rate and conversation");
  EXPECT_TRUE(popup()->is_enabled(popup()->find(941)));
  EXPECT_FALSE(popup()->is_enabled(popup()->find(942)));
  EXPECT_FALSE(popup()->is_enabled(popup()->find(940)));
  EXPECT_EQ(popup()->text(popup()->find(941)), "1.50000000");
  // The "Enabled" items are drawn 24 pixels high, "yes" green and "no" red.
  for (const auto& [index, colour] : {std::pair{0, gui::kRed}, std::pair{1, gui::kGreen}}) {
    ui::RecordingPainter item;
    ASSERT_TRUE(popup()->draw(popup()->find(943), item, index));
    EXPECT_EQ(item.ops.back().color, colour);
    EXPECT_EQ(item.ops.back().text, index == 1 ? "yes" : "no");
    EXPECT_EQ(item.ops.front().rect, (ui::Rect{0, 24 * index, 180, 24}));
  }
  ASSERT_TRUE(popup()->click(947));  // an empty message
  EXPECT_EQ(last_box(), "Enter a message (max 16000 UTF-8 bytes) / Введите сообщение (до 16000 байт UTF-8)");
  ASSERT_NE(popup(), nullptr);
  type_in_popup(941, "2");
  ASSERT_TRUE(popup()->click(946));
  ui_.run_posted();
  EXPECT_EQ(gui_->active_popup(), nullptr);
  EXPECT_EQ(scalar("SELECT rate_numerator FROM exchange_rates"), 200000000);
}

TEST_F(RatesPageTest, AReceivedRateOpensReadOnlyWithItsForeignShopSelected) {
  const std::string own = gui_->engine()->node_id();
  sql("INSERT INTO received_exchange_rates(provider_node_id,shop_id,payment_issuer_node_id,"
      "rate_numerator,rate_denominator,payment_limit_minor,enabled,note,updated_at) VALUES('" +
      kPartner + "','their-shop','" + own + "',200000000,100000000,0,1,'[x] hello',5);");
  show(6);
  const ui::Control list = window_->find(1906);
  ASSERT_EQ(window_->table_row_count(list), 1);
  ASSERT_TRUE(window_->mouse(list, ui::MouseButton::right, true, 0, 3));
  ASSERT_NE(popup(), nullptr);
  EXPECT_EQ(popup()->title(), "Rate and conversation");
  for (const int id : {940, 941, 942, 943}) EXPECT_FALSE(popup()->is_enabled(popup()->find(id)));
  EXPECT_FALSE(popup()->find(946));
  EXPECT_TRUE(popup()->find(947));
  const ui::Control shops = popup()->find(940);
  ASSERT_EQ(popup()->list_count(shops), 2);
  EXPECT_EQ(popup()->list_selection(shops), 1);
  EXPECT_EQ(popup()->list_text(shops, 1), "their-shop");
  EXPECT_EQ(popup()->text(popup()->find(941)), "2.00000000");
  EXPECT_EQ(popup()->text(popup()->find(944)), "[x] hello");
  // A provider node id cell opens the transfer form instead.
  ASSERT_TRUE(window_->mouse(list, ui::MouseButton::right, true, 0, 0));
  EXPECT_EQ(popup()->title(), "Context tool");
}

TEST_F(RatesPageTest, ARateRequestNeedsItsFieldsAndTellsItsId) {
  struct Case {
    std::string partner, rate, limit, message;
  };
  const Case refusals[] = {
      {kPartner, "2", "", "Fill in the “Proposed limit” field."},
      {kPartner, "2", "x", "The “Proposed limit” field must be a number with a decimal point and "
                           "no more than 8 decimal places, e.g. 2.00000000"},
      {kPartner, "", "0", "Fill in the “Proposed rate” field."},
      {"", "2", "0", "Fill in the “Partner NODE_ID” field."},
  };
  for (const Case& c : refusals) {
    type(405, c.partner);
    type(407, c.rate);
    type(408, c.limit);
    ASSERT_TRUE(window_->click(410));
    EXPECT_EQ(last_box(), c.message);
  }
  type(405, kPartner);
  type(407, "2");
  type(408, "0");
  ASSERT_TRUE(window_->click(410));
  EXPECT_TRUE(last_box().starts_with("Request sent: rate-request-")) << last_box();
  EXPECT_EQ(ui_.message_boxes.back().spec.icon, ui::MessageIcon::information);
}

}  // namespace
}  // namespace vedevez

namespace vedevez {
namespace {

class MarketplaceTest : public FinancePagesTest {
 protected:
  const std::string kOther = std::string(32, 'c');
  void SetUp() override {
    FinancePagesTest::SetUp();
    sql("INSERT INTO marketplace_results(search_id,owner_node_id,item_id,shop_id,shop_name,name,"
        "price_minor,price_issuer_node_id,quantity_on_hand,fulfillment_details,source_node_id,"
        "discovered_at) VALUES('s1','" + kPartner + "','item-7','shop-1','Tea shop','Tea',15,'" +
        kPartner + "',5,'by post','" + kPartner + "',1);"
        "INSERT INTO marketplace_payment_options VALUES('s1','" + kPartner + "','item-7','" +
        kPartner + "',2,3,0,''),('s1','" + kPartner + "','item-7','" + kOther + "',2,3,29,'');");
    gui_->set_marketplace_search_id("s1");
    show(0);
  }
  void open_item() {
    const ui::Control list = window_->find(217);
    ASSERT_TRUE(list);
    ASSERT_TRUE(window_->mouse(list, ui::MouseButton::right, true, 0, 4));
    ASSERT_NE(popup(), nullptr);
  }
};

TEST_F(MarketplaceTest, OrderAndPayConfirmsTheMaximumPaymentAndPlacesTheOrder) {
  const ui::Control list = window_->find(217);
  ASSERT_EQ(window_->table_row_count(list), 1);
  EXPECT_EQ(window_->table_cell(list, 0, 0), "none");
  EXPECT_EQ(window_->table_cell(list, 0, 6), "0.00000015");
  open_item();
  EXPECT_EQ(popup()->title(), "Order and accompanying payment");
  const ui::Control currency = popup()->find(871);
  ASSERT_EQ(popup()->list_count(currency), 2);
  EXPECT_EQ(popup()->list_text(currency, 0),
            kPartner + " | rate 0.00000002 / 0.00000003 | limit unlimited");
  EXPECT_EQ(popup()->list_text(currency, 1),
            kOther + " | rate 0.00000002 / 0.00000003 | limit 0.00000029");

  const std::string quantity_refusal = "Quantity must be positive and not exceed available stock.";
  for (const std::string quantity : {"", "0", "6", "99999999999999999999"}) {
    type_in_popup(870, quantity);
    ASSERT_TRUE(popup()->click(873));
    EXPECT_EQ(last_box(), quantity_refusal) << quantity;
  }
  type_in_popup(870, "3");
  ASSERT_TRUE(popup()->select(currency, 1));
  ASSERT_TRUE(popup()->click(873));
  EXPECT_EQ(last_box(), "Amount exceeds the limit.");
  EXPECT_EQ(ui_.message_boxes.back().owner, gui_->active_popup());

  ASSERT_TRUE(popup()->select(currency, 0));
  type_in_popup(872, "Main street 1");
  ui_.message_answers.push_back(ui::MessageAnswer::no);
  ASSERT_TRUE(popup()->click(873));
  const ui::RecordedMessageBox confirm = ui_.message_boxes.back();
  EXPECT_EQ(confirm.spec.title, "Confirm order and payment");
  EXPECT_EQ(confirm.spec.text, "Seller: " + kPartner + "\nitem-7\nQuantity: 3\nMaximum payment: "
                               "0.00000030\nCurrency: " + kPartner + "\nMain street 1");
  EXPECT_EQ(scalar("SELECT count(*) FROM orders"), 0);
  ASSERT_NE(popup(), nullptr);
  EXPECT_EQ(popup()->text(popup()->find(870)), "3");

  ui_.message_answers.push_back(ui::MessageAnswer::yes);
  ASSERT_TRUE(popup()->click(873));
  const std::string text = last_box();
  ASSERT_TRUE(text.starts_with("Order and payment queued in Kiv Mail: ord-")) << text;
  EXPECT_EQ(ui_.message_boxes.back().owner, window_);
  Statement read(gui_->engine()->db(), "SELECT order_id,status FROM orders");
  ASSERT_TRUE(read.step_row());
  EXPECT_EQ(text, "Order and payment queued in Kiv Mail: " + read.column_text(0));
  EXPECT_EQ(read.column_text(1), "sent");
  ui_.run_posted();
  EXPECT_EQ(gui_->active_popup(), nullptr);
}

TEST_F(MarketplaceTest, AnEmptySearchShowsFoundZeroWithTheEightHeadings) {
  gui_->set_marketplace_search_id("s-empty");
  show(0);
  const ui::Control list = window_->find(217);
  ASSERT_TRUE(list);
  EXPECT_EQ(window_->table_row_count(list), 0);
  std::vector<std::string> headings;
  for (const ui::TableColumn& column : window_->table_columns(list)) {
    headings.push_back(column.heading);
  }
  EXPECT_EQ(headings, (std::vector<std::string>{"Image", "item_id", "Seller", "Shop", "Name",
                                                "Description", "Price", "Quantity"}));
  bool found_label = false;
  for (const ui::Control control : window_->controls()) {
    found_label = found_label || window_->text(control) == "Found: 0";
  }
  EXPECT_TRUE(found_label);
}

}  // namespace
}  // namespace vedevez
