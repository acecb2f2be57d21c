// The self-test frame: test nodes, recording senders, delivery, settling
// and the reads the scenarios check with.

#include "vedevez/selftest/selftest_frame.h"

#include <stdexcept>
#include <utility>

#include "vedevez/console/finance_startup.h"
#include "vedevez/console/program_bus_pump.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/envelope.h"
#include "vedevez/core/mail_intake.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/whole_file.h"

namespace vedevez::selftest {
namespace {

namespace fs = std::filesystem;

constexpr int kSettleRowLimit = 100;

void bind_all(Statement& statement, const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    statement.bind_text(static_cast<int>(i + 1), arguments[i]);
  }
}

std::string first_text(sqlite3* db, std::string_view sql,
                       const std::vector<std::string>& arguments) {
  Statement statement(db, sql);
  bind_all(statement, arguments);
  return statement.step_row() ? statement.column_text(0) : std::string();
}

std::int64_t first_integer(sqlite3* db, std::string_view sql,
                           const std::vector<std::string>& arguments, std::int64_t none) {
  Statement statement(db, sql);
  bind_all(statement, arguments);
  return statement.step_row() ? statement.column_int64(0) : none;
}

// NULL and no row read as false.
bool first_flag(VedevezEngine& engine, std::string_view sql,
                const std::vector<std::string>& arguments) {
  return first_integer(engine.db(), sql, arguments, 0) != 0;
}

std::int64_t required_integer(VedevezEngine& engine, std::string_view sql, std::string_view id,
                              std::string_view missing) {
  Statement statement(engine.db(), sql);
  statement.bind_text(1, id);
  if (!statement.step_row()) throw std::runtime_error(std::string(missing) + std::string(id));
  return statement.column_int64(0);
}

Database open_node_file(const fs::path& node_directory, std::string_view name) {
  Database db;
  open_database(db, (node_directory / name).string());
  return db;
}

}  // namespace

std::string test_node_id(char letter) { return std::string(32, letter); }

void write_test_credential(const fs::path& directory, std::string_view node_id) {
  fs::create_directories(directory);
  write_whole_file((directory / "local_credential.json").string(),
                   "{\"version\":2,\"node_id\":\"" + std::string(node_id) + "\"}");
}

std::unique_ptr<VedevezEngine> open_test_engine(const fs::path& directory, MailSender sender) {
  return std::make_unique<VedevezEngine>(directory, std::move(sender), finance_startup());
}

fs::path fresh_test_directory(const fs::path& root, std::string_view prefix) {
  return fs::absolute(root) / random_hex_id(prefix);
}

void require_new_root(const fs::path& root, std::string_view command) {
  if (fs::exists(root)) throw std::runtime_error(std::string(command) + " root must not exist");
}

BusTestNodes::BusTestNodes(const fs::path& root, std::string_view command)
    : a_dir(root / "A"),
      b_dir(root / "B"),
      c_dir(root / "C"),
      a(test_node_id('a')),
      b(test_node_id('b')),
      c(test_node_id('c')) {
  require_new_root(root, command);
  write_test_credential(a_dir, a);
  write_test_credential(b_dir, b);
  write_test_credential(c_dir, c);
  a_engine = open_test_engine(a_dir, nullptr);
  b_engine = open_test_engine(b_dir, nullptr);
  c_engine = open_test_engine(c_dir, nullptr);
  set_local_node_keys(*a_engine, "k-outboard", "k-inwardly");
  set_local_node_keys(*b_engine, "m-outboard", "m-inwardly");
  set_local_node_keys(*c_engine, "p-outboard", "p-inwardly");
}

void BusTestNodes::settle(int passes) {
  settle_test_rerur({a_engine.get(), b_engine.get(), c_engine.get()}, passes);
}

std::int64_t units(std::string_view text) { return parse_decimal_amount(text); }

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

void require(bool condition, const char* message) {
  if (!condition) throw std::runtime_error(message);
}

void expect_refusal(const std::function<void()>& action, const char* message) {
  try {
    action();
  } catch (const std::runtime_error& error) {
    if (std::string_view(error.what()) != message) return;
    throw;
  }
  throw std::runtime_error(message);
}

MailSender recording_mail_sender(MailList& list) {
  return [&list](const std::string& recipient, const std::string& envelope_text) {
    list.push_back({recipient, envelope_text});
    return true;
  };
}

MailSender recording_mail_sender_while_online(MailList& list, const bool& is_online) {
  return [&list, &is_online](const std::string& recipient, const std::string& envelope_text) {
    if (!is_online) return false;
    list.push_back({recipient, envelope_text});
    return true;
  };
}

void check(bool condition, const CheckFailure& failure, std::string_view reason) {
  if (!condition) throw std::runtime_error(failure.prefix + std::string(reason));
}

void check_throws(const std::function<void()>& action, const CheckFailure& failure,
                  std::string_view reason) {
  bool has_thrown = false;
  try {
    action();
  } catch (const std::exception&) {
    has_thrown = true;
  }
  check(has_thrown, failure, reason);
}

void deliver_recorded_mail(MailList& list, VedevezEngine& engine, const std::string& sender_id,
                           const CheckFailure& failure) {
  const MailList taken = std::exchange(list, {});
  for (const RecordedMail& mail : taken) {
    check(mail.recipient == engine.node_id(), failure, "recipient");
    const std::string outcome = process_inbound_mail(engine, random_hex_id(failure.mail_id_prefix),
                                                     sender_id, mail.envelope_text);
    check(outcome == kMailProcessed, failure, failure.receipt_reason);
  }
}

Container test_container(std::string_view type, std::string_view from, std::string_view to,
                         std::map<std::string, std::string> fields) {
  Container container;
  container.container_id = random_hex_id("ctr");
  container.type = type;
  container.from_node = from;
  container.to_node = to;
  container.created_at = now_seconds();
  container.fields = std::move(fields);
  return container;
}

std::string deliver_forged_container(VedevezEngine& engine, const Container& container,
                                     std::string_view mail_id_prefix) {
  const std::string envelope = wrap_envelope(container.from_node, now_seconds(),
                                             write_container(container), container.from_node);
  return process_inbound_mail(engine, random_hex_id(mail_id_prefix), container.from_node, envelope);
}

void settle_test_rerur(const std::vector<VedevezEngine*>& engines, int passes,
                       const std::function<void()>& extra_step) {
  for (int pass = 0; pass < passes; ++pass) {
    for (const VedevezEngine* from : engines) {
      for (const VedevezEngine* to : engines) {
        if (from != to) relay_program_bus(from->node_directory(), to->node_directory());
      }
    }
    for (VedevezEngine* engine : engines) pump_program_bus(*engine, kSettleRowLimit);
    if (extra_step) extra_step();
  }
}

void exec_node_sql(const fs::path& node_directory, std::string_view sql) {
  const Database db = open_node_file(node_directory, "vedevez_v2.sqlite");
  exec_sql(db.get(), sql);
}

std::string query_node_text(const fs::path& node_directory, std::string_view sql,
                            const std::vector<std::string>& arguments) {
  const Database db = open_node_file(node_directory, "vedevez_v2.sqlite");
  return first_text(db.get(), sql, arguments);
}

std::int64_t query_node_integer(const fs::path& node_directory, std::string_view sql,
                                const std::vector<std::string>& arguments) {
  const Database db = open_node_file(node_directory, "vedevez_v2.sqlite");
  return first_integer(db.get(), sql, arguments, -1);
}

std::int64_t query_bus_integer(const fs::path& node_directory, std::string_view sql,
                               const std::vector<std::string>& arguments) {
  const Database db = open_node_file(node_directory, "program_bus.sqlite");
  return first_integer(db.get(), sql, arguments, -1);
}

bool probe_catalog_item_has_thumbnail(VedevezEngine& engine, std::string_view owner,
                                      std::string_view item_id) {
  return first_flag(engine,
                    "SELECT length(thumbnail_image_b64)>0 FROM catalog_items WHERE "
                    "owner_node_id=? AND item_id=?;",
                    {std::string(owner), std::string(item_id)});
}

bool probe_catalog_shop_exists(VedevezEngine& engine, std::string_view owner,
                               std::string_view shop_id) {
  return first_flag(engine, "SELECT 1 FROM catalog_shops WHERE owner_node_id=? AND shop_id=?;",
                    {std::string(owner), std::string(shop_id)});
}

bool probe_received_rate_exists(VedevezEngine& engine, std::string_view provider,
                                std::string_view payment_issuer) {
  return first_flag(engine,
                    "SELECT 1 FROM received_exchange_rates WHERE provider_node_id=? AND "
                    "payment_issuer_node_id=? AND enabled=1;",
                    {std::string(provider), std::string(payment_issuer)});
}

bool probe_transaction_row_exists(VedevezEngine& engine, std::string_view transaction_id) {
  return first_flag(engine, "SELECT 1 FROM transaction_rows WHERE transaction_id=?;",
                    {std::string(transaction_id)});
}

std::int64_t probe_item_quantity_reserved(VedevezEngine& engine, std::string_view item_id) {
  return required_integer(engine, "SELECT quantity_reserved FROM shop_items WHERE item_id=?;",
                          item_id, "item missing: ");
}

std::int64_t probe_item_quantity_on_hand(VedevezEngine& engine, std::string_view item_id) {
  return required_integer(engine, "SELECT quantity_on_hand FROM shop_items WHERE item_id=?;",
                          item_id, "item missing: ");
}

std::string probe_result_fulfillment(VedevezEngine& engine, std::string_view search_id,
                                     std::string_view item_id) {
  return first_text(engine.db(),
                    "SELECT fulfillment_type||':'||fulfillment_details FROM marketplace_results "
                    "WHERE search_id=? AND item_id=?;",
                    {std::string(search_id), std::string(item_id)});
}

bool probe_result_has_thumbnail(VedevezEngine& engine, std::string_view search_id,
                                std::string_view item_id) {
  return first_flag(engine,
                    "SELECT length(thumbnail_image_b64)>0 FROM marketplace_results WHERE "
                    "search_id=? AND item_id=?;",
                    {std::string(search_id), std::string(item_id)});
}

std::int64_t probe_result_payment_option_count(VedevezEngine& engine, std::string_view search_id,
                                               std::string_view item_id) {
  return first_integer(engine.db(),
                       "SELECT count(*) FROM marketplace_payment_options WHERE search_id=? AND "
                       "item_id=?;",
                       {std::string(search_id), std::string(item_id)}, 0);
}

std::int64_t probe_result_count(VedevezEngine& engine, std::string_view search_id) {
  return first_integer(engine.db(), "SELECT count(*) FROM marketplace_results WHERE search_id=?;",
                       {std::string(search_id)}, 0);
}

std::string probe_order_delivery_information(VedevezEngine& engine, std::string_view order_id) {
  return first_text(engine.db(), "SELECT delivery_information FROM orders WHERE order_id=?;",
                    {std::string(order_id)});
}

std::string probe_order_status_reason(VedevezEngine& engine, std::string_view order_id) {
  return first_text(engine.db(), "SELECT status_reason FROM orders WHERE order_id=?;",
                    {std::string(order_id)});
}

std::int64_t probe_order_payment_total(VedevezEngine& engine, std::string_view order_id) {
  return required_integer(engine, "SELECT payment_total_minor FROM orders WHERE order_id=?;",
                          order_id, "order missing: ");
}

std::int64_t probe_order_seller_total(VedevezEngine& engine, std::string_view order_id) {
  return required_integer(engine, "SELECT seller_total_minor FROM orders WHERE order_id=?;",
                          order_id, "order missing: ");
}

std::string probe_order_status(VedevezEngine& engine, std::string_view order_id) {
  Statement statement(engine.db(), "SELECT status FROM orders WHERE order_id=?;");
  statement.bind_text(1, order_id);
  if (!statement.step_row()) throw std::runtime_error("order missing: " + std::string(order_id));
  return statement.column_text(0);
}

std::int64_t probe_rate_payment_limit(VedevezEngine& engine, std::string_view payment_issuer) {
  return first_integer(engine.db(),
                       "SELECT payment_limit_minor FROM exchange_rates WHERE "
                       "payment_issuer_node_id=?;",
                       {std::string(payment_issuer)}, -1);
}

std::string probe_rate_note(VedevezEngine& engine, std::string_view payment_issuer) {
  return first_text(engine.db(), "SELECT note FROM exchange_rates WHERE payment_issuer_node_id=?;",
                    {std::string(payment_issuer)});
}

}  // namespace vedevez::selftest
