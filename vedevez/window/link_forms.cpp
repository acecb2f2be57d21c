// The forms that queued kiv:// links open, one at a time: the payment form,
// the order dialog (or a lookup dialog that waits for the seller's
// catalogue), and the chat and mail drafts. Each is a browser dialog that
// turns the main window's input off; nothing is sent before the user
// confirms in it.

#include <stdexcept>

#include "vedevez/commerce/marketplace.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/local_mail.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/transport.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/payments.h"
#include "vedevez/window/contacts_cache.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_internal.h"
#include "vedevez/window/gui_text.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;

constexpr int kClose = 800;
constexpr int kRecipient = 5015;
constexpr int kMessage = 5016;
constexpr int kSendDraft = 5017;
constexpr int kLookup = 5018;
constexpr int kPayer = 5019;
constexpr int kCurrency = 5020;
constexpr int kReceiver = 5021;
constexpr int kAmount = 5022;
constexpr int kMemo = 5023;
constexpr int kMyId = 5024;
constexpr int kMyUnits = 5025;
constexpr int kReviewPay = 5026;
constexpr std::size_t kMaxMemoBytes = 4096;

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_you(std::string_view text) { return lowered(text) == "you"; }

}  // namespace

// Every LF without a CR before it becomes CR LF, as edits show lines.
std::string to_windows_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

void Gui::add_popup_button(int id, std::string_view text, ui::Rect rect) {
  ui::ControlSpec spec = spec_of(ui::ControlKind::push_button, id, text, rect);
  spec.tab_stop = true;
  add_popup_control(spec);
}

bool Gui::ask_yes_no(ui::Window* owner, std::string_view title, std::string text) {
  ui::MessageBoxSpec question;
  question.title = std::string(title);
  question.text = std::move(text);
  question.icon = ui::MessageIcon::question;
  question.buttons = ui::MessageButtons::yes_no;
  question.default_answer = ui::MessageAnswer::no;
  return ui_.dialogs().message_box(owner, question) == ui::MessageAnswer::yes;
}

ui::Window& Gui::create_browser_dialog(std::string_view title, int height) {
  if (popup_) {
    throw std::runtime_error(
        tr_string("Сначала закройте текущее окно.", "Close the current dialog first."));
  }
  ui::Window& dialog = open_popup(title, {830, height}, false, false);
  popup_is_browser_modal_ = true;
  window_->set_window_enabled(false);
  return dialog;
}

void Gui::process_pending_links() {
  try {
    if (!ready_) return;
    if (waiting_buy_link_) {
      if (popup_ && popup_->find(kLookup)) {
        if (!engine_ || waiting_buy_search_id_.empty()) return;
        {
          Statement found(engine_->db(),
                          "SELECT 1 FROM marketplace_results WHERE search_id=? AND item_id=? "
                          "LIMIT 1;");
          found.bind_text(1, waiting_buy_search_id_);
          found.bind_text(2, waiting_buy_link_->good);
          if (!found.step_row()) return;
        }
        const VedevezLink link = *waiting_buy_link_;
        const std::string search_id = waiting_buy_search_id_;
        waiting_buy_link_.reset();
        close_popup();
        (void)open_marketplace_buy(link, search_id);
        return;
      }
      waiting_buy_link_.reset();
      waiting_buy_search_id_.clear();
    }
    if (popup_ || pending_links_.empty()) return;
    const std::string text = pending_links_.front();
    pending_links_.erase(pending_links_.begin());
    const VedevezLink link = open_link(text);
    if (link.kind == "pay") {
      open_pay_form(link);
    } else if (link.kind == "buy") {
      open_buy_form(link);
    } else {
      open_message_form(link);
    }
  } catch (const std::exception& e) {
    waiting_buy_link_.reset();
    if (popup_ && popup_->find(kLookup)) close_popup();
    show_message(e.what(), ui::MessageIcon::error);
  }
}

// ---- Buy links ----

bool Gui::open_marketplace_buy(const VedevezLink& link, std::string_view search_id) {
  if (!engine_) {
    throw std::runtime_error(tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
  }
  std::string seller;
  {
    Statement sellers(engine_->db(),
                      "SELECT DISTINCT owner_node_id FROM marketplace_results WHERE item_id=? AND "
                      "(?='' OR search_id=?) LIMIT 2;");
    sellers.bind_text(1, link.good);
    sellers.bind_text(2, search_id);
    sellers.bind_text(3, search_id);
    if (!sellers.step_row()) return false;
    seller = sellers.column_text(0);
    if (sellers.step_row()) {
      throw std::runtime_error(tr_string(
          "Несколько продавцов имеют этот ID товара. Выберите товар вручную в Маркетплейсе.",
          "Several sellers have this item ID. Select the product manually in Marketplace."));
    }
  }
  {
    Statement newest(engine_->db(),
                     "SELECT search_id FROM marketplace_results WHERE owner_node_id=? AND "
                     "item_id=? AND (?='' OR search_id=?) ORDER BY discovered_at DESC LIMIT 1;");
    newest.bind_text(1, seller);
    newest.bind_text(2, link.good);
    newest.bind_text(3, search_id);
    newest.bind_text(4, search_id);
    if (!newest.step_row()) return false;
    search_id_ = newest.column_text(0);
  }
  show_order_and_pay(seller, link.good);
  if (popup_) {
    popup_is_browser_modal_ = true;
    window_->set_window_enabled(false);
    popup_->set_text(popup_->find(870), std::to_string(link.quantity));
    popup_->raise();
  }
  return true;
}

void Gui::open_buy_form(const VedevezLink& link) {
  if (open_marketplace_buy(link, "")) return;
  ui::Window& dialog =
      create_browser_dialog(tr_string("Покупка — поиск товара", "Purchase — product lookup"), 370);
  waiting_buy_link_ = link;
  waiting_buy_search_id_.clear();
  add_popup_label(tr_string("Товар: ", "Product: ") + link.good + "\r\n" +
                      tr_string("Количество: ", "Quantity: ") + std::to_string(link.quantity),
                  {20, 20, 770, 70});
  // Opening the link sends nothing: the search goes out on the button.
  add_popup_label(tr_string("Нажмите «Искать», чтобы запросить каталог через Kiv Mail. Форма "
                            "покупки откроется, когда товар придёт. Оплата требует вашего "
                            "подтверждения. Если ответа нет, повторите поиск.",
                            "Press Search to request the catalog through Kiv Mail. A purchase "
                            "form will open when the product arrives. Payment requires your "
                            "confirmation. Search again if no reply arrives."),
                  {20, 110, 770, 95});
  add_popup_button(kLookup, tr_string("Искать", "Search"), {365, 250, 250, 36});
  add_popup_button(kClose, tr_string("Отмена", "Cancel"), {635, 250, 155, 36});
  dialog.show();
  dialog.raise();
}

void Gui::start_buy_link_search() {
  if (!waiting_buy_link_) return;
  if (!engine_) {
    throw std::runtime_error(tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
  }
  const std::string& good = waiting_buy_link_->good;
  std::string seller;
  if (good.size() >= 34 && good[32] == '-' && is_hex_node_id(std::string_view(good).substr(0, 32))) {
    seller = good.substr(0, 32);
  } else {
    // Done before other connections write (the contacts cache).
    Statement owners(engine_->db(),
                     "SELECT DISTINCT owner_node_id FROM catalog_items WHERE item_id=? AND "
                     "active=1 LIMIT 2;");
    owners.bind_text(1, good);
    if (owners.step_row()) {
      seller = owners.column_text(0);
      if (owners.step_row()) seller.clear();
    }
    owners.reset();
  }
  waiting_buy_search_id_ = start_marketplace_search(*engine_, good, seller, "both");
  load_contacts_cache(node_directory_);
  (void)send_marketplace_fallback_search(*engine_, waiting_buy_search_id_,
                                         list_contact_rerur(node_directory_, engine_->node_id()));
}

// ---- Pay links ----

void Gui::open_pay_form(const VedevezLink& link) {
  if (!engine_) {
    throw std::runtime_error(tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
  }
  ui::Window& dialog =
      create_browser_dialog(tr_string("Оплата с веб-страницы", "Payment from a web page"), 700);
  const std::string own = engine_->node_id();
  add_popup_label(tr_string("Проверьте данные сайта. Товар каталога не нужен. Сумма — итог "
                            "платежа, а не цена за единицу.",
                            "Review the website data. No catalog item is needed. Amount is the "
                            "payment total, not a unit price."),
                  {20, 16, 770, 50});
  ui::ControlSpec current = spec_of(ui::ControlKind::edit, 0,
                                    tr_string("Открытая нода: ", "Current node: ") + own,
                                    {20, 75, 770, 30});
  current.read_only = true;
  add_popup_control(current);
  const auto row = [this](std::string_view label, std::string value, int y, int id) {
    ui::ControlSpec caption = spec_of(ui::ControlKind::label, 0, label, {20, y, 200, 26});
    add_popup_control(caption);
    ui::ControlSpec edit = spec_of(ui::ControlKind::edit, id, std::move(value), {230, y - 2, 560, 30});
    edit.tab_stop = true;
    add_popup_control(edit);
  };
  const bool you = is_you(link.currency);
  row(tr_string("Плательщик (эта нода)", "Payer (this node)"), you ? own : "", 125, kPayer);
  row(tr_string("Валюта (ID или you)", "Currency (ID or you)"), you ? own : link.currency, 170,
      kCurrency);
  row(tr_string("Получатель", "Receiver"), link.receiver, 215, kReceiver);
  row(tr_string("Итоговая сумма", "Total amount"), link.amount, 260, kAmount);
  const auto button = [this](int id, const std::string& text, ui::Rect rect) {
    add_popup_button(id, text, rect);
  };
  button(kMyId, tr_string("Мой ID → плательщик", "My ID → payer"), {230, 305, 260, 34});
  button(kMyUnits, tr_string("Мои единицы (you)", "My units (you)"), {510, 305, 280, 34});
  add_popup_label(tr_string("Назначение (товар и количество с сайта)",
                            "Memo (good and quantity from website)"),
                  {20, 360, 770, 26});
  ui::ControlSpec memo = spec_of(ui::ControlKind::multi_line_edit, kMemo,
                                 to_windows_text(pay_link_memo(link)), {20, 392, 770, 145});
  memo.max_length = static_cast<int>(kMaxMemoBytes);
  memo.vertical_scroll_bar = true;
  memo.tab_stop = true;
  add_popup_control(memo);
  button(kReviewPay, tr_string("Проверить и оплатить", "Review and pay"), {365, 590, 250, 36});
  button(kClose, tr_string("Отмена", "Cancel"), {635, 590, 155, 36});
  dialog.show();
  dialog.raise();
}

void Gui::handle_pay_form_command(int id) {
  ui::Window* dialog = popup_.get();
  if (dialog == nullptr || !engine_) return;
  const std::string own = engine_->node_id();
  const auto field = [dialog](int control) { return dialog->text(dialog->find(control)); };
  const auto set = [dialog](int control, std::string_view text) {
    dialog->set_text(dialog->find(control), text);
  };
  if (id == kMyId) {
    set(kPayer, own);
    return;
  }
  if (id == kMyUnits) {
    set(kPayer, own);
    set(kCurrency, own);
    return;
  }
  if (id != kReviewPay) return;
  std::string payer = field(kPayer);
  std::string currency = field(kCurrency);
  std::string receiver = field(kReceiver);
  const std::string amount_text = field(kAmount);
  const std::string memo = field(kMemo);
  if (is_you(currency)) {
    currency = own;
    payer = own;
    set(kCurrency, currency);
    set(kPayer, payer);
  }
  if (!is_hex_node_id(payer) || lowered(payer) != lowered(own)) {
    throw std::runtime_error(tr_string("Платить может только открытая нода. Нажмите «Мой ID».",
                                       "Only the current node can pay. Click My ID."));
  }
  if (!is_hex_node_id(currency) || !is_hex_node_id(receiver) || lowered(receiver) == lowered(own)) {
    throw std::runtime_error(tr_string("Укажите полный ID валюты и другого получателя.",
                                       "Enter the full currency ID and a different receiver."));
  }
  currency = lowered(currency);
  receiver = lowered(receiver);
  const bool is_amount_text =
      !amount_text.empty() && amount_text.size() <= 128 &&
      amount_text.find_first_not_of("0123456789.") == std::string::npos;
  if (!is_amount_text || memo.size() > kMaxMemoBytes) throw make_invalid_link_error();
  const std::int64_t amount = parse_decimal_amount(amount_text);
  if (amount < 1) {
    throw std::runtime_error(tr_string("Введите положительную сумму (до 8 знаков после точки).",
                                       "Enter a positive amount (up to 8 decimal places)."));
  }
  if (currency != lowered(own)) {
    Statement balance(engine_->db(),
                      "SELECT balance_minor FROM asset_balances WHERE holder_node_id=? AND "
                      "issuer_node_id=?;");
    balance.bind_text(1, own);
    balance.bind_text(2, currency);
    const bool is_covered = balance.step_row() && balance.column_int64(0) >= amount;
    balance.reset();
    if (!is_covered) {
      throw std::runtime_error(tr_string("Недостаточно выбранных единиц на локальном балансе.",
                                         "Insufficient selected units in the local balance."));
    }
  } else {
    currency = own;
  }
  if (!ask_yes_no(dialog, tr_string("Подтвердите платёж", "Confirm payment"),
                  tr_string("Плательщик: ", "Payer: ") + payer +
                      tr_string("\nВалюта: ", "\nCurrency: ") + currency +
                      tr_string("\nПолучатель: ", "\nReceiver: ") + receiver +
                      tr_string("\nИтоговая сумма: ", "\nTotal amount: ") +
                      format_minor_amount(amount) + "\n\n" + memo)) {
    return;
  }
  dialog->set_enabled(dialog->find(kReviewPay), false);
  std::string transfer_id;
  try {
    transfer_id = send_direct_transfer(*engine_, receiver, currency, amount, memo);
  } catch (const std::exception& e) {
    show_message_on(dialog,
                    e.what() + tr_string("\nПроверьте историю перед повтором: операция могла "
                                         "сохраниться. Повтор из этого окна отключён.",
                                         "\nCheck history before retrying: the operation may have "
                                         "been saved. Repeating from this dialog is disabled."),
                    ui::MessageIcon::error);
    return;
  }
  close_popup();
  show_message(tr_string("Платёжный запрос обработан локально. Проверьте доставку и регистрацию "
                         "в истории. ID: ",
                         "Payment request processed locally. Check delivery and registration in "
                         "history. ID: ") +
                   transfer_id,
               ui::MessageIcon::information);
}

// ---- Chat and mail links ----

void Gui::open_message_form(const VedevezLink& link) {
  compose_kind_ = link.kind;
  ui::Window& dialog = create_browser_dialog(
      link.kind == "chat" ? tr_string("Чат — черновик из браузера", "Chat — browser draft")
                          : tr_string("Почта — черновик из браузера", "Mail — browser draft"),
      560);
  add_popup_label(tr_string("Проверьте получателя и текст. Открытие ссылки ничего не отправляет.",
                            "Review recipient and text. Opening a link sends nothing."),
                  {20, 20, 770, 48});
  add_popup_label(tr_string("Получатель: полный node_id", "Recipient: full node_id"),
                  {20, 78, 770, 24});
  ui::ControlSpec recipient =
      spec_of(ui::ControlKind::edit, kRecipient, link.node_id, {20, 108, 770, 32});
  recipient.tab_stop = true;
  add_popup_control(recipient);
  ui::ControlSpec message = spec_of(ui::ControlKind::multi_line_edit, kMessage,
                                    to_windows_text(link.message), {20, 164, 770, 240});
  message.vertical_scroll_bar = true;
  message.tab_stop = true;
  add_popup_control(message);
  add_popup_button(kSendDraft, tr_string("Проверить и отправить", "Review and send"),
                   {365, 446, 250, 36});
  add_popup_button(kClose, tr_string("Отмена", "Cancel"), {635, 446, 155, 36});
  dialog.show();
  dialog.raise();
}

void Gui::compose_message_popup(int id) {
  ui::Window* dialog = popup_.get();
  if (dialog == nullptr) return;
  if (id == kLookup) {
    start_buy_link_search();
    return;
  }
  if (id != kSendDraft) {
    run_scenario_editor_command(id);
    return;
  }
  const std::string recipient = dialog->text(dialog->find(kRecipient));
  std::string message = dialog->text(dialog->find(kMessage));
  if (!is_hex_node_id(recipient) || message.empty() || message.size() > kMaxLinkMessageBytes) {
    throw make_invalid_link_error();
  }
  const bool is_chat = compose_kind_ == "chat";
  if (is_chat && message.find_first_of("\r\n") != std::string::npos) {
    throw std::runtime_error(tr_string("Введите однострочное сообщение для чата.",
                                       "Enter a single-line message for Windows Chat."));
  }
  if (!ask_yes_no(dialog, tr_string("Подтвердите отправку", "Confirm sending"),
                  compose_kind_ + "\n" + recipient + "\n\n" + message)) {
    return;
  }
  if (is_chat) {
    if (!has_running_transport() || !transport_->send_line("send " + recipient + " " + message)) {
      throw std::runtime_error(tr_string("Транспорт чата недоступен. Черновик остаётся открытым.",
                                         "Chat transport unavailable. The draft remains open."));
    }
  } else if (!send_via_local_mail(node_directory_, recipient, message)) {
    throw std::runtime_error(
        tr_string("Не удалось поставить письмо в очередь.", "Could not queue Mail."));
  }
  close_popup();
  show_message(tr_string("Передано локальному транспорту. Доставка получателю ещё не подтверждена.",
                         "Passed to local transport. Recipient delivery is not yet confirmed."),
               ui::MessageIcon::information);
}

}  // namespace vedevez
