// Work requests in the Infocenter window: the search of published
// requests, the own requests (publish or close), the request editor, and
// the work context that pays the partner of a work conversation.

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "vedevez/core/amount.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/information/infocenter.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_internal.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;

constexpr int kWords = 1501;
constexpr int kOwner = 1502;
constexpr int kSearch = 1503;
constexpr int kRefresh = 1504;
constexpr int kRequests = 1505;
constexpr int kRespondOrPublish = 1506;
constexpr int kCloseResponses = 1507;
constexpr int kWorkPayment = 1508;
constexpr int kStatus = 1523;
constexpr int kPublished = 1522;
constexpr int kSave = 1520;
constexpr int kDelete = 1521;

struct Choice {
  const char* english;
  const char* russian;
  const char* word;
};
constexpr std::array<Choice, 4> kPaymentModes = {{
    {"Own units", "Только своя валюта", "native_only"},
    {"Own and foreign at rate", "Своя и чужая по курсу", "native_and_foreign"},
    {"Foreign at rate", "Только чужая по курсу", "foreign_only"},
    {"Foreign fixed rate", "Любая чужая, фиксированный курс", "any_foreign_fixed"},
}};
constexpr std::array<Choice, 7> kWorkTypes = {{
    {"Goods", "Товар", "physical"},
    {"File", "Файл", "file"},
    {"Online service", "Онлайн-услуга", "online_service"},
    {"Offline service", "Очная услуга", "offline_service"},
    {"Server execution", "Выполнение на сервере", "server_execution"},
    {"Deposit", "Депозит", "financial_deposit"},
    {"Other", "Другое", "open"},
}};
constexpr std::array<Choice, 7> kFulfillments = {{
    {"Address", "По адресу", "physical_address"},
    {"Download", "Ссылка", "download_link"},
    {"Launch", "Запуск услуги", "launch_service"},
    {"Service deposit", "Депозит услуги", "service_deposit"},
    {"Online consultation", "Онлайн-консультация", "online_consultation"},
    {"Employee visit", "Выезд сотрудника", "offline_employee_call"},
    {"Other", "Другое", "open"},
}};

template <std::size_t N>
std::vector<std::string> words_of(const std::array<Choice, N>& choices) {
  std::vector<std::string> words;
  for (const Choice& choice : choices) words.emplace_back(choice.word);
  return words;
}

}  // namespace

void Gui::build_work_search_page(bool own) {
  if (!own && work_search_id_.empty()) {
    Database db = open_vedevez_database(node_directory_);
    Statement newest(db.get(),
                     "SELECT id FROM ic_work_queries ORDER BY created DESC,rowid DESC LIMIT 1;");
    if (newest.step_row()) work_search_id_ = newest.column_text(0);
  }
  ui::Window& window = open_infocenter_window(own ? "work-own" : "work-search");
  window.set_title(own ? tr_string("Работа — публикация заявок", "Work — publish requests")
                       : tr_string("Работа — поиск", "Work — search"));
  add_popup_label(
      own ? tr_string("Выберите свою заявку: публикация или закрытие.",
                      "Select your request: publish or close.")
          : tr_string("Слова и Node ID автора (необязательно). Поиск среди известных партнёров; до "
                      "50 ответов от каждого.",
                      "Words and optional owner Node ID. Searches known peers; up to 50 results "
                      "each."),
      {18, 52, 900, 28});
  const auto edit = [&](int id, ui::Rect rect) {
    ui::ControlSpec spec = spec_of(ui::ControlKind::edit, id, "", rect);
    spec.sunken = true;
    spec.tab_stop = true;
    add_popup_control(spec);
  };
  const auto button = [&](int id, const std::string& text, ui::Rect rect) {
    ui::ControlSpec spec = spec_of(ui::ControlKind::push_button, id, text, rect);
    spec.tab_stop = true;
    add_popup_control(spec);
  };
  if (!own) {
    edit(kWords, {18, 86, 350, 30});
    edit(kOwner, {385, 86, 530, 30});
    button(kSearch, tr_string("Найти", "Search"), {18, 125, 180, 30});
    button(kRefresh, tr_string("Обновить", "Refresh"), {215, 125, 180, 30});
  }
  ui::ControlSpec list = spec_of(ui::ControlKind::list_box, kRequests, "", {18, 170, 900, 330});
  list.sunken = true;
  list.tab_stop = true;
  list.vertical_scroll_bar = true;
  add_popup_control(list);
  button(kRespondOrPublish,
         own ? tr_string("Опубликовать", "Publish") : tr_string("Откликнуться", "Respond"),
         {18, 530, 200, 32});
  if (own) {
    button(kCloseResponses, tr_string("Закрыть новые отклики", "Close new responses"),
           {235, 530, 250, 32});
  } else {
    add_popup_control(spec_of(ui::ControlKind::label, kStatus, "", {18, 570, 740, 45}));
  }
  refresh_work_view(own);
}

void Gui::refresh_work_view(bool own) {
  if (!engine_ || !popup_) return;
  ui::Window& window = *popup_;
  const ui::Control list = window.find(kRequests);
  if (!list) return;
  const int selected = window.list_selection(list);
  const int top = window.list_top_index(list);
  WorkRow kept;
  const bool has_kept = selected >= 0 && static_cast<std::size_t>(selected) < work_rows_.size();
  if (has_kept) kept = work_rows_[static_cast<std::size_t>(selected)];

  Database db = open_vedevez_database(node_directory_);
  Statement read(
      db.get(),
      own ? "SELECT w.owner_node_id,i.request_id,i.name,i.price_minor,CASE WHEN p.published=1 "
            "THEN 'published' ELSE 'draft/closed' END FROM work_items i JOIN works w ON "
            "w.work_id=i.work_id LEFT JOIN ic_work_public p ON p.request_id=i.request_id WHERE "
            "w.owner_node_id=? AND i.active=1 AND w.active=1 ORDER BY i.updated_at DESC;"
          : "SELECT owner,request_id,work_name||': '||name,price,details FROM ic_work_results "
            "WHERE search_id=? ORDER BY owner,request_id;");
  read.bind_text(1, own ? engine_->node_id() : work_search_id_);
  std::vector<WorkRow> rows;
  std::vector<std::string> lines;
  std::string signature;
  while (read.step_row()) {
    WorkRow row{read.column_text(0), read.column_text(1), read.column_text(2),
                read.column_int64(3)};
    std::string line = row.owner + " | " + row.name + " | " + format_minor_amount(row.price) +
                       " | " + read.column_text(4);
    signature += std::to_string(line.size()) + ":" + line + "|" + row.request_id + ";";
    lines.push_back(std::move(line));
    rows.push_back(std::move(row));
  }
  if (signature != infocenter_shown_) {
    infocenter_shown_ = signature;
    window.list_clear(list);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const int index = window.list_add(list, lines[i]);
      if (has_kept && rows[i].owner == kept.owner && rows[i].request_id == kept.request_id) {
        window.list_select(list, index);
      }
    }
    window.list_set_top_index(list, top);
  }
  work_rows_ = std::move(rows);
  if (own) return;

  Statement counts(db.get(),
                   "SELECT (SELECT count(*) FROM ic_work_targets WHERE search_id=?),(SELECT "
                   "count(*) FROM ic_work_responses WHERE search_id=?);");
  counts.bind_text(1, work_search_id_);
  counts.bind_text(2, work_search_id_);
  if (!counts.step_row()) return;
  const std::int64_t targets = counts.column_int64(0);
  const std::int64_t responses = counts.column_int64(1);
  std::string status = tr_string("Ответов: ", "Responses: ") + std::to_string(responses) + "/" +
                       std::to_string(targets) + tr_string(". Заявок: ", ". Requests: ") +
                       std::to_string(work_rows_.size());
  if (responses < targets) {
    status += tr_string(". Ожидаются ответы.", ". Waiting for replies.");
  } else if (work_rows_.empty()) {
    status += tr_string(". Подходящих опубликованных заявок нет.",
                        ". No matching published requests.");
  }
  window.set_text(window.find(kStatus), status);
}

void Gui::handle_work_page_command(int id) {
  if (!engine_) {
    throw std::runtime_error(tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
  }
  ui::Window& window = *popup_;
  if (id == kSearch) {
    work_search_id_ = search_work_requests(*engine_, window.text(window.find(kWords)),
                                           window.text(window.find(kOwner)));
    refresh_work_view(false);
    return;
  }
  if (id == kRefresh) {
    refresh_work_view(false);
    return;
  }
  if (id == kWorkPayment) {
    if (work_peer_.empty()) throw std::runtime_error("Open a work message first");
    const std::string owner = work_owner_;
    const std::string request = work_request_id_;
    const std::int64_t price = work_price_;
    show_transfer_popup(work_peer_, "node_id");
    popup_->set_text(popup_->find(881), owner);
    popup_->set_text(popup_->find(882), format_minor_amount(price));
    popup_->set_text(popup_->find(883), "Work " + request);
    return;
  }
  const int line = window.find(kRequests) ? window.list_selection(window.find(kRequests)) : -1;
  if (line < 0 || static_cast<std::size_t>(line) >= work_rows_.size()) {
    throw std::runtime_error("Select a request");
  }
  const WorkRow row = work_rows_[static_cast<std::size_t>(line)];
  if (id == kRequests) {
    window.set_text(window.find(1001), row.owner);
  } else if ((id == kRespondOrPublish || id == kCloseResponses) && infocenter_view_ == "work-own") {
    set_work_request_public(*engine_, row.request_id, id == kRespondOrPublish);
    refresh_work_view(true);
  } else if (id == kRespondOrPublish) {
    work_owner_ = row.owner;
    work_peer_ = row.owner;
    work_request_id_ = row.request_id;
    work_price_ = row.price;
    infocenter_peer_ = row.owner;
    show_letter_compose();
    const ui::Control subject = popup_->find(1006);
    popup_->set_text(subject, "Work: " + row.name);
    popup_->set_enabled(subject, false);
  }
}

void Gui::load_work_context(std::string_view message_id) {
  work_owner_.clear();
  work_request_id_.clear();
  work_peer_.clear();
  work_price_ = 0;
  Database db = open_vedevez_database(node_directory_);
  Statement read(db.get(),
                 "SELECT c.owner,c.request_id,m.peer,t.price FROM ic_work_message_context c JOIN "
                 "ic_messages m ON m.id=c.message_id JOIN ic_work_threads t ON t.owner=c.owner "
                 "AND t.request_id=c.request_id AND t.peer=m.peer WHERE m.id=?;");
  read.bind_text(1, message_id);
  if (!read.step_row()) return;
  work_owner_ = read.column_text(0);
  work_request_id_ = read.column_text(1);
  work_peer_ = read.column_text(2);
  work_price_ = read.column_int64(3);
}

void Gui::show_work_editor(std::string_view request_id) {
  Database db = open_vedevez_database(node_directory_);
  Statement read(db.get(),
                 "SELECT i.name,i.description,i.price_minor,i.quantity_wanted,i.payment_mode,"
                 "i.product_type,i.fulfillment_type,i.fulfillment_details,coalesce(p.published,0) "
                 "FROM work_items i LEFT JOIN ic_work_public p ON p.request_id=i.request_id WHERE "
                 "i.request_id=? AND i.active=1;");
  read.bind_text(1, request_id);
  if (!read.step_row()) throw std::runtime_error("Select an active request");
  edited_work_request_ = std::string(request_id);
  ui::Window& window = open_infocenter_window("work-edit");
  window.set_title(tr_string("Редактор заявки", "Request editor"));
  window.set_text(window.find(1001), edited_work_request_);
  const auto edit_row = [&](int id, const std::string& label, int y, int height,
                            const std::string& text) {
    add_popup_label(label, {18, y, 210, 24});
    ui::ControlSpec spec =
        spec_of(height < 29 ? ui::ControlKind::edit : ui::ControlKind::multi_line_edit, id, text,
                {235, y, 680, height});
    spec.sunken = true;
    spec.tab_stop = true;
    spec.vertical_scroll_bar = height >= 29;
    add_popup_control(spec);
  };
  const auto choice_row = [&](int id, const std::string& label, int y, const auto& choices,
                              const std::string& current) {
    add_popup_label(label, {18, y, 210, 24});
    ui::ControlSpec spec = spec_of(ui::ControlKind::combo_box, id, "", {235, y, 680, 220});
    spec.tab_stop = true;
    const ui::Control combo = add_popup_control(spec);
    int selected = -1;
    for (const Choice& choice : choices) {
      const int index = window.list_add(combo, tr_string(choice.russian, choice.english));
      if (current == choice.word) selected = index;
    }
    window.list_select(combo, selected);
  };
  edit_row(842, tr_string("Название", "Name"), 55, 28, read.column_text(0));
  edit_row(843, tr_string("Описание", "Description"), 90, 65, read.column_text(1));
  edit_row(844, tr_string("Цена за единицу", "Price per unit"), 165, 28,
           format_minor_amount(read.column_int64(2)));
  edit_row(845, tr_string("Количество работ", "Quantity"), 200, 28,
           std::to_string(read.column_int64(3)));
  choice_row(846, tr_string("Условия оплаты", "Payment terms"), 235, kPaymentModes,
             read.column_text(4));
  choice_row(847, tr_string("Тип работы", "Work type"), 270, kWorkTypes, read.column_text(5));
  choice_row(848, tr_string("Способ исполнения", "Fulfillment"), 305, kFulfillments,
             read.column_text(6));
  edit_row(849, tr_string("Подробности / сроки", "Details / deadlines"), 340, 105,
           read.column_text(7));
  ui::ControlSpec published =
      spec_of(ui::ControlKind::check_box, kPublished,
              tr_string("Опубликована: видна другим в поиске", "Published: visible in search"),
              {235, 460, 680, 30});
  published.tab_stop = true;
  window.set_checked(add_popup_control(published), read.column_int64(8) != 0);
  add_popup_label(tr_string("Снятие публикации закрывает новые отклики. Переписка сохраняется.",
                            "Unpublishing closes new responses. Conversations are retained."),
                  {18, 500, 900, 45});
  ui::ControlSpec save =
      spec_of(ui::ControlKind::push_button, kSave, tr_string("Сохранить", "Save"), {18, 555, 200, 32});
  save.tab_stop = true;
  add_popup_control(save);
  ui::ControlSpec remove = spec_of(ui::ControlKind::push_button, kDelete,
                                   tr_string("Удалить заявку", "Delete request"), {235, 555, 220, 32});
  remove.tab_stop = true;
  add_popup_control(remove);
}

void Gui::handle_work_editor_command(int id) {
  if (!engine_) {
    throw std::runtime_error(tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
  }
  ui::Window& window = *popup_;
  if (id == kDelete) {
    ui::MessageBoxSpec box;
    box.text = tr_string("Удалить заявку из работы и поиска? Переписка и платежи сохранятся.",
                         "Remove request from work and search? Conversations and payments remain.");
    box.title = tr_string("Удаление заявки", "Delete request");
    box.icon = ui::MessageIcon::question;
    box.buttons = ui::MessageButtons::yes_no;
    if (ui_.dialogs().message_box(&window, box) != ui::MessageAnswer::yes) return;
    close_work_request(*engine_, edited_work_request_);
    close_popup();
    show_page();
    return;
  }
  if (id != kSave) return;
  const auto text = [&](int control) { return window.text(window.find(control)); };
  const auto chosen = [&](int control, const std::vector<std::string>& words) {
    const int index = window.list_selection(window.find(control));
    if (index < 0 || static_cast<std::size_t>(index) >= words.size()) {
      throw std::runtime_error(
          tr_string("Выберите допустимое значение.", "Select an allowed value."));
    }
    return words[static_cast<std::size_t>(index)];
  };
  WorkRequestTerms terms;
  terms.is_published = window.is_checked(window.find(kPublished));
  terms.fulfillment_details = text(849);
  terms.fulfillment_type = chosen(848, words_of(kFulfillments));
  terms.product_type = chosen(847, words_of(kWorkTypes));
  terms.payment_mode = chosen(846, words_of(kPaymentModes));
  terms.quantity_wanted = parse_integer_text(text(845));
  terms.price_minor = parse_decimal_amount(text(844));
  terms.description = text(843);
  terms.name = text(842);
  edit_work_request(*engine_, edited_work_request_, terms);
  close_popup();
  show_page();
}

}  // namespace vedevez
