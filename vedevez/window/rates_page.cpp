// The Rates page: the rates this node grants and those granted to it, the
// forms that set an own rate and ask a partner for one, and the rate popup
// with the terms and the conversation of one pair. Every change goes
// through the rate operations of the commerce folder.

#include <stdexcept>

#include "vedevez/commerce/exchange_rates.h"
#include "vedevez/commerce/rate_dialogue.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_internal.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;

constexpr int kOwnRates = 1905;
constexpr int kReceivedRates = 1906;
constexpr int kShopList = 940;
constexpr int kRateField = 941;
constexpr int kLimitField = 942;
constexpr int kEnabledList = 943;
constexpr int kConversation = 944;
constexpr int kNewMessage = 945;
constexpr int kSaveAndNotify = 946;
constexpr int kSendMessage = 947;
constexpr int kClose = 800;

// The first `units` characters of a UTF-8 text.
std::string first_characters(const std::string& text, std::size_t units) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count++ == units) return text.substr(0, i);
  }
  return text;
}

}  // namespace

void Gui::build_rates_page() {
  terms_pairs_.clear();
  if (engine_) {
    Statement read(engine_->db(),
                   "SELECT provider,issuer FROM rate_messages m WHERE kind='terms' AND NOT "
                   "EXISTS(SELECT 1 FROM rate_messages n WHERE n.provider=m.provider AND "
                   "n.issuer=m.issuer AND n.rowid>m.rowid);");
    while (read.step_row()) terms_pairs_.emplace(read.column_text(0), read.column_text(1));
  }
  add_page_title(tr_string("Курсы и лимиты", "Rates and limits"), 0);
  const int width = client_width() - 48;
  add_label(tr_string("Предоставлены мной другим", "Provided by me to others"), 24, 138, 420);
  build_table_view(
      "SELECT shop_id,payment_issuer_node_id,rate_numerator,rate_denominator,payment_limit_minor,"
      "enabled,COALESCE((SELECT body FROM rate_messages m WHERE m.provider=(SELECT node_id FROM "
      "local_identity WHERE singleton=1) AND m.issuer=r.payment_issuer_node_id ORDER BY m.rowid "
      "DESC LIMIT 1),note) AS note,updated_at FROM exchange_rates r ORDER BY updated_at "
      "DESC,payment_issuer_node_id;",
      24, 164, width, 180, kOwnRates);
  add_label(tr_string("Предоставлены мне другими", "Provided to me by others"), 24, 354, 420);
  build_table_view(
      "SELECT provider_node_id,shop_id,payment_issuer_node_id,rate_numerator,rate_denominator,"
      "payment_limit_minor,enabled,COALESCE((SELECT body FROM rate_messages m WHERE "
      "m.provider=r.provider_node_id AND m.issuer=r.payment_issuer_node_id ORDER BY m.rowid DESC "
      "LIMIT 1),note) AS note,updated_at FROM received_exchange_rates r ORDER BY updated_at "
      "DESC,provider_node_id,payment_issuer_node_id;",
      24, 380, width, 170, kReceivedRates);

  struct Field {
    int id, x, y, width;
    const char *russian_cue, *english_cue, *russian_tip, *english_tip;
    bool button;
  };
  static constexpr Field kFields[] = {
      {400, 24, 588, 180, "SHOP_ID (необязательно)", "SHOP_ID (optional)",
       "Необязательный контекст: конкретный ваш магазин. Пусто или «Все» — все ваши магазины.",
       "Optional context: one of your shops. Blank or All means all your shops.", false},
      {401, 214, 588, 330, "NODE_ID плательщика", "Payer NODE_ID",
       "node_id эмитента единиц, которыми разрешается платить во всех ваших магазинах.",
       "node_id of the issuer whose units are accepted in all your shops.", false},
      {402, 554, 588, 150, "Курс 0.00000000", "Rate 0.00000000",
       "Сколько единиц выбранного эмитента требуется за одну собственную единицу продавца. До 8 "
       "знаков после точки.",
       "How many units of the selected issuer equal one seller unit. Up to 8 decimal places.",
       false},
      {403, 714, 588, 170, "Лимит 0.00000000", "Limit 0.00000000",
       "Общий максимальный размер автоматической оплаты этим эмитентом. 0.00000000 означает "
       "отсутствие лимита.",
       "General maximum automatic payment amount for this issuer. 0.00000000 means unlimited.",
       false},
      {404, 894, 587, 140, "Сохранить", "Save",
       "Проверить введённые значения и сохранить общий ручной курс и лимит для этой личности.",
       "Validate and save the identity-wide manual rate and limit.", true},
      {405, 24, 658, 320, "NODE_ID партнёра", "Partner NODE_ID",
       "node_id партнёра, у которого вы запрашиваете общие условия автоматических покупок.",
       "node_id of the partner whose general automatic-purchase terms you request.", false},
      {406, 354, 658, 230, "SHOP_ID (необязательно)", "SHOP_ID (optional)",
       "Необязательный контекст: конкретный магазин партнёра. Пустое поле означает запрос "
       "условий для любых его магазинов.",
       "Optional context: a specific partner shop. Blank means a request for terms covering any "
       "of their shops.",
       false},
      {407, 594, 658, 180, "Предложение", "Proposal", "Предлагаемый курс до 8 знаков после точки.",
       "Proposed rate with up to 8 decimal places.", false},
      {408, 784, 658, 180, "Лимит", "Limit", "Предлагаемый лимит; 0 означает без лимита.",
       "Proposed limit; 0 means unlimited.", false},
      {409, 24, 698, 650, "Примечание к предложению", "Proposal note",
       "Свободное пояснение для формализованного торга. Можно оставить пустым.",
       "Free-form explanation for the structured negotiation. May be blank.", false},
      {410, 684, 697, 190, "Отправить запрос", "Send request",
       "Запрос всегда формируется только для оплаты вашими собственными единицами, шифруется и "
       "ставится в Kiv Mail.",
       "The request is always formed for payment with your own units only, encrypted, and "
       "queued in Kiv Mail.",
       true},
  };
  add_label(tr_string("Задать или изменить мой курс (знаменатель собственных единиц равен 1)",
                      "Set or change my rate (the denominator of own units is 1)"),
            24, 560, 780);
  add_label(tr_string("Запросить курс и лимит у партнёра", "Request a rate and limit from a partner"),
            24, 630, 520);
  add_label(tr_string("Оплата только моими единицами: ", "Payment only with my units: ") +
                (engine_ ? engine_->node_id() : std::string()),
            554, 630, 620);
  for (const Field& field : kFields) {
    ui::ControlSpec spec;
    if (field.button) {
      spec = spec_of(ui::ControlKind::push_button, field.id,
                     tr_string(field.russian_cue, field.english_cue),
                     {field.x, field.y, field.width, 30});
    } else {
      spec = spec_of(ui::ControlKind::edit, field.id, "", {field.x, field.y, field.width, 30});
      spec.placeholder = tr_string(field.russian_cue, field.english_cue);
    }
    spec.tab_stop = true;
    spec.tooltip = tr_string(field.russian_tip, field.english_tip);
    add(spec);
  }
}

namespace {

// One line of text in its colour on the item's background.
void paint_item_text(const ui::DrawItem& item, ui::Painter& painter, const std::string& text,
                     ui::Color colour) {
  painter.fill(item.rect, item.selected ? ui::rgb(204, 232, 255) : ui::kWhite);
  ui::TextAlign left;
  left.vertical_center = true;
  painter.text({item.rect.x + 6, item.rect.y, item.rect.width - 6, item.rect.height}, text, colour,
               left);
}

}  // namespace

bool Gui::draw_rate_cell(const ui::DrawItem& item, ui::Painter& painter) {
  const bool own = item.id == kOwnRates;
  const int enabled_column = own ? 5 : 6;
  if (item.column != enabled_column && item.column != enabled_column + 1) return false;
  const std::string text = window_->table_cell(item.control, item.index, item.column);
  ui::Color colour = ui::rgb(0, 0, 0);
  if (item.column == enabled_column) {
    colour = text == "yes" ? gui::kGreen : gui::kRed;
  } else {
    const std::string provider =
        own ? (engine_ ? engine_->node_id() : std::string())
            : window_->table_cell(item.control, item.index, 0);
    const std::string issuer = window_->table_cell(item.control, item.index, own ? 1 : 2);
    if (!terms_pairs_.contains({provider, issuer})) return false;
    colour = gui::kRed;
  }
  paint_item_text(item, painter, text, colour);
  return true;
}

bool Gui::draw_popup_item(const ui::DrawItem& item, ui::Painter& painter) {
  if (item.id != kEnabledList || item.index < 0 || !popup_) return false;
  const std::string text = popup_->list_text(item.control, item.index);
  paint_item_text(item, painter, text, text == "yes" ? gui::kGreen : gui::kRed);
  return true;
}

void Gui::run_rates_command(int id) {
  if (id == 404) {
    std::string shop = read_control_text(400);
    const std::int64_t limit = parse_decimal_amount(read_control_text(403));
    const std::int64_t rate = parse_decimal_amount(read_control_text(402));
    const std::string payer = read_control_text(401);
    if (shop == "-") shop.clear();
    set_rate_and_limit(*engine_, shop, payer, rate, kRateDenominator, limit);
    return;
  }
  const std::string note = read_control_text(409);
  const std::int64_t limit = read_decimal_field(408, "Предлагаемый лимит", "Proposed limit");
  const std::int64_t rate = read_decimal_field(407, "Предлагаемый курс", "Proposed rate");
  const std::string shop = read_control_text(406);
  const std::string partner = read_required_field(405, "NODE_ID партнёра", "Partner NODE_ID");
  const std::string request_id =
      send_rate_request(*engine_, partner, shop, rate, kRateDenominator, limit, note);
  show_message(tr_string("Запрос отправлен: ", "Request sent: ") + request_id,
               ui::MessageIcon::information);
}

void Gui::show_rate_popup(ui::Control list, int row, int column) {
  if (!engine_) {
    throw std::runtime_error(tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
  }
  const std::vector<ui::TableColumn> columns = window_->table_columns(list);
  if (column < 0 || column >= static_cast<int>(columns.size())) return;
  const bool own = window_->find(kOwnRates) == list;
  const std::string heading = first_characters(columns[static_cast<std::size_t>(column)].heading, 128);
  if (heading.find("node_id") != std::string::npos) {
    show_transfer_popup(first_characters(window_->table_cell(list, row, column), 4096), heading);
    return;
  }
  const std::string issuer = first_characters(window_->table_cell(list, row, own ? 1 : 2), 512);
  const std::string provider =
      own ? engine_->node_id() : first_characters(window_->table_cell(list, row, 0), 512);
  std::string shop;
  std::int64_t numerator = 0;
  std::int64_t limit = 0;
  bool enabled = false;
  {
    Statement read(engine_->db(),
                   own ? "SELECT shop_id,rate_numerator,payment_limit_minor,enabled FROM "
                         "exchange_rates WHERE payment_issuer_node_id=?;"
                       : "SELECT shop_id,rate_numerator,payment_limit_minor,enabled FROM "
                         "received_exchange_rates WHERE payment_issuer_node_id=? AND "
                         "provider_node_id=?;");
    read.bind_text(1, issuer);
    if (!own) read.bind_text(2, provider);
    if (!read.step_row()) return;
    shop = read.column_text(0);
    numerator = read.column_int64(1);
    limit = read.column_int64(2);
    enabled = read.column_int64(3) != 0;
  }
  rate_issuer_ = issuer;
  rate_provider_ = provider;
  rate_edited_field_ = own ? heading : "note";
  rate_opening_ = {{"shop_id", shop},
                   {"rate_numerator", format_minor_amount(numerator)},
                   {"payment_limit_minor", format_minor_amount(limit)},
                   {"enabled", enabled ? "1" : "0"}};
  const bool every = own && (rate_edited_field_ == "rate_denominator" ||
                             rate_edited_field_ == "updated_at");
  rate_edit_shop_ = every || (own && rate_edited_field_ == "shop_id");
  rate_edit_rate_ = every || (own && rate_edited_field_ == "rate_numerator");
  rate_edit_limit_ = every || (own && rate_edited_field_ == "payment_limit_minor");
  rate_edit_enabled_ = every || (own && rate_edited_field_ == "enabled");

  std::vector<std::string> shop_lines{tr_string("Все", "All")};
  rate_shop_values_ = {""};
  if (own) {
    Statement read(engine_->db(),
                   "SELECT shop_id,name FROM shops WHERE owner_node_id=? ORDER BY shop_id;");
    read.bind_text(1, engine_->node_id());
    while (read.step_row()) {
      rate_shop_values_.push_back(read.column_text(0));
      shop_lines.push_back(read.column_text(0) + " — " + read.column_text(1));
    }
  }
  int shop_entry = -1;
  for (std::size_t i = 0; i < rate_shop_values_.size(); ++i) {
    if (rate_shop_values_[i] == shop) shop_entry = static_cast<int>(i);
  }
  if (shop_entry < 0) {
    rate_shop_values_.push_back(shop);
    shop_lines.push_back(shop);
    shop_entry = static_cast<int>(rate_shop_values_.size()) - 1;
  }

  ui::Window& popup = open_popup(tr_string("Курс и переписка", "Rate and conversation"), {760, 665},
                                 true, false, ui::Point{80, 60});
  add_popup_label(tr_string("Партнёр: ", "Partner: ") + (own ? issuer : provider),
                  {18, 14, 710, 25});
  add_popup_label(tr_string("Магазин", "Shop"), {18, 51, 165, 24});
  const auto control = [](ui::ControlKind kind, int id, std::string text, ui::Rect rect) {
    ui::ControlSpec spec = spec_of(kind, id, std::move(text), rect);
    spec.tab_stop = true;
    return spec;
  };
  const ui::Control shops =
      add_popup_control(control(ui::ControlKind::combo_box, kShopList, "", {190, 48, 530, 32}));
  for (const std::string& line : shop_lines) (void)popup.list_add(shops, line);
  popup.list_select(shops, shop_entry);
  popup.set_enabled(shops, rate_edit_shop_);
  add_popup_label(tr_string("Курс за 1 единицу", "Rate per 1 unit"), {18, 89, 165, 24});
  popup.set_enabled(add_popup_control(control(ui::ControlKind::edit, kRateField,
                                              rate_opening_["rate_numerator"], {190, 86, 530, 28})),
                    rate_edit_rate_);
  add_popup_label(tr_string("Лимит (0 = без лимита)", "Limit (0 = unlimited)"), {18, 127, 165, 24});
  popup.set_enabled(
      add_popup_control(control(ui::ControlKind::edit, kLimitField,
                                rate_opening_["payment_limit_minor"], {190, 124, 530, 28})),
      rate_edit_limit_);
  add_popup_label(tr_string("Разрешено", "Enabled"), {18, 165, 165, 24});
  ui::ControlSpec enabled_spec =
      control(ui::ControlKind::combo_box, kEnabledList, "", {190, 162, 180, 32});
  enabled_spec.owner_drawn_items = true;
  enabled_spec.item_height = 24;
  const ui::Control enabled_list = add_popup_control(enabled_spec);
  (void)popup.list_add(enabled_list, "no");
  (void)popup.list_add(enabled_list, "yes");
  popup.list_select(enabled_list, enabled ? 1 : 0);
  popup.set_enabled(enabled_list, rate_edit_enabled_);
  add_popup_label(tr_string("Переписка и изменения условий", "Conversation and term changes"),
                  {18, 206, 702, 24});
  ui::ControlSpec conversation =
      control(ui::ControlKind::multi_line_edit, kConversation, "", {18, 234, 702, 240});
  conversation.read_only = true;
  conversation.vertical_scroll_bar = true;
  add_popup_control(conversation);
  add_popup_label(tr_string("Новая реплика", "New message"), {18, 483, 702, 24});
  ui::ControlSpec message =
      control(ui::ControlKind::multi_line_edit, kNewMessage, "", {18, 509, 702, 62});
  message.vertical_scroll_bar = true;
  message.max_length = 4000;
  add_popup_control(message);
  if (own && rate_edited_field_ != "note") {
    add_popup_control(control(ui::ControlKind::push_button, kSaveAndNotify,
                              tr_string("Сохранить и сообщить", "Save and notify"),
                              {18, 584, 235, 32}));
  }
  add_popup_control(control(ui::ControlKind::push_button, kSendMessage,
                            tr_string("Отправить реплику", "Send message"), {270, 584, 220, 32}));
  add_popup_control(control(ui::ControlKind::push_button, kClose, tr_string("Закрыть", "Close"),
                            {570, 584, 150, 32}));
  load_rate_note();
  popup.show();
  popup.raise();
}

void Gui::load_rate_note() {
  ui::Window* popup = popup_.get();
  if (popup == nullptr || !engine_) return;
  const ui::Control field = popup->find(kConversation);
  if (!field) return;
  const bool own = rate_provider_ == engine_->node_id();
  Statement read(engine_->db(),
                 own ? "SELECT note FROM exchange_rates WHERE payment_issuer_node_id=?;"
                     : "SELECT note FROM received_exchange_rates WHERE payment_issuer_node_id=? "
                       "AND provider_node_id=?;");
  read.bind_text(1, rate_issuer_);
  if (!own) read.bind_text(2, rate_provider_);
  if (!read.step_row()) return;
  const std::string note = read.column_text(0);
  if (note == popup->text(field)) return;
  popup->set_text(field, note);
  popup->scroll_to_end(field);
}

void Gui::handle_rate_popup_command(int id) {
  ui::Window* popup = popup_.get();
  if (popup == nullptr || !popup->find(kConversation)) return;
  if (!engine_) {
    throw std::runtime_error(tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
  }
  const ui::Control message = popup->find(kNewMessage);
  if (id == kSendMessage) {
    send_rate_note(*engine_, rate_provider_, rate_issuer_, popup->text(message));
    popup->set_text(message, "");
    load_rate_note();
    show_page();
    return;
  }
  if (id != kSaveAndNotify) return;
  std::map<std::string, std::string> fields;
  if (rate_edit_shop_) {
    const int entry = popup->list_selection(popup->find(kShopList));
    if (entry < 0 || entry >= static_cast<int>(rate_shop_values_.size())) {
      throw std::runtime_error(
          tr_string("Выберите допустимое значение.", "Select an allowed value."));
    }
    fields["shop_id"] = rate_shop_values_[static_cast<std::size_t>(entry)];
  }
  if (rate_edit_rate_) fields["rate_numerator"] = popup->text(popup->find(kRateField));
  if (rate_edit_limit_) fields["payment_limit_minor"] = popup->text(popup->find(kLimitField));
  if (rate_edit_enabled_) {
    fields["enabled"] = popup->list_selection(popup->find(kEnabledList)) == 1 ? "1" : "0";
  }
  std::erase_if(fields, [this](const auto& field) {
    const auto opening = rate_opening_.find(field.first);
    return opening != rate_opening_.end() && opening->second == field.second;
  });
  fields["note"] = popup->text(message);
  set_exchange_rate(*engine_, rate_issuer_, fields);
  close_popup();
  show_page();
}

}  // namespace vedevez
