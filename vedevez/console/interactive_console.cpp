#include "vedevez/console/interactive_console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "vedevez/commerce/exchange_lots.h"
#include "vedevez/commerce/exchange_rates.h"
#include "vedevez/commerce/rate_dialogue.h"
#include "vedevez/commerce/record_images.h"
#include "vedevez/commerce/shops.h"
#include "vedevez/console/automation.h"
#include "vedevez/console/command_reference.h"
#include "vedevez/console/console_internal.h"
#include "vedevez/console/program_bus_pump.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/command_line.h"
#include "vedevez/core/container_dispatch.h"
#include "vedevez/core/envelope_store.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/mail_intake.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/transport.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/core/whole_file.h"
#include "vedevez/information/infocenter.h"
#include "vedevez/information/information_decrypt.h"
#include "vedevez/information/information_receive.h"
#include "vedevez/information/information_records.h"
#include "vedevez/information/information_send.h"
#include "vedevez/ledger/orders.h"
#include "vedevez/ledger/payments.h"
#include "vedevez/ledger/reconciliation.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

constexpr std::string_view kPrompt = "vedevez> ";
constexpr std::string_view kRerurAlreadyRuns =
    "rerur already runs for this directory; the console starts only with a node of its own";
using console_internal::kMasterFlagFile;
using console_internal::kRevealWord;
using console_internal::print_tables;
constexpr std::string_view kKeyUsage = "usage: key init|set|send|rotate|list (type help)";
constexpr std::string_view kInfoUsage = "usage: info create|send|import|export|list (type help)";
// The refusals of a word that is not a whole number.
constexpr std::string_view kItemAddUsage =
    "usage: item add SHOP_ID ITEM_ID PRICE QUANTITY \"Item name\"";
constexpr std::string_view kExchangeLotUsage =
    "usage: exchange lot ITEM_ID_OR_DASH ISSUER RATE QUANTITY";
constexpr std::string_view kExchangeEditUsage =
    "usage: exchange edit ITEM_ID RATE AVAILABLE_QUANTITY";
constexpr std::string_view kBuyUsage =
    "usage: buy SELLER SHOP_ID ITEM_ID QUANTITY PAYMENT_ISSUER MAX_PAYMENT";

constexpr char kHelpLines[] =
    "  id\n"
    "  shop create SHOP_ID \"Shop name\"\n"
    "  item add SHOP_ID ITEM_ID PRICE QUANTITY \"Item name\"\n"
    "  item details ITEM_ID PAYMENT_MODE PRODUCT_TYPE FULFILLMENT_TYPE \"details\"\n"
    "  item image ITEM_ID ORIGINAL_IMAGE SMALL_240x360_IMAGE\n"
    "  exchange lot ITEM_ID_OR_DASH ISSUER RATE QUANTITY\n"
    "  exchange edit ITEM_ID RATE AVAILABLE_QUANTITY\n"
    "  exchange withdraw ITEM_ID\n"
    "  rate edit PARTNER FIELD VALUE\n"
    "  rate note PROVIDER ISSUER MESSAGE\n"
    "  rate history PROVIDER ISSUER\n"
    "  rate set SHOP_ID_OR_DASH PAYMENT_ISSUER RATE LIMIT\n"
    "  rate request PROVIDER SHOP_ID_OR_DASH RATE LIMIT [NOTE]\n"
    "  buy SELLER SHOP_ID ITEM_ID QUANTITY PAYMENT_ISSUER MAX_PAYMENT\n"
    "  transfer RECIPIENT ISSUER AMOUNT [memo]\n"
    "  automation register APPLICATION\n"
    "  automation submit KEY ISSUER SIGNED_AMOUNT CLIENT [memo]\n"
    "  automation status KEY\n"
    "  key init [EXTERNAL_KEY] [INTERNAL_KEY]\n"
    "  key set NODE_ID internal|external KEY\n"
    "  key send RECIPIENT\n"
    "  key rotate RECIPIENT NEW_EXTERNAL_KEY\n"
    "  key list [NODE_ID]\n"
    "  ic help                  (Infocenter: profiles, chat, mail, logs / анкеты, чат, письма, журналы)\n"
    "  info file KIND FILE\n"
    "  info decrypt INFO_ID\n"
    "  info receive CONTAINER_FILE\n"
    "  info create KIND \"text\"\n"
    "  info send RECIPIENT INFO_ID first|external|double\n"
    "  info import FILE       (extracts kiv...vik even from arbitrary files)\n"
    "  info export FILE [OWNER_NODE_ID]\n"
    "  info list\n"
    "  reconcile asset|liability PARTNER_NODE_ID (сверка / balance check)\n"
    "  reconciliation [ru|en] (результаты / results)\n"
    "  ping RECIPIENT\n"
    "  show [TABLE|all]       (all fields are printed)\n"
    "  products               (shops, items, rates)\n"
    "  orders\n"
    "  mail                    (Kiv Mail inbox processing state)\n"
    "  node COMMAND...         (send a native command to rerur)\n"
    "  master [status|on|off]   (persistent bootstrap/master mode)\n"
    "  help\n"
    "  exit\n";

// What the main thread and the mail worker share.
struct WorkerContext {
  fs::path node_directory;
  std::atomic<bool> is_stopping{false};
  std::ostream& out;
  std::ostream& err;
  std::mutex output_mutex;  // keeps the worker's reports whole
};

// One console line, split into words, on the console engine.
struct Line {
  VedevezEngine& engine;
  Transport& transport;
  const Words& words;
  std::ostream& out;

  const std::string& word(std::size_t i) const { return words.at(i); }
  std::string rest(std::size_t first) const { return join_words(words, first); }
  std::string dash(std::size_t i) const { return words.at(i) == "-" ? std::string() : words.at(i); }
  void table(std::string_view name) const { print_tables(engine, name, false, out); }
};

using Runner = void (*)(Line&);
constexpr std::size_t kAny = static_cast<std::size_t>(-1);

// Words counted with the command word; an empty `second` matches any.
struct ConsoleRow {
  std::string_view first;
  std::string_view second;
  std::size_t min_words = 1;
  std::size_t max_words = kAny;
  Runner run = nullptr;  // empty: not built in this version
};

void run_help(Line& line) { line.out << "\nVedevez commands:\n" << kHelpLines; }
void run_reconcile(Line& l) {
  l.out << start_balance_reconciliation(l.engine, l.word(1), l.word(2)) << "\n";
}
void run_reconciliation(Line& l) {
  l.out << reconciliation_list(l.engine, l.words.size() < 2 || l.word(1) != "en");
}
void run_id(Line& l) { l.out << l.engine.node_id() << "\n"; }
void run_shop_create(Line& l) {
  save_shop(l.engine, l.word(2), l.rest(3));
  l.out << "shop saved\n";
}
// Each runner prints only after its operation succeeded, so that a refusal
// never follows a success word on the line.
void run_item_add(Line& l) {
  const std::string id =
      save_shop_item(l.engine, l.word(2), l.dash(3), l.rest(6), parse_decimal_amount(l.word(4)),
                     require_whole_number(l.word(5), kItemAddUsage), "");
  l.out << "item saved: " << id << "\n";
}
void run_item_details(Line& l) {
  set_shop_item_properties(l.engine, l.word(2), l.word(3), l.word(4), l.word(5), l.rest(6));
  l.out << "item details saved\n";
}
void run_item_image(Line& l) {
  set_shop_item_images(l.engine, l.word(2), l.word(3), l.word(4));
  l.out << "item images saved (small image is standardized as 240x360)\n";
}
void run_buy(Line& l) {
  const std::string id = place_order(l.engine, l.word(1), l.word(2), l.word(3),
                                     require_whole_number(l.word(4), kBuyUsage), l.word(5),
                                     parse_decimal_amount(l.word(6)), "");
  l.out << "order " << id << " queued in Kiv Mail\n";
}
void run_rate_edit(Line& l) {
  const std::string& field = l.word(3);
  set_exchange_rate(l.engine, l.word(2),
                    {{field, field == "shop_id" ? l.dash(4) : l.word(4)}});
  l.out << "Rate saved; notification queued / Курс сохранён; уведомление в очереди\n";
}
void run_rate_note(Line& l) {
  send_rate_note(l.engine, l.word(2), l.word(3), l.rest(4));
  l.out << "Message queued / Реплика в очереди\n";
}
void run_rate_history(Line& l) { l.out << read_rate_note(l.engine, l.word(2), l.word(3)) << "\n"; }
void run_rate_set(Line& l) {
  set_rate_and_limit(l.engine, l.dash(2), l.word(3), parse_decimal_amount(l.word(4)),
                     kMinorPerUnit, parse_decimal_amount(l.word(5)));
  l.out << "rate saved\n";
}
void run_rate_request(Line& l) {
  const std::string id = send_rate_request(l.engine, l.word(2), l.dash(3),
                                           parse_decimal_amount(l.word(4)), kMinorPerUnit,
                                           parse_decimal_amount(l.word(5)), l.rest(6));
  l.out << "rate request " << id << " queued\n";
}
void run_exchange_lot(Line& l) {
  const std::string id =
      save_exchange_lot(l.engine, l.dash(2), l.word(3), parse_decimal_amount(l.word(4)),
                        require_whole_number(l.word(5), kExchangeLotUsage));
  l.out << "lot saved: " << id << "\n";
}
void run_exchange_edit(Line& l) {
  update_exchange_lot(l.engine, l.word(2), parse_decimal_amount(l.word(3)),
                      require_whole_number(l.word(4), kExchangeEditUsage));
  l.out << "lot updated\n";
}
void run_exchange_withdraw(Line& l) {
  withdraw_exchange_lot(l.engine, l.word(2));
  l.out << "lot withdrawn\n";
}
void run_transfer(Line& l) {
  const std::string id =
      send_direct_transfer(l.engine, l.word(1), l.word(2), parse_decimal_amount(l.word(3)), l.rest(4));
  l.out << "transfer " << id << " queued in Kiv Mail\n";
}
void run_automation_register(Line& l) { l.out << register_automation(l.engine, l.word(2)) << "\n"; }
void run_automation_submit(Line& l) {
  submit_automation(l.engine, l.word(2), l.word(3), parse_decimal_amount(l.word(4)), l.word(5),
                    l.rest(6));
  l.out << "automation directive ready\n";
}
void run_automation_status(Line& l) { l.out << automation_status(l.engine, l.word(2)) << "\n"; }
void run_key_init(Line& l) {
  set_local_node_keys(l.engine, l.words.size() > 2 ? l.word(2) : "",
                      l.words.size() > 3 ? l.word(3) : "");
  l.out << "internal and external keys initialized\n";
}
void run_key_set(Line& l) {
  set_peer_node_key(l.engine, l.word(2), l.word(3), l.word(4));
  l.out << "key history updated\n";
}
void run_key_send(Line& l) {
  const std::string id = send_external_key(l.engine, l.word(2));
  l.out << "key container " << id << " queued\n";
}
void run_key_rotate(Line& l) {
  const std::string id = change_external_key(l.engine, l.word(2), l.word(3));
  l.out << "key rotation " << id << " queued with old key\n";
}
void run_key_list(Line& l) {
  // The own keys show only when asked for by name.
  const bool is_revealed = l.words.size() > 2 && l.word(2) == kRevealWord;
  print_tables(l.engine, "node_keys", is_revealed, l.out);
}
void run_info_file(Line& l) {
  l.out << prepare_information_file(l.engine, l.word(2), fs::path(l.word(3))) << "\n";
}
void run_info_decrypt(Line& l) { l.out << decrypt_information_record(l.engine, l.word(2)) << "\n"; }
void run_info_receive(Line& l) {
  l.out << import_information_parcel(l.engine, fs::path(l.word(2))) << "\n";
}
void run_info_create(Line& l) {
  const std::string id = create_information_record(l.engine, l.word(2), l.rest(3));
  l.out << "information " << id << " saved\n";
}
void run_info_send(Line& l) {
  send_information_record(l.engine, l.word(2), l.word(3), l.word(4));
  l.out << "information container queued\n";
}
void run_info_import(Line& l) {
  const auto count = import_envelope_file(l.engine, l.word(2));
  l.out << "opened/extracted envelopes: " << count << "\n";
}
void run_info_export(Line& l) {
  const auto count = export_information_records(l.engine, fs::path(l.word(2)),
                                                l.words.size() > 3 ? l.word(3) : "");
  l.out << "exported records: " << count << "\n";
}
void run_info_list(Line& l) {
  l.table("information_records");
  l.table("envelope_store");
}
void run_ping(Line& l) {
  const std::string id = send_ping(l.engine, l.word(1));
  l.out << "ping " << id << " queued in Kiv Mail\n";
}
void run_show(Line& l) {
  const bool is_revealed = l.words.size() > 2 && l.word(2) == kRevealWord;
  print_tables(l.engine, l.words.size() > 1 ? l.word(1) : "all", is_revealed, l.out);
}
void run_orders(Line& l) { l.table("orders"); }
void run_products(Line& l) {
  l.table("shops");
  l.table("shop_items");
  l.table("exchange_rates");
}
void run_mail(Line& l) { l.table("mail_inbox_state"); }
void run_master(Line& l) {
  const std::string action = l.words.size() > 1 ? l.word(1) : "status";
  const fs::path flag = l.engine.node_directory() / kMasterFlagFile;
  if (action == "on") {
    write_whole_file(flag.string(), "Kiv Vedevez master/bootstrap mode\n");
    (void)l.transport.send_line("bootstrap 1");
    l.out << "master mode enabled now and for future launches\n";
  } else if (action == "off") {
    std::error_code ignored;
    fs::remove(flag, ignored);
    l.out << "master flag removed; restart Vedevez to leave bootstrap mode\n";
  } else if (action == "status") {
    l.out << "master mode: " << (fs::exists(flag) ? "ON" : "OFF") << "\n";
  } else {
    l.out << "usage: master [status|on|off]\n";
  }
}
void run_ic(Line& l) { l.out << execute_infocenter_command(l.engine, l.words) << "\n"; }
void run_node(Line& l) {
  if (!l.transport.send_line(l.rest(1))) throw std::runtime_error("rerur input pipe is closed");
}

// Tried in order; "exit", "quit", "key" and "info" fallbacks are handled
// by the loop.
constexpr ConsoleRow kConsoleCommands[] = {
    {"help", "", 1, kAny, run_help},
    {"ic", "", 1, kAny, run_ic},
    {"reconcile", "", 3, 3, run_reconcile},
    {"reconciliation", "", 1, kAny, run_reconciliation},
    {"id", "", 1, kAny, run_id},
    {"shop", "create", 4, kAny, run_shop_create},
    {"item", "add", 7, kAny, run_item_add},
    {"item", "details", 7, kAny, run_item_details},
    {"item", "image", 5, 5, run_item_image},
    {"exchange", "lot", 6, 6, run_exchange_lot},
    {"exchange", "edit", 5, 5, run_exchange_edit},
    {"exchange", "withdraw", 3, 3, run_exchange_withdraw},
    {"rate", "edit", 5, 5, run_rate_edit},
    {"rate", "note", 5, kAny, run_rate_note},
    {"rate", "history", 4, 4, run_rate_history},
    {"rate", "set", 6, 6, run_rate_set},
    {"rate", "request", 6, kAny, run_rate_request},
    {"buy", "", 7, 7, run_buy},
    {"transfer", "", 4, kAny, run_transfer},
    {"automation", "register", 3, 3, run_automation_register},
    {"automation", "submit", 6, kAny, run_automation_submit},
    {"automation", "status", 3, 3, run_automation_status},
    {"key", "init", 2, 4, run_key_init},
    {"key", "set", 5, 5, run_key_set},
    {"key", "send", 3, 3, run_key_send},
    {"key", "rotate", 4, 4, run_key_rotate},
    {"key", "list", 2, 3, run_key_list},
    {"info", "file", 4, 4, run_info_file},
    {"info", "decrypt", 3, 3, run_info_decrypt},
    {"info", "receive", 3, 3, run_info_receive},
    {"info", "create", 4, kAny, run_info_create},
    {"info", "send", 5, 5, run_info_send},
    {"info", "import", 3, 3, run_info_import},
    {"info", "export", 3, 4, run_info_export},
    {"info", "list", 2, 2, run_info_list},
    {"ping", "", 2, 2, run_ping},
    {"show", "", 1, kAny, run_show},
    {"orders", "", 1, kAny, run_orders},
    {"products", "", 1, kAny, run_products},
    {"mail", "", 1, kAny, run_mail},
    {"master", "", 1, kAny, run_master},
    {"node", "", 2, kAny, run_node},
};

bool matches(const ConsoleRow& row, const Words& words) {
  if (words[0] != row.first) return false;
  if (!row.second.empty() && (words.size() < 2 || words[1] != row.second)) return false;
  return words.size() >= row.min_words && (row.max_words == kAny || words.size() <= row.max_words);
}

// Runs one line; false when the console should end.
bool run_line(VedevezEngine& engine, Transport& transport, const std::string& text,
              std::ostream& out) {
  const Words words = split_command_line(text);
  if (words.empty()) return true;
  if (words[0] == "exit" || words[0] == "quit") return false;
  for (const ConsoleRow& row : kConsoleCommands) {
    if (!matches(row, words)) continue;
    if (row.run == nullptr) {
      std::string name(row.first);
      if (!row.second.empty()) name += " " + std::string(row.second);
      throw std::runtime_error(not_built_message(name));
    }
    Line line{engine, transport, words, out};
    row.run(line);
    return true;
  }
  if (words.size() >= 2 && words[0] == "key") {
    out << kKeyUsage << "\n";
  } else if (words.size() >= 2 && words[0] == "info") {
    out << kInfoUsage << "\n";
  } else {
    out << "unknown command; type help\n";
  }
  return true;
}

void mail_worker(WorkerContext& context) {
  try {
    const std::unique_ptr<VedevezEngine> engine =
        console_internal::open_mail_engine(context.node_directory);
    while (!context.is_stopping) {
      for (const InboxMail& mail : scan_mail_inbox(context.node_directory, engine.get())) {
        const std::string outcome =
            process_inbound_mail(*engine, mail.mail_id, mail.from, mail.text);
        const std::lock_guard<std::mutex> lock(context.output_mutex);
        if (outcome == kMailProcessed) {
          context.out << "\n[Vedevez Mail] processed " << mail.mail_id << " from " << mail.from
                      << "\n"
                      << kPrompt << std::flush;
        } else if (outcome == kMailFailed) {
          context.out << "\n[Vedevez Mail] rejected " << mail.mail_id << "\n"
                      << kPrompt << std::flush;
        }
      }
      // Containers of one-shot commands arrive as bus rows, not as mail.
      pump_program_bus(*engine, kBusRowsPerTick);
      for (int i = 0; i < 5 && !context.is_stopping; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  } catch (const std::exception& e) {
    const std::lock_guard<std::mutex> lock(context.output_mutex);
    context.err << "\nVedevez mail worker stopped: " << e.what() << std::endl;
    context.is_stopping = true;
  }
}

// The credential for rerur: read without echo from a terminal.
std::string read_local_credential(std::istream& in, std::ostream& out) {
  std::string line;
  termios saved = {};
  const bool is_terminal = &in == &std::cin && ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (is_terminal) {
    termios hidden = saved;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &hidden);
  }
  const bool is_read = static_cast<bool>(std::getline(in, line));
  if (is_terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    out << "\n";
    if (!is_read) throw std::runtime_error("cannot read local credential");
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  }
  return line;
}

// Waits until standard input has something to read; false when the node
// ended or the worker stopped first. Other streams are read at once.
bool wait_for_input(const std::istream& in, Transport& transport, const WorkerContext& context) {
  if (&in != &std::cin) return true;
  constexpr int kLookMillis = 100;
  for (;;) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, kLookMillis);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    if (context.is_stopping || !transport.is_running()) return false;
  }
}

}  // namespace

std::string interactive_help_text() { return std::string("\nVedevez commands:\n") + kHelpLines; }

int run_interactive(const fs::path& node_directory, std::istream& in, std::ostream& out,
                    std::ostream& err) {
  // Unbuffered, so that a line read ahead never waits in the stdio buffer
  // while the console polls the descriptor.
  if (&in == &std::cin) std::setvbuf(stdin, nullptr, _IONBF, 0);
  std::string credential;
  if (fs::exists(node_directory / "local_credential.json")) {
    out << "Local credential for Kiv Rerur (Enter if disabled): " << std::flush;
    credential = read_local_credential(in, out);
  }
  Transport transport(node_directory, credential, false);
  std::fill(credential.begin(), credential.end(), '\0');
  // The console owns the node it starts and stops it at "exit"; one that
  // already serves the directory belongs to another program.
  if (transport.is_attached()) throw std::runtime_error(std::string(kRerurAlreadyRuns));
  transport.wait_for_identity();
  const std::unique_ptr<VedevezEngine> engine = console_internal::open_mail_engine(node_directory);
  WorkerContext context{node_directory, {}, out, err, {}};
  std::thread worker(mail_worker, std::ref(context));
  out << "\nKiv Vedevez identity: " << engine->node_id() << "\n"
      << "Kiv Mail transport is active. Type help." << std::endl;

  std::string text;
  while (!context.is_stopping && transport.is_running()) {
    {
      const std::lock_guard<std::mutex> lock(context.output_mutex);
      out << kPrompt << std::flush;
    }
    // The node may end while the console waits for a line (or its end may
    // show only after the line that followed "node stop"): it is looked
    // at while waiting, not only between lines.
    if (!wait_for_input(in, transport, context)) break;
    if (!std::getline(in, text)) break;
    try {
      if (!run_line(*engine, transport, text, out)) break;
    } catch (const std::exception& e) {
      out << "ERROR: " << e.what() << "\n";
    }
    out.flush();
  }
  context.is_stopping = true;
  worker.join();
  transport.stop();
  out << "Kiv Vedevez and Kiv Rerur stopped." << std::endl;
  return 0;
}

}  // namespace vedevez
