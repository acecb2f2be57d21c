// The order popup: one order as this node keeps it, its comment history, a
// status change with a short comment, the seller's ways to pay with what
// each would cost, "Pay" for a buyer still to pay, and "Request terms".
// Every change goes through the order operations of the ledger.

#include <array>
#include <stdexcept>

#include "vedevez/core/amount.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/order_status.h"
#include "vedevez/ledger/orders.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_internal.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;

constexpr int kStatusList = 874;
constexpr int kComment = 875;
constexpr int kSaveStatus = 876;
constexpr int kPaymentList = 877;
constexpr int kPay = 878;
constexpr int kRequestTerms = 879;
constexpr int kClose = 800;

struct StatusEntry {
  const char* russian;
  const char* english;
  const char* value;
};
constexpr std::array<StatusEntry, 7> kStatuses = {{
    {"Не менять", "Do not change", ""},
    {"Ожидает оплаты", "Awaiting payment", "awaiting_payment"},
    {"В обработке", "Processing", "processing"},
    {"Отправлен", "Shipped", "shipped"},
    {"Завершён", "Complete", "complete"},
    {"Отменён", "Cancelled", "cancelled"},
    {"Отклонён", "Rejected", "rejected"},
}};

}  // namespace

void Gui::show_order_popup(std::string_view order_id) {
  if (!engine_) {
    throw std::runtime_error(tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
  }
  std::array<std::string, 12> order;
  {
    Statement read(engine_->db(),
                   "SELECT o.shop_id,o.buyer_node_id,o.seller_node_id,o.payment_issuer_node_id,"
                   "o.seller_total_minor,o.payment_total_minor,o.status,o.status_reason,"
                   "o.delivery_information,\nCOALESCE(oi.item_id,''),COALESCE(oi.name,''),"
                   "COALESCE(oi.quantity,0) FROM orders o LEFT JOIN order_items oi ON "
                   "oi.order_id=o.order_id AND oi.line_number=1 WHERE o.order_id=?;");
    read.bind_text(1, order_id);
    if (!read.step_row()) return;
    for (int i = 0; i < 12; ++i) order[static_cast<std::size_t>(i)] = read.column_text(i);
    order_seller_total_ = read.column_int64(4);
  }
  const std::string& buyer = order[1];
  const std::string& seller = order[2];
  const std::string& status = order[6];
  order_id_ = std::string(order_id);
  order_is_buyer_ = buyer == engine_->node_id();
  order_options_.clear();
  {
    Statement read(engine_->db(),
                   "SELECT payment_issuer_node_id,rate_numerator,rate_denominator,"
                   "payment_limit_minor,note FROM order_payment_options WHERE order_id=? ORDER BY "
                   "payment_issuer_node_id;");
    read.bind_text(1, order_id);
    while (read.step_row()) {
      order_options_.push_back({read.column_text(0), read.column_text(4), read.column_int64(1),
                                read.column_int64(2), read.column_int64(3)});
    }
  }

  ui::Window& popup = open_popup(
      tr_string("Заказ: статус, реплики и оплата", "Order: status, comments and payment"),
      {880, 720}, true);
  const auto row = [this](int y, std::string label, std::string value) {
    add_popup_label(label, {20, y, 185, 22});
    ui::ControlSpec shown = spec_of(ui::ControlKind::label, 0, value, {210, y - 2, 625, 28});
    shown.sunken = true;
    add_popup_control(shown);
  };
  row(20, "order_id", order_id_);
  row(56, tr_string("Товар", "Product"), order[10] + " / " + order[9]);
  row(92, tr_string("Покупатель", "Buyer"), buyer);
  row(128, tr_string("Продавец", "Seller"), seller);
  row(164, tr_string("Сумма продавца", "Seller total"), format_minor_amount(order_seller_total_));
  row(200, tr_string("Текущий статус", "Current status"), status);

  add_popup_label(tr_string("История реплик", "Comment history"), {20, 240, 185, 22});
  ui::ControlSpec history =
      spec_of(ui::ControlKind::multi_line_edit, 0, order[7], {210, 238, 625, 92});
  history.read_only = true;
  history.vertical_scroll_bar = true;
  add_popup_control(history);

  add_popup_label(tr_string("Новый статус", "New status"), {20, 346, 185, 22});
  ui::ControlSpec statuses = spec_of(ui::ControlKind::combo_box, kStatusList, "", {210, 342, 300, 32});
  statuses.tab_stop = true;
  const ui::Control status_list = add_popup_control(statuses);
  for (const StatusEntry& entry : kStatuses) {
    (void)popup.list_add(status_list, tr_string(entry.russian, entry.english));
  }
  popup.list_select(status_list, 0);

  add_popup_label(tr_string("Новая реплика (до 20 знаков)", "New comment (up to 20 chars)"),
                  {20, 388, 260, 22});
  ui::ControlSpec comment = spec_of(ui::ControlKind::edit, kComment, "", {290, 384, 330, 30});
  comment.max_length = 20;
  comment.tab_stop = true;
  add_popup_control(comment);
  ui::ControlSpec save = spec_of(ui::ControlKind::push_button, kSaveStatus,
                                 tr_string("Сохранить статус/реплику", "Save status/comment"),
                                 {630, 382, 205, 34});
  save.tab_stop = true;
  add_popup_control(save);

  add_popup_label(tr_string("Оплата ожидающего заказа", "Pay an awaiting order"),
                  {20, 442, 310, 22});
  ui::ControlSpec payments =
      spec_of(ui::ControlKind::combo_box, kPaymentList, "", {20, 474, 635, 32});
  payments.tab_stop = true;
  const ui::Control payment_list = add_popup_control(payments);
  for (const PaymentOption& option : order_options_) {
    std::string amount = format_minor_amount(0);
    if (order_seller_total_ >= 1) {
      const auto due = ceiling_payment(order_seller_total_, option.numerator, option.denominator);
      amount = due ? format_minor_amount(*due)
                   : tr_string("Сумма платежа слишком велика.", "Payment amount is too large.");
    }
    (void)popup.list_add(payment_list,
                         option.issuer + tr_string(" | сумма ", " | amount ") + amount +
                             tr_string(" | курс ", " | rate ") +
                             format_minor_amount(option.numerator) + "/" +
                             format_minor_amount(option.denominator));
  }
  if (order_options_.empty()) {
    (void)popup.list_add(payment_list, tr_string("Запросите актуальные условия у продавца",
                                                 "Request current terms from seller"));
    popup.set_enabled(payment_list, false);
  }
  popup.list_select(payment_list, 0);

  ui::ControlSpec pay =
      spec_of(ui::ControlKind::push_button, kPay, tr_string("Оплатить", "Pay"), {665, 472, 170, 34});
  pay.tab_stop = true;
  const ui::Control pay_button = add_popup_control(pay);
  popup.set_enabled(pay_button, order_is_buyer_ &&
                                    (status == kOrderSent || status == kOrderAwaitingPayment) &&
                                    !order_options_.empty() && order_seller_total_ > 0);

  add_popup_label(tr_string("При нехватке выбранных единиц заказ останется в ожидании оплаты. "
                            "Реплики обеих сторон добавляются к истории, а не заменяют её.",
                            "If the selected units are insufficient, the order remains awaiting "
                            "payment. Comments from both parties are appended to history."),
                  {20, 528, 815, 50});
  ui::ControlSpec request = spec_of(ui::ControlKind::push_button, kRequestTerms,
                                    tr_string("Запросить условия", "Request terms"),
                                    {20, 600, 190, 34});
  request.tab_stop = true;
  add_popup_control(request);
  ui::ControlSpec close = spec_of(ui::ControlKind::push_button, kClose,
                                  tr_string("Закрыть", "Close"), {695, 600, 140, 34});
  close.tab_stop = true;
  add_popup_control(close);
  popup.show();
  popup.raise();
}

void Gui::run_order_popup_command(int id) {
  ui::Window* popup = popup_.get();
  if (popup == nullptr || !engine_) return;
  if (id == kSaveStatus) {
    const int entry = popup->list_selection(popup->find(kStatusList));
    if (entry < 0 || entry >= static_cast<int>(kStatuses.size())) {
      throw std::runtime_error(tr_string("Выберите статус.", "Select a status."));
    }
    change_order_status(*engine_, order_id_, kStatuses[static_cast<std::size_t>(entry)].value,
                        popup->text(popup->find(kComment)));
    close_popup();
    show_page();
  } else if (id == kPay) {
    const int entry = popup->list_selection(popup->find(kPaymentList));
    if (entry < 0 || entry >= static_cast<int>(order_options_.size())) {
      throw std::runtime_error(tr_string("Выберите валюту платежа.", "Select a payment currency."));
    }
    const PaymentOption& option = order_options_[static_cast<std::size_t>(entry)];
    // A rate below 1/1 on either side would pay nothing or divide by zero.
    if (option.numerator < 1 || option.denominator < 1) {
      throw std::runtime_error(tr_string("Курс выбранной валюты платежа недействителен.",
                                         "The rate of the selected payment currency is not "
                                         "valid."));
    }
    std::int64_t amount = 0;
    if (order_seller_total_ >= 1) {
      const auto due = ceiling_payment(order_seller_total_, option.numerator, option.denominator);
      if (!due) {
        throw std::runtime_error(
            tr_string("Сумма платежа слишком велика.", "Payment amount is too large."));
      }
      amount = *due;
    }
    if (option.limit >= 1 && option.limit < amount) {
      throw std::runtime_error(tr_string("Сумма превышает лимит выбранной валюты.",
                                         "Amount exceeds the selected currency limit."));
    }
    retry_order_payment(*engine_, order_id_, option.issuer, amount);
    close_popup();
    show_message(tr_string("Повторная оплата поставлена в Kiv Mail.",
                           "Payment retry was queued in Kiv Mail."),
                 ui::MessageIcon::information);
    show_page();
  } else if (id == kRequestTerms) {
    send_order_details_request(*engine_, order_id_);
    show_message_on(popup,
                    tr_string("Запрос актуальных условий отправлен продавцу. После обновления "
                              "откройте заказ снова.",
                              "Current terms were requested from the seller. After refresh, "
                              "reopen the order."),
                    ui::MessageIcon::information);
  }
}

}  // namespace vedevez
