// The Assets and Liabilities pages with their reconciliation columns, the
// Keys page, the Masters page and the Protected transfers page.

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "vedevez/core/amount.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/route_file_updates.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/transport.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/reconciliation.h"
#include "vedevez/window/contacts_cache.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_internal.h"
#include "vedevez/window/table_format.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;

constexpr int kBalanceList = 1904;
constexpr ui::Color kAmber = ui::rgb(174, 125, 0);
constexpr ui::Color kWindowText = ui::rgb(0, 0, 0);

constexpr std::string_view kAssetProtected =
    "SELECT amount,issuer,payee FROM protected_payments WHERE payer=(SELECT node_id FROM "
    "local_identity WHERE singleton=1) AND issuer<>payer AND state IN('pending','registering') "
    "ORDER BY created DESC LIMIT 3;";
constexpr std::string_view kLiabilityProtected =
    "SELECT amount,issuer,payee FROM protected_payments WHERE issuer=(SELECT node_id FROM "
    "local_identity WHERE singleton=1) AND state='pending' ORDER BY created DESC LIMIT 3;";
constexpr std::string_view kAssetRows =
    "SELECT *,'' AS check_action,'' AS check_status FROM asset_balances ORDER BY updated_at "
    "DESC,issuer_node_id;";
constexpr std::string_view kLiabilityRows =
    "SELECT *,'' AS check_action,'' AS check_status FROM issuer_balances ORDER BY updated_at "
    "DESC,holder_node_id;";
constexpr std::string_view kReconciliationRow =
    "SELECT status,local_minor,remote_minor,checked,local_transaction FROM "
    "balance_reconciliations WHERE side=? AND peer=?;";

// Key values stay in the database: the lists show this mask in their place.
constexpr std::string_view kKeyRows =
    "SELECT key_id,node_id,key_kind,'********' AS key_value,valid_from,valid_to,is_current,"
    "received_from_node_id,created_at FROM node_keys ORDER BY created_at DESC,node_id,key_kind;";
constexpr std::string_view kKeyDeliveries =
    "SELECT recipient_node_id,'********' AS key_value,sent_at FROM external_key_deliveries "
    "ORDER BY sent_at DESC;";

constexpr std::string_view kRegistry = R"sql(
SELECT c.source_file, c.node_id, c.endpoint,
  CASE
    WHEN EXISTS(SELECT 1 FROM external_key_deliveries d WHERE d.recipient_node_id=c.node_id)
     AND EXISTS(SELECT 1 FROM received_exchange_rates r
                WHERE r.provider_node_id=c.node_id AND r.enabled=1) THEN 'passgot, limitok'
    WHEN EXISTS(SELECT 1 FROM external_key_deliveries d WHERE d.recipient_node_id=c.node_id)
      THEN 'passgot'
    WHEN EXISTS(SELECT 1 FROM received_exchange_rates r
                WHERE r.provider_node_id=c.node_id AND r.enabled=1) THEN 'limitok'
    ELSE '' END AS local_status,
  CASE
    WHEN EXISTS(SELECT 1 FROM node_keys k WHERE k.node_id=c.node_id
                AND k.received_from_node_id=c.node_id AND k.key_kind='external')
     AND EXISTS(SELECT 1 FROM exchange_rates e
                WHERE e.payment_issuer_node_id=c.node_id AND e.enabled=1)
      THEN 'passproved, limitput'
    WHEN EXISTS(SELECT 1 FROM node_keys k WHERE k.node_id=c.node_id
                AND k.received_from_node_id=c.node_id AND k.key_kind='external') THEN 'passproved'
    WHEN EXISTS(SELECT 1 FROM exchange_rates e
                WHERE e.payment_issuer_node_id=c.node_id AND e.enabled=1) THEN 'limitput'
    ELSE '' END AS partner_status,
  c.native_metadata
FROM network_contacts_cache c ORDER BY c.source_file, c.node_id, c.endpoint;)sql";

constexpr std::string_view kProtectedRows =
    "SELECT id,payer AS payer_node_id,payee AS payee_node_id,issuer AS issuer_node_id,"
    "printf('%lld.%08lld',amount/100000000,amount%100000000) AS amount,state,attempts,expires,"
    "reason,attempt_pending FROM protected_payments ORDER BY created DESC,id;";

std::string page_side(int page) { return page == 1 ? "asset" : "liability"; }

}  // namespace

// ---- Assets and Liabilities ----

void Gui::build_balances_page(bool assets) {
  add_page_title(assets ? tr_string("Активы", "Assets") : tr_string("Пассивы", "Liabilities"), 0);
  std::string entries;
  {
    Database db = open_vedevez_database(node_directory_);
    Statement rows(db.get(), assets ? kAssetProtected : kLiabilityProtected);
    while (rows.step_row()) {
      if (!entries.empty()) entries += " | ";
      entries += format_minor_amount(rows.column_int64(0)) + " " + rows.column_text(1);
    }
  }
  if (entries.empty()) entries = tr_string("нет", "none");
  const std::string prefix =
      assets ? tr_string("Уже исключены из доступного актива: ",
                         "Already excluded from available assets: ")
             : tr_string("Дополнительные защищённые обязательства: ",
                         "Additional protected liabilities: ");
  add_label(prefix + entries +
                tr_string(". Полный список — «Защищённые переводы».",
                          ". See Protected transfers for the full list."),
            24, 142, client_width() - 48);

  const ui::Control list = build_table_view(
      assets ? kAssetRows : kLiabilityRows, 24, 180, client_width() - 48, client_height() - 215,
      kBalanceList,
      tr_string("Синхронизировать: сверить остаток через Kiv Mail. Enter или пробел — сверить "
                "выбранную строку. Расхождение = наш остаток − остаток партнёра. Сервис не "
                "исправляет остатки. Двойной щелчок копирует ячейку.",
                "Synchronize: compare balances through Kiv Mail. Enter or Space checks the "
                "selected row. Difference = our balance − partner balance. This service does not "
                "correct balances. Double-click copies a cell."));
  struct Heading {
    const char* russian;
    const char* english;
    int width;
  };
  const Heading holder{"Владелец", "Holder", 0};
  const Heading issuer{"Эмитент", "Issuer", 0};
  const Heading headings[7] = {
      assets ? holder : issuer,
      assets ? issuer : holder,
      {"Остаток", "Balance", 135},
      {"Обновлён", "Updated", 110},
      {"Транзакция", "Transaction", 170},
      {"Сверить", "Check", 175},
      {"Результат сверки", "Check result", 430},
  };
  const int widths[7] = {135, 155, 135, 110, 170, 175, 430};
  for (int i = 0; i < 7; ++i) {
    window_->table_set_column(
        list, i, ui::TableColumn{tr_string(headings[i].russian, headings[i].english), widths[i]});
  }
  build_reconciliation_page();
}

void Gui::start_row_reconciliation(int row) {
  if (row < 0) return;
  try {
    // Not started without the finance core (nothing would refresh it).
    if (!engine_) {
      throw std::runtime_error(
          tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
    }
    std::string partner = window_->table_cell(window_->find(kBalanceList), row, 1);
    if (partner.size() > 255) partner.resize(255);
    (void)start_balance_reconciliation(*engine_, page_side(page_), partner);
    build_reconciliation_page();
  } catch (const std::exception& e) {
    show_message(e.what(), ui::MessageIcon::error);
  }
}

void Gui::build_reconciliation_page() {
  const ui::Control list = window_ ? window_->find(kBalanceList) : ui::Control{};
  if (!list || !engine_) return;
  Database db = open_vedevez_database(node_directory_);
  check_result_colours_.clear();
  const std::string side = page_side(page_);
  for (int row = 0; row < window_->table_row_count(list); ++row) {
    const std::string partner = window_->table_cell(list, row, 1);
    Statement check(db.get(), kReconciliationRow);
    check.bind_text(1, side);
    check.bind_text(2, partner);
    std::string text;
    ui::Color colour = kWindowText;
    if (!check.step_row()) {
      text = tr_string("Ещё не сверяли", "Not checked yet");
    } else if (check.column_text(0) == "pending") {
      text = tr_string("Идёт сверка", "Checking");
      colour = kAmber;
    } else {
      const bool match = check.column_text(0) == "match";
      const std::int64_t local = check.column_int64(1);
      const std::int64_t remote = check.column_is_null(2) ? 0 : check.column_int64(2);
      text = format_local_datetime(check.column_int64(3));
      if (match) {
        text += tr_string(" — совпадает", " — match");
        colour = gui::kGreen;
      } else {
        text += tr_string(" — расхождение: ", " — difference: ") +
                format_minor_amount(local - remote);
        colour = gui::kRed;
      }
      const SideBalance now = read_side_balance(*engine_, side, partner);
      if (local != now.balance_minor || check.column_text(4) != now.last_transaction_id) {
        text += tr_string("; остаток изменился — повторите", "; balance changed — check again");
        colour = kAmber;
      }
    }
    check_result_colours_[row] = colour;
    window_->table_set_cell(list, row, 5, tr_string("Синхронизировать", "Synchronize"));
    window_->table_set_cell(list, row, 6, text);
  }
  window_->redraw(list);
}

// ---- Keys ----

void Gui::build_keys_page() {
  const int width = client_width() - 48;
  add_page_title(tr_string("Ключи и их история", "Keys and their history"), 0);
  build_table_view(kKeyRows, 24, 140, width, 330, 0);
  add_label(tr_string("Кому сообщён текущий внешний ключ",
                      "Recipients given the current external key"),
            24, 476, 420);
  build_table_view(kKeyDeliveries, 24, 504, width, 110, 0);
  struct Tip {
    int id;
    const char* russian;
    const char* english;
  };
  const Tip tips[] = {
      {500,
       "Создать или заменить выбранные ключи этой личности. Пустое поле создаёт случайное "
       "значение; заполненное устанавливает введённое значение.",
       "Create or replace the selected keys for this identity. A blank field generates a random "
       "value; a filled field sets that value."},
      {502, "internal — внутренний, external — внешний, both — оба ключа.",
       "internal, external, or both keys."},
      {503,
       "Необязательное точное значение. Для both одно введённое значение устанавливается обоим "
       "ключам.",
       "Optional exact value. With both, one entered value is assigned to both keys."},
      {501, "node_id получателя вашего текущего внешнего ключа.",
       "node_id that will receive your current external key."},
      {505, "Отправить указанной личности текущий внешний ключ через Kiv Mail.",
       "Send the current external key to the specified identity through Kiv Mail."},
      {507, "Повторно отправить текущий внешний ключ всем получателям из нижней таблицы.",
       "Resend the current external key to every recipient in the lower table."},
  };
  auto tip = [&](int id) {
    for (const Tip& t : tips) {
      if (t.id == id) return tr_string(t.russian, t.english);
    }
    return std::string();
  };
  auto with_tip = [&](ui::ControlSpec spec) {
    spec.tooltip = tip(spec.id);
    if (!spec.font) spec.font = normal_font_;
    return add(spec);
  };
  auto button = [&](int id, std::string text, ui::Rect rect) {
    ui::ControlSpec spec;
    spec.kind = ui::ControlKind::push_button;
    spec.id = id;
    spec.text = std::move(text);
    spec.rect = rect;
    spec.tab_stop = true;
    return with_tip(spec);
  };
  auto edit = [&](int id, ui::Rect rect, std::string cue) {
    ui::ControlSpec spec;
    spec.kind = ui::ControlKind::edit;
    spec.id = id;
    spec.rect = rect;
    spec.tab_stop = true;
    spec.placeholder = std::move(cue);
    return with_tip(spec);
  };
  // The deliveries list ends at y 614: the row below it starts there, 9
  // pixels lower than the list's rectangle would let it stand.
  constexpr int kBelowList = 9;
  button(500, tr_string("Создать / сменить ключ", "Create / change key"),
         {24, 605 + kBelowList, 190, 32});
  const ui::Control kinds =
      add_combo(502, 224, 606 + kBelowList, 145, {"external", "internal", "both"});
  (void)kinds;
  edit(503, {379, 606 + kBelowList, 520, 30},
       tr_string("Пусто — сгенерировать; иначе новое значение",
                 "Blank — generate; otherwise new value"));
  edit(501, {24, 650, 535, 30}, "NODE_ID");
  button(505, tr_string("Послать внешний", "Send external"), {569, 649, 190, 32});
  button(507, tr_string("Послать внешний всем", "Send external to all"), {24, 693, 250, 32});
}

// ---- Masters ----

void Gui::build_masters_page() {
  load_contacts_cache(node_directory_);
  add_page_title(tr_string("Мастера, маршруты и партнёры", "Masters, routes and partners"), 0);
  std::error_code ec;
  const bool is_master = std::filesystem::exists(node_directory_ / kMasterFlagFile, ec);
  add_label(tr_string("Эта личность работает как:", "This identity works as:"), 24, 150, 250);
  ui::ControlSpec mode;
  mode.kind = ui::ControlKind::owner_drawn_button;
  mode.id = 706;
  mode.text = is_master ? tr_string("Мастер", "Master") : tr_string("Обычная нода", "Regular Node");
  mode.rect = {274, 143, 190, 34};
  mode.tab_stop = true;
  mode.tooltip = tr_string(
      "Переключает постоянный режим личности между мастером и обычной нодой. При включении "
      "режим сразу передаётся запущенному Rerur; после выключения работающий транспорт нужно "
      "перезапустить.",
      "Toggles the persistent identity mode between master and regular Node. Enabling is sent "
      "immediately to a running Rerur process; after disabling, restart the running transport.");
  add(mode);
  add_label(tr_string("Добавить или обновить транспортные реквизиты партнёра",
                      "Add or update partner transport details"),
            24, 190, 620);
  add_label(tr_string("Файл", "File"), 24, 214, 145);
  add_label("node_id", 179, 214, 300);
  add_label("ip:port", 489, 214, 300);
  add_combo(702, 24, 238, 145, {"bootstrap.dat", "peers.dat", "softpeers.dat"});
  add_edit(700, 179, 238, 300, 30, "node_id");
  add_edit(701, 489, 238, 300, 30, "ip:port");
  add_button(tr_string("Сохранить реквизиты", "Save transport details"), 703, 799, 237, 200);
  add_label(tr_string("Объединённый реестр реквизитов и вычисляемых статусов",
                      "Combined transport registry and calculated statuses"),
            24, 292, 760);
  build_table_view(kRegistry, 24, 320, client_width() - 48,
                   std::max(client_height() - 345, 260), 0);
}

void Gui::toggle_master_mode() {
  const std::filesystem::path flag = node_directory_ / kMasterFlagFile;
  std::error_code ec;
  if (std::filesystem::exists(flag, ec)) {
    if (!std::filesystem::remove(flag, ec) || ec) {
      throw std::runtime_error("cannot disable master mode: " + ec.message());
    }
    return;
  }
  std::ofstream out(flag, std::ios::binary | std::ios::trunc);
  out << "Kiv Vedevez master/bootstrap mode\n";
  out.close();
  if (!out) throw std::runtime_error("cannot enable master mode");
  if (transport_) (void)transport_->send_line("bootstrap 1");
}

// ---- Protected transfers ----

void Gui::build_protected_page() {
  const int right = client_width();
  add_page_title(tr_string("Защищённые переводы", "Protected transfers"), 180);
  ui::ControlSpec refresh;
  refresh.kind = ui::ControlKind::owner_drawn_button;
  refresh.id = gui_id::kRefresh;
  refresh.text = tr_string("Обновить", "Refresh");
  refresh.rect = {right - 180, 98, 155, 32};
  refresh.tab_stop = true;
  add(refresh);
  add_label(tr_string("Нажмите на входящий перевод, чтобы ввести код. Три неверных кода или "
                      "истечение срока — возврат. Плательщик отменить перевод не может.",
                      "Click an incoming transfer to enter its code. Three wrong codes or expiry "
                      "refund the payer. The payer cannot cancel."),
            24, 150, right - 48);
  build_table_view(kProtectedRows, 24, 195, right - 48, client_height() - 235, 4007);
}

}  // namespace vedevez
