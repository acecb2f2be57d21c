// The currency lots page (page 3 while the Exchange view is on) and the
// lot editor popup: the active items of the shop "Exchange", one per
// foreign currency the node holds.

#include <algorithm>
#include <stdexcept>

#include "vedevez/commerce/exchange_lots.h"
#include "vedevez/commerce/shops.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/window/contacts_cache.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_internal.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;

constexpr int kClose = 800;
constexpr int kRate = 1150;
constexpr int kAvailable = 1151;
constexpr int kSave = 1152;
constexpr int kWithdraw = 1153;

constexpr std::string_view kLotsQuery =
    "SELECT item_id,name AS currency_issuer,price_minor AS rate,quantity_on_hand-"
    "quantity_reserved AS available,quantity_reserved FROM shop_items WHERE shop_id='Exchange' "
    "AND active=1 ORDER BY updated_at DESC,item_id;";
constexpr std::string_view kListableCurrencies =
    "SELECT issuer_node_id FROM asset_balances WHERE balance_minor>0 AND issuer_node_id<>"
    "(SELECT node_id FROM local_identity WHERE singleton=1) ORDER BY issuer_node_id;";

}  // namespace

void Gui::build_currency_lots_page() {
  const int width = client_width();
  const int l = std::max(static_cast<int>(0.56 * width), 610);
  const int r = l + 48;
  const int w = std::max(width - r - 24, 430);
  add_page_title(tr_string("Exchange — обмен валют", "Exchange — currency exchange"), 174);
  add_button(tr_string("К магазинам", "Back to shops"), 314, std::max(width - 174, 24), 98, 150);
  add_label(tr_string("Выставленные валюты", "Currency lots"), 24, 140, 300);
  build_table_view(kLotsQuery, 24, 170, l, std::max(client_height() - 195, 250), 1902);
  add_label(tr_string("НОВЫЙ ЛОТ", "NEW LOT"), r, 185, 240);
  add_label(tr_string("Валюта из активов *", "Currency from assets *"), r, 225, 330);
  add_combo_or_placeholder(315, r, 253, w, query_text_column(node_directory_, kListableCurrencies),
                           tr_string("Нет чужой валюты в активах", "No foreign currency in assets"),
                           tr_string("Лот можно выставить только для валюты, которая есть в "
                                     "Активах.",
                                     "Only currencies held in Assets can be listed."));
  add_label(tr_string("ITEM_ID — код лота *", "ITEM_ID — lot code *"), r, 315, 260);
  ui::ControlSpec item = spec_of(ui::ControlKind::edit, 307,
                                 engine_ ? next_shop_item_id(*engine_) : std::string(),
                                 {r, 342, w, 32});
  item.tab_stop = true;
  add(item);
  add_label(tr_string("Курс: своих за 1 чужую *", "Rate: own units per 1 foreign *"), r, 402,
            w / 2 - 10);
  add_label(tr_string("Количество единиц валюты *", "Currency units *"), r + w / 2, 402, w / 2);
  ui::ControlSpec rate = spec_of(ui::ControlKind::edit, 308, "1.00000000", {r, 430, w / 2 - 10, 32});
  rate.placeholder = "1.00000000";
  rate.tab_stop = true;
  add(rate);
  ui::ControlSpec quantity = spec_of(ui::ControlKind::edit, 309, "1", {r + w / 2, 430, w / 2, 32});
  quantity.placeholder = "1";
  quantity.tab_stop = true;
  add(quantity);
  add_button(tr_string("Выставить на обмен", "List for exchange"), 316, r, 500, 240);
  add_label(tr_string("Новый лот этой валюты заменит прежний.",
                      "A new lot for this currency replaces the previous one."),
            r, 550, w);
}

void Gui::show_lot_editor(std::string_view item_id) {
  std::string issuer;
  std::int64_t rate = 0;
  std::int64_t available = 0;
  std::int64_t reserved = 0;
  {
    Database db = open_vedevez_database(node_directory_);
    Statement read(db.get(),
                   "SELECT name,price_minor,quantity_on_hand-quantity_reserved,quantity_reserved "
                   "FROM shop_items WHERE item_id=? AND shop_id='Exchange' AND active=1;");
    read.bind_text(1, item_id);
    if (!read.step_row()) return;
    issuer = read.column_text(0);
    rate = read.column_int64(1);
    available = read.column_int64(2);
    reserved = read.column_int64(3);
  }
  ui::Window& popup =
      open_popup(tr_string("Редактор валютного лота", "Currency lot editor"), {630, 360}, true);
  popup_record_id_ = std::string(item_id);
  popup_column_.clear();
  shop_copy_recipients_.clear();
  const auto value = [this](std::string text, ui::Rect rect) {
    ui::ControlSpec spec = spec_of(ui::ControlKind::value_field, 0, text, rect);
    spec.sunken = true;
    add_popup_control(spec);
  };
  const auto edit = [this](int id, std::string text, ui::Rect rect) {
    ui::ControlSpec spec = spec_of(ui::ControlKind::edit, id, text, rect);
    spec.tab_stop = true;
    add_popup_control(spec);
  };
  const auto button = [this](int id, std::string text, ui::Rect rect) {
    ui::ControlSpec spec = spec_of(ui::ControlKind::push_button, id, text, rect);
    spec.tab_stop = true;
    add_popup_control(spec);
  };
  add_popup_label("ITEM_ID", {20, 20, 160, 24});
  value(std::string(item_id), {190, 18, 395, 28});
  add_popup_label(tr_string("Эмитент валюты", "Currency issuer"), {20, 58, 160, 24});
  value(issuer, {190, 56, 395, 28});
  add_popup_label(tr_string("Курс: своих за 1 чужую *", "Rate: own units per 1 foreign *"),
                  {20, 100, 250, 24});
  edit(kRate, format_minor_amount(rate), {305, 98, 280, 28});
  add_popup_label(tr_string("Доступно к обмену *", "Available for exchange *"),
                  {20, 140, 260, 24});
  edit(kAvailable, std::to_string(available), {305, 138, 280, 28});
  add_popup_label(tr_string("Принято в заказы: ", "Reserved for orders: ") +
                      std::to_string(reserved),
                  {20, 178, 500, 24});
  button(kSave, tr_string("Сохранить", "Save"), {20, 230, 170, 34});
  button(kWithdraw, tr_string("Снять лот", "Withdraw lot"), {205, 230, 170, 34});
  button(kClose, tr_string("Закрыть", "Close"), {390, 230, 195, 34});
  popup.show();
  popup.raise();
}

bool Gui::run_commerce_popup_command(int id) {
  ui::Window* popup = popup_.get();
  if (popup == nullptr) return false;
  if (id == kSave || id == kWithdraw) {
    if (!engine_) {
      throw std::runtime_error(
          tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
    }
    if (id == kSave) {
      const std::int64_t available =
          to_exact_whole_number(popup->text(popup->find(kAvailable)));
      const std::int64_t rate = parse_decimal_amount(popup->text(popup->find(kRate)));
      update_exchange_lot(*engine_, popup_record_id_, rate, available);
    } else {
      withdraw_exchange_lot(*engine_, popup_record_id_);
    }
    close_popup();
    show_page();
    return true;
  }
  if (id == 802 || id == 803 || id == 851 || id == 853 || id == 855) {
    if (id == 851 || id == 853) {
      ui::FileDialogSpec spec;
      spec.filters = {{"GIF, JPG and PNG", {"*.gif", "*.jpg", "*.jpeg", "*.png"}},
                      {"All files", {"*.*"}}};
      const std::optional<std::string> path = ui_.dialogs().open_file(popup, spec);
      if (path && !path->empty()) popup->set_text(popup->find(id == 851 ? 850 : 852), *path);
      return true;
    }
    if (!engine_) {
      throw std::runtime_error(
          tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
    }
    if (id == 802) {
      save_item_editor();
      return true;
    }
    if (id == 855) {
      const std::string key = popup_record_id_;
      delete_record_images(popup, key, false);
    } else {
      delete_shop_item(*engine_, popup_record_id_);
    }
    close_popup();
    show_page();
    return true;
  }
  if (id == 801 || id == 804) {
    if (!engine_) {
      throw std::runtime_error(
          tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
    }
    if (id == 804) {
      send_shop_copies();
      return true;
    }
    update_shop(*engine_, popup_record_id_, popup->text(popup->find(820)),
                popup->text(popup->find(821)), popup->text(popup->find(822)),
                popup->is_checked(popup->find(823)));
    close_popup();
    show_page();
    return true;
  }
  return false;
}

}  // namespace vedevez
