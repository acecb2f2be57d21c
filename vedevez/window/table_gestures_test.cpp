// What a single and a double right click open on the lists: the lot,
// rate and information lists open nothing on a single one (their double
// right click opens their editor or popup, which a tool under the pointer
// would take), the other lists the context tool or their editor.

#include <gtest/gtest.h>

#include <string>

#include "vedevez/commerce/exchange_lots.h"
#include "vedevez/commerce/shops.h"
#include "vedevez/window/gui_test_support.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;

class TableGesturesTest : public testing::RecordingGuiTest {
 protected:
  void SetUp() override {
    RecordingGuiTest::SetUp();
    own_ = gui_->engine()->node_id();
    sql("INSERT INTO asset_balances(holder_node_id,issuer_node_id,balance_minor,updated_at,"
        "last_transaction_id) VALUES('" +
        own_ + "','" + peer_ + "',5000000000,1,'t');");
    (void)save_exchange_lot(*gui_->engine(), "", peer_, 100000000, 5);
    sql("INSERT INTO exchange_rates(payment_issuer_node_id,rate_numerator,rate_denominator,"
        "updated_at) VALUES('" +
        peer_ + "',150000000,100000000,1);");
    sql("INSERT INTO received_exchange_rates(provider_node_id,payment_issuer_node_id,"
        "rate_numerator,rate_denominator,updated_at) VALUES('" +
        peer_ + "','" + own_ + "',1,1,1);");
    sql("INSERT INTO information_records(info_id,owner_node_id,source_node_id,data_kind,"
        "decryption_state,plaintext,source_type,created_at,updated_at) VALUES('info-1','" +
        own_ + "','" + peer_ + "','text','encrypted','','mail',1,1);");
    save_shop(*gui_->engine(), "books", "Books");
  }

  // The title of the popup that `list` on `page` opens for a right click
  // (twice: a double click) on the cell at row 0, `column`; empty for none.
  std::string right_click(int page, bool lots, int list, int column, bool twice) {
    if (gui_->active_popup() != nullptr) gui_->handle_popup_command(800);
    ui_.run_posted();
    gui_->handle_main_command(gui_id::kFirstTab + page);
    if (lots) gui_->handle_main_command(313);
    const ui::Control control = window_->find(list);
    EXPECT_TRUE(control) << list;
    EXPECT_TRUE(window_->mouse(control, ui::MouseButton::right, twice, 0, column)) << list;
    return gui_->active_popup() != nullptr ? gui_->active_popup()->title() : std::string();
  }

  const std::string peer_ = std::string(32, 'b');
  std::string own_;
};

TEST_F(TableGesturesTest, ASingleRightClickOpensNothingOnTheListsThatTakeADoubleOne) {
  const struct {
    int page;
    bool lots;
    int list;
    int column;
    const char* single;  // what a single right click opens
    const char* twice;   // what a double one opens
  } cases[] = {
      {3, true, 1902, 1, "", "Currency lot editor"},
      {6, false, 1905, 2, "", "Rate and conversation"},
      {6, false, 1906, 3, "", "Rate and conversation"},
      {8, false, 1908, 0, "", "Information container"},
      // The others: the context tool, or the list's own editor.
      {1, false, 1904, 2, "Context tool", ""},
      {3, false, 1900, 0, "Shop editor", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(right_click(c.page, c.lots, c.list, c.column, false), c.single) << c.list;
    const std::string twice = right_click(c.page, c.lots, c.list, c.column, true);
    if (*c.twice != '\0') {
      EXPECT_EQ(twice, c.twice) << c.list;
    }
  }
}

}  // namespace
}  // namespace vedevez
