// External automation policies, scenarios and their pump.
//
// Scenario states (status column) and who moves them:
//   (none) -> registered                  handle_automation_start
//   registered -> awaiting_incoming       handle_automation_finish, payment
//                                         not stored here yet
//   registered, awaiting_incoming
//     -> processing                       handle_automation_finish (also run
//                                         by the pump): payout reserved
//     -> expired                          pump_external_automation, expires_at
//                                         reached
//   awaiting_incoming -> failed           pump_external_automation, the
//                                         finish run again failed
//   processing -> sent                    pump, payout sent to another issuer
//   processing -> confirmed               pump, this node is the payout
//                                         issuer or the payout row is here
//   processing, sent -> confirmed         confirm_external_automation_payout
//   processing, sent -> failed            fail_external_automation_payout,
//                                         payout given back to the budget
// confirmed, failed and expired are final. The budget is lowered once, in
// the finish's immediate transaction together with processing, and raised
// only with the rejection's failed, in one transaction as well. The payout
// has a fixed transfer id and time, so a payout sent twice is one row at
// its issuer.

#include "vedevez/commerce/external_automation.h"

#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vedevez/commerce/chess_exchange.h"
#include "vedevez/commerce/commerce_internal.h"
#include "vedevez/commerce/exchanger_config.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/payments.h"
#include "vedevez/ledger/transaction_row.h"

namespace vedevez {
namespace {

constexpr std::int64_t kMaxScenarioSeconds = 2592000;  // 30 days
constexpr std::int64_t kMaxPolicyIncoming = 4611686018427387903;  // 2^62-1
constexpr std::int64_t kIncomingEarlySeconds = 300;
constexpr char kFormula[] = "incoming_times_rate";
constexpr char kPayoutPrefix[] = "extauto-";
constexpr char kIncomingMemo[] = "Automation key=";
constexpr char kPayoutMemo[] = "Automation payout key=";

struct Policy {
  std::int64_t rate_numerator = 0;
  std::int64_t rate_denominator = 0;
  std::int64_t minimum_incoming = 0;
  std::int64_t maximum_incoming = 0;
  std::int64_t remaining_payout = 0;
};

std::optional<Policy> read_policy(VedevezEngine& engine, std::string_view partner,
                                  std::string_view incoming_issuer,
                                  std::string_view payout_issuer, std::string_view recipient) {
  Statement select(engine.db(),
                   "SELECT rate_numerator,rate_denominator,minimum_incoming_minor,\n"
                   "maximum_incoming_minor,remaining_payout_minor FROM "
                   "external_automation_policies WHERE partner_node_id=?\n"
                   "AND incoming_issuer_node_id=? AND payout_issuer_node_id=? AND "
                   "recipient_node_id=? AND enabled=1;");
  select.bind_text(1, partner);
  select.bind_text(2, incoming_issuer);
  select.bind_text(3, payout_issuer);
  select.bind_text(4, recipient);
  if (!select.step_row()) return std::nullopt;
  return Policy{select.column_int64(0), select.column_int64(1), select.column_int64(2),
                select.column_int64(3), select.column_int64(4)};
}

struct Scenario {
  std::string status;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::string incoming_issuer;
  std::string payout_issuer;
  std::string recipient;
  std::int64_t rate_numerator = 0;
  std::int64_t rate_denominator = 0;
  std::int64_t minimum_incoming = 0;
  std::int64_t maximum_incoming = 0;
  std::string incoming_transaction_id;
};

std::optional<Scenario> read_scenario(VedevezEngine& engine, std::string_view partner,
                                      std::string_view key) {
  Statement select(engine.db(),
                   "SELECT status,created_at,expires_at,incoming_issuer_node_id,\n"
                   "payout_issuer_node_id,recipient_node_id,rate_numerator,rate_denominator,"
                   "minimum_incoming_minor,\nmaximum_incoming_minor,incoming_transaction_id FROM "
                   "external_automation_events WHERE partner_node_id=? AND event_key=?;");
  select.bind_text(1, partner);
  select.bind_text(2, key);
  if (!select.step_row()) return std::nullopt;
  return Scenario{select.column_text(0),  select.column_int64(1), select.column_int64(2),
                  select.column_text(3),  select.column_text(4),  select.column_text(5),
                  select.column_int64(6), select.column_int64(7), select.column_int64(8),
                  select.column_int64(9), select.column_text(10)};
}

// The stored incoming payment named by a finish, if any.
struct IncomingRow {
  std::optional<TransactionRow> row;  // nullopt when its text does not parse
  std::string authority;
  std::string received_from;
};

std::optional<IncomingRow> read_incoming_row(VedevezEngine& engine,
                                             std::string_view transaction_id) {
  Statement select(engine.db(),
                   "SELECT canonical_row,authority_node_id,received_from_node_id FROM "
                   "transaction_rows WHERE transaction_id=?;");
  select.bind_text(1, transaction_id);
  if (!select.step_row()) return std::nullopt;
  return IncomingRow{parse_transaction_row(select.column_text(0)), select.column_text(1),
                     select.column_text(2)};
}

bool is_matching_payment(const VedevezEngine& engine, const IncomingRow& incoming,
                         const Scenario& scenario, std::string_view partner,
                         std::string_view key) {
  if (!incoming.row) return false;
  const TransactionRow& row = *incoming.row;
  const bool is_own_issuer = scenario.incoming_issuer == engine.node_id();
  return row.issuer_node_id == scenario.incoming_issuer && row.from_node_id == partner &&
         row.to_node_id == engine.node_id() && row.memo == kIncomingMemo + std::string(key) &&
         row.occurred_at >= scenario.created_at - kIncomingEarlySeconds &&
         row.occurred_at <= scenario.expires_at &&
         incoming.authority == scenario.incoming_issuer &&
         (is_own_issuer || incoming.received_from == scenario.incoming_issuer) &&
         row.amount_minor >= scenario.minimum_incoming &&
         row.amount_minor <= scenario.maximum_incoming;
}

void run_update(VedevezEngine& engine, const char* sql, std::string_view first,
                std::int64_t now, std::string_view partner, std::string_view key) {
  Statement update(engine.db(), sql);
  update.bind_text(1, first);
  update.bind_int64(2, now);
  update.bind_text(3, partner);
  update.bind_text(4, key);
  update.step_done();
}

struct Pending {
  std::string partner;
  std::string key;
  std::string incoming_transaction_id;
};

struct Payout {
  std::string partner;
  std::string key;
  std::string recipient;
  std::string payout_issuer;
  std::string operation_id;
  std::int64_t amount = 0;
  std::int64_t created_at = 0;
};

void rerun_finish(VedevezEngine& engine, const Pending& pending) {
  Container retry;
  retry.container_id = "retry-" + pending.key;
  retry.type = "AUTOMATION_FINISH";
  retry.from_node = pending.partner;
  retry.to_node = engine.node_id();
  retry.created_at = now_seconds();
  retry.fields["key"] = pending.key;
  retry.fields["incoming_transaction_id"] = pending.incoming_transaction_id;
  try {
    handle_automation_finish(engine, retry, pending.partner);
  } catch (const std::exception& e) {
    // A busy database says nothing about the scenario: the next pass runs
    // the finish again instead of failing a scenario that was paid for.
    if (is_busy_error(e)) return;
    run_update(engine,
               "UPDATE external_automation_events SET status='failed',error=?,updated_at=? "
               "WHERE partner_node_id=? AND event_key=? AND status='awaiting_incoming';",
               e.what(), now_seconds(), pending.partner, pending.key);
    if (changes(engine.db()) == 1) {
      record_vedevez_event(engine, "EXTERNAL_AUTOMATION_FAILED", pending.key, e.what());
    }
  }
}

void send_payout(VedevezEngine& engine, const Payout& payout) {
  const bool is_own_issuer = payout.payout_issuer == engine.node_id();
  {
    Statement select(engine.db(),
                     "SELECT issuer_node_id,to_node_id,amount_minor FROM transaction_rows "
                     "WHERE transaction_id=?;");
    select.bind_text(1, "tx-" + payout.operation_id);
    if (select.step_row()) {
      if (select.column_text(0) != payout.payout_issuer ||
          select.column_text(1) != payout.recipient || select.column_int64(2) != payout.amount) {
        throw std::runtime_error("external automation payout transaction conflict");
      }
      if (!is_own_issuer) {
        select.reset();
        Statement update(engine.db(),
                         "UPDATE external_automation_events SET status='confirmed',error='',"
                         "updated_at=? WHERE partner_node_id=? AND event_key=? "
                         "AND status='processing';");
        update.bind_int64(1, now_seconds());
        update.bind_text(2, payout.partner);
        update.bind_text(3, payout.key);
        update.step_done();
        return;
      }
    }
  }
  send_direct_transfer(engine, payout.recipient, payout.payout_issuer, payout.amount,
                       kPayoutMemo + payout.key, payout.operation_id, payout.created_at);
  run_update(engine,
             "UPDATE external_automation_events SET status=?,error='',updated_at=? "
             "WHERE partner_node_id=? AND event_key=? AND status='processing';",
             is_own_issuer ? "confirmed" : "sent", now_seconds(), payout.partner, payout.key);
  record_vedevez_event(engine, "EXTERNAL_AUTOMATION_PAYOUT", payout.key,
                       "to=" + payout.recipient + ";amount=" + format_minor_amount(payout.amount));
}

}  // namespace

void add_external_automation_policy(VedevezEngine& engine, std::string_view partner,
                                    std::string_view incoming_issuer,
                                    std::string_view payout_issuer, std::string_view recipient,
                                    std::int64_t rate_numerator, std::int64_t rate_denominator,
                                    std::int64_t minimum_incoming_minor,
                                    std::int64_t maximum_incoming_minor,
                                    std::int64_t remaining_payout_minor) {
  require_node_id(partner, "partner");
  require_node_id(incoming_issuer, "incoming issuer");
  require_node_id(payout_issuer, "payout issuer");
  require_node_id(recipient, "recipient");
  const std::string& self = engine.node_id();
  if (partner == self || recipient == self || rate_numerator <= 0 || rate_denominator <= 0 ||
      minimum_incoming_minor <= 0 || maximum_incoming_minor < minimum_incoming_minor ||
      remaining_payout_minor < 0 || maximum_incoming_minor > kMaxPolicyIncoming) {
    throw std::runtime_error("invalid external automation policy");
  }
  Statement upsert(
      engine.db(),
      "INSERT INTO external_automation_policies\n"
      "(partner_node_id,incoming_issuer_node_id,payout_issuer_node_id,recipient_node_id,\n"
      " rate_numerator,rate_denominator,minimum_incoming_minor,maximum_incoming_minor,"
      "remaining_payout_minor,updated_at)\n"
      "VALUES(?,?,?,?,?,?,?,?,?,?) ON CONFLICT(partner_node_id,incoming_issuer_node_id,"
      "payout_issuer_node_id,recipient_node_id)\n"
      "DO UPDATE SET rate_numerator=excluded.rate_numerator,"
      "rate_denominator=excluded.rate_denominator,\n"
      "minimum_incoming_minor=excluded.minimum_incoming_minor,"
      "maximum_incoming_minor=excluded.maximum_incoming_minor,\n"
      "remaining_payout_minor=excluded.remaining_payout_minor,enabled=1,"
      "updated_at=excluded.updated_at;");
  upsert.bind_text(1, partner);
  upsert.bind_text(2, incoming_issuer);
  upsert.bind_text(3, payout_issuer);
  upsert.bind_text(4, recipient);
  upsert.bind_int64(5, rate_numerator);
  upsert.bind_int64(6, rate_denominator);
  upsert.bind_int64(7, minimum_incoming_minor);
  upsert.bind_int64(8, maximum_incoming_minor);
  upsert.bind_int64(9, remaining_payout_minor);
  upsert.bind_int64(10, now_seconds());
  upsert.step_done();
  record_vedevez_event(engine, "EXTERNAL_AUTOMATION_POLICY", partner,
                       "incoming=" + std::string(incoming_issuer) +
                           ";payout=" + std::string(payout_issuer) +
                           ";recipient=" + std::string(recipient));
}

std::int64_t check_automation_formula(std::int64_t incoming, std::int64_t rate_numerator,
                                      std::int64_t rate_denominator) {
  if (incoming <= 0 || rate_numerator <= 0 || rate_denominator <= 0) {
    throw std::runtime_error("invalid automation formula");
  }
  const std::int64_t first = std::gcd(incoming, rate_denominator);
  const std::int64_t reduced_incoming = incoming / first;
  const std::int64_t reduced_denominator = rate_denominator / first;
  const std::int64_t second = std::gcd(rate_numerator, reduced_denominator);
  const std::int64_t reduced_numerator = rate_numerator / second;
  const std::int64_t final_denominator = reduced_denominator / second;
  if (reduced_incoming > std::numeric_limits<std::int64_t>::max() / reduced_numerator) {
    throw std::runtime_error("automation amount overflow");
  }
  const std::int64_t payout = reduced_incoming * reduced_numerator / final_denominator;
  if (payout < 1 || payout > kMaxAutomationPayout) {
    throw std::runtime_error("automation payout outside 200-unit safety limit");
  }
  return payout;
}

void handle_automation_start(VedevezEngine& engine, const Container& container,
                             const std::string& sender) {
  const std::string& key = required_field(container, "key");
  const std::string& initiator = required_field(container, "initiator_node_id");
  const std::string& incoming_issuer = required_field(container, "incoming_issuer");
  const std::string& payout_issuer = required_field(container, "payout_issuer");
  const std::string& recipient = required_field(container, "recipient");
  const std::string& formula = required_field(container, "formula");
  const std::int64_t expires_at = integer_field(container, "expires_at");
  const std::int64_t numerator = integer_field(container, "rate_numerator");
  const std::int64_t denominator = integer_field(container, "rate_denominator");
  const std::int64_t minimum = integer_field(container, "minimum_incoming_minor");
  const std::int64_t maximum = integer_field(container, "maximum_incoming_minor");
  const std::int64_t now = now_seconds();
  const std::string& self = engine.node_id();
  const bool is_valid =
      is_hex_node_id(key) && initiator == sender && sender != self &&
      is_identifier(incoming_issuer, kMaxIdLength) && is_identifier(payout_issuer, kMaxIdLength) &&
      is_identifier(recipient, kMaxIdLength) && recipient != self && formula == kFormula &&
      now < expires_at && expires_at - now <= kMaxScenarioSeconds && numerator > 0 &&
      denominator > 0 && minimum > 0 && maximum >= minimum;
  if (!is_valid) throw std::runtime_error("invalid external automation start");

  register_chess_exchange(engine, sender, incoming_issuer, payout_issuer, recipient, numerator,
                          denominator, minimum, maximum);
  const std::optional<Policy> policy =
      read_policy(engine, sender, incoming_issuer, payout_issuer, recipient);
  if (!policy || policy->rate_numerator != numerator || policy->rate_denominator != denominator ||
      minimum < policy->minimum_incoming || maximum > policy->maximum_incoming ||
      policy->remaining_payout <= 0) {
    throw std::runtime_error("external automation scenario is not locally authorized");
  }
  {
    Statement insert(
        engine.db(),
        "INSERT INTO external_automation_events(event_key,partner_node_id,\n"
        "created_at,expires_at,incoming_issuer_node_id,payout_issuer_node_id,recipient_node_id,\n"
        "rate_numerator,rate_denominator,minimum_incoming_minor,maximum_incoming_minor,status,"
        "updated_at)\nVALUES(?,?,?,?,?,?,?,?,?,?,?,'registered',?) "
        "ON CONFLICT(partner_node_id,event_key) DO NOTHING;");
    insert.bind_text(1, key);
    insert.bind_text(2, sender);
    insert.bind_int64(3, now);
    insert.bind_int64(4, expires_at);
    insert.bind_text(5, incoming_issuer);
    insert.bind_text(6, payout_issuer);
    insert.bind_text(7, recipient);
    insert.bind_int64(8, numerator);
    insert.bind_int64(9, denominator);
    insert.bind_int64(10, minimum);
    insert.bind_int64(11, maximum);
    insert.bind_int64(12, now);
    insert.step_done();
  }
  if (changes(engine.db()) != 1) throw std::runtime_error("external automation key already exists");
  record_vedevez_event(engine, "EXTERNAL_AUTOMATION_REGISTERED", key,
                       "partner=" + sender + ";expires=" + std::to_string(expires_at));
  if (is_chess_exchange_shape(engine, sender, incoming_issuer, payout_issuer, recipient)) {
    send_exchange_start_ack(engine, sender, key);
  }
}

void handle_automation_finish(VedevezEngine& engine, const Container& container,
                              const std::string& sender) {
  const std::string& key = required_field(container, "key");
  const std::string& transaction_id = required_field(container, "incoming_transaction_id");
  const std::int64_t now = now_seconds();
  if (!is_hex_node_id(key) || !is_identifier(transaction_id, kMaxIdLength)) {
    throw std::runtime_error("invalid external automation finish");
  }
  ImmediateTransaction transaction(engine.db());
  const std::optional<Scenario> scenario = read_scenario(engine, sender, key);
  if (!scenario) throw std::runtime_error("external automation key not registered");
  if (scenario->status != "registered" && scenario->status != "awaiting_incoming") {
    throw std::runtime_error("external automation key already used");
  }
  if (scenario->status == "awaiting_incoming" &&
      scenario->incoming_transaction_id != transaction_id) {
    throw std::runtime_error("external automation finish conflict");
  }
  if (now >= scenario->expires_at) throw std::runtime_error("external automation key expired");

  const std::optional<IncomingRow> incoming = read_incoming_row(engine, transaction_id);
  if (!incoming) {
    run_update(engine,
               "UPDATE external_automation_events SET status='awaiting_incoming',"
               "incoming_transaction_id=?,updated_at=? WHERE partner_node_id=? AND event_key=? "
               "AND status IN('registered','awaiting_incoming');",
               transaction_id, now, sender, key);
    transaction.commit();
    return;
  }
  if (!is_matching_payment(engine, *incoming, *scenario, sender, key)) {
    throw std::runtime_error("confirmed payment does not match automation scenario");
  }
  const std::int64_t amount = incoming->row->amount_minor;
  const std::optional<Policy> policy = read_policy(
      engine, sender, scenario->incoming_issuer, scenario->payout_issuer, scenario->recipient);
  if (!policy || policy->rate_numerator != scenario->rate_numerator ||
      policy->rate_denominator != scenario->rate_denominator ||
      policy->minimum_incoming > scenario->minimum_incoming ||
      policy->minimum_incoming > amount || policy->maximum_incoming < scenario->maximum_incoming ||
      policy->maximum_incoming < amount) {
    throw std::runtime_error("external automation policy changed");
  }
  const std::int64_t payout =
      check_automation_formula(amount, scenario->rate_numerator, scenario->rate_denominator);
  if (policy->remaining_payout < payout) {
    throw std::runtime_error("external automation payout limit exceeded");
  }
  {
    Statement reserve(engine.db(),
                      "UPDATE external_automation_policies SET "
                      "remaining_payout_minor=remaining_payout_minor-?,updated_at=?\n"
                      "WHERE partner_node_id=? AND incoming_issuer_node_id=? AND "
                      "payout_issuer_node_id=? AND recipient_node_id=?\n"
                      "AND enabled=1 AND rate_numerator=? AND rate_denominator=? AND "
                      "remaining_payout_minor>=?;");
    reserve.bind_int64(1, payout);
    reserve.bind_int64(2, now);
    reserve.bind_text(3, sender);
    reserve.bind_text(4, scenario->incoming_issuer);
    reserve.bind_text(5, scenario->payout_issuer);
    reserve.bind_text(6, scenario->recipient);
    reserve.bind_int64(7, scenario->rate_numerator);
    reserve.bind_int64(8, scenario->rate_denominator);
    reserve.bind_int64(9, payout);
    reserve.step_done();
  }
  if (changes(engine.db()) != 1) throw std::runtime_error("external automation limit changed");
  {
    Statement process(engine.db(),
                      "UPDATE external_automation_events SET status='processing',\n"
                      "incoming_transaction_id=?,payout_amount_minor=?,payout_operation_id=?,"
                      "updated_at=?\nWHERE partner_node_id=? AND event_key=? AND "
                      "status IN('registered','awaiting_incoming');");
    process.bind_text(1, transaction_id);
    process.bind_int64(2, payout);
    process.bind_text(3, kPayoutPrefix + key);
    process.bind_int64(4, now);
    process.bind_text(5, sender);
    process.bind_text(6, key);
    process.step_done();
  }
  if (changes(engine.db()) != 1) {
    throw std::runtime_error("external automation key was consumed");
  }
  transaction.commit();
  record_vedevez_event(engine, "EXTERNAL_AUTOMATION_READY", key,
                       "incoming=" + transaction_id + ";payout=" + format_minor_amount(payout));
}

void pump_external_automation(VedevezEngine& engine) {
  const std::int64_t now = now_seconds();
  {
    Statement expire(engine.db(),
                     "UPDATE external_automation_events SET status='expired',updated_at=? "
                     "WHERE status IN('registered','awaiting_incoming') AND expires_at<=?;");
    expire.bind_int64(1, now);
    expire.bind_int64(2, now);
    expire.step_done();
  }
  std::vector<Pending> pending;
  {
    Statement select(engine.db(),
                     "SELECT partner_node_id,event_key,incoming_transaction_id FROM "
                     "external_automation_events WHERE status='awaiting_incoming' "
                     "ORDER BY updated_at LIMIT 100;");
    while (select.step_row()) {
      pending.push_back({select.column_text(0), select.column_text(1), select.column_text(2)});
    }
  }
  for (const Pending& scenario : pending) rerun_finish(engine, scenario);

  std::vector<Payout> payouts;
  {
    Statement select(engine.db(),
                     "SELECT partner_node_id,event_key,recipient_node_id,payout_issuer_node_id,\n"
                     "payout_operation_id,payout_amount_minor,created_at FROM "
                     "external_automation_events WHERE status='processing' "
                     "ORDER BY updated_at LIMIT 100;");
    while (select.step_row()) {
      payouts.push_back({select.column_text(0), select.column_text(1), select.column_text(2),
                         select.column_text(3), select.column_text(4), select.column_int64(5),
                         select.column_int64(6)});
    }
  }
  for (const Payout& payout : payouts) {
    try {
      send_payout(engine, payout);
    } catch (const std::exception& e) {
      run_update(engine,
                 "UPDATE external_automation_events SET error=?,updated_at=? "
                 "WHERE partner_node_id=? AND event_key=? AND status='processing';",
                 e.what(), now_seconds(), payout.partner, payout.key);
    }
  }
}

void confirm_external_automation_payout(VedevezEngine& engine, const TransactionRow& row) {
  commerce_internal::confirm_payout_row(
      engine,
      "UPDATE external_automation_events SET status='confirmed',error='',"
      "updated_at=? WHERE payout_operation_id=? AND payout_issuer_node_id=? "
      "AND recipient_node_id=? AND payout_amount_minor=? AND status IN('processing','sent');",
      "EXTERNAL_AUTOMATION_CONFIRMED", row);
}

void fail_external_automation_payout(VedevezEngine& engine, std::string_view order_id,
                                     std::string_view issuer, std::string_view reason) {
  std::string partner, key, incoming_issuer, recipient;
  std::int64_t payout = 0;
  {
    Statement select(engine.db(),
                     "SELECT partner_node_id,event_key,incoming_issuer_node_id,recipient_node_id,"
                     "\npayout_amount_minor FROM external_automation_events WHERE "
                     "payout_operation_id=? AND payout_issuer_node_id=? "
                     "AND status IN('processing','sent');");
    select.bind_text(1, order_id);
    select.bind_text(2, issuer);
    if (!select.step_row()) return;
    partner = select.column_text(0);
    key = select.column_text(1);
    incoming_issuer = select.column_text(2);
    recipient = select.column_text(3);
    payout = select.column_int64(4);
  }
  {
    const std::int64_t now = now_seconds();
    ImmediateTransaction transaction(engine.db());
    run_update(engine,
               "UPDATE external_automation_events SET status='failed',error=?,updated_at=? "
               "WHERE partner_node_id=? AND event_key=? AND status IN('processing','sent');",
               reason, now, partner, key);
    if (changes(engine.db()) == 1) {
      Statement refund(engine.db(),
                       "UPDATE external_automation_policies SET "
                       "remaining_payout_minor=remaining_payout_minor+?,updated_at=? "
                       "WHERE partner_node_id=? AND incoming_issuer_node_id=? AND "
                       "payout_issuer_node_id=? AND recipient_node_id=?;");
      refund.bind_int64(1, payout);
      refund.bind_int64(2, now);
      refund.bind_text(3, partner);
      refund.bind_text(4, incoming_issuer);
      refund.bind_text(5, issuer);
      refund.bind_text(6, recipient);
      refund.step_done();
    }
    transaction.commit();
  }
  record_vedevez_event(engine, "EXTERNAL_AUTOMATION_FAILED", key, reason);
}

}  // namespace vedevez
