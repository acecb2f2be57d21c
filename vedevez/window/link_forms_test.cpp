// Queued kiv:// links and their forms on the recording backend: one form at
// a time, the payment form's checks, the chat and mail drafts, buy links
// that open the order dialog at once or wait in their lookup, and the
// hand-over records of a second start.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "platform/ui/recording_ui.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_test_support.h"
#include "vedevez/window/gui_text.h"
#include "vedevez/window/single_instance.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;

const std::string kSeller = std::string(32, 'b');
const std::string kOther = std::string(32, 'c');

class LinkFormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::pin_test_environment(home_.path());
    testing::write_file(node_.path() / kLanguageFile, "en");
    gui_ = std::make_unique<Gui>(ui_, testing::options_without_rerur(node_, &now_));
    gui_->open("");
    window_ = ui_.last_window();
    ASSERT_NE(gui_->engine(), nullptr);
    own_ = gui_->engine()->node_id();
  }

  void sql(const std::string& text) { exec_sql(gui_->engine()->db(), text); }
  std::int64_t scalar(const std::string& text) {
    Statement statement(gui_->engine()->db(), text);
    return statement.step_row() ? statement.column_int64(0) : -1;
  }
  std::int64_t bus_sends() {
    Database bus;
    open_database(bus, (node_.path() / "program_bus.sqlite").string());
    Statement count(bus.get(), "SELECT count(*) FROM bus_messages WHERE command='send'");
    return count.step_row() ? count.column_int64(0) : -1;
  }
  // Queues `link` as a second start would and serves the queue.
  bool hand_over(const std::string& link) {
    const bool taken = gui_->queue_copydata_request(kHandOverTag, link + std::string(1, '\0'));
    ui_.run_posted();
    return taken;
  }
  ui::RecordingWindow* popup() const {
    return dynamic_cast<ui::RecordingWindow*>(gui_->active_popup());
  }
  void type(int id, const std::string& text) { ASSERT_TRUE(popup()->type(popup()->find(id), text)); }
  std::string field(int id) const { return popup()->text(popup()->find(id)); }
  std::string last_box() const {
    return ui_.message_boxes.empty() ? std::string() : ui_.message_boxes.back().spec.text;
  }
  void close_form() {
    ASSERT_TRUE(popup()->click(800));
    ui_.run_posted();
    ASSERT_EQ(popup(), nullptr);
  }
  // A result of search `search` from `seller`: `price` minor units, 5 in
  // stock, paid in the seller's units at 1/3.
  void add_result(const std::string& search, const std::string& seller, std::int64_t price) {
    sql("INSERT INTO marketplace_results(search_id,owner_node_id,item_id,shop_id,shop_name,name,"
        "price_minor,price_issuer_node_id,quantity_on_hand,fulfillment_details,source_node_id,"
        "discovered_at) VALUES('" + search + "','" + seller + "','item-7','shop-1','Tea shop',"
        "'Tea'," + std::to_string(price) + ",'" + seller + "',5,'by post','" + seller + "',1);"
        "INSERT INTO marketplace_payment_options VALUES('" + search + "','" + seller +
        "','item-7','" + seller + "',1,3,0,'');");
  }

  testing::ScratchFolder home_;
  test_support::TestNode node_;
  std::int64_t now_ = 1700000000;
  ui::RecordingBackend ui_;
  std::unique_ptr<Gui> gui_;
  ui::RecordingWindow* window_ = nullptr;
  std::string own_;
};

TEST_F(LinkFormsTest, LinksOpenOneAfterAnotherAsEachFormCloses) {
  ASSERT_TRUE(hand_over("kiv://pay?amount=1.5"));
  ASSERT_NE(popup(), nullptr);
  EXPECT_EQ(popup()->title(), "Payment from a web page");
  EXPECT_FALSE(window_->is_window_enabled());
  ASSERT_TRUE(hand_over("kiv://chat?node_id=" + kSeller + "&message=hi"));
  EXPECT_EQ(popup()->title(), "Payment from a web page");
  EXPECT_EQ(gui_->pending_links().size(), 1u);

  close_form();
  EXPECT_TRUE(window_->is_window_enabled());
  gui_->on_timer();
  gui_->process_pending_links();
  ASSERT_NE(popup(), nullptr);
  EXPECT_EQ(popup()->title(), "Chat — browser draft");
  EXPECT_EQ(field(5015), kSeller);
  EXPECT_EQ(field(5016), "hi");
  // Esc closes a form as Cancel does.
  ASSERT_TRUE(popup()->press(popup()->find(5016), ui::Key::escape));
  ui_.run_posted();
  EXPECT_EQ(popup(), nullptr);
  EXPECT_TRUE(window_->is_window_enabled());
}

TEST_F(LinkFormsTest, ARefusedLinkIsShownAndDropped) {
  ASSERT_TRUE(hand_over("kiv://shop?good=A"));
  EXPECT_EQ(last_box(), "Команда kiv:// пока не поддерживается / Unsupported kiv:// command");
  EXPECT_EQ(ui_.message_boxes.back().spec.icon, ui::MessageIcon::error);
  ASSERT_TRUE(hand_over("kiv://buy?good=A-1"));
  EXPECT_EQ(last_box(), kInvalidLinkText);
  EXPECT_EQ(popup(), nullptr);
  EXPECT_TRUE(gui_->pending_links().empty());
}

TEST_F(LinkFormsTest, ThePayFormChecksItsFieldsBeforeItAsks) {
  ASSERT_TRUE(hand_over("kiv://pay?currency=YOU&receiver=" + own_ +
                        "&amount=2&good=book&quantity=2"));
  ASSERT_NE(popup(), nullptr);
  EXPECT_EQ(field(5019), own_);
  EXPECT_EQ(field(5020), own_);
  EXPECT_EQ(field(5023), "good=book\r\nquantity=2");
  const struct {
    int id;
    std::string text;
    std::string refusal;
  } steps[] = {
      {5021, own_, "Enter the full currency ID and a different receiver."},
      {5021, kSeller, ""},
      {5022, "2x", std::string(kInvalidLinkText)},
      {5022, std::string(129, '1'), std::string(kInvalidLinkText)},
      {5022, "0", "Enter a positive amount (up to 8 decimal places)."},
      {5019, kOther, "Only the current node can pay. Click My ID."},
  };
  for (const auto& step : steps) {
    type(step.id, step.text);
    if (step.refusal.empty()) continue;
    const std::size_t boxes = ui_.message_boxes.size();
    ASSERT_TRUE(popup()->click(5026));
    ASSERT_EQ(ui_.message_boxes.size(), boxes + 1) << step.text;
    EXPECT_EQ(last_box(), step.refusal) << step.text;
    EXPECT_EQ(ui_.message_boxes.back().owner, gui_->active_popup());
  }
  ASSERT_TRUE(popup()->click(5024));
  EXPECT_EQ(field(5019), own_);
  // A foreign currency needs a balance.
  type(5020, kOther);
  type(5022, "1.5");
  ASSERT_TRUE(popup()->click(5026));
  EXPECT_EQ(last_box(), "Insufficient selected units in the local balance.");

  ASSERT_TRUE(popup()->click(5025));
  EXPECT_EQ(field(5020), own_);
  ui_.message_answers.push_back(ui::MessageAnswer::no);
  ASSERT_TRUE(popup()->click(5026));
  EXPECT_EQ(ui_.message_boxes.back().spec.title, "Confirm payment");
  EXPECT_EQ(last_box(), "Payer: " + own_ + "\nCurrency: " + own_ + "\nReceiver: " + kSeller +
                            "\nTotal amount: 1.50000000\n\ngood=book\r\nquantity=2");
  EXPECT_EQ(scalar("SELECT count(*) FROM transaction_rows"), 0);
  ui_.message_answers.push_back(ui::MessageAnswer::yes);
  ASSERT_TRUE(popup()->click(5026));
  EXPECT_TRUE(last_box().starts_with("Payment request processed locally. Check delivery and "
                                     "registration in history. ID: "))
      << last_box();
  ui_.run_posted();
  EXPECT_EQ(popup(), nullptr);
  EXPECT_TRUE(window_->is_window_enabled());
}

TEST_F(LinkFormsTest, AChatDraftIsOneLineAndAMailDraftIsQueued) {
  ASSERT_TRUE(hand_over("kiv://chat?node_id=" + kSeller + "&message=two%0Alines"));
  ui_.message_answers.push_back(ui::MessageAnswer::yes);
  ASSERT_TRUE(popup()->click(5017));
  EXPECT_EQ(last_box(), "Enter a single-line message for Windows Chat.");
  type(5016, "one line");
  ui_.message_answers.push_back(ui::MessageAnswer::yes);
  ASSERT_TRUE(popup()->click(5017));
  // No rerur runs here.
  EXPECT_EQ(last_box(), "Chat transport unavailable. The draft remains open.");
  close_form();

  const std::int64_t before = bus_sends();
  ASSERT_TRUE(hand_over("kiv://mail?node_id=" + kSeller + "&message=two%0Alines"));
  ui_.message_answers.push_back(ui::MessageAnswer::no);
  ASSERT_TRUE(popup()->click(5017));
  EXPECT_EQ(ui_.message_boxes.back().spec.title, "Confirm sending");
  EXPECT_EQ(last_box(), "mail\n" + kSeller + "\n\ntwo\r\nlines");
  EXPECT_EQ(bus_sends(), before);
  ui_.message_answers.push_back(ui::MessageAnswer::yes);
  ASSERT_TRUE(popup()->click(5017));
  EXPECT_EQ(last_box(), "Passed to local transport. Recipient delivery is not yet confirmed.");
  EXPECT_EQ(bus_sends(), before + 1);
}

TEST_F(LinkFormsTest, ABuyLinkOfAKnownItemOpensTheOrderDialogWithItsQuantity) {
  add_result("s1", kSeller, 200000000);
  ASSERT_TRUE(hand_over("kiv://buy?good=item-7&quantity=3"));
  ASSERT_NE(popup(), nullptr);
  EXPECT_EQ(popup()->title(), "Order and accompanying payment");
  EXPECT_EQ(gui_->marketplace_search_id(), "s1");
  EXPECT_FALSE(window_->is_window_enabled());
  EXPECT_EQ(field(870), "3");
  ASSERT_TRUE(popup()->select(popup()->find(871), 0));
  ui_.message_answers.push_back(ui::MessageAnswer::no);
  ASSERT_TRUE(popup()->click(873));
  EXPECT_NE(last_box().find("\nMaximum payment: 2.00000000\n"), std::string::npos) << last_box();
  // Quantity 0 is refused before any question.
  type(870, "0");
  const std::size_t boxes = ui_.message_boxes.size();
  ASSERT_TRUE(popup()->click(873));
  ASSERT_EQ(ui_.message_boxes.size(), boxes + 1);
  EXPECT_NE(ui_.message_boxes.back().spec.icon, ui::MessageIcon::question);
  EXPECT_EQ(scalar("SELECT count(*) FROM orders"), 0);
  close_form();
  EXPECT_TRUE(window_->is_window_enabled());

  add_result("s2", kOther, 100);
  ASSERT_TRUE(hand_over("kiv://buy?good=item-7&quantity=1"));
  EXPECT_EQ(popup(), nullptr);
  EXPECT_EQ(last_box(),
            "Several sellers have this item ID. Select the product manually in Marketplace.");
}

TEST_F(LinkFormsTest, AnUnknownItemWaitsInItsLookupAndSearchesOnlyOnTheButton) {
  const std::string good = kSeller + "-item-7";
  ASSERT_TRUE(hand_over("kiv://buy?good=" + good + "&quantity=2"));
  ASSERT_NE(popup(), nullptr);
  EXPECT_EQ(popup()->title(), "Purchase — product lookup");
  ASSERT_TRUE(gui_->waiting_buy_link());
  EXPECT_EQ(scalar("SELECT count(*) FROM marketplace_searches"), 0);
  gui_->process_pending_links();
  EXPECT_EQ(popup()->title(), "Purchase — product lookup");

  ASSERT_TRUE(popup()->click(5018));
  EXPECT_EQ(scalar("SELECT count(*) FROM marketplace_searches"), 1);
  std::string search;
  {
    Statement read(gui_->engine()->db(), "SELECT search_id, owner_node_id FROM marketplace_searches");
    ASSERT_TRUE(read.step_row());
    search = read.column_text(0);
    EXPECT_EQ(read.column_text(1), kSeller);
  }
  EXPECT_EQ(gui_->waiting_buy_search_id(), search);

  // The seller's answer arrives: the next call replaces the lookup.
  sql("INSERT INTO marketplace_results(search_id,owner_node_id,item_id,shop_id,shop_name,name,"
      "price_minor,price_issuer_node_id,quantity_on_hand,fulfillment_details,source_node_id,"
      "discovered_at) VALUES('" + search + "','" + kSeller + "','" + good +
      "','shop-1','Tea shop','Tea',5,'" + kSeller + "',5,'','" + kSeller + "',2);");
  gui_->process_pending_links();
  ui_.run_posted();
  ASSERT_NE(popup(), nullptr);
  EXPECT_EQ(popup()->title(), "Order and accompanying payment");
  EXPECT_EQ(field(870), "2");
  EXPECT_FALSE(gui_->waiting_buy_link());
  close_form();

  // An item of one owner's catalogue copy is searched at that owner.
  sql("INSERT INTO catalog_items(owner_node_id,item_id,shop_id,sku,name,price_minor,"
      "price_issuer_node_id,quantity_on_hand,payment_mode,product_type,fulfillment_type,"
      "published_at,received_from_node_id,updated_at) VALUES('" + kOther + "','other-item',"
      "'shop-2','sku','Cup',1,'" + kOther + "',1,'native_only','physical','physical_address',1,'" +
      kOther + "',1);");
  ASSERT_TRUE(hand_over("kiv://buy?good=other-item&quantity=1"));
  ASSERT_TRUE(gui_->waiting_buy_link());
  ASSERT_TRUE(popup()->click(5018));
  {
    Statement owner(gui_->engine()->db(),
                    "SELECT owner_node_id FROM marketplace_searches WHERE search_id=?");
    owner.bind_text(1, gui_->waiting_buy_search_id());
    ASSERT_TRUE(owner.step_row()) << last_box();
    EXPECT_EQ(owner.column_text(0), kOther);
  }
  // Closing the lookup drops the waiting link.
  close_form();
  gui_->process_pending_links();
  EXPECT_FALSE(gui_->waiting_buy_link());
}

TEST_F(LinkFormsTest, HandOverRecordsAreCheckedBeforeTheyQueue) {
  const std::string link = "kiv://pay";
  const struct {
    std::uint32_t tag;
    std::string data;
  } refused[] = {
      {0x4B495632, link + std::string(1, '\0')},
      {kHandOverTag, std::string(1, '\0')},
      {kHandOverTag, link},
      {kHandOverTag, "kiv:" + std::string(1, '\0') + "//pay" + std::string(1, '\0')},
      {kHandOverTag, std::string(16385, 'k') + std::string(1, '\0')},
  };
  for (const auto& record : refused) {
    EXPECT_FALSE(gui_->queue_copydata_request(record.tag, record.data)) << record.data.size();
  }
  EXPECT_TRUE(gui_->pending_links().empty());
  EXPECT_TRUE(
      gui_->queue_copydata_request(kHandOverTag, std::string(16384, 'k') + std::string(1, '\0')));
  for (int i = 1; i < 16; ++i) {
    EXPECT_TRUE(gui_->queue_copydata_request(kHandOverTag, link + std::string(1, '\0')));
  }
  EXPECT_FALSE(gui_->queue_copydata_request(kHandOverTag, link + std::string(1, '\0')));
  EXPECT_EQ(gui_->pending_links().size(), 16u);
  EXPECT_EQ(gui_->pending_links().front().size(), 16384u);

  // A window not shown yet takes nothing.
  Gui starting(ui_, testing::options_without_rerur(node_, &now_));
  EXPECT_FALSE(starting.queue_copydata_request(kHandOverTag, link + std::string(1, '\0')));
}

}  // namespace
}  // namespace vedevez
