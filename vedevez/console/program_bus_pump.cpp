#include "vedevez/console/program_bus_pump.h"

#include <exception>
#include <iostream>
#include <stdexcept>

#include "vedevez/backup/backup_transfers.h"
#include "vedevez/commerce/automation_events.h"
#include "vedevez/commerce/external_automation.h"
#include "vedevez/commerce/rate_outbox.h"
#include "vedevez/core/activity_log.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_dispatch.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_database.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/information/infocenter.h"
#include "vedevez/information/information_send.h"
#include "vedevez/ledger/reconciliation.h"

namespace vedevez {
namespace {

constexpr std::string_view kSelectPending = R"(SELECT message_id, peer_node_id, payload
FROM bus_messages
WHERE direction = 'node_to_program' AND status = 'pending' AND program_id = ?1 AND command = ?2)";
constexpr std::string_view kPendingOrder = R"(
ORDER BY CASE WHEN payload LIKE 'KIV-VEDEVEZ/1%type=PAYMENT_AUTHORIZATION%' THEN 0 ELSE 1 END,
  created_at, message_id
LIMIT 1;)";

constexpr std::string_view kClaim =
    "UPDATE bus_messages SET status = 'claimed', claimed_at = ?1, consumer_id = ?2, "
    "attempts = attempts + 1 WHERE message_id = ?3 AND status = 'pending';";
constexpr std::string_view kComplete =
    "UPDATE bus_messages SET status = 'completed', completed_at = ?1 "
    "WHERE message_id = ?2 AND status = 'claimed';";
constexpr std::string_view kFail =
    "UPDATE bus_messages SET status = 'failed', completed_at = ?1, last_error = ?2 "
    "WHERE message_id = ?3 AND status = 'claimed';";
constexpr std::string_view kRequeue =
    "UPDATE bus_messages SET status = 'pending', claimed_at = NULL, consumer_id = '', "
    "last_error = ?1 WHERE message_id = ?2 AND status = 'claimed';";

// Parses and checks the row's container, records and dispatches it.
void handle_bus_message(VedevezEngine& engine, const ClaimedBusMessage& message) {
  const std::optional<Container> container = parse_container(message.payload);
  if (!container) throw std::runtime_error("invalid Vedevez container");
  if (container->container_id != message.message_id ||
      container->from_node != message.peer_node_id || container->to_node != engine.node_id()) {
    throw std::runtime_error("transport/container identity mismatch");
  }
  record_container(engine, *container, "inbound", message.message_id, "processing", "",
                   kTransportProgramBus);
  dispatch_container(engine, *container, message.peer_node_id, {});
  set_container_status(engine, *container, "processed", "");
  log_container_activity(engine, *container, "inbound");
}

// The row's container, when its payload parses, for a status change.
void set_waiting_status(VedevezEngine& engine, const ClaimedBusMessage& message,
                        std::string_view reason) {
  if (const std::optional<Container> container = parse_container(message.payload)) {
    set_container_status(engine, *container, "waiting", reason);
  }
}

}  // namespace

void run_periodic_pumps(VedevezEngine& engine) {
  // The automation pass runs the protected payment and chess stake outboxes
  // first; its failure must not hold back the other pumps.
  try {
    pump_automation_events(engine);
  } catch (const std::exception& e) {
    std::cerr << "Automation pass deferred: " << e.what() << "\n";
  }
  try {
    pump_external_automation(engine);
  } catch (const std::exception& e) {
    std::cerr << "External automation pass deferred: " << e.what() << "\n";
  }
  pump_backups(engine);
  pump_reconciliation_logged(engine);
  pump_rate_outbox(engine);
  pump_information_outgoing(engine);
  pump_ic_outbox(engine);
}

int pump_program_bus(VedevezEngine& engine, int limit) {
  run_periodic_pumps(engine);
  int count = 0;
  std::vector<std::string> passed_over;
  while (count < limit) {
    const std::optional<ClaimedBusMessage> message = claim_vedevez_message(engine, passed_over);
    if (!message) break;
    std::string error;
    bool is_processed = true;
    try {
      handle_bus_message(engine, *message);
    } catch (const RetryLater& e) {
      set_waiting_status(engine, *message, e.what());
      requeue_bus_message(engine, message->message_id, e.what());
      record_vedevez_event(engine, "CONTAINER_WAITING", message->message_id, e.what());
      passed_over.push_back(message->message_id);
      continue;
    } catch (const std::exception& e) {
      is_processed = false;
      error = e.what();
      record_vedevez_event(engine, "CONTAINER_REJECTED", message->message_id, error);
    }
    fail_bus_message(engine, message->message_id, is_processed, error);
    ++count;
  }
  return count;
}

std::optional<ClaimedBusMessage> claim_vedevez_message(
    VedevezEngine& engine, const std::vector<std::string>& passed_over) {
  std::string sql(kSelectPending);
  if (!passed_over.empty()) {
    // Placeholders only: the ids themselves are bound.
    sql += " AND message_id NOT IN (";
    for (std::size_t i = 0; i < passed_over.size(); ++i) sql += i == 0 ? "?" : ", ?";
    sql += ")";
  }
  sql += kPendingOrder;
  sqlite3* bus = engine.bus();
  begin_immediate(bus);
  try {
    std::optional<ClaimedBusMessage> message;
    {
      Statement select(bus, sql);
      select.bind_text(1, kVedevezProgramId);
      select.bind_text(2, kVedevezCommand);
      for (std::size_t i = 0; i < passed_over.size(); ++i) {
        select.bind_text(static_cast<int>(i) + 3, passed_over[i]);
      }
      if (select.step_row()) {
        message = ClaimedBusMessage{select.column_text(0), select.column_text(1),
                                    select.column_text(2)};
      }
    }
    if (message) {
      Statement claim(bus, kClaim);
      claim.bind_int64(1, now_seconds());
      claim.bind_text(2, kBusConsumer);
      claim.bind_text(3, message->message_id);
      claim.step_done();
    }
    commit_transaction(bus);
    return message;
  } catch (...) {
    rollback_quietly(bus);
    throw;
  }
}

void requeue_bus_message(VedevezEngine& engine, std::string_view message_id,
                         std::string_view reason) {
  Statement requeue(engine.bus(), kRequeue);
  requeue.bind_text(1, reason);
  requeue.bind_text(2, message_id);
  requeue.step_done();
}

void fail_bus_message(VedevezEngine& engine, std::string_view message_id, bool is_completed,
                      std::string_view error) {
  if (is_completed) {
    Statement complete(engine.bus(), kComplete);
    complete.bind_int64(1, now_seconds());
    complete.bind_text(2, message_id);
    complete.step_done();
    return;
  }
  Statement fail(engine.bus(), kFail);
  fail.bind_int64(1, now_seconds());
  fail.bind_text(2, error);
  fail.bind_text(3, message_id);
  fail.step_done();
}

int relay_program_bus(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string to_id = read_credential_node_id(to);
  Database from_bus;
  Database to_bus;
  open_database(from_bus, (from / "program_bus.sqlite").string());
  open_database(to_bus, (to / "program_bus.sqlite").string());
  exec_sql(from_bus.get(), program_bus_schema_text());
  exec_sql(to_bus.get(), program_bus_schema_text());

  Statement select(from_bus.get(),
                   "SELECT message_id, kind, program_id, command, correlation_id, peer_node_id, "
                   "game_id, payload, created_at FROM bus_messages "
                   "WHERE direction = 'program_to_node' AND status = 'pending' "
                   "AND peer_node_id = ?1 ORDER BY created_at, message_id;");
  select.bind_text(1, to_id);
  Statement insert(to_bus.get(),
                   "INSERT OR IGNORE INTO bus_messages(message_id, direction, kind, program_id, "
                   "command, correlation_id, peer_node_id, game_id, payload, status, created_at) "
                   "VALUES(?1, 'node_to_program', ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending', ?9);");
  Statement complete(from_bus.get(),
                     "UPDATE bus_messages SET status = 'completed', completed_at = ?1 "
                     "WHERE message_id = ?2 AND status = 'pending';");
  // Read first: the completions below change the rows the query walks.
  struct Row {
    std::vector<std::string> texts;  // the eight text columns in select order
    std::int64_t created_at = 0;
  };
  std::vector<Row> rows;
  while (select.step_row()) {
    Row row;
    for (int i = 0; i < 8; ++i) row.texts.push_back(select.column_text(i));
    row.created_at = select.column_int64(8);
    rows.push_back(std::move(row));
  }
  int count = 0;
  for (const Row& row : rows) {
    const std::string from_id = read_credential_node_id(from);
    insert.reset();
    for (int i = 0; i < 5; ++i) insert.bind_text(i + 1, row.texts[i]);
    insert.bind_text(6, from_id);  // in place of TO's id
    insert.bind_text(7, row.texts[6]);
    insert.bind_text(8, row.texts[7]);
    insert.bind_int64(9, row.created_at);
    insert.step_done();
    complete.reset();
    complete.bind_int64(1, now_seconds());
    complete.bind_text(2, row.texts[0]);
    complete.step_done();
    ++count;
  }
  return count;
}

}  // namespace vedevez
