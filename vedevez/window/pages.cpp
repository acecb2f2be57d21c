// The page switcher (a whole rebuild after every change), the tab bar, the
// owner-drawn buttons, the Overview page and its status summary.

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "vedevez/core/amount.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/transport.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/window/contacts_cache.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_internal.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;

// Fields whose text survives a rebuild; 600, 605 and 611 are drop-down lists.
// The Come Back password (614) never does.
constexpr std::array<int, 17> kKeptFields = {611, 616, 400, 401, 402, 403, 405, 406, 407,
                                             408, 409, 600, 601, 603, 604, 605, 607};
bool is_kept_list(int id) { return id == 600 || id == 605 || id == 611; }

struct TabCaption {
  const char* letter;
  const char* russian;
  const char* english;
};
constexpr std::array<TabCaption, 10> kTabs = {{
    {"N", "Обзор", "Overview"},
    {"A", "Активы", "Assets"},
    {"P", "Пассивы", "Liabilities"},
    {"S", "Магазины", "Shops"},
    {"W", "Работа", "Works"},
    {"O", "Заказы", "Orders"},
    {"R", "Курсы", "Rates"},
    {"K", "Ключи", "Keys"},
    {"D", "Данные", "Data"},
    {"M", "Мастера", "Masters"},
}};

constexpr std::string_view kLatestPayments = R"sql(
SELECT transaction_kind, issuer_node_id, from_node_id, to_node_id, amount_minor, occurred_at,
       transaction_id
FROM transaction_rows ORDER BY occurred_at DESC, rowid DESC LIMIT 10;)sql";
constexpr std::string_view kLatestRateMessages =
    "SELECT created, sender, body FROM rate_messages ORDER BY rowid DESC LIMIT 10;";
constexpr std::string_view kActiveShopCount = "SELECT COUNT(*) FROM shops WHERE active = 1;";
constexpr std::string_view kUnopenedCount =
    "SELECT COUNT(*) FROM envelope_store WHERE decryption_state = 'encrypted';";
constexpr std::string_view kRecentMailCount = R"sql(
SELECT COUNT(*) FROM envelope_store
WHERE source_type = 'mail' AND created_at >= CAST(strftime('%s','now') AS INTEGER) - 86400;)sql";

bool is_painted_button(int id) {
  return (id >= 100 && id <= 109) || id == 203 || id == 204 || id == 303 || id == 200 ||
         id == 209 || id == 214 || id == 706 || id == 1000 || (id >= 5000 && id <= 5008);
}

// The tab bar's node id, and the transport light beside it.
constexpr ui::Rect kNodeIdRect{770, 24, 300, 28};

// The transport light at its place unless it lies over the "*" button;
// then it moves by the least that clears the button: left while it stays
// right of the node id, else down below the button, where it reaches as
// far right as the language buttons so that its text shows whole. The
// button keeps its place.
ui::Rect transport_light_rect(int r, const ui::Rect& node_window) {
  ui::Rect light{1074, 24, std::max(90, r - 1134), 28};
  if (!light.intersects(node_window)) return light;
  const int left = light.x + light.width - node_window.x;
  const int down = node_window.y + node_window.height - light.y;
  if (left <= down && light.x - left >= kNodeIdRect.x + kNodeIdRect.width) {
    light.x -= left;
  } else {
    light.y += down;
    light.width = std::max(light.width, r + 134 - light.x);
  }
  return light;
}

bool file_has_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 0;
}

}  // namespace

ui::Control Gui::add(ui::ControlSpec spec) {
  if (!spec.font) spec.font = normal_font_;
  // Labels report clicks, as every notifying STATIC does.
  if (spec.kind == ui::ControlKind::label || spec.kind == ui::ControlKind::value_field) {
    spec.notify = true;
  }
  return window_->add_control(spec);
}

void Gui::add_label(std::string_view text, int x, int y, int width) {
  add(spec_of(ui::ControlKind::label, 0, std::string(text), {x, y, width, 24}));
}

void Gui::add_page_title(std::string_view text, int reserved) {
  ui::ControlSpec spec = spec_of(ui::ControlKind::label, 0, std::string(text),
                                 {24, 94, std::max(120, client_width() - reserved - 48), 40});
  spec.font = title_font_;
  add(spec);
}

void Gui::show_page() {
  // While rerur starts the window says so; the page comes after.
  if (!window_ || is_waiting_for_rerur_) return;
  if (page_ == 0 && window_->find(gui_id::kSearchKeywords)) {
    search_keywords_ = window_->text(window_->find(gui_id::kSearchKeywords));
    search_owner_ = window_->text(window_->find(gui_id::kSearchOwner));
    const int scope = window_->list_selection(window_->find(gui_id::kSearchScope));
    search_scope_ = scope == 0 ? "exchange" : scope == 2 ? "goods" : "both";
  }
  int focused = 0;
  std::vector<std::pair<int, std::string>> kept;
  for (const int id : kKeptFields) {
    const ui::Control control = window_->find(id);
    if (!control) continue;
    if (window_->has_focus(control)) focused = id;
    kept.emplace_back(id, window_->text(control));
  }

  window_->destroy_all();
  pager_buttons_.clear();
  table_counts_.clear();
  next_control_id_ = gui::kFirstPageControlId;

  create_tab_bar();
  try {
    switch (page_) {
      case 0:
        build_overview_page();
        break;
      case 1:
      case 2:
        build_balances_page(page_ == 1);
        break;
      case 3:
        if (show_currency_lots_) {
          build_currency_lots_page();
        } else {
          build_works_page(false);
        }
        break;
      case 4:
        build_works_page(true);
        break;
      case 5:
        build_orders_page();
        break;
      case 6:
        build_rates_page();
        break;
      case 7:
        build_keys_page();
        break;
      case 8:
        build_data_page();
        break;
      case 9:
        build_masters_page();
        break;
      case 10:
        show_infocenter();
        break;
      case 12:
        build_scenarios_page();
        break;
      case 11:
        build_protected_page();
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    ui::ControlSpec error =
        spec_of(ui::ControlKind::label, 0,
                tr_string("Ошибка экрана: ", "Screen error: ") + e.what(), {24, 150, 1000, 24});
    add(error);
  }

  for (const auto& [id, text] : kept) {
    const ui::Control control = window_->find(id);
    if (!control) continue;
    if (is_kept_list(id)) {
      for (int i = 0; i < window_->list_count(control); ++i) {
        if (window_->list_text(control, i) == text) {
          window_->list_select(control, i);
          break;
        }
      }
    } else {
      window_->set_text(control, text);
    }
    if (id == focused) {
      window_->set_focus(control);
      // The caret goes after the text instead of selecting it (lists have none).
      if (id != 611) window_->scroll_to_end(control);
    }
  }
  light_running_ = has_running_transport();
}

void Gui::create_tab_bar() {
  for (int i = 0; i < 10; ++i) {
    ui::ControlSpec tab = spec_of(ui::ControlKind::owner_drawn_button, gui_id::kFirstTab + i,
                                  kTabs[i].letter, {18 + 76 * i, 14, 42, 42});
    tab.tab_stop = true;
    add(tab);
    ui::ControlSpec caption =
        spec_of(ui::ControlKind::label, 0, tr_string(kTabs[i].russian, kTabs[i].english),
                {6 + 76 * i, 59, 66, 22});
    caption.centered = true;
    add(caption);
  }
  ui::ControlSpec transfers =
      spec_of(ui::ControlKind::push_button, gui_id::kProtectedTransfers,
              tr_string("Защищённые переводы", "Protected transfers"), {770, 56, 280, 32});
  transfers.tab_stop = true;
  add(transfers);
  const int right = client_width();
  const int r = std::max(1090, right - 142);
  const std::string node_id =
      engine_ ? engine_->node_id() : read_credential_node_id(node_directory_);
  add(spec_of(ui::ControlKind::label, gui_id::kNodeId, node_id, kNodeIdRect));
  const bool running = has_running_transport();
  const ui::Rect node_window_rect{r - 52, 18, 44, 32};
  ui::ControlSpec light = spec_of(
      ui::ControlKind::label, gui_id::kTransportLight,
      running ? tr_string("транспорт", "transport") : tr_string("нет транспорта", "no transport"),
      transport_light_rect(r, node_window_rect));
  light.centered = true;
  light.tooltip = tr_string(
      "Зелёный: Kiv Rerur работает как почтовый транспорт. Красный: транспорт сейчас недоступен.",
      "Green means Kiv Rerur is running as the mail transport. Red means transport is currently "
      "unavailable.");
  window_->set_text_color(add(light), running ? gui::kGreen : gui::kRed);
  ui::ControlSpec node_window =
      spec_of(ui::ControlKind::push_button, gui_id::kOpenNodeWindow, "*", node_window_rect);
  node_window.tab_stop = true;
  node_window.tooltip =
      tr_string("Открыть управление Kiv Rerur: настройки, туннели, шифрование и локальный пароль.",
                "Open Kiv Rerur management: settings, tunnels, encryption and local password.");
  add(node_window);
  ui::ControlSpec russian =
      spec_of(ui::ControlKind::owner_drawn_button, gui_id::kRussian, "RUS", {r, 18, 64, 32});
  russian.tab_stop = true;
  add(russian);
  ui::ControlSpec english =
      spec_of(ui::ControlKind::owner_drawn_button, gui_id::kEnglish, "ENG", {r + 70, 18, 64, 32});
  english.tab_stop = true;
  add(english);
}

void Gui::refresh_transport_light() {
  if (!window_) return;
  const bool running = has_running_transport();
  if (running == light_running_) return;
  light_running_ = running;
  const ui::Control light = window_->find(gui_id::kTransportLight);
  window_->set_text(light, running ? tr_string("транспорт", "transport")
                                   : tr_string("нет транспорта", "no transport"));
  window_->set_text_color(light, running ? gui::kGreen : gui::kRed);
}

bool Gui::draw_owner_button(const ui::DrawItem& item, ui::Painter& painter) {
  const int id = item.id;
  if (!is_painted_button(id)) return false;
  const bool selected = (id >= 100 && id <= 109 && id - 100 == page_) ||
                        (id == gui_id::kRussian && !english_) ||
                        (id == gui_id::kEnglish && english_) || (id == 303 && shop_view_ == 3) ||
                        id == gui_id::kInfocenter;
  const ui::Color fill = selected ? (item.pressed ? gui::kDarkGreen : gui::kGreen)
                                  : (item.pressed ? gui::kDarkPurple : gui::kPurple);
  painter.fill(item.rect, fill);
  ui::TextAlign centre;
  centre.horizontal = ui::TextAlign::center;
  centre.vertical_center = true;
  const bool is_tab = id >= 100 && id <= 109;
  painter.text(item.rect, window_->text(item.control), ui::kWhite, centre,
               is_tab ? title_font_ : small_bold_font_);
  if (id == gui_id::kInfocenter && page_ == 0 && engine_) {
    const std::int64_t unread = count_infocenter_unread();
    if (unread > 0) {
      ui::TextAlign right_aligned;
      right_aligned.horizontal = ui::TextAlign::right;
      const ui::Rect badge{item.rect.x, item.rect.y + 4, item.rect.width - 8, item.rect.height - 4};
      painter.text(badge, "+" + std::to_string(unread), gui::kRed, right_aligned, small_bold_font_);
    }
  }
  return true;
}

void Gui::build_orders_page() {
  add_page_title(tr_string("Заказы", "Orders"), 0);
  // A double right click on a row opens the order; the tooltip is the only
  // hint of it.
  build_table_view("SELECT * FROM orders ORDER BY created_at DESC;", 24, 145, client_width() - 48,
                   client_height() - 180, 1903,
                   tr_string("Двойной правый щелчок открывает статус, историю комментариев и "
                             "оплату ожидающего заказа.",
                             "Double-right-click opens status, comment history, and payment for "
                             "an awaiting order."));
}

void Gui::build_overview_page() {
  const int right = client_width();
  const int bottom = client_height();
  add_page_title(tr_string("Обзор личности", "Identity overview"), 180);
  ui::ControlSpec refresh = spec_of(ui::ControlKind::owner_drawn_button, gui_id::kRefresh,
                                    tr_string("Обновить", "Refresh"), {right - 174, 99, 150, 32});
  refresh.tab_stop = true;
  add(refresh);

  const std::string node_id =
      engine_ ? engine_->node_id() : read_credential_node_id(node_directory_);
  const std::string shops = std::to_string(query_scalar(node_directory_, kActiveShopCount));
  const bool has_bootstrap = file_has_bytes(node_directory_ / "bootstrap.dat");
  std::error_code ec;
  const bool is_master = std::filesystem::exists(node_directory_ / kMasterFlagFile, ec);
  const std::string unopened = std::to_string(query_scalar(node_directory_, kUnopenedCount));
  const std::string recent = std::to_string(query_scalar(node_directory_, kRecentMailCount));
  const std::vector<std::pair<std::string, std::string>> tiles = {
      {"node_id", node_id},
      {tr_string("Магазинов", "Shops"), shops},
      {tr_string("Выход в bootstrap", "Bootstrap route"),
       has_bootstrap ? tr_string("Есть", "Available") : tr_string("Нет", "Missing")},
      {tr_string("Статус", "Status"),
       is_master ? tr_string("Мастер", "Master") : tr_string("Обычная нода", "Regular Node")},
      {tr_string("Не распаковано", "Unopened"), unopened},
      {tr_string("Контейнеров за 24 часа", "Containers in 24 hours"), recent},
  };
  int x = 24;
  int y = 150;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const int width = i == 0 ? 650 : 280;
    ui::ControlSpec caption = spec_of(ui::ControlKind::label, 0, tiles[i].first, {x, y, width, 26});
    caption.centered = true;
    add(caption);
    ui::ControlSpec value =
        spec_of(ui::ControlKind::label, 0, tiles[i].second, {x, y + 29, width, 48});
    value.centered = true;
    value.sunken = true;
    value.font = title_font_;
    add(value);
    const int step = i == 0 ? 670 : 300;
    const int reach = i == 0 ? 950 : 580;
    if (x + reach > right) {
      x = 24;
      y += 102;
    } else {
      x += step;
    }
  }
  if (x + 380 > right) {
    x = 24;
    y += 80;
  }
  add(spec_of(ui::ControlKind::owner_drawn_button, gui_id::kInfocenter, "Infocenter",
              {x, y + 29, 276, 48}));
  const std::int64_t unread =
      engine_ ? query_scalar(node_directory_, "SELECT count(*) FROM ic_messages WHERE unread=1;")
              : 0;
  ui::ControlSpec counter = spec_of(ui::ControlKind::push_button, gui_id::kUnreadCounter,
                                    std::to_string(unread), {x + 284, y + 29, 90, 48});
  counter.tab_stop = true;
  add(counter);

  const int row = y + 104;
  ui::ControlSpec scope =
      spec_of(ui::ControlKind::combo_box, gui_id::kSearchScope, "", {24, row, 200, 32});
  scope.tab_stop = true;
  scope.tooltip = tr_string("Искать обмен валюты, обмен и товары или только товары.",
                            "Search currency exchange, exchange and goods, or goods only.");
  const ui::Control scope_list = add(scope);
  for (const char* entry : {"Exchange only", "Exchange and Goods", "Goods only"}) {
    (void)window_->list_add(scope_list, entry);
  }
  window_->list_select(scope_list, search_scope_ == "exchange" ? 0
                                   : search_scope_ == "goods"  ? 2
                                                               : 1);
  ui::ControlSpec keywords = spec_of(ui::ControlKind::edit, gui_id::kSearchKeywords,
                                     search_keywords_, {234, row, 220, 32});
  keywords.tab_stop = true;
  keywords.placeholder = tr_string("Ключевые слова (необязательно)", "Keywords (optional)");
  keywords.tooltip = tr_string(
      "Необязательные слова или их части. Оставьте пустым, чтобы найти все предложения "
      "выбранного типа.",
      "Optional words or word fragments. Leave empty to find all listings of the selected type.");
  add(keywords);
  ui::ControlSpec owner =
      spec_of(ui::ControlKind::edit, gui_id::kSearchOwner, search_owner_, {464, row, 270, 32});
  owner.tab_stop = true;
  owner.placeholder = tr_string("node_id продавца (необязательно)", "Seller node_id (optional)");
  owner.tooltip = tr_string(
      "Необязательный node_id продавца. Оставьте пустым, чтобы отправить один запрос каждому "
      "известному партнёру из файлов .dat.",
      "Optional seller node_id. Leave empty to send one request to each known partner listed in "
      ".dat files.");
  add(owner);
  ui::ControlSpec market = spec_of(ui::ControlKind::owner_drawn_button, gui_id::kMarketplace,
                                   "Marketplace", {744, row, 150, 32});
  market.tooltip = tr_string(
      "Поиск выполняется за один проход; ответы появляются в таблице по "
      "мере поступления.",
      "The search makes one pass; replies appear in the table as they "
      "arrive.");
  add(market);
  int console_top = y + 146;
  if (!search_id_.empty()) {
    // 238 high, less on a window too short for them and the console below
    // (its output 70 high and 24 above the bottom edge), 100 at least.
    const int results = std::clamp(bottom - y - 318, 100, 238);
    build_marketplace_page(24, row + 42, right - 48, results);
    console_top = row + 42 + results + 8;
  }
  // Without a transport "Start Kiv Mail" takes the place of Browser on the
  // marketplace row, and Browser moves beside the console's caption.
  const ui::Rect browser = transport_
                               ? ui::Rect{std::max(910, right - 194), row, 170, 34}
                               : ui::Rect{std::max(910, right - 194), console_top - 6, 170, 30};
  add(spec_of(ui::ControlKind::owner_drawn_button, gui_id::kBrowser,
              tr_string("Браузер", "Browser"), browser));
  if (!transport_) {
    // On the marketplace row where it holds them; on a narrower window
    // they stand left of Browser beside the console's caption.
    ui::Rect password_rect{914, row, 220, 32};
    ui::Rect start_rect{1144, row, 190, 32};
    if (start_rect.x + start_rect.width + 24 > right) {
      start_rect = {browser.x - 10 - 190, console_top - 6, 190, 32};
      password_rect = {start_rect.x - 10 - 220, console_top - 6, 220, 32};
    }
    ui::ControlSpec password =
        spec_of(ui::ControlKind::edit, gui_id::kLocalPassword, "", password_rect);
    password.password = true;
    password.tab_stop = true;
    password.placeholder = tr_string("Локальный пароль Kiv Rerur", "Local Kiv Rerur password");
    password.tooltip = tr_string(
        "Локальный пароль защищённой личности Kiv Rerur. Оставьте пустым для личности без "
        "пароля.",
        "Local password of the protected Kiv Rerur identity. Leave blank for an identity without "
        "a password.");
    add(password);
    ui::ControlSpec start = spec_of(ui::ControlKind::push_button, gui_id::kStartMail,
                                    tr_string("Запустить Kiv Mail", "Start Kiv Mail"), start_rect);
    start.tab_stop = true;
    add(start);
  }

  const int c = console_top;
  add_label(tr_string("Единая командная строка Vedevez", "Unified Vedevez command line"), 24, c,
            400);
  ui::ControlSpec line = spec_of(ui::ControlKind::edit, gui_id::kCommandLine, "",
                                 {24, c + 28, std::max(500, right - 230), 34});
  line.tab_stop = true;
  line.placeholder = tr_string("например: transfer NODE_ID ЭМИТЕНТ 5.00000000 подарок",
                               "e.g. transfer NODE_ID ISSUER 5.00000000 gift");
  line.tooltip = tr_string(
      "Введите любую команду консоли. help покажет полный список. Нажмите Enter или кнопку "
      "справа.",
      "Enter any console-core command. Type help for the complete list. Press Enter or use the "
      "button on the right.");
  add(line);
  ui::ControlSpec run = spec_of(ui::ControlKind::owner_drawn_button, gui_id::kRun,
                                tr_string("Выполнить", "Run"), {right - 190, c + 28, 166, 32});
  run.tab_stop = true;
  add(run);
  ui::ControlSpec output =
      spec_of(ui::ControlKind::multi_line_edit, gui_id::kConsoleOutput,
              status_summary() + "\r\n" +
                  tr_string("Введите help для списка команд.\r\nДвойной правый щелчок по строке "
                            "переносит её в командную строку.",
                            "Type help for the command list.\r\nDouble-right-click a line to move "
                            "it to the command line."),
              {24, c + 70, right - 48, std::max(70, bottom - c - 94)});
  output.read_only = true;
  output.vertical_scroll_bar = true;
  output.tab_stop = true;
  output.tooltip = tr_string(
      "Двойной правый щелчок переносит строку под указателем в единую командную строку, где её "
      "можно свободно править.",
      "Double-right-click transfers the exact line under the pointer to the unified command "
      "line, where it remains freely editable.");
  add(output);
}

std::string Gui::status_summary() {
  std::string text =
      tr_string("Последние платежи (до 10):", "Latest payments (up to 10):") + "\r\n";
  if (!engine_) {
    return text + tr_string("ядро Vedevez не запущено", "Vedevez core is not running") + "\r\n";
  }
  const std::string& own = engine_->node_id();
  Database db = open_vedevez_database(node_directory_);
  Statement payments(db.get(), kLatestPayments);
  bool any = false;
  while (payments.step_row()) {
    any = true;
    const std::string kind = payments.column_text(0);
    const std::string issuer = payments.column_text(1);
    const std::string from = payments.column_text(2);
    const std::string to = payments.column_text(3);
    std::string direction;
    if (kind == "ISSUE" && issuer == own) {
      direction = tr_string("ЭМИССИЯ", "ISSUE");
    } else if (kind == "REDEEM" && issuer == own) {
      direction = tr_string("ПОГАШЕНИЕ", "REDEEM");
    } else if (to == own) {
      direction = tr_string("ПРИХОД", "IN");
    } else if (from == own) {
      direction = tr_string("РАСХОД", "OUT");
    } else if (issuer == own) {
      direction = tr_string("РЕЕСТР", "REGISTRY");
    } else {
      direction = kind;
    }
    text += std::to_string(payments.column_int64(5)) + " | " + direction + " | " +
            format_minor_amount(payments.column_int64(4)) + " | " + from.substr(0, 8) + " -> " +
            to.substr(0, 8) + " | " + payments.column_text(6) + "\r\n";
  }
  if (!any) text += tr_string("платежей пока нет", "no payments yet") + "\r\n";
  text +=
      "\r\n" + tr_string("Курсы и сообщения партнёров:", "Rates and partner messages:") + "\r\n";
  Statement rates(db.get(), kLatestRateMessages);
  while (rates.step_row()) {
    text +=
        rates.column_text(0) + " | " + rates.column_text(1) + " | " + rates.column_text(2) + "\r\n";
  }
  return text;
}

}  // namespace vedevez
