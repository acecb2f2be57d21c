// The product editor and the shop editor popups. The clicked column of the
// list decides what may be edited: the key column unlocks every field and
// the deletions (product) or the catalogue copies (shop); any other column
// only its own field.

#include <array>
#include <tuple>
#include <stdexcept>

#include "vedevez/commerce/catalog.h"
#include "vedevez/commerce/shops.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/window/contacts_cache.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_internal.h"
#include "vedevez/window/item_terms.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;

constexpr int kClose = 800;
constexpr int kSaveShop = 801;
constexpr int kSaveItem = 802;
constexpr int kDeleteItem = 803;
constexpr int kSendCopies = 804;
constexpr int kDeleteImages = 855;
constexpr int kFirstRecipient = 900;
constexpr std::size_t kMaxRecipients = 8;

constexpr std::string_view kAllShops = "SELECT shop_id FROM shops ORDER BY shop_id;";

}  // namespace

void Gui::show_item_editor(std::string_view item_id, std::string_view column) {
  std::vector<std::string> row;
  {
    Database db = open_vedevez_database(node_directory_);
    Statement read(db.get(),
                   "SELECT item_id,shop_id,name,description,price_minor,quantity_on_hand,"
                   "payment_mode,product_type,\nfulfillment_type,fulfillment_details,"
                   "original_image_path,thumbnail_image_path,active FROM shop_items WHERE "
                   "item_id=?;");
    read.bind_text(1, item_id);
    if (!read.step_row()) return;
    for (int i = 0; i < 13; ++i) {
      row.push_back(read.column_is_null(i) ? std::string() : read.column_text(i));
    }
    row[4] = format_minor_amount(read.column_int64(4));
  }
  const std::vector<std::string> shops = query_text_column(node_directory_, kAllShops);
  ui::Window& popup = open_popup(tr_string("Редактор товара", "Product editor"), {820, 735}, true);
  popup_record_id_ = std::string(item_id);
  popup_column_ = std::string(column);
  shop_copy_recipients_.clear();
  const bool unlocked = column == "item_id";
  const auto enabled = [&](std::string_view own) { return unlocked || column == own; };
  const auto label = [this](std::string text, int y) { add_popup_label(text, {18, y, 190, 24}); };
  const auto field = [&](int id, std::string_view own, const std::string& text, ui::Rect rect) {
    ui::ControlSpec spec = spec_of(ui::ControlKind::edit, id, text, rect);
    spec.tab_stop = true;
    popup.set_enabled(add_popup_control(spec), enabled(own));
  };
  const auto selector = [&](int id, std::string_view own, const std::vector<std::string>& captions,
                            const std::vector<std::string>& codes, const std::string& stored,
                            int y) {
    ui::ControlSpec spec = spec_of(ui::ControlKind::combo_box, id, "", {215, y - 2, 555, 240});
    spec.tab_stop = true;
    spec.vertical_scroll_bar = true;
    const ui::Control combo = add_popup_control(spec);
    int selected = 0;
    for (std::size_t i = 0; i < captions.size(); ++i) {
      (void)popup.list_add(combo, captions[i]);
      if (codes[i] == stored) selected = static_cast<int>(i);
    }
    popup.list_select(combo, selected);
    popup.set_enabled(combo, enabled(own));
  };
  const auto file_row = [&](int id, std::string_view own, const std::string& text, int y) {
    field(id, own, text, {215, y - 2, 430, 28});
    ui::ControlSpec browse = spec_of(ui::ControlKind::push_button, id + 1,
                                     tr_string("Обзор…", "Browse…"), {652, y - 4, 118, 30});
    browse.tab_stop = true;
    popup.set_enabled(add_popup_control(browse), enabled(own));
  };
  const auto captions = [this](const auto& table) { return captions_of(table, english_); };

  label("item_id", 20);
  field(840, "item_id", row[0], {215, 18, 555, 28});
  label("shop_id", 56);
  selector(841, "shop_id", shops, shops, row[1], 56);
  label(tr_string("Название", "Name"), 92);
  field(842, "name", row[2], {215, 90, 555, 28});
  label(tr_string("Описание", "Description"), 128);
  field(843, "description", row[3], {215, 126, 555, 28});
  label(tr_string("Цена", "Price"), 164);
  field(844, "price_minor", row[4], {215, 162, 555, 28});
  label(tr_string("Количество", "Quantity"), 200);
  field(845, "quantity_on_hand", row[5], {215, 198, 555, 28});
  label(tr_string("Какими единицами платить", "Accepted payment units"), 236);
  selector(846, "payment_mode", captions(kPaymentModeCaptions), words_of(kPaymentModeWords), row[6],
           236);
  label(tr_string("Тип товара или услуги", "Product or service type"), 272);
  selector(847, "product_type", captions(kProductTypeCaptions), words_of(kProductTypeWords), row[7],
           272);
  label(tr_string("Способ доставки/исполнения", "Delivery/fulfilment"), 308);
  selector(848, "fulfillment_type", captions(kFulfillmentTypeCaptions),
           words_of(kFulfillmentTypeWords), row[8], 308);
  label(tr_string("Подробности исполнения", "Fulfilment details"), 344);
  field(849, "fulfillment_details", row[9], {215, 342, 555, 28});
  label(tr_string("Большая картинка", "Large image"), 380);
  file_row(850, "original_image_path", row[10], 380);
  label(tr_string("Малая картинка", "Small image"), 416);
  file_row(852, "thumbnail_image_path", row[11], 416);
  label(tr_string("Активен", "Active"), 456);
  ui::ControlSpec active = spec_of(ui::ControlKind::check_box, 854, "", {215, 452, 28, 28});
  active.tab_stop = true;
  const ui::Control box = add_popup_control(active);
  popup.set_checked(box, row[12] != "0");
  popup.set_enabled(box, enabled("active"));
  add_popup_label(tr_string("ITEM_ID открывает все поля и удаление; остальные ячейки — только "
                            "выбранное поле.",
                            "ITEM_ID opens all fields and deletion; other cells enable only the "
                            "selected field."),
                  {18, 500, 750, 44});
  const auto button = [&](int id, std::string text, ui::Rect rect) {
    ui::ControlSpec spec = spec_of(ui::ControlKind::push_button, id, text, rect);
    spec.tab_stop = true;
    add_popup_control(spec);
  };
  button(kSaveItem, tr_string("Сохранить изменения", "Save changes"), {215, 558, 220, 34});
  const bool images =
      unlocked || column == "original_image_path" || column == "thumbnail_image_path";
  if (images) {
    button(kDeleteImages, tr_string("Удалить картинки", "Delete images"), {445, 558, 170, 34});
  }
  if (unlocked) {
    button(kDeleteItem, tr_string("Удалить товар", "Delete product"), {445, 600, 170, 34});
  }
  button(kClose, tr_string("Закрыть", "Close"), {630, images ? 600 : 558, 140, 34});
  popup.show();
  popup.raise();
}

void Gui::save_item_editor() {
  ui::Window* popup = popup_.get();
  const auto text = [popup](int id) { return popup->text(popup->find(id)); };
  ShopItemUpdate update;
  update.original_item_id = popup_record_id_;
  update.item_id = text(840);
  update.original_image_path = text(850);
  update.thumbnail_image_path = text(852);
  if (popup_column_ == "item_id" || popup_column_ == "original_image_path" ||
      popup_column_ == "thumbnail_image_path") {
    std::tie(update.original_image_path, update.thumbnail_image_path) = import_item_images(
        update.item_id, update.original_image_path, update.thumbnail_image_path, popup);
  }
  popup->set_text(popup->find(852), update.thumbnail_image_path);
  const std::vector<std::string> shops = query_text_column(node_directory_, kAllShops);
  update.active = popup->is_checked(popup->find(854));
  update.fulfillment_details = text(849);
  update.fulfillment_type = selected_allowed_value(848, words_of(kFulfillmentTypeWords), popup);
  update.product_type = selected_allowed_value(847, words_of(kProductTypeWords), popup);
  update.payment_mode = selected_allowed_value(846, words_of(kPaymentModeWords), popup);
  update.quantity_on_hand = to_exact_whole_number(text(845));
  update.price_minor = parse_decimal_amount(text(844));
  update.description = text(843);
  update.name = text(842);
  update.shop_id = selected_allowed_value(841, shops, popup);
  update_shop_item(*engine_, update);
  close_popup();
  show_page();
}

void Gui::show_shop_editor(std::string_view shop_id, std::string_view column) {
  std::string name;
  std::string description;
  bool is_active = false;
  {
    Database db = open_vedevez_database(node_directory_);
    Statement read(db.get(), "SELECT shop_id,name,description,active FROM shops WHERE shop_id=?;");
    read.bind_text(1, shop_id);
    if (!read.step_row()) return;
    name = read.column_is_null(1) ? std::string() : read.column_text(1);
    description = read.column_is_null(2) ? std::string() : read.column_text(2);
    is_active = read.column_int64(3) != 0;
  }
  close_popup();
  popup_record_id_ = std::string(shop_id);
  popup_column_ = std::string(column);
  shop_copy_recipients_.clear();
  load_contacts_cache(node_directory_);
  ui::Window& popup = open_popup(tr_string("Редактор магазина", "Shop editor"), {760, 620}, true);
  const bool unlocked = column == "shop_id";
  const auto field = [&](int id, std::string_view own, std::string caption, std::string text,
                         int y) {
    add_popup_label(caption, {18, y, 180, 24});
    ui::ControlSpec spec = spec_of(ui::ControlKind::edit, id, text, {205, y - 2, 510, 28});
    spec.tab_stop = true;
    popup.set_enabled(add_popup_control(spec), unlocked || column == own);
  };
  field(820, "shop_id", "shop_id", std::string(shop_id), 24);
  field(821, "name", tr_string("Название", "Name"), name, 62);
  field(822, "description", tr_string("Описание", "Description"), description, 100);
  add_popup_label(tr_string("Активен", "Active"), {18, 140, 180, 24});
  ui::ControlSpec active = spec_of(ui::ControlKind::check_box, 823, "", {205, 138, 28, 28});
  active.tab_stop = true;
  const ui::Control box = add_popup_control(active);
  popup.set_checked(box, is_active);
  popup.set_enabled(box, unlocked || column == "active");
  const auto button = [&](int id, std::string text, ui::Rect rect) {
    ui::ControlSpec spec = spec_of(ui::ControlKind::push_button, id, text, rect);
    spec.tab_stop = true;
    add_popup_control(spec);
  };
  button(kSaveShop, tr_string("Сохранить изменения", "Save changes"), {205, 180, 210, 32});
  if (unlocked) {
    add_popup_label(tr_string("Передать копию магазина мастерам/bootstrap",
                              "Send a shop copy to masters/bootstrap"),
                    {18, 236, 620, 26});
    const std::string own = engine_ ? engine_->node_id() : std::string();
    {
      Database db = open_vedevez_database(node_directory_);
      Statement read(db.get(),
                     "SELECT DISTINCT node_id,endpoint FROM network_contacts_cache WHERE "
                     "source_file='bootstrap.dat' ORDER BY node_id;");
      while (read.step_row() && shop_copy_recipients_.size() < kMaxRecipients) {
        const std::string node = read.column_text(0);
        if (node == own) continue;
        const int index = static_cast<int>(shop_copy_recipients_.size());
        shop_copy_recipients_.push_back(node);
        ui::ControlSpec recipient =
            spec_of(ui::ControlKind::check_box, kFirstRecipient + index,
                    node + "  " + (read.column_is_null(1) ? std::string() : read.column_text(1)),
                    {30, 270 + 30 * index, 680, 26});
        recipient.tab_stop = true;
        add_popup_control(recipient);
      }
    }
    if (shop_copy_recipients_.empty()) {
      add_popup_label(tr_string("В bootstrap.dat пока нет доступных получателей.",
                                "No recipients are currently listed in bootstrap.dat."),
                      {30, 270, 650, 28});
    }
    button(kSendCopies, tr_string("Отправить выбранным", "Send to selected"), {205, 520, 220, 32});
  }
  button(kClose, tr_string("Закрыть", "Close"), {575, 520, 140, 32});
  popup.show();
  popup.raise();
}

void Gui::send_shop_copies() {
  ui::Window* popup = popup_.get();
  int sent = 0;
  for (std::size_t i = 0; i < shop_copy_recipients_.size(); ++i) {
    if (!popup->is_checked(popup->find(kFirstRecipient + static_cast<int>(i)))) continue;
    (void)publish_shop_catalog(*engine_, popup_record_id_, shop_copy_recipients_[i]);
    ++sent;
  }
  if (sent == 0) {
    throw std::runtime_error(tr_string("выберите хотя бы одного мастера/bootstrap",
                                       "select at least one master/bootstrap recipient"));
  }
  show_message_on(popup,
                  tr_string("Копия магазина отправлена выбранным получателям: ",
                            "Shop copy sent to selected recipients: ") +
                      std::to_string(sent),
                  ui::MessageIcon::information);
}

}  // namespace vedevez
