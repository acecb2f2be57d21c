// The Shops page, the currency lots, the product and shop editors and the
// pictures on the recording backend.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "platform/ui/image.h"
#include "platform/ui/recording_ui.h"
#include "vedevez/commerce/record_images.h"
#include "vedevez/commerce/shops.h"
#include "vedevez/commerce/works.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_test_support.h"
#include "vedevez/window/gui_text.h"
#include "vedevez/window/images.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;
namespace ui = platform::ui;

const std::string kIssuer = std::string(32, 'b');

ui::Image filled(int width, int height) {
  ui::Image image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height),
                      ui::argb(255, 200, 30, 30));
  return image;
}

void write_png(const fs::path& path, int width, int height) {
  std::string error;
  ASSERT_TRUE(ui::write_png_file(filled(width, height), path.string(), &error)) << error;
}

class ShopsPagesTest : public testing::RecordingGuiTest {
 protected:
  // Search "s1" with a JPEG thumbnail ("good"), text that is no picture
  // ("junk") and none ("bare"); the JPEG's bytes.
  std::string store_search_results() {
    std::string error;
    const std::optional<std::string> jpeg = ui::encode_jpeg(filled(240, 360), 90, &error);
    EXPECT_TRUE(jpeg.has_value()) << error;
    sql("INSERT INTO marketplace_results(search_id,owner_node_id,item_id,shop_id,shop_name,name,"
        "price_minor,price_issuer_node_id,quantity_on_hand,fulfillment_details,source_node_id,"
        "discovered_at,thumbnail_image_b64) VALUES"
        "('s1','" + kIssuer + "','good','shop','Shop','Good tea',1,'" + kIssuer + "',1,'','" +
        kIssuer + "',1,'" + base::encode_base64(jpeg.value_or("")) + "'),"
        "('s1','" + kIssuer + "','junk','shop','Shop','Junk',1,'" + kIssuer + "',1,'','" +
        kIssuer + "',1,'" + base::encode_base64(std::string("not a picture")) + "'),"
        "('s1','" + kIssuer + "','bare','shop','Shop','Bare',1,'" + kIssuer + "',1,'','" +
        kIssuer + "',1,'');");
    gui_->set_marketplace_search_id("s1");
    return jpeg.value_or("");
  }
  VedevezEngine& engine() { return *gui_->engine(); }
  std::string cell(int list, int row, int column) {
    return window_->table_cell(window_->find(list), row, column);
  }
  void type(int id, const std::string& text) { ASSERT_TRUE(window_->type(window_->find(id), text)); }
  std::string text(int id) { return window_->text(window_->find(id)); }
  // A right click on the cell of `list` under `heading` in row 0.
  void right_click(int list, const std::string& heading) {
    const ui::Control control = window_->find(list);
    const std::vector<ui::TableColumn> columns = window_->table_columns(control);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].heading == heading) {
        ASSERT_TRUE(window_->mouse(control, ui::MouseButton::right, false, 0, static_cast<int>(i)));
        return;
      }
    }
    FAIL() << heading;
  }
  void add_product(const std::string& item_id) {
    save_shop(engine(), "books", "Books");
    save_shop_item(engine(), "books", item_id, "Book", 100, 5, "");
  }
  std::string stored(const std::string& item_id) {
    Statement read(engine().db(),
                   "SELECT original_image_path||'|'||thumbnail_image_path FROM shop_items WHERE "
                   "item_id=?;");
    read.bind_text(1, item_id);
    return read.step_row() ? read.column_text(0) : "none";
  }
  fs::path node(const std::string& relative) const { return node_.path() / relative; }
};

TEST_F(ShopsPagesTest, AddProductChecksInOrderAndTheRebuiltFormProposesTheNextId) {
  show(3);
  EXPECT_EQ(text(306), "Create a shop first");
  const std::string proposed = text(307);
  EXPECT_EQ(proposed, next_shop_item_id(engine()));
  struct Case {
    const char* quantity;
    const char* price;
    const char* name;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"", "1", "Stamp", "The “Quantity” field must be a non-negative whole number, e.g. 100."},
      {"12abc", "1", "Stamp",
       "The “Quantity” field must be a non-negative whole number, e.g. 100."},
      {"3", "1.123456789", "Stamp",
       "The “Price” field must be a number with a decimal point and no more than 8 decimal "
       "places, e.g. 2.00000000"},
      {"3", "1", "", "Fill in the “Buyer-facing name” field."},
      {"3", "1", "Stamp", "Fill in the “Shop” field."},
  };
  for (const Case& c : cases) {
    type(309, c.quantity);
    type(308, c.price);
    type(310, c.name);
    ASSERT_TRUE(window_->click(312));
    EXPECT_EQ(last_box(), c.message) << c.quantity << " " << c.price << " " << c.name;
  }
  type(300, "post");
  type(301, "Post office");
  ASSERT_TRUE(window_->click(302));
  EXPECT_EQ(last_box(), "Shop saved.");
  EXPECT_EQ(text(306), "post");
  type(310, "Stamp");
  type(309, "3");
  type(308, "2.5");
  ASSERT_TRUE(window_->click(312));
  EXPECT_EQ(last_box(), "Product added: " + proposed);
  EXPECT_EQ(cell(1901, 0, 0), proposed);
  EXPECT_EQ(cell(1901, 0, 4), "2.50000000");
  EXPECT_NE(text(307), proposed);
  EXPECT_EQ(text(307), next_shop_item_id(engine()));
}

TEST_F(ShopsPagesTest, SavePropertiesOnTheWorksPageStoresTheRequestsTerms) {
  save_work(engine(), "dev", "Development");
  const std::string request = save_work_item(engine(), "dev", "", "Translation", 100, 1, "");
  show(4);
  ASSERT_TRUE(window_->click(304));
  EXPECT_EQ(text(317), request);
  ASSERT_TRUE(window_->select(window_->find(318), 2));  // foreign_only
  ASSERT_TRUE(window_->select(window_->find(319), 2));  // online_service
  ASSERT_TRUE(window_->select(window_->find(320), 3));  // service_deposit
  type(321, "Deposit first");
  ASSERT_TRUE(window_->click(322));
  EXPECT_EQ(last_box(), "");
  Statement read(engine().db(),
                 "SELECT payment_mode||'|'||product_type||'|'||fulfillment_type||'|'||"
                 "fulfillment_details FROM work_items WHERE request_id=?;");
  read.bind_text(1, request);
  ASSERT_TRUE(read.step_row());
  EXPECT_EQ(read.column_text(0), "foreign_only|online_service|service_deposit|Deposit first");
}

TEST_F(ShopsPagesTest, LotsRefuseAPartialQuantityAndKeepOneActiveLotPerCurrency) {
  show(3);
  ASSERT_TRUE(window_->click(313));
  EXPECT_EQ(text(315), "No foreign currency in assets");
  sql("INSERT INTO asset_balances(holder_node_id,issuer_node_id,balance_minor,updated_at,"
      "last_transaction_id) VALUES('" + node_.node_id() + "','" + kIssuer +
      "',5000000000,1,'t');");
  gui_->show_page();
  EXPECT_EQ(text(315), kIssuer);
  type(309, "10.5");
  ASSERT_TRUE(window_->click(316));
  EXPECT_EQ(last_box(), "partial quantity");
  type(309, "");
  ASSERT_TRUE(window_->click(316));
  EXPECT_EQ(last_box(), "Fill in the “Currency quantity” field.");
  for (const char* lot : {"lot-1", "lot-2"}) {
    type(309, "10");
    type(307, lot);
    ASSERT_TRUE(window_->click(316));
    EXPECT_EQ(last_box(), std::string("Lot listed: ") + lot);
  }
  const ui::Control list = window_->find(1902);
  ASSERT_EQ(window_->table_row_count(list), 1);
  EXPECT_EQ(cell(1902, 0, 0), "lot-2");

  ASSERT_TRUE(window_->mouse(list, ui::MouseButton::left, true, 0, 0));
  ASSERT_NE(popup(), nullptr);
  EXPECT_EQ(popup()->title(), "Currency lot editor");
  EXPECT_EQ(popup()->text(popup()->find(1151)), "10");
  ASSERT_TRUE(popup()->type(popup()->find(1151), "0"));
  ASSERT_TRUE(popup()->click(1152));
  EXPECT_EQ(last_box(), "Exchange rate and available quantity must be positive");
  ASSERT_NE(popup(), nullptr);
  ASSERT_TRUE(popup()->click(1153));
  EXPECT_EQ(popup(), nullptr);
  EXPECT_EQ(window_->table_row_count(window_->find(1902)), 0);
  ASSERT_TRUE(window_->click(314));
  EXPECT_TRUE(window_->find(1900));
}

TEST_F(ShopsPagesTest, TheShopEditorOffersEightOtherRecipientsAndNeedsOneTicked) {
  std::string route = node_.node_id() + " 127.0.0.1:1\n";
  for (char c = '0'; c <= '9'; ++c) {
    route += std::string(32, c) + " 127.0.0.1:" + std::to_string(1000 + c) + "\n";
  }
  testing::write_file(node("bootstrap.dat"), route);
  save_shop(engine(), "books", "Books");
  show(3);
  right_click(1900, "name");
  ASSERT_NE(popup(), nullptr);
  EXPECT_FALSE(popup()->is_enabled(popup()->find(820)));
  EXPECT_TRUE(popup()->is_enabled(popup()->find(821)));
  EXPECT_FALSE(popup()->is_enabled(popup()->find(823)));
  EXPECT_FALSE(popup()->find(804));

  right_click(1900, "shop_id");
  ASSERT_NE(popup(), nullptr);
  ASSERT_EQ(gui_->shop_copy_recipients().size(), 8u);
  for (int i = 0; i < 8; ++i) {
    const std::string id(32, static_cast<char>('0' + i));
    EXPECT_EQ(gui_->shop_copy_recipients()[static_cast<std::size_t>(i)], id);
    EXPECT_TRUE(popup()->text(popup()->find(900 + i)).starts_with(id + "  127.0.0.1:"));
  }
  EXPECT_FALSE(popup()->find(908));
  ASSERT_TRUE(popup()->click(804));
  EXPECT_EQ(last_box(), "select at least one master/bootstrap recipient");

  ASSERT_TRUE(popup()->type(popup()->find(821), "Old books"));
  ASSERT_TRUE(popup()->click(801));
  EXPECT_EQ(popup(), nullptr);
  EXPECT_EQ(cell(1900, 0, 1), "Old books");
}

TEST_F(ShopsPagesTest, TheProductEditorEnablesTheClickedFieldOrEverything) {
  add_product("book-1");
  show(3);
  right_click(1901, "name");
  ASSERT_NE(popup(), nullptr);
  EXPECT_EQ(popup()->title(), "Product editor");
  for (const int id : {840, 841, 843, 844, 845, 846, 850, 851, 854}) {
    EXPECT_FALSE(popup()->is_enabled(popup()->find(id))) << id;
  }
  EXPECT_TRUE(popup()->is_enabled(popup()->find(842)));
  EXPECT_FALSE(popup()->find(855));
  EXPECT_FALSE(popup()->find(803));
  EXPECT_EQ(popup()->rect(popup()->find(800)).y, 558);
  ASSERT_TRUE(popup()->type(popup()->find(842), "Atlas"));
  ASSERT_TRUE(popup()->click(802));
  EXPECT_EQ(popup(), nullptr);
  EXPECT_EQ(cell(1901, 0, 2), "Atlas");

  right_click(1901, "item_id");
  ASSERT_NE(popup(), nullptr);
  EXPECT_EQ(popup()->rect(popup()->find(800)).y, 600);
  ASSERT_TRUE(popup()->click(802));
  EXPECT_EQ(last_box(), "Select at least one product image: large or thumbnail.");
  write_png(home_.path() / "atlas.png", 480, 720);
  ASSERT_TRUE(popup()->type(popup()->find(850), (home_.path() / "atlas.png").string()));
  ASSERT_TRUE(popup()->type(popup()->find(845), "12abc"));
  ASSERT_TRUE(popup()->click(802));
  EXPECT_EQ(last_box(), "partial quantity");
  ASSERT_NE(popup(), nullptr);
  ASSERT_TRUE(popup()->click(803));
  EXPECT_EQ(cell(1901, 0, 13), "0");
}

TEST_F(ShopsPagesTest, ALargeImageAloneGivesTheCopyAndAnExactThumbnail) {
  add_product("shoe-7");
  const fs::path source = home_.path() / "boot.JPEG";
  {
    std::string error;
    const std::optional<std::string> jpeg = ui::encode_jpeg(filled(1000, 1000), 90, &error);
    ASSERT_TRUE(jpeg.has_value()) << error;
    testing::write_file(source, *jpeg);
  }
  show(3);
  ASSERT_TRUE(window_->click(305));
  type(324, source.string());
  ASSERT_TRUE(window_->click(328));
  EXPECT_EQ(last_box(), "Images saved inside the Node: SMALLIMG/shoe-7-240x360.jpg");
  EXPECT_EQ(stored("shoe-7"), "IMG/shoe-7.jpg|SMALLIMG/shoe-7-240x360.jpg");
  EXPECT_TRUE(fs::is_regular_file(node("IMG/shoe-7.jpg")));
  std::string error;
  EXPECT_EQ(ui::read_image_size(node("SMALLIMG/shoe-7-240x360.jpg").string(), &error),
            (ui::ImageSize{240, 360}));
  EXPECT_LE(fs::file_size(node("SMALLIMG/shoe-7-240x360.jpg")), kMaxProductImageBytes);

  // The same again: new names, the first files untouched.
  const auto pair = gui_->import_item_images("shoe-7", source.string(), "", window_);
  EXPECT_EQ(pair.first, "IMG/shoe-7-1.jpg");
  EXPECT_EQ(pair.second, "SMALLIMG/shoe-7-1-240x360.jpg");
  // A derived name does not replace a file either.
  write_png(node("IMG/boot.png"), 400, 400);
  testing::write_file(node("SMALLIMG/boot-240x360.jpg"), "someone else's");
  const auto derived = gui_->import_item_images("shoe-7", "IMG/boot.png", "", window_);
  EXPECT_EQ(derived.first, "IMG/boot.png");
  EXPECT_EQ(derived.second, "SMALLIMG/boot-1-240x360.jpg");
  EXPECT_EQ(testing::read_file(node("SMALLIMG/boot-240x360.jpg")), "someone else's");
}

TEST_F(ShopsPagesTest, ChosenFilesAreRefusedAtTheirLimits) {
  const fs::path dir = home_.path();
  testing::write_file(dir / "exact.png", std::string(kMaxProductImageBytes, 'x'));
  testing::write_file(dir / "over.png", std::string(kMaxProductImageBytes + 1, 'x'));
  testing::write_file(dir / "photo.bmp", "BM");
  write_png(dir / "wide.png", 50001, 1);
  write_png(dir / "widest.png", 50000, 1);
  struct Case {
    std::string large;
    std::string message;
  };
  const std::vector<Case> cases = {
      {(dir / "exact.png").string(), "cannot open image"},
      {(dir / "over.png").string(), "Large image must not exceed 1 MB."},
      {(dir / "photo.bmp").string(), "Large image: only GIF, JPG and PNG are allowed."},
      {"pics/a.png", "File not found: Large image."},
      {(dir / "wide.png").string(), "Invalid image dimensions."},
  };
  for (const Case& c : cases) {
    try {
      (void)gui_->import_item_images("r", c.large, "", window_);
      ADD_FAILURE() << c.large;
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << c.large << ": " << e.what();
    }
  }
  // A record id that is not one plain name never names a file.
  write_png(dir / "fine.png", 10, 10);
  for (const char* record : {"../../evil", "a/b", ".."}) {
    try {
      (void)gui_->import_item_images(record, (dir / "fine.png").string(), "", window_);
      ADD_FAILURE() << record;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "invalid item_id") << record;
    }
  }
  EXPECT_TRUE(fs::is_empty(node("IMG")));
  EXPECT_EQ(load_product_image_size(dir / "widest.png", true), (ui::ImageSize{50000, 1}));
  // A long strip still gives a 240 x 360 thumbnail.
  convert_product_image(dir / "widest.png", dir / "strip.jpg", true);
  std::string error;
  EXPECT_EQ(ui::read_image_size((dir / "strip.jpg").string(), &error), (ui::ImageSize{240, 360}));
}

TEST_F(ShopsPagesTest, AWrongThumbnailIsConvertedOnlyAfterYes) {
  write_png(home_.path() / "square.png", 400, 400);
  ui_.message_answers.push_back(ui::MessageAnswer::no);
  try {
    (void)gui_->import_item_images("r", "", (home_.path() / "square.png").string(), window_);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "Images were not saved because the thumbnail does not meet the requirements.");
  }
  EXPECT_TRUE(fs::is_empty(node("SMALLIMG")));
  ui_.message_answers.push_back(ui::MessageAnswer::yes);
  const auto pair =
      gui_->import_item_images("r", "", (home_.path() / "square.png").string(), window_);
  EXPECT_EQ(pair, (std::pair<std::string, std::string>{"", "SMALLIMG/r-240x360.jpg"}));
  EXPECT_EQ(resolve_node_relative_path(node_.path(), (node("IMG") / "x.png").string(), "IMG"),
            "IMG/x.png");
  EXPECT_EQ(resolve_node_relative_path(node_.path(), "../IMG/x.png", "IMG"), std::nullopt);
}

TEST_F(ShopsPagesTest, DeletingImagesRemovesOnlyUnsharedFilesInsideTheNodeFolders) {
  add_product("only-thumb");
  save_shop_item(engine(), "books", "twin", "Twin", 1, 1, "");
  save_shop_item(engine(), "books", "climber", "Climber", 1, 1, "");
  fs::create_directories(node("IMG"));
  fs::create_directories(node("SMALLIMG"));
  testing::write_file(node("SMALLIMG/a-240x360.jpg"), "a");
  testing::write_file(node("SMALLIMG/shared-240x360.jpg"), "s");
  testing::write_file(node("IMG/a.png"), "keep");
  set_shop_item_images(engine(), "only-thumb", "", "SMALLIMG/a-240x360.jpg");
  set_shop_item_images(engine(), "twin", "", "smallimg\\shared-240x360.jpg");
  set_shop_item_images(engine(), "climber", "IMG/../vedevez_v2.sqlite",
                       "SMALLIMG/shared-240x360.jpg");

  show(3);
  ASSERT_TRUE(window_->click(305));
  const auto choose = [&](const std::string& item) {
    const ui::Control selector = window_->find(323);
    for (int i = 0; i < window_->list_count(selector); ++i) {
      if (window_->list_text(selector, i) == item) window_->list_select(selector, i);
    }
  };
  choose("only-thumb");
  ui_.message_answers.push_back(ui::MessageAnswer::no);
  ASSERT_TRUE(window_->click(329));
  EXPECT_EQ(stored("only-thumb"), "|SMALLIMG/a-240x360.jpg");
  ui_.message_answers.push_back(ui::MessageAnswer::yes);
  choose("only-thumb");
  ASSERT_TRUE(window_->click(329));
  EXPECT_EQ(ui_.message_boxes.back().spec.icon, ui::MessageIcon::question);
  EXPECT_EQ(stored("only-thumb"), "|");
  EXPECT_FALSE(fs::exists(node("SMALLIMG/a-240x360.jpg")));
  EXPECT_TRUE(fs::exists(node("IMG/a.png")));
  choose("only-thumb");
  ASSERT_TRUE(window_->click(329));
  EXPECT_EQ(last_box(), "This record has no saved images.");

  // ".." names nothing; a thumbnail another product still shows stays.
  ui_.message_answers.push_back(ui::MessageAnswer::yes);
  choose("climber");
  ASSERT_TRUE(window_->click(329));
  EXPECT_EQ(stored("climber"), "|");
  EXPECT_TRUE(fs::exists(node("vedevez_v2.sqlite")));
  EXPECT_TRUE(fs::exists(node("SMALLIMG/shared-240x360.jpg")));
}

TEST_F(ShopsPagesTest, TheViewerShowsAReceivedThumbnailOrSaysWhy) {
  const std::string jpeg = store_search_results();
  gui_->show_image_viewer(kIssuer, "bare");
  EXPECT_EQ(last_box(), "No image was received for this product.");
  gui_->show_image_viewer(kIssuer, "junk");
  EXPECT_EQ(last_box(), "The image could not be opened.");
  gui_->show_image_viewer(kIssuer, "good");
  ASSERT_NE(popup(), nullptr);
  EXPECT_EQ(popup()->title(), "Good tea");
  EXPECT_EQ(popup()->client_size(), (ui::Size{300, 455}));
  const std::optional<ui::Image> half = make_thumbnail_bitmap(base::encode_base64(jpeg), 120, 180);
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ(half->width, 120);
}

TEST_F(ShopsPagesTest, ResultsAndTheOrderDialogShowTheSellersPictureOrNoImage) {
  store_search_results();
  // The result list: a 24 x 36 picture on the decodable row only.
  show(0);
  const ui::RecordedControl* results = window_->state(217);
  ASSERT_NE(results, nullptr);
  ASSERT_EQ(results->rows.size(), 3u);  // bare, good, junk
  ASSERT_EQ(results->row_images.size(), 1u);
  EXPECT_EQ(results->row_images.begin()->first, 1);
  EXPECT_EQ(results->row_images.begin()->second.width, 24);
  EXPECT_EQ(results->row_images.begin()->second.height, 36);
  EXPECT_EQ(results->rows[0][0], "none");
  EXPECT_EQ(results->rows[2][0], "open");
  // The control at the picture's place: a picture with the bitmap, or the text.
  const auto picture_place = [&]() -> const ui::RecordedControl* {
    for (ui::Control c : popup()->controls()) {
      const ui::RecordedControl* state = popup()->state(c);
      if (state->spec.rect.x == 20 && state->spec.rect.y == 20) return state;
    }
    return nullptr;
  };
  gui_->show_order_and_pay(kIssuer, "good");
  ASSERT_NE(popup(), nullptr);
  const ui::RecordedControl* shown = picture_place();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->spec.kind, ui::ControlKind::picture);
  EXPECT_EQ(shown->image.width, 120);
  EXPECT_EQ(shown->image.height, 180);
  ASSERT_TRUE(popup()->click(800));
  gui_->show_order_and_pay(kIssuer, "junk");
  ASSERT_NE(popup(), nullptr);
  shown = picture_place();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->spec.kind, ui::ControlKind::label);
  EXPECT_EQ(shown->text, "No image");
}

}  // namespace
}  // namespace vedevez
