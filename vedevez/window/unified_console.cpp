// The unified console of the Overview page: one line split into words, one
// command recognised by exact word comparisons in a fixed order, the
// matching finance operation, and its text in the window's language.

#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "vedevez/commerce/exchange_rates.h"
#include "vedevez/commerce/rate_dialogue.h"
#include "vedevez/commerce/record_images.h"
#include "vedevez/commerce/shops.h"
#include "vedevez/commerce/works.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/command_line.h"
#include "vedevez/core/container_dispatch.h"
#include "vedevez/core/envelope_store.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/table_dump.h"
#include "vedevez/core/transport.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/information/infocenter.h"
#include "vedevez/information/information_decrypt.h"
#include "vedevez/information/information_receive.h"
#include "vedevez/information/information_records.h"
#include "vedevez/information/information_send.h"
#include "vedevez/ledger/orders.h"
#include "vedevez/ledger/payments.h"
#include "vedevez/ledger/reconciliation.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_internal.h"

namespace vedevez {
namespace {

std::vector<std::string> help_lines(bool english) {
  const std::string name = english ? "name" : "название";
  const std::string details = english ? "details" : "подробности";
  const std::string needed = english ? "what is needed" : "что необходимо";
  std::vector<std::string> lines = {
      "ic help",
      "id",
      "shop create SHOP_ID \"" + name + "\"",
      "item add SHOP_ID ITEM_ID_OR_DASH PRICE QUANTITY \"" + name + "\"",
      "item details ITEM_ID PAYMENT_MODE PRODUCT_TYPE FULFILLMENT_TYPE \"" + details + "\"",
      "item image ITEM_ID LARGE SMALL",
      "work create WORK_ID \"" + name + "\"",
      "work item WORK_ID FOREIGN_ITEM_ID_OR_DASH PRICE QUANTITY \"" + needed + "\"",
      "works",
      "rate edit PARTNER FIELD VALUE",
      "rate note PROVIDER ISSUER MESSAGE",
      "rate history PROVIDER ISSUER",
      "rate set SHOP_ID_OR_DASH ISSUER RATE LIMIT",
      "rate request PROVIDER SHOP_ID_OR_DASH RATE LIMIT [NOTE]",
      "buy SELLER SHOP ITEM QTY ISSUER MAX",
      "transfer RECIPIENT ISSUER AMOUNT [memo]",
      "key init [EXTERNAL_KEY] [INTERNAL_KEY]",
      "key set NODE_ID KEY_KIND KEY",
      "key send RECIPIENT",
      "key rotate RECIPIENT NEW_EXTERNAL_KEY",
      "key list [NODE_ID]",
      "info create KIND \"text\"",
      "info file KIND FILE",
      "info decrypt INFO_ID",
      "info receive CONTAINER_FILE",
      "info send RECIPIENT INFO_ID MODE",
      "info import FILE",
      "info export FILE [OWNER_NODE_ID]",
      "info list",
      "reconcile asset|liability PARTNER_NODE_ID",
      "reconciliation",
      "ping RECIPIENT",
      "show [TABLE_OR_all]",
      "products",
      "orders",
      "mail",
      "node COMMAND",
      "master status",
      "master on",
      "master off",
      "help",
      "exit",
  };
  return lines;
}

std::string help_text(bool english) {
  const std::vector<std::string> lines = help_lines(english);
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines[i];
  }
  return text;
}

// The refusal of a malformed argument of `command` (its first words): its
// line of the help text.
std::string usage_text(bool english, std::string_view command) {
  const std::string prefix = std::string(command) + " ";
  for (const std::string& line : help_lines(english)) {
    if (line.starts_with(prefix)) return (english ? "usage: " : "использование: ") + line;
  }
  return std::string(command);
}

// "-" stands for none.
std::string_view or_none(const std::string& word) {
  return word == "-" ? std::string_view() : std::string_view(word);
}

}  // namespace

std::string console_help_text(bool english) { return help_text(english); }

std::string capture_console_output(const std::function<void()>& action) {
  std::ostringstream captured;
  std::streambuf* previous = std::cout.rdbuf(captured.rdbuf());
  try {
    action();
  } catch (...) {
    std::cout.rdbuf(previous);
    throw;
  }
  std::cout.rdbuf(previous);
  return captured.str();
}

std::string Gui::execute_console_command(std::string_view line) {
  const std::vector<std::string> w = split_command_line(line);
  if (w.empty()) return {};
  const std::size_t n = w.size();
  VedevezEngine& engine = *engine_;
  const auto is = [&](std::string_view first, std::string_view second) {
    return n >= 2 && w[0] == first && w[1] == second;
  };
  const auto tail = [&](std::size_t from) {
    return from < n ? join_words(w, from) : std::string();
  };
  const auto tables = [&](std::initializer_list<std::string_view> names) {
    return capture_console_output([&] {
      for (std::string_view name : names) dump_table(engine.db(), name, std::cout);
    });
  };
  // Whole numbers are digits alone; anything else is the command's usage.
  const auto whole = [&](std::size_t i, std::string_view command) {
    return require_whole_number(w[i], usage_text(english_, command));
  };
  const std::string& c = w[0];

  if (c == "ic") return execute_infocenter_command(engine, w);
  if (c == "help") return help_text(english_);
  if (c == "exit" || c == "quit") {
    if (window_) window_->close();
    return tr_string("Закрываю Kiv Vedevez…", "Closing Kiv Vedevez…");
  }
  if (c == "id") return engine.node_id();
  if (is("shop", "create") && n >= 4) {
    save_shop(engine, w[2], tail(3));
    return tr_string("Магазин сохранён.", "Shop saved.");
  }
  if (is("work", "create") && n >= 4) {
    save_work(engine, w[2], tail(3));
    return tr_string("Работа сохранена.", "Work saved.");
  }
  if (is("work", "item") && n >= 7) {
    const std::string id = save_work_item(engine, w[2], or_none(w[3]), tail(6),
                                          parse_decimal_amount(w[4]), whole(5, "work item"), "");
    return tr_string("Запрос создан: ", "Request created: ") + id;
  }
  if (is("item", "add") && n >= 7) {
    save_shop_item(engine, w[2], w[3], tail(6), parse_decimal_amount(w[4]), whole(5, "item add"),
                   "");
    return tr_string("Товар сохранён.", "Product saved.");
  }
  if (is("item", "details") && n >= 7) {
    set_shop_item_properties(engine, w[2], w[3], w[4], w[5], tail(6));
    return tr_string("Свойства товара сохранены.", "Product properties saved.");
  }
  if (is("item", "image") && n == 5) {
    set_shop_item_images(engine, w[2], w[3], w[4]);
    return tr_string("Изображения товара сохранены.", "Product images saved.");
  }
  if (is("rate", "edit") && n == 5) {
    const std::string value = w[3] == "shop_id" && w[4] == "-" ? std::string() : w[4];
    set_exchange_rate(engine, w[2], {{w[3], value}});
    return tr_string("Условия сохранены; уведомление поставлено в очередь.",
                     "Terms saved; notification queued.");
  }
  if (is("rate", "note") && n >= 5) {
    send_rate_note(engine, w[2], w[3], tail(4));
    return tr_string("Сообщение поставлено в очередь.", "Message queued.");
  }
  if (is("rate", "history") && n == 4) return read_rate_note(engine, w[2], w[3]);
  if (is("rate", "set") && n == 6) {
    set_rate_and_limit(engine, or_none(w[2]), w[3], parse_decimal_amount(w[4]), kRateDenominator,
                       parse_decimal_amount(w[5]));
    return tr_string("Курс сохранён.", "Rate saved.");
  }
  if (is("rate", "request") && n >= 6) {
    const std::string id = send_rate_request(engine, w[2], or_none(w[3]),
                                             parse_decimal_amount(w[4]), kRateDenominator,
                                             parse_decimal_amount(w[5]), tail(6));
    return tr_string("Запрос курса ", "Rate request ") + id +
           tr_string(" поставлен в очередь Kiv Mail.", " queued in Kiv Mail.");
  }
  if (c == "buy" && n == 7) {
    const std::string id = place_order(engine, w[1], w[2], w[3], whole(4, "buy"), w[5],
                                       parse_decimal_amount(w[6]), "");
    return tr_string("Заказ ", "Order ") + id +
           tr_string(" поставлен в очередь Kiv Mail.", " queued in Kiv Mail.");
  }
  if (c == "transfer" && n >= 4) {
    const std::string id =
        send_direct_transfer(engine, w[1], w[2], parse_decimal_amount(w[3]), tail(4));
    return tr_string("Перевод ", "Transfer ") + id +
           tr_string(" поставлен в очередь Kiv Mail.", " queued in Kiv Mail.");
  }
  if (is("key", "init") && n >= 2 && n <= 4) {
    set_local_node_keys(engine, n > 2 ? w[2] : "", n > 3 ? w[3] : "");
    return tr_string("Ключи инициализированы.", "Keys initialized.");
  }
  if (is("key", "set") && n == 5) {
    set_peer_node_key(engine, w[2], w[3], w[4]);
    return tr_string("История ключей обновлена.", "Key history updated.");
  }
  if (is("key", "send") && n == 3) return send_external_key(engine, w[2]);
  if (is("key", "rotate") && n == 4) return change_external_key(engine, w[2], w[3]);
  if (is("key", "list") && (n == 2 || n == 3)) {
    // Own key values stay masked, as in every table view.
    return capture_console_output(
        [&] { dump_table(engine.db(), "node_keys", std::cout, engine.node_id()); });
  }
  if (is("info", "file") && n == 4) {
    return prepare_information_file(engine, w[2], std::filesystem::path(w[3]));
  }
  if (is("info", "decrypt") && n == 3) return decrypt_information_record(engine, w[2]);
  if (is("info", "receive") && n == 3) {
    return import_information_parcel(engine, std::filesystem::path(w[2]));
  }
  if (is("info", "create") && n >= 4) return create_information_record(engine, w[2], tail(3));
  if (is("info", "send") && n == 5) {
    send_information_record(engine, w[2], w[3], w[4]);
    return tr_string("Информационный контейнер поставлен в очередь.",
                     "Information container queued.");
  }
  if (is("info", "import") && n == 3) {
    return tr_string("Извлечено/открыто: ", "Extracted/opened: ") +
           std::to_string(import_envelope_file(engine, w[2]));
  }
  if (is("info", "export") && (n == 3 || n == 4)) {
    return tr_string("Экспортировано: ", "Exported: ") +
           std::to_string(
               export_information_records(engine, std::filesystem::path(w[2]), n == 4 ? w[3] : ""));
  }
  if (is("info", "list") && n == 2) return tables({"information_records", "envelope_store"});
  if (c == "reconcile" && n == 3) return start_balance_reconciliation(engine, w[1], w[2]);
  if (c == "reconciliation") return reconciliation_list(engine, !english_);
  if (c == "ping" && n == 2) {
    return "Ping " + send_ping(engine, w[1]) +
           tr_string(" поставлен в очередь Kiv Mail.", " queued in Kiv Mail.");
  }
  if (c == "show") {
    const std::string table = n >= 2 ? w[1] : "all";
    return capture_console_output(
        [&] { dump_table(engine.db(), table, std::cout, engine.node_id()); });
  }
  if (c == "orders") return tables({"orders"});
  if (c == "products") return tables({"shops", "shop_items", "exchange_rates"});
  if (c == "works") return tables({"works", "work_items"});
  if (c == "mail") return tables({"mail_inbox_state"});
  if (c == "node" && line.size() > 5) {
    if (!transport_ || !transport_->send_line(line.substr(5))) {
      throw std::runtime_error(
          tr_string("Консольный канал Rerur недоступен: этой нодой может владеть другое "
                    "приложение.",
                    "Rerur console channel is unavailable: this Node may be owned by another "
                    "application."));
    }
    return tr_string("Команда отправлена в Rerur.", "Command sent to Rerur.");
  }
  if (c == "master") {
    const std::string argument = n >= 2 ? w[1] : "status";
    const std::filesystem::path flag = node_directory_ / kMasterFlagFile;
    if (argument == "on") {
      std::ofstream(flag, std::ios::binary | std::ios::trunc)
          << "Kiv Vedevez master/bootstrap mode\r\n";
      if (transport_) (void)transport_->send_line("bootstrap 1");
      return tr_string("Режим мастера включён.", "Master mode enabled.");
    }
    if (argument == "off") {
      std::error_code ignored;
      std::filesystem::remove(flag, ignored);
      return tr_string("Флаг мастера снят; перезапустите транспорт.",
                       "Master flag removed; restart transport.");
    }
    if (argument == "status") {
      std::error_code ignored;
      return std::string(tr_string("Режим мастера: ", "Master mode: ")) +
             (std::filesystem::exists(flag, ignored) ? "ON" : "OFF");
    }
  }
  throw std::runtime_error(tr_string("Неизвестная команда или неверные аргументы. Введите help.",
                                     "Unknown command or invalid arguments. Type help."));
}

}  // namespace vedevez
