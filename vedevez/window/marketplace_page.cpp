// The buyer's road from a marketplace search to an order: the results of
// the current search as list 217 on the Overview, and the order dialog of
// one result, which places the order with its payment authorization
// through the ledger's `place_order`.

#include <limits>
#include <optional>
#include <stdexcept>

#include "vedevez/core/amount.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/orders.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_internal.h"
#include "vedevez/window/images.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;

constexpr int kResultList = 217;
constexpr int kQuantity = 870;
constexpr int kCurrency = 871;
constexpr int kAddress = 872;
constexpr int kOrderAndPay = 873;
constexpr int kClose = 800;

// A whole number of 1 to 19 digits that fits in 64 bits; none otherwise.
std::optional<std::int64_t> read_quantity(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace

void Gui::build_marketplace_page(int x, int y, int width, int height) {
  if (!engine_) return;
  std::int64_t found = 0;
  {
    Statement count(engine_->db(), "SELECT count(*) FROM marketplace_results WHERE search_id=?;");
    count.bind_text(1, search_id_);
    if (count.step_row()) found = count.column_int64(0);
  }
  add_label(tr_string("Найдено: ", "Found: ") + std::to_string(found), x, y, width);
  ui::ControlSpec spec = spec_of(ui::ControlKind::table, kResultList, "",
                                 {x, y + 30, width, height - 30});
  spec.sunken = true;
  spec.tab_stop = true;
  spec.tooltip = tr_string(
      "Щелчок по картинке открывает её. Двойной правый щелчок по строке открывает заказ и "
      "сопутствующий платёж.",
      "Click an image to open it. Double-right-click a row to open its order and accompanying "
      "payment.");
  const ui::Control list = add(spec);
  window_->table_set_columns(list, {{tr_string("Картинка", "Image"), 72},
                                    {"item_id", 180},
                                    {tr_string("Продавец", "Seller"), 250},
                                    {tr_string("Магазин", "Shop"), 130},
                                    {tr_string("Название", "Name"), 180},
                                    {tr_string("Описание", "Description"), 260},
                                    {tr_string("Цена", "Price"), 130},
                                    {tr_string("Количество", "Quantity"), 100}});
  Statement rows(engine_->db(),
                 "SELECT item_id,owner_node_id,shop_name,name,description,price_minor,"
                 "quantity_on_hand,thumbnail_image_b64 FROM marketplace_results WHERE search_id=? "
                 "ORDER BY discovered_at,owner_node_id,item_id;");
  rows.bind_text(1, search_id_);
  while (rows.step_row()) {
    const std::string thumbnail = rows.column_text(7);
    const bool has_picture = !thumbnail.empty();
    const int row = window_->table_add_row(
        list, {has_picture ? tr_string("открыть", "open") : tr_string("нет", "none"),
               rows.column_text(0), rows.column_text(1), rows.column_text(2), rows.column_text(3),
               rows.column_text(4), format_minor_amount(rows.column_int64(5)),
               rows.column_text(6)});
    // A picture that cannot be decoded leaves the row without one.
    if (has_picture) {
      if (const std::optional<ui::Image> small = make_thumbnail_bitmap(thumbnail, 24, 36)) {
        window_->table_set_row_image(list, row, *small);
      }
    }
  }
}

void Gui::show_order_and_pay(std::string_view seller, std::string_view item_id) {
  if (!engine_) {
    throw std::runtime_error(tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
  }
  std::string name, description, fulfilment, thumbnail;
  {
    Statement read(engine_->db(),
                   "SELECT shop_id,shop_name,name,description,price_minor,quantity_on_hand,"
                   "thumbnail_image_b64,payment_mode,product_type,fulfillment_type,"
                   "fulfillment_details FROM marketplace_results WHERE search_id=? AND "
                   "owner_node_id=? AND item_id=?;");
    read.bind_text(1, search_id_);
    read.bind_text(2, seller);
    read.bind_text(3, item_id);
    if (!read.step_row()) return;
    offer_seller_ = std::string(seller);
    offer_item_ = std::string(item_id);
    offer_shop_ = read.column_text(0);
    offer_price_ = read.column_int64(4);
    offer_available_ = read.column_int64(5);
    name = read.column_text(2);
    description = read.column_text(3);
    fulfilment = read.column_text(9) + ": " + read.column_text(10);
    thumbnail = read.column_is_null(6) ? std::string() : read.column_text(6);
  }
  offer_options_.clear();
  {
    Statement read(engine_->db(),
                   "SELECT payment_issuer_node_id,rate_numerator,rate_denominator,"
                   "payment_limit_minor,note FROM marketplace_payment_options WHERE search_id=? "
                   "AND owner_node_id=? AND item_id=? ORDER BY payment_issuer_node_id;");
    read.bind_text(1, search_id_);
    read.bind_text(2, seller);
    read.bind_text(3, item_id);
    while (read.step_row()) {
      offer_options_.push_back({read.column_text(0), read.column_text(4), read.column_int64(1),
                                read.column_int64(2), read.column_int64(3)});
    }
  }
  ui::Window& popup = open_popup(
      tr_string("Заказ и сопутствующий платёж", "Order and accompanying payment"), {850, 735},
      true);
  const auto value = [this](std::string text, ui::Rect rect) {
    ui::ControlSpec spec = spec_of(ui::ControlKind::label, 0, std::move(text), rect);
    spec.sunken = true;
    add_popup_control(spec);
  };
  // The seller's thumbnail, or a sunken "No image" when there is none or
  // it is not a picture.
  const std::optional<ui::Image> bitmap =
      thumbnail.empty() ? std::nullopt : make_thumbnail_bitmap(thumbnail, 120, 180);
  if (bitmap) {
    const ui::Control shown =
        add_popup_control(spec_of(ui::ControlKind::picture, 0, "", {20, 20, 120, 180}));
    popup.set_image(shown, *bitmap);
  } else {
    ui::ControlSpec picture = spec_of(ui::ControlKind::label, 0,
                                      tr_string("Без картинки", "No image"), {20, 20, 120, 180});
    picture.sunken = true;
    picture.centered = true;
    add_popup_control(picture);
  }
  add_popup_label(tr_string("Товар", "Product"), {160, 20, 150, 24});
  value(name, {315, 18, 490, 28});
  add_popup_label(tr_string("Продавец", "Seller"), {160, 56, 150, 24});
  value(offer_seller_, {315, 54, 490, 28});
  add_popup_label(tr_string("Магазин / item_id", "Shop / item_id"), {160, 92, 150, 24});
  value(offer_shop_ + " / " + offer_item_, {315, 90, 490, 28});
  add_popup_label(tr_string("Описание", "Description"), {160, 128, 150, 24});
  value(description, {315, 126, 490, 64});
  add_popup_label(tr_string("Цена в единицах продавца", "Price in seller units"),
                  {20, 220, 275, 24});
  value(format_minor_amount(offer_price_), {300, 218, 180, 28});
  add_popup_label(tr_string("Остаток", "Available"), {500, 220, 105, 24});
  value(std::to_string(offer_available_), {610, 218, 120, 28});
  add_popup_label(tr_string("Условия доставки/исполнения", "Delivery/fulfilment terms"),
                  {20, 264, 275, 24});
  value(fulfilment, {300, 262, 505, 54});
  add_popup_label(tr_string("Количество", "Quantity"), {20, 334, 175, 24});
  ui::ControlSpec quantity = spec_of(ui::ControlKind::edit, kQuantity, "1", {200, 330, 130, 30});
  quantity.digits_only = true;
  quantity.tab_stop = true;
  add_popup_control(quantity);
  add_popup_label(tr_string("Валюта и курс", "Currency and rate"), {20, 374, 175, 24});
  ui::ControlSpec currencies = spec_of(ui::ControlKind::combo_box, kCurrency, "", {200, 370, 605, 32});
  currencies.tab_stop = true;
  const ui::Control currency = add_popup_control(currencies);
  for (const PaymentOption& option : offer_options_) {
    (void)popup.list_add(currency,
                         option.issuer + tr_string(" | курс ", " | rate ") +
                             format_minor_amount(option.numerator) + " / " +
                             format_minor_amount(option.denominator) +
                             tr_string(" | лимит ", " | limit ") +
                             (option.limit == 0 ? tr_string("без лимита", "unlimited")
                                                : format_minor_amount(option.limit)));
  }
  if (offer_options_.empty()) {
    (void)popup.list_add(currency, tr_string("Нет разрешённых валют — обновите каталог",
                                             "No allowed currencies — refresh the catalog"));
    popup.set_enabled(currency, false);
  }
  popup.list_select(currency, 0);
  add_popup_label(tr_string("Адрес и дополнительная информация",
                            "Address and additional information"),
                  {20, 418, 785, 24});
  ui::ControlSpec address =
      spec_of(ui::ControlKind::multi_line_edit, kAddress, "", {20, 446, 785, 120});
  address.vertical_scroll_bar = true;
  address.tab_stop = true;
  add_popup_control(address);
  add_popup_label(tr_string("Будут созданы контейнер заказа и авторизация платежа по выбранному "
                            "курсу. Итоговая сумма проверяется по текущему лимиту продавца.",
                            "An order container and payment authorization will be created using "
                            "the selected rate. The total is checked against the seller's "
                            "current limit."),
                  {20, 580, 785, 48});
  ui::ControlSpec order = spec_of(ui::ControlKind::push_button, kOrderAndPay,
                                  tr_string("Заказать и оплатить", "Order and pay"),
                                  {285, 640, 220, 36});
  order.tab_stop = true;
  popup.set_enabled(add_popup_control(order), !offer_options_.empty());
  ui::ControlSpec close = spec_of(ui::ControlKind::push_button, kClose,
                                  tr_string("Закрыть", "Close"), {665, 640, 140, 36});
  close.tab_stop = true;
  add_popup_control(close);
  popup.show();
  popup.raise();
}

void Gui::order_and_pay() {
  ui::Window* popup = popup_.get();
  if (popup == nullptr || !engine_) return;
  const std::optional<std::int64_t> quantity = read_quantity(popup->text(popup->find(kQuantity)));
  if (!quantity || *quantity < 1 || *quantity > offer_available_) {
    throw std::runtime_error(
        tr_string("Количество должно быть положительным и не превышать доступный остаток.",
                  "Quantity must be positive and not exceed available stock."));
  }
  const int entry = popup->list_selection(popup->find(kCurrency));
  if (entry < 0 || entry >= static_cast<int>(offer_options_.size())) {
    throw std::runtime_error(
        tr_string("Выберите разрешённую валюту платежа.", "Select an allowed payment currency."));
  }
  const PaymentOption& option = offer_options_[static_cast<std::size_t>(entry)];
  std::int64_t seller_total = 0;
  if (__builtin_mul_overflow(offer_price_, *quantity, &seller_total)) {
    throw std::runtime_error(
        tr_string("Сумма заказа слишком велика.", "The order total is too large."));
  }
  const std::optional<std::int64_t> total =
      ceiling_payment(seller_total, option.numerator, option.denominator);
  if (!total) {
    throw std::runtime_error(
        tr_string("Сумма платежа слишком велика.", "The payment total is too large."));
  }
  if (option.limit > 0 && *total > option.limit) {
    throw std::runtime_error(tr_string("Сумма превышает лимит.", "Amount exceeds the limit."));
  }
  const std::string address = popup->text(popup->find(kAddress));
  ui::MessageBoxSpec confirm;
  confirm.title = tr_string("Подтвердите заказ и оплату", "Confirm order and payment");
  confirm.icon = ui::MessageIcon::question;
  confirm.buttons = ui::MessageButtons::yes_no;
  confirm.text = tr_string("Продавец: ", "Seller: ") + offer_seller_ + "\n" + offer_item_ +
                 tr_string("\nКоличество: ", "\nQuantity: ") + std::to_string(*quantity) +
                 tr_string("\nМаксимальная оплата: ", "\nMaximum payment: ") +
                 format_minor_amount(*total) + tr_string("\nВалюта: ", "\nCurrency: ") +
                 option.issuer + "\n" + address;
  if (ui_.dialogs().message_box(popup, confirm) != ui::MessageAnswer::yes) return;
  const std::string order_id = place_order(*engine_, offer_seller_, offer_shop_, offer_item_,
                                           *quantity, option.issuer, *total, address);
  close_popup();
  show_message(tr_string("Заказ и платёж поставлены в Kiv Mail: ",
                         "Order and payment queued in Kiv Mail: ") +
                   order_id,
               ui::MessageIcon::information);
  show_page();
}

}  // namespace vedevez
