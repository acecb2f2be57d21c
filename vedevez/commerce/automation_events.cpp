// The automation event pump and the issuer's answers to its payments.
//
// States (status column) and who moves them:
//   registered -> ready            the console (submit)
//   registered, ready -> expired   pump_automation_events, expires_at reached
//   ready -> processing | failed   pump_automation_events, directive checked
//   processing -> sent             run_automation_pump, foreign issuer: both
//                                  containers submitted
//   processing, sent -> confirmed  confirm_automation_event (foreign issuer)
//   processing, sent -> failed     fail_automation_event (foreign issuer)
//   processing -> confirmed        run_automation_pump, issuer case: row and
//                                  register committed together
//   processing -> failed           run_automation_pump, issuer case: the
//                                  ledger step refused
// confirmed, failed and expired are final. In the issuer case
// notification_sent stays 0 until the client's PAYMENT_CONFIRMED went out,
// so a crash after the commit sends it on the next pass. Every container of
// an event has a fixed id and time, so sending one again is a replay.

#include "vedevez/commerce/automation_events.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "vedevez/commerce/chess_stakes.h"
#include "vedevez/commerce/commerce_internal.h"
#include "vedevez/core/activity_log.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/balances.h"
#include "vedevez/ledger/protected_protocol.h"
#include "vedevez/ledger/transaction_row.h"

namespace vedevez {
namespace {

constexpr std::int64_t kMaxAutomationAmount = 10000000000;  // 100 units
constexpr std::size_t kAutomationKeyLength = 32;
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
constexpr char kInvalidDirective[] = "invalid automation directive";

std::vector<std::string> read_keys(VedevezEngine& engine, const char* sql, bool binds_self) {
  Statement select(engine.db(), sql);
  if (binds_self) select.bind_text(1, engine.node_id());
  std::vector<std::string> keys;
  while (select.step_row()) keys.push_back(select.column_text(0));
  return keys;
}

// Empty when the ready directive may be carried out.
std::string refusal_of(VedevezEngine& engine, std::string_view key, std::string_view issuer,
                       std::string_view client, std::int64_t amount, std::int64_t expires_at,
                       std::int64_t now) {
  if (expires_at <= now) return "expired";
  const bool is_valid = key.size() == kAutomationKeyLength && is_identifier(issuer, kMaxIdLength) &&
                        is_identifier(client, kMaxIdLength) && client != engine.node_id() &&
                        amount != 0 && amount >= -kMaxAutomationAmount &&
                        amount <= kMaxAutomationAmount &&
                        (issuer == engine.node_id() || amount > 0);
  return is_valid ? "" : kInvalidDirective;
}

// Takes one ready event; throws with the transaction rolled back.
void take_ready_event(VedevezEngine& engine, const std::string& key, std::int64_t now) {
  std::string refusal;
  {
    ImmediateTransaction transaction(engine.db());
    {
      Statement select(engine.db(),
                       "SELECT issuer_node_id,client_node_id,amount_minor,expires_at "
                       "FROM automation_events WHERE event_key=? AND status='ready';");
      select.bind_text(1, key);
      if (!select.step_row()) {
        select.reset();
        transaction.commit();
        return;
      }
      refusal = refusal_of(engine, key, select.column_text(0), select.column_text(1),
                           select.column_int64(2), select.column_int64(3), now);
    }
    Statement update(engine.db(),
                     refusal.empty()
                         ? "UPDATE automation_events SET status='processing',operation_id=?,"
                           "prepared_at=?,updated_at=? WHERE event_key=? AND status='ready';"
                         : "UPDATE automation_events SET status='failed',operation_id=?,"
                           "prepared_at=?,updated_at=?,error='invalid automation directive' "
                           "WHERE event_key=? AND status='ready';");
    update.bind_text(1, "auto-" + key);
    update.bind_int64(2, now);
    update.bind_int64(3, now);
    update.bind_text(4, key);
    update.step_done();
    transaction.commit();
  }
  if (!refusal.empty()) record_vedevez_event(engine, "AUTOMATION_REJECTED", key, refusal);
}

struct AutomationEvent {
  std::string key;
  std::string status;
  std::string issuer;
  std::string client;
  std::int64_t amount = 0;
  std::string memo;
  std::string operation_id;
  std::int64_t prepared_at = 0;
  bool is_notified = false;

  std::string payment_memo() const { return memo.empty() ? "automation " + key : memo; }
};

Container event_container(VedevezEngine& engine, const AutomationEvent& event,
                          std::string_view type, std::string_view id_prefix,
                          std::string_view to) {
  Container container = new_outbound_container(engine, type, to);
  container.container_id = std::string(id_prefix) + event.key;
  container.created_at = event.prepared_at;
  container.fields["order_id"] = event.operation_id;
  return container;
}

void send_foreign_payment(VedevezEngine& engine, const AutomationEvent& event) {
  const std::string& self = engine.node_id();
  Container authorization =
      event_container(engine, event, "PAYMENT_AUTHORIZATION", "auto-auth-", event.issuer);
  Container transfer =
      event_container(engine, event, "DIRECT_TRANSFER", "auto-transfer-", event.issuer);
  for (Container* container : {&authorization, &transfer}) {
    container->fields["payer"] = self;
    container->fields["payee"] = event.client;
    container->fields["issuer"] = event.issuer;
  }
  authorization.fields["maximum_amount_minor"] = std::to_string(event.amount);
  transfer.fields["amount_minor"] = std::to_string(event.amount);
  transfer.fields["memo"] = event.payment_memo();
  submit_outbound_container(engine, authorization, "");
  submit_outbound_container(engine, transfer, "");
  Statement update(engine.db(),
                   "UPDATE automation_events SET status='sent',error='',updated_at=? "
                   "WHERE event_key=? AND status='processing';");
  update.bind_int64(1, now_seconds());
  update.bind_text(2, event.key);
  update.step_done();
  record_vedevez_event(engine, "AUTOMATION_SENT", event.key,
                       "issuer=" + event.issuer + ";client=" + event.client +
                           ";amount=" + format_minor_amount(event.amount));
}

TransactionRow ledger_row_of(VedevezEngine& engine, const AutomationEvent& event) {
  const std::string& self = engine.node_id();
  const bool is_issue = event.amount > 0;
  TransactionRow row;
  row.transaction_id = "tx-" + event.operation_id;
  row.transaction_kind = is_issue ? TransactionKind::issue : TransactionKind::redeem;
  row.issuer_node_id = self;
  row.from_node_id = is_issue ? self : event.client;
  row.to_node_id = is_issue ? event.client : self;
  row.amount_minor = event.amount > 0 ? event.amount : -event.amount;
  row.order_id = event.operation_id;
  row.occurred_at = event.prepared_at;
  row.memo = event.payment_memo();
  return row;
}

// The issuer case's ledger step; true when this engine confirmed the event.
bool write_ledger_row(VedevezEngine& engine, const AutomationEvent& event,
                      const TransactionRow& row, const std::string& canonical) {
  ImmediateTransaction transaction(engine.db());
  const std::optional<std::string> stored = stored_canonical_row(engine, row.transaction_id);
  if (stored && *stored != canonical) {
    throw std::runtime_error("automation transaction id conflict");
  }
  if (!stored) {
    const std::int64_t balance = read_issuer_balance(engine, event.client);
    if (event.amount < 0 && balance < -event.amount) {
      throw std::runtime_error("client balance is insufficient");
    }
    // A credit also leaves room for the refunds protected payments hold.
    const std::int64_t reserve = protected_refund_reserve(engine, false, event.client, "");
    if (event.amount > 0 && kMaxInt64 - event.amount - reserve < balance) {
      throw std::runtime_error("client balance overflow");
    }
    upsert_issuer_balance(engine, event.client, balance + event.amount, event.prepared_at,
                          row.transaction_id);
    apply_transaction_row(engine, row, engine.node_id());
  }
  Statement confirm(engine.db(),
                    "UPDATE automation_events SET status='confirmed',updated_at=? "
                    "WHERE event_key=? AND status='processing';");
  confirm.bind_int64(1, now_seconds());
  confirm.bind_text(2, event.key);
  confirm.step_done();
  const bool is_confirmed = changes(engine.db()) == 1;
  transaction.commit();
  return is_confirmed;
}

void fail_issuer_event(VedevezEngine& engine, std::string_view key, std::string_view message) {
  Statement update(engine.db(),
                   "UPDATE automation_events SET status='failed',error=?,updated_at=? "
                   "WHERE event_key=? AND status='processing';");
  update.bind_text(1, message);
  update.bind_int64(2, now_seconds());
  update.bind_text(3, key);
  update.step_done();
  record_vedevez_event(engine, "AUTOMATION_FAILED", key, message);
}

}  // namespace

void run_automation_pump(VedevezEngine& engine, std::string_view event_key) {
  AutomationEvent event;
  {
    Statement select(engine.db(),
                     "SELECT status,issuer_node_id,client_node_id,amount_minor,memo,operation_id,"
                     "prepared_at,notification_sent FROM automation_events WHERE event_key=?;");
    select.bind_text(1, event_key);
    if (!select.step_row()) return;
    event = {std::string(event_key), select.column_text(0), select.column_text(1),
             select.column_text(2),  select.column_int64(3), select.column_text(4),
             select.column_text(5),  select.column_int64(6), select.column_int64(7) != 0};
  }
  if (event.issuer != engine.node_id()) {
    if (event.status == "processing") send_foreign_payment(engine, event);
    return;
  }
  if (event.status != "processing" && event.status != "confirmed") return;
  const TransactionRow row = ledger_row_of(engine, event);
  const std::string canonical = format_transaction_row(row);
  if (event.status == "processing") {
    bool is_confirmed = false;
    try {
      is_confirmed = write_ledger_row(engine, event, row, canonical);
    } catch (const std::exception& e) {
      if (is_busy_error(e)) throw;
      fail_issuer_event(engine, event.key, e.what());
      return;
    }
    if (is_confirmed) {
      log_transaction_activity(engine, row.transaction_id);
      record_vedevez_event(engine, "AUTOMATION_CONFIRMED", event.key, canonical);
    }
  }
  if (event.is_notified) return;
  Container confirmed =
      event_container(engine, event, "PAYMENT_CONFIRMED", "auto-confirm-", event.client);
  confirmed.fields["transaction_row"] = canonical;
  submit_outbound_container(engine, confirmed, "");
  Statement update(engine.db(),
                   "UPDATE automation_events SET notification_sent=1,error='',updated_at=? "
                   "WHERE event_key=? AND status='confirmed';");
  update.bind_int64(1, now_seconds());
  update.bind_text(2, event.key);
  update.step_done();
}

void pump_automation_events(VedevezEngine& engine) {
  pump_protected_outbox(engine);
  pump_chess_stake_outbox(engine);
  const std::int64_t now = now_seconds();
  {
    Statement expire(engine.db(),
                     "UPDATE automation_events SET status='expired',updated_at=? "
                     "WHERE status IN('registered','ready') AND expires_at<=?;");
    expire.bind_int64(1, now);
    expire.bind_int64(2, now);
    expire.step_done();
  }
  const std::vector<std::string> ready = read_keys(
      engine,
      "SELECT event_key FROM automation_events WHERE status='ready' "
      "ORDER BY created_at,event_key LIMIT 100;",
      false);
  for (const std::string& key : ready) take_ready_event(engine, key, now);
  const std::vector<std::string> working = read_keys(
      engine,
      "SELECT event_key FROM automation_events WHERE status='processing' OR "
      "(status='confirmed' AND notification_sent=0 AND issuer_node_id=?) "
      "ORDER BY created_at,event_key LIMIT 100;",
      true);
  for (const std::string& key : working) {
    try {
      run_automation_pump(engine, key);
    } catch (const std::exception& e) {
      Statement update(engine.db(),
                       "UPDATE automation_events SET error=?,updated_at=? "
                       "WHERE event_key=? AND error<>?;");
      update.bind_text(1, e.what());
      update.bind_int64(2, now_seconds());
      update.bind_text(3, key);
      update.bind_text(4, e.what());
      update.step_done();
      if (changes(engine.db()) == 1) record_vedevez_event(engine, "AUTOMATION_RETRY", key, e.what());
    }
  }
}

void confirm_automation_event(VedevezEngine& engine, const TransactionRow& row) {
  if (row.from_node_id != engine.node_id() || row.order_id.size() < 5 ||
      !row.order_id.starts_with("auto-") || row.transaction_id != "tx-" + row.order_id) {
    return;
  }
  commerce_internal::confirm_payout_row(
      engine,
      "UPDATE automation_events SET status='confirmed',notification_sent=1,"
      "updated_at=? WHERE operation_id=? AND status IN('processing','sent') "
      "AND issuer_node_id=? AND client_node_id=? AND amount_minor=?;",
      "AUTOMATION_CONFIRMED", row);
}

void fail_automation_event(VedevezEngine& engine, std::string_view order_id,
                           std::string_view issuer, std::string_view reason) {
  Statement update(engine.db(),
                   "UPDATE automation_events SET status='failed',error=?,updated_at=? "
                   "WHERE operation_id=? AND status IN('processing','sent') "
                   "AND issuer_node_id=?;");
  update.bind_text(1, reason);
  update.bind_int64(2, now_seconds());
  update.bind_text(3, order_id);
  update.bind_text(4, issuer);
  update.step_done();
  if (changes(engine.db()) == 1) {
    record_vedevez_event(engine, "AUTOMATION_FAILED", order_id, reason);
  }
}

}  // namespace vedevez
