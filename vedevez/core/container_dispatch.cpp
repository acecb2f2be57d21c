// Dispatch by container type, the two families whose failures it shapes,
// and the PING/PONG conversation.

#include "vedevez/core/container_dispatch.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

constexpr std::size_t kBackupErrorReasonBytes = 240;

[[noreturn]] void refuse_type(const Container& container) {
  throw std::runtime_error("unsupported container type: " + container.type);
}

void call(const ContainerHandler& handler, VedevezEngine& engine, const Container& container,
          const std::string& sender) {
  if (!handler) refuse_type(container);
  handler(engine, container, sender);
}

void dispatch_protected(VedevezEngine& engine, const Container& container,
                        const std::string& sender) {
  try {
    call(engine.container_handlers().protected_payment, engine, container, sender);
  } catch (const SqliteError& e) {
    if (is_busy_error(e)) throw RetryLater(e.what());
    throw;
  }
}

void answer_backup_failure(VedevezEngine& engine, const Container& failed,
                           const std::string& sender, const std::exception& error) {
  if (failed.type == "BACKUP_ERROR") return;
  const auto backup_id = failed.fields.find("backup_id");
  if (backup_id == failed.fields.end() || !is_plain_id(backup_id->second)) return;
  Container reply = new_outbound_container(engine, "BACKUP_ERROR", sender);
  reply.fields["backup_id"] = backup_id->second;
  reply.fields["reason"] = std::string(error.what()).substr(0, kBackupErrorReasonBytes);
  submit_outbound_container(engine, reply, "");
}

void dispatch_backup(VedevezEngine& engine, const Container& container, const std::string& sender) {
  try {
    call(engine.container_handlers().backup, engine, container, sender);
  } catch (const SqliteError& e) {
    if (is_busy_error(e)) throw RetryLater(e.what());
    answer_backup_failure(engine, container, sender, e);
    throw;
  } catch (const RetryLater&) {
    throw;
  } catch (const std::exception& e) {
    answer_backup_failure(engine, container, sender, e);
    throw;
  }
}

}  // namespace

ContainerHandler retry_when_busy(ContainerHandler handler) {
  return [handler = std::move(handler)](VedevezEngine& engine, const Container& container,
                                        const std::string& sender) {
    try {
      handler(engine, container, sender);
    } catch (const SqliteError& e) {
      if (is_busy_error(e)) throw RetryLater(e.what());
      throw;
    }
  };
}

void dispatch_container(VedevezEngine& engine, const Container& container,
                        const std::string& sender, std::string_view envelope_key) {
  const std::string& type = container.type;
  const ContainerHandlers& h = engine.container_handlers();
  if (type.starts_with("PROTECTED_")) return dispatch_protected(engine, container, sender);
  if (type.starts_with("BACKUP_")) return dispatch_backup(engine, container, sender);
  if (type == "PING") return handle_ping(engine, container, sender);
  if (type == "PONG") return handle_pong(engine, container, sender);
  if (type == "KEY") return handle_key(engine, container, sender, envelope_key);
  if (type.starts_with("IC_")) return call(h.infocenter, engine, container, sender);
  // The exact types: none begins with one of the family prefixes, so their
  // place in the order changes nothing.
  const std::pair<std::string_view, const ContainerHandler*> exact[] = {
      {"BALANCE_CHECK_REQUEST", &h.balance_check_request},
      {"BALANCE_CHECK_REPLY", &h.balance_check_reply},
      {"ORDER", &h.order},
      {"PAYMENT_AUTHORIZATION", &h.payment_authorization},
      {"PAYMENT_REQUEST", &h.payment_request},
      {"DIRECT_TRANSFER", &h.direct_transfer},
      {"AUTOMATION_START", &h.automation_start},
      {"AUTOMATION_FINISH", &h.automation_finish},
      {"EXCHANGE_QUOTE_REQUEST", &h.exchange_quote_request},
      {"EXCHANGE_QUOTE", &h.exchange_quote},
      {"EXCHANGE_START_ACK", &h.exchange_start_ack},
      {"INFO", &h.info},
      {"INFO_PART", &h.info_part},
      {"RATE_REQUEST", &h.rate_request},
      {"RATE_OFFER", &h.rate_offer},
      {"RATE_NOTE", &h.rate_note},
      {"SHOP_CATALOG", &h.shop_catalog},
      {"MARKETPLACE_SEARCH", &h.marketplace_search},
      {"MARKETPLACE_RESULTS", &h.marketplace_results},
      {"ORDER_ACCEPTED", &h.order_accepted},
      {"ORDER_DETAILS_REQUEST", &h.order_details_request},
      {"PAYMENT_CONFIRMATION_REQUEST", &h.payment_confirmation_request},
      {"PAYMENT_RETRY", &h.payment_retry},
      {"ORDER_STATUS", &h.order_status},
      {"PAYMENT_CONFIRMED", &h.payment_confirmed},
      {"PAYMENT_REJECTED", &h.payment_rejected},
      {"RECEIPT", &h.receipt},
      {"REJECT", &h.reject},
  };
  for (const auto& [name, handler] : exact) {
    if (type == name) return call(*handler, engine, container, sender);
  }
  refuse_type(container);
}

std::string send_ping(VedevezEngine& engine, std::string_view target) {
  require_peer_node_id(target, engine.node_id(), "target_node_id");
  Container ping = new_outbound_container(engine, "PING", target);
  ping.fields["nonce"] = random_hex_id("ping");
  submit_outbound_container(engine, ping, "");
  record_vedevez_event(engine, "PING_SENT", ping.container_id, "to=" + std::string(target));
  return ping.container_id;
}

void handle_ping(VedevezEngine& engine, const Container& container, const std::string& sender) {
  const std::string& nonce = required_field(container, "nonce");
  record_vedevez_event(engine, "PING_RECEIVED", container.container_id, "from=" + sender);
  Container pong = new_outbound_container(engine, "PONG", sender);
  pong.fields["nonce"] = nonce;
  pong.fields["ping_container_id"] = container.container_id;
  submit_outbound_container(engine, pong, "");
}

void handle_pong(VedevezEngine& engine, const Container& container, const std::string& sender) {
  const std::string& nonce = required_field(container, "nonce");
  const std::string& ping_id = required_field(container, "ping_container_id");
  record_vedevez_event(engine, "PONG_RECEIVED", ping_id, "from=" + sender + " nonce=" + nonce);
}

}  // namespace vedevez
