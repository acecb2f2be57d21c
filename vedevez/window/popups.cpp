// The action popups of the finance window: one at a time, owned by the
// main window; the context tool (transfer form or value view), the
// confirmation of a protected transfer and the protection-code modal.

#include <memory>
#include <stdexcept>

#include "platform/crypto/crypto.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/payments.h"
#include "vedevez/ledger/protected_protocol.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_internal.h"
#include "vedevez/window/gui_text.h"
#include "vedevez/window/table_format.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;

constexpr int kClose = 800;
constexpr int kTransfer = 884;
constexpr int kProtectedTransfer = 4001;
constexpr int kSubmitCode = 4006;
constexpr int kModalTimer = 1;
constexpr std::int64_t kMinimumLifetime = 60;
constexpr std::int64_t kMaximumLifetime = 31622400;

// Overwrites a copy of a protection code.
void wipe(std::string& secret) {
  if (!secret.empty()) platform::crypto::secure_zero(secret.data(), secret.size());
  secret.clear();
}


}  // namespace

// ---- The popup window ----

ui::Window& Gui::open_popup(std::string_view title, ui::Size client, bool tool_window,
                            bool at_pointer, std::optional<ui::Point> from_main) {
  close_popup();
  ui::WindowSpec spec;
  spec.title = std::string(title);
  spec.client = client;
  spec.tool_window = tool_window;
  spec.minimize_box = false;
  spec.owner = window_.get();
  spec.font = normal_font_;
  if (tool_window && at_pointer) spec.position = pointer_;
  spec.offset_from_owner = from_main;
  ui::WindowHandlers handlers;
  handlers.command = [this](const ui::Command& command) {
    // The message and request lists act on a selection change.
    const bool is_selection = command.kind == ui::CommandKind::selection_changed &&
                              (command.id == 1009 || command.id == 1505);
    if (command.kind == ui::CommandKind::click || is_selection) handle_popup_command(command.id);
  };
  handlers.key = [this](const ui::KeyEvent& key) {
    if (key.key != ui::Key::escape) return false;
    close_popup();
    return true;
  };
  handlers.timer = [this](int timer_id) {
    if (timer_id == kModalTimer && popup_is_protection_modal_) refresh_protection_modal();
  };
  handlers.draw = [this](const ui::DrawItem& item, ui::Painter& painter) {
    return draw_popup_item(item, painter);
  };
  auto self = std::make_shared<ui::Window*>(nullptr);
  handlers.destroyed = [this, self] { on_popup_destroyed(*self); };
  popup_ = ui_.create_window(spec, std::move(handlers));
  if (!popup_) throw std::runtime_error("cannot create popup window");
  *self = popup_.get();
  popup_is_protection_modal_ = false;
  popup_is_browser_modal_ = false;
  return *popup_;
}

void Gui::close_popup() {
  if (!popup_) return;
  ui::Window* popup = popup_.get();
  retire_popup();
  popup->close();
}

void Gui::retire_popup() {
  if (popup_is_protection_modal_ || popup_is_browser_modal_) {
    popup_->stop_timer(kModalTimer);
    window_->set_window_enabled(true);
    window_->raise();
  }
  popup_is_protection_modal_ = false;
  popup_is_browser_modal_ = false;
  // Freed once its window is gone, after the event that closes it.
  closed_popups_.push_back(std::move(popup_));
}

void Gui::on_popup_destroyed(ui::Window* popup) {
  if (popup == nullptr) return;
  if (popup_.get() == popup) retire_popup();
  if (popup == infocenter_window_) {
    // A closed Infocenter window brings its marks onto the page.
    infocenter_window_ = nullptr;
    window_->post([this] {
      if (page_ != 3 && page_ != 7 && page_ != 9 && page_ <= 11) show_page();
    });
  }
  window_->post([this, popup] {
    std::erase_if(closed_popups_, [popup](const auto& held) { return held.get() == popup; });
  });
}

ui::Control Gui::add_popup_control(ui::ControlSpec spec) {
  if (!spec.font) spec.font = normal_font_;
  return popup_->add_control(spec);
}

void Gui::add_popup_label(std::string_view text, ui::Rect rect) {
  add_popup_control(spec_of(ui::ControlKind::label, 0, std::string(text), rect));
}

void Gui::show_message_on(ui::Window* owner, std::string_view text, ui::MessageIcon icon) {
  ui::MessageBoxSpec box;
  box.text = std::string(text);
  box.title = std::string(kWindowTitle);
  box.icon = icon;
  ui_.dialogs().message_box(owner, box);
}

void Gui::handle_popup_command(int id) {
  ui::Window* popup = popup_.get();
  if (popup == nullptr) return;
  try {
    if (id == kClose || (id == 2 && (popup_is_protection_modal_ || popup_is_browser_modal_))) {
      close_popup();
    } else if (id >= 5024 && id <= 5026) {
      handle_pay_form_command(id);
    } else if (id >= 5012 && id <= 5018) {
      compose_message_popup(id);
    } else if (id == kTransfer) {
      const auto field = [popup](int control) { return popup->text(popup->find(control)); };
      if (!field(4002).empty()) {
        throw std::runtime_error(
            tr_string("Код заполнен. Для протекции нажмите отдельную кнопку защищённого перевода.",
                      "A code is entered. Use the separate protected transfer button."));
      }
      if (!engine_) {
        throw std::runtime_error(
            tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
      }
      const std::string recipient = field(880);
      const std::string issuer = field(881);
      if (recipient.empty()) {
        throw std::runtime_error(
            tr_string("Укажите node_id получателя.", "Enter the recipient node_id."));
      }
      if (issuer.empty()) {
        throw std::runtime_error(
            tr_string("Укажите node_id эмитента актива.", "Enter the asset issuer node_id."));
      }
      const std::int64_t amount = parse_decimal_amount(field(882));
      if (amount < 1) {
        throw std::runtime_error(
            tr_string("Сумма должна быть больше нуля.", "Amount must be greater than zero."));
      }
      const std::string transfer_id =
          send_direct_transfer(*engine_, recipient, issuer, amount, field(883));
      close_popup();
      show_message(tr_string("Перевод поставлен в Kiv Mail: ", "Transfer queued in Kiv Mail: ") +
                       transfer_id,
                   ui::MessageIcon::information);
      show_page();
    } else if (id == 876 || id == 878 || id == 879) {
      run_order_popup_command(id);
    } else if (id == 873) {
      order_and_pay();
    } else if (id == 946 || id == 947) {
      handle_rate_popup_command(id);
    } else if (id == 961 || id == 962) {
      handle_information_popup_command(id);
    } else if (id >= 1002 && id <= 1013) {
      handle_infocenter_command(id);
    } else if (id >= 1503 && id <= 1508) {
      handle_work_page_command(id);
    } else if (id == 1520 || id == 1521) {
      handle_work_editor_command(id);
    } else if (run_commerce_popup_command(id)) {
      // The lot, product and shop editors.
    } else if (id == kProtectedTransfer) {
      show_protected_create();
    } else if (id == kSubmitCode && popup_is_protection_modal_) {
      submit_protection_code();
    }
  } catch (const std::exception& e) {
    show_message_on(popup, e.what(), ui::MessageIcon::error);
  }
}

// ---- The context tool ----

void Gui::show_transfer_popup(std::string_view value, std::string_view heading) {
  if (value.empty()) return;
  const bool is_form = is_node_id_value(value, heading);
  ui::Window& popup =
      open_popup(tr_string("Контекстный инструмент", "Context tool"),
                 is_form ? ui::Size{560, 660} : ui::Size{480, 260}, true);
  if (!is_form) {
    add_popup_label(tr_string("Выбранное значение", "Selected value"), {18, 20, 420, 24});
    ui::ControlSpec shown = spec_of(ui::ControlKind::edit, 0, std::string(value), {18, 50, 430, 30});
    shown.read_only = true;
    add_popup_control(shown);
    add_popup_label(tr_string("Здесь будут появляться действия, подходящие к типу поля.",
                              "Actions suitable for this field type will appear here."),
                    {18, 96, 430, 50});
    ui::ControlSpec close = spec_of(ui::ControlKind::push_button, kClose,
                                    tr_string("Закрыть", "Close"), {308, 168, 140, 32});
    close.tab_stop = true;
    add_popup_control(close);
  } else {
    const std::string own = engine_ ? engine_->node_id() : std::string();
    std::string lowered_value(value);
    std::string lowered_own = own;
    for (char& c : lowered_value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : lowered_own) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool is_own = is_node_id_value(value, "") && !own.empty() && lowered_value == lowered_own;
    const auto edit = [&](int id, std::string text, ui::Rect rect) {
      ui::ControlSpec spec = spec_of(ui::ControlKind::edit, id, std::move(text), rect);
      spec.tab_stop = true;
      return spec;
    };
    add_popup_label(tr_string("Перевод актива", "Asset transfer"), {18, 18, 500, 26});
    add_popup_label(tr_string("Получатель (node_id)", "Recipient (node_id)"), {18, 54, 190, 24});
    add_popup_control(edit(880, is_own ? std::string() : std::string(value), {210, 52, 320, 28}));
    add_popup_label(tr_string("Эмитент актива", "Asset issuer"), {18, 92, 180, 24});
    add_popup_control(edit(881, is_own ? std::string(value) : std::string(), {210, 90, 320, 28}));
    add_popup_label(tr_string("Сумма", "Amount"), {18, 130, 180, 24});
    add_popup_control(edit(882, "0.00000000", {210, 128, 180, 28}));
    add_popup_label(tr_string("Примечание", "Memo"), {18, 168, 180, 24});
    add_popup_control(edit(883, "", {210, 166, 320, 28}));
    ui::ControlSpec transfer = spec_of(ui::ControlKind::push_button, kTransfer,
                                       tr_string("Перевести", "Transfer"), {210, 210, 180, 32});
    transfer.tab_stop = true;
    add_popup_control(transfer);
    add_popup_label(tr_string("Свой node_id подставляется как эмитент, чужой — как получатель. "
                              "Перед отправкой проверьте оба адреса и сумму.",
                              "Your own node_id is used as issuer; a foreign one as recipient. "
                              "Check both addresses and the amount before sending."),
                    {18, 252, 510, 50});
    add_popup_label(tr_string("Для защищённого перевода:", "For a protected transfer:"),
                    {18, 315, 500, 24});
    add_popup_label(tr_string("Код (от 8 байт)", "Code (8+ bytes)"), {18, 350, 180, 24});
    ui::ControlSpec code = edit(4002, "", {210, 348, 320, 28});
    code.password = true;
    add_popup_control(code);
    add_popup_label(tr_string("Повторите код", "Repeat code"), {18, 388, 180, 24});
    ui::ControlSpec repeat = edit(4003, "", {210, 386, 320, 28});
    repeat.password = true;
    add_popup_control(repeat);
    add_popup_label(tr_string("Срок, секунд", "Lifetime, seconds"), {18, 426, 180, 24});
    ui::ControlSpec lifetime = edit(4004, "3600", {210, 424, 180, 28});
    lifetime.digits_only = true;
    add_popup_control(lifetime);
    ui::ControlSpec protect =
        spec_of(ui::ControlKind::push_button, kProtectedTransfer,
                tr_string("Защищённый перевод", "Protected transfer"), {210, 466, 320, 36});
    protect.tab_stop = true;
    add_popup_control(protect);
    add_popup_label(tr_string("Три неверных кода или срок — отмена. Код передайте получателю "
                              "отдельно. Обе стороны и эмитент должны быть обновлены.",
                              "Three wrong codes or expiry cancel. Give the recipient the code "
                              "separately. Both parties and issuer must be updated."),
                    {18, 514, 510, 54});
    ui::ControlSpec close = spec_of(ui::ControlKind::push_button, kClose,
                                    tr_string("Закрыть", "Close"), {390, 584, 140, 32});
    close.tab_stop = true;
    add_popup_control(close);
  }
  popup.show();
  popup.raise();
}

// ---- Creating a protected transfer ----

void Gui::show_protected_create() {
  ui::Window* popup = popup_.get();
  if (popup == nullptr) return;
  if (!engine_) {
    throw std::runtime_error(tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
  }
  const auto field = [popup](int control) { return popup->text(popup->find(control)); };
  const std::string recipient = field(880);
  const std::string issuer = field(881);
  const std::string memo = field(883);
  const std::int64_t amount = parse_decimal_amount(field(882));
  std::string code = field(4002);
  std::string repeated = field(4003);
  const std::string lifetime_text = field(4004);
  std::int64_t lifetime = 0;
  try {
    lifetime = to_whole_number(lifetime_text);
  } catch (...) {
    wipe(code);
    wipe(repeated);
    throw;
  }
  const bool is_sound = std::to_string(lifetime) == lifetime_text &&
                        lifetime >= kMinimumLifetime && lifetime <= kMaximumLifetime &&
                        amount > 0 && code == repeated && code.size() >= 8 && code.size() <= 256;
  wipe(repeated);
  if (!is_sound) {
    wipe(code);
    throw std::runtime_error(
        tr_string("Проверьте сумму, одинаковые коды (8..256 байт) и срок 60..31622400 секунд.",
                  "Check amount, matching codes (8..256 bytes), and lifetime 60..31622400 "
                  "seconds."));
  }
  ui::MessageBoxSpec confirm;
  confirm.title = tr_string("Подтверждение", "Confirmation");
  confirm.icon = ui::MessageIcon::question;
  confirm.buttons = ui::MessageButtons::yes_no;
  confirm.default_answer = ui::MessageAnswer::no;
  confirm.text = tr_string("Получатель: ", "Recipient: ") + recipient + "\n" +
                 tr_string("Эмитент: ", "Issuer: ") + issuer + "\n" +
                 tr_string("Сумма: ", "Amount: ") + format_minor_amount(amount) + "\n" +
                 tr_string("Назначение: ", "Memo: ") + memo + "\n" +
                 tr_string("Срок от создания, секунд: ", "Lifetime from creation, seconds: ") +
                 lifetime_text + "\n" +
                 tr_string("Три неверных кода или срок — отмена и возврат. Подтвердить один "
                           "защищённый перевод?",
                           "Three incorrect codes or expiry cancel and refund. Confirm one "
                           "protected transfer?");
  if (ui_.dialogs().message_box(popup, confirm) != ui::MessageAnswer::yes) {
    wipe(code);
    return;
  }
  popup->set_enabled(popup->find(kProtectedTransfer), false);
  popup->set_enabled(popup->find(kTransfer), false);
  popup->set_text(popup->find(4002), "");
  popup->set_text(popup->find(4003), "");
  std::string payment_id;
  try {
    payment_id = create_protected_payment(*engine_, recipient, issuer, amount,
                                          static_cast<std::uint64_t>(lifetime), code, memo);
  } catch (...) {
    wipe(code);
    show_message_on(popup,
                    tr_string("Операция могла сохраниться. Повтор отключён; проверьте защищённые "
                              "переводы.",
                              "Operation may have been saved. Retry disabled; inspect protected "
                              "transfers."),
                    ui::MessageIcon::information);
    throw;
  }
  wipe(code);
  close_popup();
  page_ = 11;
  show_page();
  show_message(tr_string("Защищённый перевод сохранён: ", "Protected transfer saved: ") +
                   payment_id,
               ui::MessageIcon::information);
}

// ---- The protection-code modal ----

void Gui::show_protection_modal(std::string_view payment_id) {
  // Neither opened nor submitted without the finance core.
  if (!engine_) {
    throw std::runtime_error(tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
  }
  std::string payer, payee, issuer;
  std::int64_t amount = 0;
  {
    Statement read(engine_->db(),
                   "SELECT payer,payee,issuer,amount,state FROM protected_payments WHERE id=?;");
    read.bind_text(1, payment_id);
    if (!read.step_row()) return;
    payer = read.column_text(0);
    payee = read.column_text(1);
    issuer = read.column_text(2);
    amount = read.column_int64(3);
  }
  if (payee != engine_->node_id()) {
    show_message(tr_string("Плательщик не может отменить перевод. Возврат произойдёт по сроку или "
                           "после трёх неверных кодов получателя.",
                           "The payer cannot cancel. Expiry or three wrong recipient codes "
                           "trigger a refund."),
                 ui::MessageIcon::information);
    return;
  }
  ui::Window& modal = open_popup(tr_string("Код протекции", "Protection code"), {740, 455}, false);
  popup_is_protection_modal_ = true;
  window_->set_window_enabled(false);
  ui::ControlSpec id = spec_of(ui::ControlKind::edit, 4005, std::string(payment_id),
                               {18, 16, 690, 28});
  id.read_only = true;
  add_popup_control(id);
  ui::ControlSpec parties = spec_of(
      ui::ControlKind::multi_line_edit, 4003,
      tr_string("Плательщик: ", "Payer: ") + payer + "\r\n" +
          tr_string("Получатель: ", "Recipient: ") + payee + "\r\n" +
          tr_string("Эмитент: ", "Issuer: ") + issuer + "\r\n" + tr_string("Сумма: ", "Amount: ") +
          format_minor_amount(amount),
      {18, 54, 690, 100});
  parties.read_only = true;
  modal.set_text_color(add_popup_control(parties), ui::rgb(0, 80, 190));
  add_popup_label(tr_string("Третья неверная попытка отменит перевод. Введите код от плательщика:",
                            "The third wrong attempt cancels the transfer. Enter the code from "
                            "the payer:"),
                  {18, 168, 690, 45});
  ui::ControlSpec code = spec_of(ui::ControlKind::edit, 4002, "", {18, 218, 440, 32});
  code.password = true;
  code.tab_stop = true;
  const ui::Control code_field = add_popup_control(code);
  ui::ControlSpec submit = spec_of(ui::ControlKind::push_button, kSubmitCode,
                                   tr_string("Проверить код", "Submit code"), {475, 218, 233, 32});
  submit.tab_stop = true;
  add_popup_control(submit);
  add_popup_control(spec_of(ui::ControlKind::label, 4008, "", {18, 266, 690, 85}));
  ui::ControlSpec close = spec_of(ui::ControlKind::push_button, kClose,
                                  tr_string("Закрыть", "Close"), {545, 365, 163, 32});
  close.tab_stop = true;
  add_popup_control(close);
  refresh_protection_modal();
  modal.start_timer(kModalTimer, 1000);
  modal.show();
  modal.raise();
  modal.set_focus(code_field);
}

void Gui::refresh_protection_modal() {
  ui::Window* modal = popup_.get();
  if (modal == nullptr || !popup_is_protection_modal_) return;
  const ui::Control note = modal->find(4008);
  try {
    if (!engine_) return;
    Statement read(engine_->db(),
                   "SELECT state,attempts,reason,attempt_pending,issuer,EXISTS(SELECT 1 FROM "
                   "protected_channels WHERE payment=protected_payments.id) FROM "
                   "protected_payments WHERE id=?;");
    read.bind_text(1, modal->text(modal->find(4005)));
    if (!read.step_row()) return;
    const std::string state = read.column_text(0);
    const std::string attempt_pending = read.column_text(3);
    const bool pending = state == "pending";
    const bool channel_ready = read.column_int64(5) != 0 || read.column_text(4) == engine_->node_id();
    std::string extra;
    if (pending && channel_ready && !attempt_pending.empty()) {
      extra = tr_string("\nПопытка доставляется; ожидается ответ эмитента.",
                        "\nAttempt is being delivered; waiting for issuer response.");
    } else if (pending && !channel_ready) {
      extra = tr_string("\nОжидается автоматическое соединение с эмитентом…",
                        "\nEstablishing a protection channel with the issuer…");
    }
    modal->set_text(note, tr_string("Состояние: ", "State: ") + state +
                              tr_string("; неверных кодов: ", "; incorrect codes: ") +
                              read.column_text(1) + " / 3\n" + read.column_text(2) + extra);
    const ui::Control submit = modal->find(kSubmitCode);
    modal->set_enabled(submit, pending && channel_ready);
    modal->set_text(submit, attempt_pending.empty()
                                ? tr_string("Проверить код", "Submit code")
                                : tr_string("Повторить доставку", "Retry delivery"));
    const ui::Control code = modal->find(4002);
    modal->set_enabled(code, pending);
    if (!pending) modal->set_text(code, "");
  } catch (const std::exception& e) {
    modal->set_text(note, e.what());
  }
}

void Gui::submit_protection_code() {
  ui::Window* modal = popup_.get();
  if (modal == nullptr || !popup_is_protection_modal_) return;
  if (!engine_) {
    throw std::runtime_error(tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
  }
  const std::string payment_id = modal->text(modal->find(4005));
  std::string code = modal->text(modal->find(4002));
  if (code.empty()) throw std::runtime_error(tr_string("Введите код.", "Enter the code."));
  bool matches = false;
  {
    Statement read(engine_->db(),
                   "SELECT payee,issuer,amount,payer,state,attempt_pending FROM protected_payments "
                   "WHERE id=?;");
    read.bind_text(1, payment_id);
    matches = read.step_row() && read.column_text(0) == engine_->node_id() &&
              read.column_text(4) == "pending";
  }
  if (!matches) {
    wipe(code);
    throw std::runtime_error(
        tr_string("Нет подходящего входящего перевода.", "No matching incoming payment."));
  }
  modal->set_enabled(modal->find(kSubmitCode), false);
  modal->set_text(modal->find(4002), "");
  try {
    (void)submit_protected_attempt(*engine_, payment_id, code);
  } catch (...) {
    wipe(code);
    refresh_protection_modal();
    throw;
  }
  wipe(code);
  refresh_protection_modal();
}

}  // namespace vedevez
