#include "vedevez/console/command_reference.h"

#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "vedevez/backup/backup_archive.h"
#include "vedevez/backup/backup_transfers.h"
#include "vedevez/backup/restore.h"
#include "vedevez/commerce/exchange_lots.h"
#include "vedevez/commerce/exchange_rates.h"
#include "vedevez/commerce/external_automation.h"
#include "vedevez/commerce/shops.h"
#include "vedevez/commerce/works.h"
#include "vedevez/console/automation.h"
#include "vedevez/console/console_internal.h"
#include "vedevez/console/console_operations.h"
#include "vedevez/console/interactive_console.h"
#include "vedevez/console/program_bus_pump.h"
#include "vedevez/console/serve_loop.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/command_line.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/mail_intake.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/table_dump.h"
#include "vedevez/core/vedevez_database.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/core/whole_file.h"
#include "vedevez/information/infocenter.h"
#include "vedevez/information/information_decrypt.h"
#include "vedevez/information/information_receive.h"
#include "vedevez/information/information_records.h"
#include "vedevez/information/information_send.h"
#include "vedevez/ledger/orders.h"
#include "vedevez/ledger/payments.h"
#include "vedevez/ledger/protected_protocol.h"
#include "vedevez/ledger/reconciliation.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;
using console_internal::SecretLine;

using console_internal::kMasterFlagFile;
using console_internal::kRevealWord;

// One command on a node directory: its own arguments (after DIR) and the
// engine it runs on.
struct Command {
  VedevezEngine& engine;
  const std::vector<std::string>& args;
  std::istream& in;
  std::ostream& out;
  std::string_view usage;

  const std::string& arg(std::size_t i) const { return args.at(i); }
  // A whole-number argument; any other word fails with the usage text.
  std::int64_t whole(std::size_t i) const { return require_whole_number(args.at(i), usage); }
  std::string rest(std::size_t first) const { return join_words(args, first); }
  // "-" stands for an identifier the operation makes up.
  std::string dash(std::size_t i) const { return args.at(i) == "-" ? std::string() : args.at(i); }
};

using Runner = void (*)(Command&);
// A command that only reads, run on the node directory without an engine;
// false when it needs the engine's start after all (then `run` runs).
using ReadRunner = bool (*)(const fs::path& node_directory, const std::vector<std::string>& args,
                            std::ostream& out);
constexpr std::size_t kAnyCount = static_cast<std::size_t>(-1);

struct CommandRow {
  std::string_view word;
  std::size_t min_args = 0;
  std::size_t max_args = kAnyCount;
  std::string_view usage;  // the failure for another count; empty: none
  // Empty: the operation is not built in this version.
  Runner run = nullptr;
  bool needs_mail_engine = false;
  ReadRunner read = nullptr;
};

// --- Runners, in table order.

void run_init(Command& c) { c.out << "Initialized Vedevez for " << c.engine.node_id() << "\n"; }
void run_info_create(Command& c) {
  c.out << create_information_record(c.engine, c.arg(0), c.arg(1)) << "\n";
}
void run_info_file(Command& c) {
  c.out << prepare_information_file(c.engine, c.arg(0), fs::path(c.arg(1))) << "\n";
}
void run_info_decrypt(Command& c) { c.out << decrypt_information_record(c.engine, c.arg(0)) << "\n"; }
void run_info_import(Command& c) {
  c.out << import_information_parcel(c.engine, fs::path(c.arg(0))) << "\n";
}
void run_infocenter(Command& c) {
  std::vector<std::string> words = {"ic"};
  words.insert(words.end(), c.args.begin(), c.args.end());
  c.out << execute_infocenter_command(c.engine, words) << "\n";
}
void run_info_send(Command& c) {
  send_information_record(c.engine, c.arg(0), c.arg(1), "external");
  c.out << "Queued / Поставлено в очередь\n";
}
void run_reconcile(Command& c) {
  c.out << start_balance_reconciliation(c.engine, c.arg(0), c.arg(1)) << "\n";
}
void run_reconciliation(Command& c) {
  c.out << reconciliation_list(c.engine, c.args.empty() || c.arg(0) != "en");
}
void run_shop_create(Command& c) { save_shop(c.engine, c.arg(0), c.arg(1)); }
// The arguments are converted before the prefix goes out, so that a usage
// failure writes nothing on standard output.
void run_item_add(Command& c) {
  const std::int64_t price = parse_decimal_amount(c.arg(3));
  const std::int64_t quantity = c.whole(4);
  c.out << "Item: " << save_shop_item(c.engine, c.arg(0), c.dash(1), c.arg(2), price, quantity, "")
        << "\n";
}
void run_work_create(Command& c) { save_work(c.engine, c.arg(0), c.arg(1)); }
void run_work_item(Command& c) {
  const std::int64_t price = parse_decimal_amount(c.arg(3));
  const std::int64_t quantity = c.whole(4);
  c.out << "Request: "
        << save_work_item(c.engine, c.arg(0), c.dash(1), c.arg(2), price, quantity, "") << "\n";
}
void run_rate_set(Command& c) {
  set_rate_and_limit(c.engine, c.dash(0), c.arg(1), parse_decimal_amount(c.arg(2)), kMinorPerUnit,
                     parse_decimal_amount(c.arg(3)));
}
void run_exchange_lot(Command& c) {
  const std::int64_t rate = parse_decimal_amount(c.arg(2));
  const std::int64_t quantity = c.whole(3);
  c.out << "Lot: " << save_exchange_lot(c.engine, c.dash(0), c.arg(1), rate, quantity) << "\n";
}
void run_exchange_edit(Command& c) {
  update_exchange_lot(c.engine, c.arg(0), parse_decimal_amount(c.arg(1)), c.whole(2));
}
void run_exchange_withdraw(Command& c) { withdraw_exchange_lot(c.engine, c.arg(0)); }
void run_buy(Command& c) {
  const std::int64_t quantity = c.whole(3);
  const std::int64_t maximum = parse_decimal_amount(c.arg(5));
  c.out << "Order: "
        << place_order(c.engine, c.arg(0), c.arg(1), c.arg(2), quantity, c.arg(4), maximum, "")
        << "\n";
}
void run_transfer(Command& c) {
  c.out << "Transfer: ";
  const std::int64_t amount = parse_decimal_amount(c.arg(2));
  c.out << send_direct_transfer(c.engine, c.arg(0), c.arg(1), amount, c.rest(3)) << "\n";
}
// The lifetime word is digits alone.
std::uint64_t to_lifetime(const std::string& word) {
  return static_cast<std::uint64_t>(require_whole_number(word, "invalid lifetime"));
}
void run_protected_transfer(Command& c) {
  const SecretLine code(c.in, "protection code required on stdin");
  const std::int64_t amount = parse_decimal_amount(c.arg(2));
  const std::uint64_t lifetime = to_lifetime(c.arg(3));
  c.out << create_protected_payment(c.engine, c.arg(0), c.arg(1), amount, lifetime, code.text(),
                                    c.rest(4))
        << "\n";
}
void run_protected_code(Command& c) {
  const SecretLine code(c.in, "protection code required on stdin");
  c.out << submit_protected_attempt(c.engine, c.arg(0), code.text()) << "\n";
}
void run_protected_list(Command& c) { c.out << list_protected_payments(c.engine); }
void run_automation_register(Command& c) {
  c.out << register_automation(c.engine, c.arg(0)) << "\n";
}
void run_automation_submit(Command& c) {
  submit_automation(c.engine, c.arg(0), c.arg(1), parse_decimal_amount(c.arg(2)), c.arg(3),
                    c.rest(4));
}
void run_automation_status(Command& c) { c.out << automation_status(c.engine, c.arg(0)) << "\n"; }
void run_external_policy(Command& c) {
  add_external_automation_policy(c.engine, c.arg(0), c.arg(1), c.arg(2), c.arg(3),
                                 parse_decimal_amount(c.arg(4)), parse_decimal_amount(c.arg(5)),
                                 parse_decimal_amount(c.arg(6)), parse_decimal_amount(c.arg(7)),
                                 parse_decimal_amount(c.arg(8)));
}
void run_external_start(Command& c) {
  ExternalAutomationTerms terms;
  terms.partner = c.arg(0);
  terms.incoming_issuer = c.arg(1);
  terms.payout_issuer = c.arg(2);
  terms.recipient = c.arg(3);
  terms.rate_numerator = parse_decimal_amount(c.arg(4));
  terms.rate_denominator = parse_decimal_amount(c.arg(5));
  terms.minimum_incoming_minor = parse_decimal_amount(c.arg(6));
  terms.maximum_incoming_minor = parse_decimal_amount(c.arg(7));
  terms.lifetime_seconds = c.whole(8);
  c.out << start_external_automation(c.engine, terms) << "\n";
}
void run_external_finish(Command& c) {
  finish_external_automation(c.engine, c.arg(0), c.arg(1), c.arg(2));
}
void run_external_status(Command& c) {
  c.out << external_automation_status(c.engine, c.arg(0), c.arg(1)) << "\n";
}
void run_quote_request(Command& c) {
  request_exchange_quote(c.engine, c.arg(0));
  c.out << "queued\n";
}
void run_quote(Command& c) {
  require_quote_arbiter(c.engine, c.arg(0));  // before the inbox pass stores anything
  drain_mail_inbox(c.engine, c.engine.node_directory());
  c.out << show_exchange_quote(c.engine, c.arg(0));
}
void run_trade(Command& c) {
  const std::int64_t quantity = parse_decimal_amount(c.arg(2));
  VedevezEngine& engine = c.engine;
  c.out << exchange_trade(engine, c.arg(0), c.arg(1), quantity,
                          [&engine] { drain_mail_inbox(engine, engine.node_directory()); });
}
void run_pump(Command& c) {
  const int limit = c.args.empty() ? 100
                                   : static_cast<int>(require_whole_number(
                                         c.arg(0), c.usage, std::numeric_limits<int>::max()));
  c.out << "Processed: ";
  c.out << pump_program_bus(c.engine, limit) << "\n";
}
void run_mail_pump(Command& c) {
  int processed = 0;
  int failed = 0;
  for (const InboxMail& mail : scan_mail_inbox(c.engine.node_directory(), &c.engine)) {
    const std::string outcome = process_inbound_mail(c.engine, mail.mail_id, mail.from, mail.text);
    if (outcome == kMailProcessed) ++processed;
    if (outcome == kMailFailed) ++failed;
  }
  c.out << "Mail processed: " << processed << ", failed: " << failed << "\n";
}
void run_key_configure(Command& c) {
  const std::string& kind = c.arg(0);
  if (kind != kKeyKindInternal && kind != kKeyKindExternal) {
    throw std::runtime_error("key-configure needs internal or external");
  }
  const SecretLine key(c.in, "a non-empty key must be supplied on stdin");
  set_node_key(c.engine, kind, key.text());
  c.out << kind << " key configured\n";
}
// The success lines of the backup commands are written only after success.
void run_backup_create(Command& c) {
  const std::string path = build_backup(c.engine);
  c.out << "Backup: " << path << "\n";
}
void run_backup_upload(Command& c) {
  const std::string queued = send_backup(c.engine, c.arg(0));
  c.out << "Backup queued: " << queued << "\n";
}
void run_backup_lookup(Command& c) {
  const std::string request = request_backup(c.engine, c.arg(0), c.arg(1), false);
  c.out << "Request: " << request << "\n";
}
void run_backup_download(Command& c) {
  const std::string request = request_backup(c.engine, c.arg(0), c.arg(1), true);
  c.out << "Request: " << request << "\n";
}
void run_backup_holder(Command& c) {
  const std::string& action = c.arg(0);
  const fs::path flag = c.engine.node_directory() / kMasterFlagFile;
  if (action == "on") {
    write_whole_file(flag.string(), "Kiv Vedevez backup holder\n");
  } else if (action == "off") {
    std::error_code ignored;
    fs::remove(flag, ignored);
  } else {
    throw std::runtime_error("backup-holder needs on or off");
  }
}
void run_backup_restore_preview(Command& c) {
  const SecretLine key(c.in, "the internal key must be supplied on stdin");
  const std::string preview =
      preview_backup_restore(c.engine, key.text(), c.args.empty() ? "" : c.arg(0));
  c.out << "Restore preview: " << preview << "\n";
}
void run_backup_restore(Command& c) {
  const SecretLine key(c.in, "the internal key must be supplied on stdin");
  const std::string restored = apply_restore(c.engine, key.text(), c.args.empty() ? "" : c.arg(0));
  c.out << "Восстановление успешное. Восстановленная личность находится / Recovery successful. "
           "Recovered identity: "
        << restored << "\n";
}
void run_serve_command(Command& c) { run_serve(c.engine, c.args, c.out); }
void run_show(Command& c) {
  const bool is_revealed = c.args.size() >= 2 && c.arg(1) == kRevealWord;
  console_internal::print_tables(c.engine, c.args.empty() ? "all" : c.arg(0), is_revealed, c.out);
}
// The tables straight from the database file, which nothing here writes;
// a directory without a current database goes through the engine's start.
bool read_show(const fs::path& node_directory, const std::vector<std::string>& args,
               std::ostream& out) {
  const std::string table = args.empty() ? "all" : args[0];
  const bool is_revealed = args.size() >= 2 && args[1] == kRevealWord;
  const std::string owner = is_revealed ? std::string() : read_credential_node_id(node_directory);
  return dump_table_read_only(node_directory / kVedevezDatabaseFile, table, owner, out);
}

// The command words on a node directory, in the order they are tried.
constexpr CommandRow kNodeCommands[] = {
    {"init", 0, kAnyCount, "", run_init},
    {"info-create", 2, 2, "info-create --node DIR KIND TEXT", run_info_create},
    {"info-file", 2, 2, "info-file --node DIR KIND FILE", run_info_file},
    {"info-decrypt", 1, 1, "info-decrypt --node DIR INFO_ID", run_info_decrypt},
    {"info-import", 1, 1, "info-import --node DIR FILE", run_info_import},
    {"infocenter", 0, kAnyCount, "", run_infocenter, true},
    {"info-send", 2, 2, "info-send --node DIR RECIPIENT INFO_ID", run_info_send, true},
    {"reconcile", 2, 2, "reconcile --node DIR asset|liability PARTNER", run_reconcile},
    {"reconciliation", 0, kAnyCount, "", run_reconciliation},
    {"shop-create", 2, 2, "shop-create needs SHOP_ID NAME", run_shop_create},
    {"item-add", 5, 5, "item-add needs SHOP_ID ITEM_ID_OR_DASH NAME PRICE QUANTITY",
     run_item_add},
    {"exchange-lot", 4, 4, "exchange-lot needs ITEM_ID_OR_DASH CURRENCY_ISSUER PRICE QUANTITY",
     run_exchange_lot},
    {"exchange-edit", 3, 3, "exchange-edit needs ITEM_ID RATE AVAILABLE_QUANTITY",
     run_exchange_edit},
    {"exchange-withdraw", 1, 1, "exchange-withdraw needs ITEM_ID", run_exchange_withdraw},
    {"work-create", 2, 2, "work-create needs WORK_ID NAME", run_work_create},
    {"work-item", 5, 5, "work-item needs WORK_ID FOREIGN_ITEM_ID_OR_DASH NAME PRICE QUANTITY",
     run_work_item},
    {"rate-set", 4, 4, "rate-set needs SHOP_ID_OR_DASH ISSUER RATE LIMIT", run_rate_set},
    {"buy", 6, 6, "buy needs SELLER SHOP ITEM QUANTITY ISSUER MAX_PAYMENT", run_buy},
    {"transfer", 3, kAnyCount, "transfer needs RECIPIENT ISSUER AMOUNT [MEMO]", run_transfer},
    {"protected-transfer", 4, kAnyCount,
     "protected-transfer needs RECIPIENT ISSUER AMOUNT LIFETIME_SECONDS [MEMO]; protected-code "
     "needs PAYMENT_ID; code is read from stdin",
     run_protected_transfer},
    {"protected-code", 1, 1,
     "protected-transfer needs RECIPIENT ISSUER AMOUNT LIFETIME_SECONDS [MEMO]; protected-code "
     "needs PAYMENT_ID; code is read from stdin",
     run_protected_code},
    {"protected-list", 0, 0, "protected-list takes no arguments", run_protected_list},
    {"automation-register", 1, 1, "automation-register needs APPLICATION", run_automation_register},
    {"automation-submit", 4, kAnyCount, "automation-submit needs KEY ISSUER SIGNED_AMOUNT CLIENT [MEMO]",
     run_automation_submit},
    {"automation-status", 1, 1, "automation-status needs KEY", run_automation_status},
    {"external-automation-policy", 9, 9,
     "external-automation-policy needs PARTNER INCOMING_ISSUER PAYOUT_ISSUER RECIPIENT RATE_NUM "
     "RATE_DEN MIN_IN MAX_IN PAYOUT_LIMIT",
     run_external_policy},
    {"external-automation-start", 9, 9,
     "external-automation-start needs PARTNER INCOMING_ISSUER PAYOUT_ISSUER RECIPIENT RATE_NUM "
     "RATE_DEN MIN_IN MAX_IN LIFETIME_SECONDS",
     run_external_start},
    {"external-automation-finish", 3, 3,
     "external-automation-finish needs PARTNER KEY INCOMING_TRANSACTION_ID", run_external_finish},
    {"external-automation-status", 2, 2, "external-automation-status needs PARTNER KEY",
     run_external_status},
    {"exchange-quote-request", 1, 1, "exchange-quote-request needs ARBITER", run_quote_request,
     true},
    {"exchange-quote", 1, 1, "exchange-quote needs ARBITER", run_quote, true},
    {"exchange-trade", 3, 3, "exchange-trade needs ARBITER buy|sell ARBITER_QUANTITY", run_trade,
     true},
    {"pump", 0, kAnyCount, "pump takes an optional whole count N", run_pump},
    {"mail-pump", 0, kAnyCount, "", run_mail_pump},
    {"key-configure", 1, 1, "key-configure needs internal or external", run_key_configure},
    {"backup-create", 0, 0, "backup-create takes no arguments after DIR", run_backup_create},
    {"backup-upload", 1, 1, "backup-upload needs HOLDER_NODE_ID", run_backup_upload},
    {"backup-lookup", 2, 2, "backup lookup/download needs HOLDER_NODE_ID OWNER_NODE_ID",
     run_backup_lookup},
    {"backup-download", 2, 2, "backup lookup/download needs HOLDER_NODE_ID OWNER_NODE_ID",
     run_backup_download},
    {"backup-holder", 1, 1, "backup-holder needs on or off", run_backup_holder},
    {"backup-restore-preview", 0, 1,
     "backup-restore-preview takes optional downloaded OWNER and internal key from stdin",
     run_backup_restore_preview},
    {"backup-restore", 0, 1,
     "backup-restore-preview takes optional downloaded OWNER and internal key from stdin",
     run_backup_restore},
    {"serve", 0, kAnyCount, "", run_serve_command},
    {"show", 0, kAnyCount, "", run_show, false, read_show},
};

// Commands that need a test directory: "WORD --root DIR".
struct TestCommand {
  std::string_view word;
  std::string_view usage;
};
constexpr TestCommand kTestCommands[] = {
    {"exchange-selftest", "exchange-selftest --root NEW_TEST_DIRECTORY"},
    {"automation-selftest", "automation-selftest --root NEW_TEST_DIRECTORY"},
    {"external-automation-selftest", "external-automation-selftest --root NEW_TEST_DIRECTORY"},
    {"chess-exchange-selftest", "chess-exchange-selftest --root NEW_TEST_DIRECTORY"},
    {"information-selftest", "information-selftest --root TEST_DIRECTORY"},
    {"backup-restore-selftest", "backup-restore-selftest --root TEST_DIRECTORY"},
    {"rate-dialogue-selftest", "rate-dialogue-selftest --root TEST_DIRECTORY"},
    {"reconciliation-selftest", "reconciliation-selftest --root TEST_DIRECTORY"},
};

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      length = 2;
      code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
      code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
      code = byte & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// The row of a node command word; null for none.
const CommandRow* find_node_command(std::string_view word) {
  for (const CommandRow& row : kNodeCommands) {
    if (row.word == word) return &row;
  }
  return nullptr;
}

// Why the node command `line` cannot run, found on its words alone but
// reported only once the directory's engine is open; empty when it runs.
std::string node_command_refusal(const CommandLine& line) {
  const CommandRow* row = find_node_command(line.word);
  if (row == nullptr) return "unknown command: " + line.word;
  const std::size_t count = line.args.size();
  if (count < row->min_args || (row->max_args != kAnyCount && count > row->max_args)) {
    return std::string(row->usage);
  }
  if (row->run == nullptr) return not_built_message(line.word);
  return "";
}

void run_node_command(const CommandLine& line, std::istream& in, std::ostream& out) {
  const fs::path& directory = line.folder;
  if (line.refusal.empty()) {
    const CommandRow& row = *find_node_command(line.word);
    if (row.read != nullptr && row.read(directory, line.args, out)) return;
  }
  std::unique_ptr<ServeLock> lock;
  if (line.word == "serve") lock = acquire_serve_lock(directory);
  const std::unique_ptr<VedevezEngine> bus_engine = console_internal::open_bus_engine(directory);
  if (!line.refusal.empty()) throw std::runtime_error(line.refusal);
  const CommandRow& row = *find_node_command(line.word);
  std::unique_ptr<VedevezEngine> mail_engine;
  if (row.needs_mail_engine) mail_engine = console_internal::open_mail_engine(directory);
  Command command{mail_engine ? *mail_engine : *bus_engine, line.args, in, out, row.usage};
  row.run(command);
}

int run_words(const std::vector<std::string>& words, std::istream& in, std::ostream& out,
              std::ostream& err, const fs::path& program_directory,
              const SelfTestRunners& self_tests) {
  const CommandLine line = read_command_line(words);
  switch (line.kind) {
    case CommandLineKind::interactive:
      return run_interactive(program_directory, in, out, err);
    case CommandLineKind::self_test:
    case CommandLineKind::demo: {
      const auto runner = self_tests.find(line.word);
      if (runner == self_tests.end() || !runner->second) {
        throw std::runtime_error(not_built_message(line.word));
      }
      runner->second(line.folder, out);
      return kExitSuccess;
    }
    case CommandLineKind::relay:
      out << "Relayed: ";
      out << relay_program_bus(line.folder, line.to_folder) << "\n";
      return kExitSuccess;
    case CommandLineKind::node:
      run_node_command(line, in, out);
      return kExitSuccess;
  }
  return kExitSuccess;
}

}  // namespace

CommandLine read_command_line(const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    if (!is_valid_utf8(word)) throw std::runtime_error("cannot convert command line to UTF-8");
  }
  CommandLine line;
  if (words.size() < 2) return line;
  line.word = words[1];
  for (const TestCommand& test : kTestCommands) {
    if (line.word != test.word) continue;
    if (words.size() != 4 || words[2] != "--root") throw std::runtime_error(std::string(test.usage));
    line.kind = CommandLineKind::self_test;
    line.folder = words[3];
    return line;
  }
  if (line.word == "demo") {
    line.kind = CommandLineKind::demo;
    // Any other form runs on "demo_data".
    const bool has_root = words.size() == 4 && words[2] == "--root";
    line.folder = has_root ? words[3] : "demo_data";
    return line;
  }
  if (line.word == "relay") {
    if (words.size() != 4) throw std::runtime_error("relay needs FROM_DIR TO_DIR");
    line.kind = CommandLineKind::relay;
    line.folder = words[2];
    line.to_folder = words[3];
    return line;
  }
  if (words.size() < 4 || words[2] != "--node") {
    throw std::runtime_error("command needs --node DIR");
  }
  if (words[3].empty()) {
    throw std::runtime_error(
        "The node directory after --node is empty / Папка ноды после --node не указана");
  }
  line.kind = CommandLineKind::node;
  line.folder = words[3];
  line.args.assign(words.begin() + 4, words.end());
  line.refusal = node_command_refusal(line);
  return line;
}

int run_command_line(const std::vector<std::string>& words, std::istream& in, std::ostream& out,
                     std::ostream& err, const fs::path& program_directory,
                     const SelfTestRunners& self_tests) {
  try {
    return run_words(words, in, out, err, program_directory, self_tests);
  } catch (const std::exception& e) {
    out.flush();
    err << "ERROR: " << e.what() << std::endl;
    return kExitFailure;
  }
}

std::vector<std::string_view> node_command_words() {
  std::vector<std::string_view> words;
  for (const CommandRow& row : kNodeCommands) words.push_back(row.word);
  return words;
}

std::vector<std::string_view> unbuilt_command_words(const SelfTestRunners& self_tests) {
  std::vector<std::string_view> words;
  for (const TestCommand& test : kTestCommands) {
    if (!self_tests.contains(test.word)) words.push_back(test.word);
  }
  if (!self_tests.contains("demo")) words.push_back("demo");
  for (const CommandRow& row : kNodeCommands) {
    if (row.run == nullptr) words.push_back(row.word);
  }
  return words;
}

std::string not_built_message(std::string_view command) {
  return "not built in this version: " + std::string(command);
}

}  // namespace vedevez
