// The Infocenter: the contact page (page 10), and the Infocenter windows
// that open from it: chat, letters, compose, the unread list, profile,
// log exchanges and transactions. One window at a time (the Gui's popup);
// the tick refreshes its content and writes it only when it changed.

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vedevez/core/amount.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/information/infocenter.h"
#include "vedevez/information/information_decrypt.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_internal.h"
#include "vedevez/window/table_format.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;

constexpr int kPeerField = 1001;
constexpr int kSaveProfile = 1002;
constexpr int kRequestProfile = 1003;
constexpr int kConversation = 1004;
constexpr int kInput = 1005;
constexpr int kSubject = 1006;
constexpr int kSend = 1007;
constexpr int kCompose = 1008;
constexpr int kMessageList = 1009;
constexpr int kLogList = 1010;
constexpr int kRequestLogs = 1011;
constexpr int kSendLogs = 1012;
constexpr int kDecryptLogs = 1013;
constexpr int kProfileStatus = 1014;
constexpr int kTransactions = 1015;
constexpr int kFirstProfileField = 1040;
constexpr int kContactList = 1909;
constexpr int kMaxEditText = 2147483646;

// Contacts, the own node (?1) first with empty columns, then by id.
constexpr std::string_view kContactQuery =
    "SELECT c.peer AS node_id,CASE WHEN c.peer=?1 THEN '' ELSE 'Chat' END AS chat,"
    "CASE WHEN c.peer=?1 THEN '' ELSE 'Mail' END AS mail,"
    "CASE WHEN c.peer=?1 THEN '' ELSE 'Transactions' END AS transactions,"
    "CASE WHEN c.peer=?1 THEN '' ELSE 'Ask logs' END AS ask_logs,"
    "(SELECT count(*) FROM ic_logs l WHERE l.peer=c.peer AND l.direction='in' AND "
    "l.state='requested') AS send_logs FROM ic_contacts c ORDER BY (c.peer=?1) DESC,c.peer;";

struct StateWord {
  const char* state;
  const char* english;
  const char* russian;
};
constexpr StateWord kStateWords[] = {
    {"stream_queued", "waiting / stream transfer", "ожидание / передача stream"},
    {"queued", "queued", "в очереди"},
    {"submitted", "submitted to Kiv Mail", "передано Kiv Mail"},
    {"delivered", "delivered", "доставлено"},
    {"received", "received", "получено"},
    {"requested", "pending", "ожидается"},
    {"sent", "sent", "отправлено"},
};

struct ProfileLabel {
  const char* english;
  const char* russian;
};
constexpr ProfileLabel kProfileLabels[] = {
    {"Nickname", "Псевдоним"}, {"Name", "Имя"},  {"Family name", "Фамилия"},
    {"Mobile", "Мобильный"},   {"Email", "Email"}, {"Web", "Web"},
    {"Social net", "Социальная сеть"}, {"About me", "О себе"},
};

std::string clipped(std::string text, std::size_t limit) {
  if (text.size() > limit) text.resize(limit);
  return text;
}

}  // namespace

std::string Gui::ic_state_word(std::string_view state) const {
  for (const StateWord& word : kStateWords) {
    if (state == word.state) return english_ ? word.english : word.russian;
  }
  return std::string(state);
}

// ---- Page 10 ----

void Gui::show_infocenter() {
  if (!engine_) return;
  refresh_infocenter_contacts(*engine_);
  add_page_title("Infocenter", 225);
  add_button(tr_string("Обновить список", "Refresh contacts"), gui_id::kInfocenter,
             client_width() - 225, 100, 200);
  add_label(tr_string("Двойной левый щелчок — открыть; двойной правый — перевод актива.",
                      "Double-left-click to open; double-right-click to transfer an asset."),
            24, 144, 1050);
  const std::string own = engine_->node_id();
  const ui::Control list =
      build_table_view(kContactQuery, 24, 180, client_width() - 48,
                       std::max(client_height() - 210, 160), kContactList, {}, {own});
  const std::vector<ui::TableColumn> headings = {
      {"node_id", 345},
      {tr_string("Чат", "Chat"), 145},
      {tr_string("Почта", "Mail"), 145},
      {tr_string("Транзакции", "Transactions"), 145},
      {tr_string("Запрос журналов", "Ask logs"), 190},
      {tr_string("Отправить журналы", "Send logs"), 190},
  };
  for (int i = 0; i < static_cast<int>(headings.size()); ++i) {
    window_->table_set_column(list, i, headings[static_cast<std::size_t>(i)]);
  }
  Database db = open_vedevez_database(node_directory_);
  Statement unread(db.get(),
                   "SELECT count(*) FROM ic_messages WHERE peer=? AND kind=? AND unread=1;");
  for (int row = 0; row < window_->table_row_count(list); ++row) {
    const std::string peer = clipped(window_->table_cell(list, row, 0), 127);
    if (peer == own) {
      for (int column = 1; column <= 5; ++column) window_->table_set_cell(list, row, column, "");
      continue;
    }
    for (int column = 1; column <= 2; ++column) {
      unread.reset();
      unread.bind_text(1, peer);
      unread.bind_text(2, column == 1 ? "chat" : "mail");
      const std::int64_t count = unread.step_row() ? unread.column_int64(0) : 0;
      std::string cell = headings[static_cast<std::size_t>(column)].heading;
      if (count != 0) cell += " +" + std::to_string(count);
      window_->table_set_cell(list, row, column, cell);
    }
    window_->table_set_cell(list, row, 3, headings[3].heading);
    window_->table_set_cell(list, row, 4, headings[4].heading);
    const std::string requests = window_->table_cell(list, row, 5);
    window_->table_set_cell(list, row, 5,
                            requests == "0" ? tr_string("Нет запросов", "No requests")
                                            : tr_string("Запросов: ", "Requests: ") + requests);
  }
}

// ---- The Infocenter window ----

ui::Window& Gui::open_infocenter_window(std::string_view view) {
  infocenter_view_ = std::string(view);
  infocenter_shown_.clear();
  ui::Window& window = open_popup("Infocenter", {960, 690}, true, false, ui::Point{50, 70});
  infocenter_window_ = &window;
  ui::ControlSpec peer =
      spec_of(ui::ControlKind::edit, kPeerField, infocenter_peer_, {18, 14, 900, 30});
  peer.read_only = true;
  peer.sunken = true;
  add_popup_control(peer);
  ui::ControlSpec close =
      spec_of(ui::ControlKind::push_button, 800, tr_string("Закрыть", "Close"), {778, 605, 140, 32});
  close.tab_stop = true;
  add_popup_control(close);
  // Shown at once, as a window made visible: each view adds its controls
  // to it.
  window.show();
  window.raise();
  return window;
}

void Gui::open_infocenter_contact(ui::Control list, int row, int column, bool right) {
  work_owner_.clear();
  work_peer_.clear();
  infocenter_peer_ = clipped(window_->table_cell(list, row, 0), 127);
  if (!is_peer_node_id(infocenter_peer_)) return;
  if (right) {
    show_transfer_popup(infocenter_peer_, "node_id");
    return;
  }
  const bool own = engine_ && infocenter_peer_ == engine_->node_id();
  if (own || column == 0) {
    show_infocenter_profile(!own);
  } else if (column == 1) {
    show_infocenter_chat();
  } else if (column == 2) {
    show_infocenter_letters();
  } else if (column == 3) {
    show_infocenter_transactions();
  } else {
    show_infocenter_logs();
  }
}

namespace {

ui::ControlSpec text_area(int id, ui::Rect rect, bool read_only, int limit) {
  ui::ControlSpec spec = spec_of(ui::ControlKind::multi_line_edit, id, "", rect);
  spec.sunken = true;
  spec.read_only = read_only;
  spec.vertical_scroll_bar = true;
  spec.tab_stop = !read_only;
  spec.max_length = limit;
  return spec;
}

ui::ControlSpec list_box(int id, ui::Rect rect) {
  ui::ControlSpec spec = spec_of(ui::ControlKind::list_box, id, "", rect);
  spec.sunken = true;
  spec.vertical_scroll_bar = true;
  spec.tab_stop = true;
  return spec;
}

ui::ControlSpec button_spec(int id, std::string text, ui::Rect rect) {
  ui::ControlSpec spec = spec_of(ui::ControlKind::push_button, id, std::move(text), rect);
  spec.tab_stop = true;
  return spec;
}

}  // namespace

void Gui::show_infocenter_chat() {
  open_infocenter_window("chat");
  add_popup_control(text_area(kConversation, {18, 56, 900, 365}, true, kMaxEditText));
  add_popup_control(text_area(kInput, {18, 435, 900, 115}, false, 65536));
  add_popup_control(button_spec(kSend, tr_string("Отправить", "Send"), {18, 566, 180, 32}));
  refresh_conversation();
}

void Gui::show_infocenter_letters() {
  open_infocenter_window("mail");
  add_popup_control(
      button_spec(1508, tr_string("Оплата по заявке", "Work payment"), {245, 566, 240, 32}));
  add_popup_control(list_box(kMessageList, {18, 58, 900, 195}));
  add_popup_control(text_area(kConversation, {18, 268, 900, 282}, true, kMaxEditText));
  add_popup_control(
      button_spec(kCompose, tr_string("Написать письмо", "Compose letter"), {18, 566, 210, 32}));
  refresh_conversation();
}

void Gui::show_letter_compose() {
  open_infocenter_window("compose");
  add_popup_label(tr_string("Тема", "Subject"), {18, 58, 900, 25});
  ui::ControlSpec subject = spec_of(ui::ControlKind::edit, kSubject, "", {18, 87, 900, 32});
  subject.sunken = true;
  subject.tab_stop = true;
  subject.max_length = 512;
  add_popup_control(subject);
  add_popup_label(tr_string("Письмо", "Letter"), {18, 130, 900, 25});
  add_popup_control(text_area(kInput, {18, 160, 900, 390}, false, 65536));
  add_popup_control(
      button_spec(kSend, tr_string("Отправить письмо", "Send letter"), {18, 566, 210, 32}));
}

void Gui::show_unread_messages() {
  work_owner_.clear();
  work_peer_.clear();
  infocenter_peer_.clear();
  ui::Window& window = open_infocenter_window("unread");
  const ui::Control list = add_popup_control(list_box(kMessageList, {18, 58, 900, 520}));
  unread_message_ids_.clear();
  Database db = open_vedevez_database(node_directory_);
  Statement read(db.get(),
                 "SELECT id,peer,kind,subject,created FROM ic_messages WHERE unread=1 ORDER BY "
                 "created,id;");
  while (read.step_row()) {
    unread_message_ids_.push_back(read.column_text(0));
    (void)window.list_add(list, format_local_datetime(read.column_int64(4)) + " | " +
                                    read.column_text(1) + " | " + read.column_text(2) + " | " +
                                    read.column_text(3));
  }
}

void Gui::open_unread_message() {
  const int line = popup_->list_selection(popup_->find(kMessageList));
  if (line < 0 || static_cast<std::size_t>(line) >= unread_message_ids_.size()) return;
  const std::string id = unread_message_ids_[static_cast<std::size_t>(line)];
  std::string peer, kind, text;
  {
    Database db = open_vedevez_database(node_directory_);
    Statement read(db.get(),
                   "SELECT peer,kind,subject,body,sender,created FROM ic_messages WHERE id=?;");
    read.bind_text(1, id);
    if (!read.step_row()) return;
    peer = read.column_text(0);
    kind = read.column_text(1);
    text = format_local_datetime(read.column_int64(5)) + " | " + read.column_text(4) + "\r\n" +
           read.column_text(2) + "\r\n" + read.column_text(3);
  }
  infocenter_peer_ = peer;
  load_work_context(id);
  if (kind == "chat") {
    show_infocenter_chat();
    return;
  }
  show_infocenter_letters();
  popup_->set_text(popup_->find(kConversation), text);
  mark_ic_messages_read(*engine_, infocenter_peer_, "mail", id);
}

// ---- Profile, logs and transactions ----

void Gui::show_infocenter_profile(bool request) {
  const bool own = engine_ && infocenter_peer_ == engine_->node_id();
  open_infocenter_window("profile");
  const std::map<std::string, std::string> values =
      engine_ ? load_profile_fields(*engine_, infocenter_peer_) : std::map<std::string, std::string>{};
  const std::vector<std::string>& names = profile_field_names();
  for (int i = 0; i < static_cast<int>(names.size()); ++i) {
    const int y = 58 + 53 * i;
    add_popup_label(tr_string(kProfileLabels[i].russian, kProfileLabels[i].english),
                    {18, y, 155, 26});
    const bool about = i == 7;
    ui::ControlSpec field =
        spec_of(about ? ui::ControlKind::multi_line_edit : ui::ControlKind::edit,
                kFirstProfileField + i, "", {178, y, 740, about ? 100 : 32});
    const auto value = values.find(names[static_cast<std::size_t>(i)]);
    if (value != values.end()) field.text = value->second;
    field.sunken = true;
    field.tab_stop = true;
    field.read_only = !own;
    field.vertical_scroll_bar = about;
    field.max_length = 8192;
    add_popup_control(field);
  }
  add_popup_control(spec_of(
      ui::ControlKind::label, kProfileStatus,
      own ? tr_string("Все поля необязательны. Анкета выдаётся партнёрам по запросу.",
                      "All fields are optional. Partners can request your profile.")
          : tr_string("Сохранённая анкета. Ожидание ответа партнёра…",
                      "Cached profile. Waiting for the partner's response…"),
      {18, 540, 900, 26}));
  add_popup_control(own ? button_spec(kSaveProfile, tr_string("Сохранить", "Save"),
                                      {18, 580, 210, 32})
                        : button_spec(kRequestProfile,
                                      tr_string("Запросить заново", "Request again"),
                                      {18, 580, 210, 32}));
  if (request && engine_) (void)request_infocenter_profile(*engine_, infocenter_peer_);
  refresh_conversation();
}

void Gui::show_infocenter_logs() {
  open_infocenter_window("logs");
  add_popup_label(tr_string("Входящий запрос не отправляет журналы автоматически. Выберите запрос.",
                            "Incoming requests never send logs automatically. Select a request."),
                  {18, 57, 900, 28});
  add_popup_control(list_box(kLogList, {18, 93, 900, 345}));
  add_popup_label(tr_string("ZIP содержит только журналы этой ноды (*.log), без базы и ключей.",
                            "ZIP contains only this node's *.log files, without databases or keys."),
                  {18, 451, 900, 30});
  add_popup_control(button_spec(kRequestLogs, tr_string("Запросить журналы", "Request logs"),
                                {18, 505, 220, 36}));
  add_popup_control(button_spec(kSendLogs, tr_string("Отправить свои ZIP", "Send my ZIP logs"),
                                {250, 505, 235, 36}));
  add_popup_control(button_spec(
      kDecryptLogs, tr_string("Расшифровать полученные", "Decrypt received logs"),
      {497, 505, 300, 36}));
  refresh_conversation();
}

void Gui::show_infocenter_transactions() {
  ui::Window& window = open_infocenter_window("transactions");
  ui::ControlSpec spec = spec_of(ui::ControlKind::table, kTransactions, "", {18, 60, 900, 530});
  spec.sunken = true;
  spec.tab_stop = true;
  const ui::Control list = add_popup_control(spec);
  window.table_set_columns(list, {
                                     {tr_string("Время", "Time"), 240},
                                     {tr_string("Отправитель", "Sender"), 240},
                                     {tr_string("Получатель", "Recipient"), 240},
                                     {tr_string("Эмитент", "Issuer"), 240},
                                     {tr_string("Сумма", "Amount"), 135},
                                     {tr_string("Транзакция", "Transaction"), 240},
                                     {tr_string("Примечание", "Memo"), 240},
                                 });
  if (!engine_) return;
  Database db = open_vedevez_database(node_directory_);
  Statement read(db.get(),
                 "SELECT occurred_at,from_node_id,to_node_id,issuer_node_id,amount_minor,"
                 "transaction_id,memo FROM transaction_rows WHERE (from_node_id=? AND "
                 "to_node_id=?) OR (from_node_id=? AND to_node_id=?) ORDER BY occurred_at "
                 "DESC,rowid DESC;");
  const std::string& own = engine_->node_id();
  read.bind_text(1, own);
  read.bind_text(2, infocenter_peer_);
  read.bind_text(3, infocenter_peer_);
  read.bind_text(4, own);
  while (read.step_row()) {
    (void)window.table_add_row(
        list, {format_local_datetime(read.column_int64(0)), read.column_text(1),
               read.column_text(2), read.column_text(3), format_minor_amount(read.column_int64(4)),
               read.column_text(5), read.column_text(6)});
  }
}

// ---- Refresh ----

namespace {

// One line of an id list: its id and its text.
using ListLine = std::pair<std::string, std::string>;

// Rewrites `list` only when its lines changed; the selected id stays selected.
void refresh_id_list(ui::Window& window, ui::Control list, std::vector<std::string>& ids,
                     std::string& shown, const std::vector<ListLine>& lines) {
  const int selected = window.list_selection(list);
  std::string kept;
  if (selected >= 0 && static_cast<std::size_t>(selected) < ids.size()) {
    kept = ids[static_cast<std::size_t>(selected)];
  }
  std::string signature;
  for (const auto& [id, text] : lines) signature += id + text + "\n";
  if (signature == shown) return;
  shown = signature;
  window.list_clear(list);
  ids.clear();
  for (const auto& [id, text] : lines) {
    ids.push_back(id);
    const int index = window.list_add(list, text);
    if (!kept.empty() && id == kept) window.list_select(list, index);
  }
}

}  // namespace

void Gui::refresh_conversation() {
  if (!engine_ || !popup_ || !popup_->find(kPeerField)) return;
  ui::Window& window = *popup_;
  const std::string& own = engine_->node_id();
  if (infocenter_view_ == "work-search" || infocenter_view_ == "work-own") {
    refresh_work_view(infocenter_view_ == "work-own");
    return;
  }
  Database db = open_vedevez_database(node_directory_);
  if (infocenter_view_ == "profile" && infocenter_peer_ != own) {
    const std::map<std::string, std::string> values = load_profile_fields(*engine_, infocenter_peer_);
    const std::vector<std::string>& names = profile_field_names();
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
      const ui::Control field = window.find(kFirstProfileField + i);
      const auto value = values.find(names[static_cast<std::size_t>(i)]);
      const std::string text = value == values.end() ? std::string() : value->second;
      if (field && window.text(field) != text) window.set_text(field, text);
    }
    Statement waiting(db.get(), "SELECT 1 FROM ic_profile_requests WHERE peer=?;");
    waiting.bind_text(1, infocenter_peer_);
    window.set_text(window.find(kProfileStatus),
                    waiting.step_row()
                        ? tr_string("Ожидание ответа партнёра…", "Waiting for the partner's response…")
                        : tr_string("Анкета получена от партнёра.", "Profile received from partner."));
  } else if (infocenter_view_ == "chat") {
    Statement read(db.get(),
                   "SELECT sender,body,created,state FROM ic_messages WHERE peer=? AND "
                   "kind='chat' ORDER BY created,rowid;");
    read.bind_text(1, infocenter_peer_);
    std::string text;
    while (read.step_row()) {
      text += format_local_datetime(read.column_int64(2)) + " | " + read.column_text(0) + " | " +
              ic_state_word(read.column_text(3)) + "\r\n" + read.column_text(1) + "\r\n\r\n";
    }
    if (text != infocenter_shown_) {
      infocenter_shown_ = text;
      const ui::Control field = window.find(kConversation);
      window.set_text(field, text);
      window.scroll_to_end(field);
    }
    mark_ic_messages_read(*engine_, infocenter_peer_, "chat", "");
  } else if (infocenter_view_ == "mail") {
    Statement read(db.get(),
                   "SELECT id,sender,subject,created,unread,state FROM ic_messages WHERE peer=? "
                   "AND kind='mail' ORDER BY created DESC,rowid DESC;");
    read.bind_text(1, infocenter_peer_);
    std::vector<ListLine> lines;
    while (read.step_row()) {
      std::string line = format_local_datetime(read.column_int64(3)) + " | ";
      if (read.column_int64(4) != 0) line += "● ";
      line += read.column_text(1) == own ? tr_string("Я → ", "Me → ")
                                         : tr_string("← Партнёр ", "← Partner ");
      line += read.column_text(2) + " | " + ic_state_word(read.column_text(5));
      lines.emplace_back(read.column_text(0), std::move(line));
    }
    refresh_id_list(window, window.find(kMessageList), infocenter_letter_ids_, infocenter_shown_,
                    lines);
  } else if (infocenter_view_ == "logs") {
    Statement read(db.get(),
                   "SELECT id,direction,state,created,transfer_id,info_id FROM ic_logs WHERE "
                   "peer=? ORDER BY created DESC,rowid DESC;");
    read.bind_text(1, infocenter_peer_);
    std::vector<ListLine> lines;
    while (read.step_row()) {
      lines.emplace_back(read.column_text(0),
                         format_local_datetime(read.column_int64(3)) + " | " +
                             (read.column_text(1) == "in"
                                  ? tr_string("Входящий запрос", "Incoming request")
                                  : tr_string("Мой запрос", "My request")) +
                             " | " + ic_state_word(read.column_text(2)));
    }
    refresh_id_list(window, window.find(kLogList), infocenter_log_ids_, infocenter_shown_, lines);
  }
}

// ---- Commands ----

void Gui::handle_infocenter_command(int id) {
  if (!engine_) {
    throw std::runtime_error(tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
  }
  ui::Window* window = popup_.get();
  const auto field = [window](int control) { return window->text(window->find(control)); };
  const auto selected_log = [&]() {
    const int line = window->list_selection(window->find(kLogList));
    if (line < 0 || static_cast<std::size_t>(line) >= infocenter_log_ids_.size()) {
      throw std::runtime_error(english_ ? "Select a request in the list."
                                        : "Выберите запрос в списке.");
    }
    return infocenter_log_ids_[static_cast<std::size_t>(line)];
  };
  const auto info = [&](const std::string& text) {
    show_message_on(window, text, ui::MessageIcon::information);
  };
  switch (id) {
    case kCompose:
      show_letter_compose();
      break;
    case kSend: {
      const bool chat = infocenter_view_ == "chat";
      if (!work_owner_.empty() && !chat) {
        (void)send_work_message(*engine_, work_owner_, work_request_id_, infocenter_peer_,
                                field(kInput));
        show_infocenter_letters();
      } else {
        (void)send_infocenter_message(*engine_, infocenter_peer_, chat ? "chat" : "mail",
                                      chat ? std::string() : field(kSubject), field(kInput));
        if (chat) {
          window->set_text(window->find(kInput), "");
        } else {
          show_infocenter_letters();
        }
      }
      break;
    }
    case kMessageList: {
      if (infocenter_view_ == "unread") {
        open_unread_message();
        break;
      }
      const int line = window->list_selection(window->find(kMessageList));
      if (line < 0 || static_cast<std::size_t>(line) >= infocenter_letter_ids_.size()) break;
      const std::string message = infocenter_letter_ids_[static_cast<std::size_t>(line)];
      load_work_context(message);
      Database db = open_vedevez_database(node_directory_);
      Statement read(db.get(),
                     "SELECT subject,body,sender,created FROM ic_messages WHERE id=? AND peer=? "
                     "AND kind='mail';");
      read.bind_text(1, message);
      read.bind_text(2, infocenter_peer_);
      if (read.step_row()) {
        window->set_text(window->find(kConversation),
                         format_local_datetime(read.column_int64(3)) + " | " +
                             read.column_text(2) + "\r\n" + read.column_text(0) + "\r\n\r\n" +
                             read.column_text(1));
        mark_ic_messages_read(*engine_, infocenter_peer_, "mail", message);
      }
      break;
    }
    case kSaveProfile: {
      std::map<std::string, std::string> values;
      const std::vector<std::string>& names = profile_field_names();
      for (int i = 0; i < static_cast<int>(names.size()); ++i) {
        values[names[static_cast<std::size_t>(i)]] = field(kFirstProfileField + i);
      }
      save_infocenter_profile(*engine_, values);
      info(english_ ? "Profile saved." : "Анкета сохранена.");
      break;
    }
    case kRequestProfile:
      (void)request_infocenter_profile(*engine_, infocenter_peer_);
      break;
    case kRequestLogs:
      (void)request_infocenter_logs(*engine_, infocenter_peer_);
      break;
    case kSendLogs:
      (void)send_infocenter_logs(*engine_, selected_log());
      refresh_conversation();
      info(english_ ? "ZIP logs queued for stream delivery. Sending resumes automatically when "
                      "connectivity returns."
                    : "ZIP журналов поставлен в очередь stream. При появлении связи отправка "
                      "продолжится автоматически.");
      break;
    case kDecryptLogs: {
      const std::string exchange = selected_log();
      std::string info_id;
      {
        Database db = open_vedevez_database(node_directory_);
        Statement read(db.get(),
                       "SELECT info_id FROM ic_logs WHERE id=? AND direction='out' AND state "
                       "IN('stream_queued','received');");
        read.bind_text(1, exchange);
        if (read.step_row()) info_id = read.column_text(0);
      }
      if (info_id.empty()) {
        throw std::runtime_error(english_ ? "The partner has not sent the archive yet."
                                          : "Архив ещё не отправлен партнёром.");
      }
      const std::string folder = decrypt_information_record(*engine_, info_id);
      info((english_ ? "Logs decrypted and extracted to: "
                     : "Журналы расшифрованы и распакованы в папку: ") +
           folder);
      break;
    }
    default:
      return;
  }
  refresh_conversation();
}

}  // namespace vedevez
