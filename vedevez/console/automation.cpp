#include "vedevez/console/automation.h"

#include <stdexcept>

#include "vedevez/core/amount.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

void require_automation_key(std::string_view key) {
  if (!is_hex_node_id(key)) {  // the same form: 32 hexadecimal digits
    throw std::runtime_error("automation key must be 32 hexadecimal characters");
  }
}

// 32 lowercase hexadecimal digits.
std::string new_automation_key() {
  std::string key = random_hex_id("");
  if (!key.empty() && key.front() == '-') key.erase(0, 1);
  return key;
}

}  // namespace

std::string register_automation(VedevezEngine& engine, std::string_view application) {
  require_identifier(application, "automation application");
  if (application.size() > kMaxAutomationApplicationBytes) {
    throw std::runtime_error("automation application is too long");
  }
  const std::string key = new_automation_key();
  const std::int64_t now = now_seconds();
  Statement insert(engine.db(),
                   "INSERT INTO automation_events(event_key, application, created_at, expires_at, "
                   "updated_at) VALUES(?1, ?2, ?3, ?4, ?3);");
  insert.bind_text(1, key);
  insert.bind_text(2, application);
  insert.bind_int64(3, now);
  insert.bind_int64(4, now + kAutomationKeySeconds);
  insert.step_done();
  record_vedevez_event(engine, "AUTOMATION_REGISTERED", key,
                       "application=" + std::string(application));
  return key;
}

void submit_automation(VedevezEngine& engine, std::string_view key, std::string_view issuer,
                       std::int64_t amount_minor, std::string_view client, std::string_view memo) {
  require_automation_key(key);
  require_node_id(issuer, "automation issuer");
  require_node_id(client, "automation client");
  if (amount_minor == 0 || amount_minor < -kMaxAutomationAmount ||
      amount_minor > kMaxAutomationAmount) {
    throw std::runtime_error("automation amount must be within +/-100 units");
  }
  if (issuer != engine.node_id() && amount_minor < 0) {
    throw std::runtime_error("foreign currency automation can only pay a client");
  }
  if (client == engine.node_id() || memo.size() > kMaxAutomationMemoBytes) {
    throw std::runtime_error("invalid automation client or memo");
  }
  const std::int64_t now = now_seconds();
  Statement update(engine.db(),
                   "UPDATE automation_events SET issuer_node_id = ?1, client_node_id = ?2, "
                   "amount_minor = ?3, memo = ?4, status = 'ready', updated_at = ?5 "
                   "WHERE event_key = ?6 AND status = 'registered' AND expires_at > ?5;");
  update.bind_text(1, issuer);
  update.bind_text(2, client);
  update.bind_int64(3, amount_minor);
  update.bind_text(4, memo);
  update.bind_int64(5, now);
  update.bind_text(6, key);
  update.step_done();
  if (changes(engine.db()) != 1) {
    throw std::runtime_error("automation key is unknown, used or expired");
  }
  record_vedevez_event(engine, "AUTOMATION_READY", key,
                       "issuer=" + std::string(issuer) + ";amount=" + format_minor_amount(amount_minor));
}

std::string automation_status(VedevezEngine& engine, std::string_view key) {
  Statement select(engine.db(),
                   "SELECT application, status, issuer_node_id, client_node_id, amount_minor, "
                   "operation_id, error FROM automation_events WHERE event_key = ?1;");
  select.bind_text(1, key);
  if (!select.step_row()) throw std::runtime_error("automation key not found");
  return "application=" + select.column_text(0) + " status=" + select.column_text(1) +
         " issuer=" + select.column_text(2) + " client=" + select.column_text(3) +
         " amount=" + format_minor_amount(select.column_int64(4)) +
         " operation=" + select.column_text(5) + " error=" + select.column_text(6);
}

std::string start_external_automation(VedevezEngine& engine,
                                      const ExternalAutomationTerms& terms) {
  require_node_id(terms.partner, "partner");
  require_node_id(terms.incoming_issuer, "incoming issuer");
  require_node_id(terms.payout_issuer, "payout issuer");
  require_node_id(terms.recipient, "recipient");
  if (terms.rate_numerator <= 0 || terms.rate_denominator <= 0 ||
      terms.minimum_incoming_minor <= 0 ||
      terms.maximum_incoming_minor < terms.minimum_incoming_minor ||
      terms.lifetime_seconds < 1 || terms.lifetime_seconds > kMaxExternalAutomationSeconds) {
    throw std::runtime_error("invalid external automation scenario");
  }
  const std::string key = new_automation_key();
  Container container = new_outbound_container(engine, "AUTOMATION_START", terms.partner);
  const std::int64_t now = container.created_at;
  container.fields = {
      {"key", key},
      {"initiator_node_id", engine.node_id()},
      {"expires_at", std::to_string(now + terms.lifetime_seconds)},
      {"incoming_issuer", terms.incoming_issuer},
      {"payout_issuer", terms.payout_issuer},
      {"recipient", terms.recipient},
      {"rate_numerator", std::to_string(terms.rate_numerator)},
      {"rate_denominator", std::to_string(terms.rate_denominator)},
      {"minimum_incoming_minor", std::to_string(terms.minimum_incoming_minor)},
      {"maximum_incoming_minor", std::to_string(terms.maximum_incoming_minor)},
      {"formula", "incoming_times_rate"},
  };
  submit_outbound_container(engine, container, {});
  return key;
}

void finish_external_automation(VedevezEngine& engine, std::string_view partner,
                                std::string_view key, std::string_view incoming_transaction_id) {
  require_identifier(partner, "partner");
  require_identifier(incoming_transaction_id, "confirmed transaction id");
  require_automation_key(key);
  Container container = new_outbound_container(engine, "AUTOMATION_FINISH", partner);
  container.fields = {{"key", std::string(key)},
                      {"incoming_transaction_id", std::string(incoming_transaction_id)}};
  submit_outbound_container(engine, container, {});
}

std::string external_automation_status(VedevezEngine& engine, std::string_view partner,
                                       std::string_view key) {
  Statement select(engine.db(),
                   "SELECT status, incoming_transaction_id, payout_amount_minor, "
                   "payout_operation_id, error FROM external_automation_events "
                   "WHERE partner_node_id = ?1 AND event_key = ?2;");
  select.bind_text(1, partner);
  select.bind_text(2, key);
  if (!select.step_row()) throw std::runtime_error("external automation key not found");
  return "status=" + select.column_text(0) + " incoming=" + select.column_text(1) +
         " payout=" + format_minor_amount(select.column_int64(2)) +
         " operation=" + select.column_text(3) + " error=" + select.column_text(4);
}

}  // namespace vedevez
