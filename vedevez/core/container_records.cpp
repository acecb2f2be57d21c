// Container rows, the outbound road and the re-sending of containers whose
// hand-over failed. The steps of a submission run without a transaction
// around them: a failure leaves the row written so far.

#include "vedevez/core/container_records.h"

#include <stdexcept>
#include <vector>

#include "vedevez/core/activity_log.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/envelope.h"
#include "vedevez/core/local_mail.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

constexpr int kRequeueLimit = 100;

void insert_finance_bus_event(VedevezEngine& engine, const Container& container,
                              const std::string& text) {
  Statement insert(
      engine.bus(),
      "INSERT OR IGNORE INTO bus_messages(message_id, direction, kind, program_id, "
      "command, correlation_id, peer_node_id, game_id, payload, status, created_at) "
      "VALUES(?1, 'program_to_node', 'event', ?2, ?3, '', ?4, '', ?5, 'pending', ?6);");
  insert.bind_text(1, container.container_id);
  insert.bind_text(2, kVedevezProgramId);
  insert.bind_text(3, kVedevezCommand);
  insert.bind_text(4, container.to_node);
  insert.bind_text(5, text);
  insert.bind_int64(6, container.created_at);
  insert.step_done();
}

}  // namespace

Container new_outbound_container(const VedevezEngine& engine, std::string_view type,
                                 std::string_view to) {
  Container container;
  container.container_id = random_hex_id("ctr");
  container.type = type;
  container.from_node = engine.node_id();
  container.to_node = to;
  container.created_at = now_seconds();
  return container;
}

void record_container(VedevezEngine& engine, const Container& container, std::string_view direction,
                      std::string_view transport_message_id, std::string_view status,
                      std::string_view status_reason, std::string_view transport_name) {
  Statement insert(engine.db(),
                   "INSERT OR IGNORE INTO containers(container_id, direction, container_type, "
                   "from_node_id, to_node_id, transport_name, transport_message_id, plaintext, "
                   "status, status_reason, created_at, processed_at) "
                   "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, NULL);");
  insert.bind_text(1, container.container_id);
  insert.bind_text(2, direction);
  insert.bind_text(3, container.type);
  insert.bind_text(4, container.from_node);
  insert.bind_text(5, container.to_node);
  insert.bind_text(6, transport_name);
  insert.bind_text(7, transport_message_id);
  insert.bind_text(8, write_container(container));
  insert.bind_text(9, status);
  insert.bind_text(10, status_reason);
  insert.bind_int64(11, container.created_at);
  insert.step_done();
}

void set_container_status(VedevezEngine& engine, const Container& container,
                          std::string_view status, std::string_view reason) {
  Statement update(engine.db(),
                   "UPDATE containers SET status = ?1, status_reason = ?2, processed_at = ?3 "
                   "WHERE container_id = ?4;");
  update.bind_text(1, status);
  update.bind_text(2, reason);
  update.bind_int64(3, now_seconds());
  update.bind_text(4, container.container_id);
  update.step_done();
}

void submit_envelope(VedevezEngine& engine, std::string_view recipient, std::string_view plaintext,
                     std::string_view key_text) {
  std::string key(key_text);
  if (key.empty()) {
    const std::string external = current_node_key(engine, engine.node_id(), kKeyKindExternal);
    const bool is_delivered = !external.empty() && is_key_delivered(engine, recipient, external);
    key = is_delivered ? external : engine.node_id();
  }
  const std::string envelope = wrap_envelope(engine.node_id(), now_seconds(), plaintext, key);
  if (!engine.has_mail_sender()) {
    throw std::runtime_error("envelope send requires Kiv Mail transport");
  }
  if (!engine.mail_sender()(std::string(recipient), envelope)) {
    throw std::runtime_error("cannot submit envelope to Kiv Mail");
  }
}

void submit_outbound_container(VedevezEngine& engine, const Container& container,
                               std::string_view key_text) {
  const std::string text = write_container(container);
  if (container.from_node != engine.node_id() || text.size() > kMaxOutboundContainerBytes) {
    throw std::runtime_error("invalid outbound container");
  }
  const bool has_mail = engine.has_mail_sender();
  record_container(engine, container, "outbound", container.container_id, "queued", "",
                   has_mail ? kTransportMail : kTransportProgramBus);
  if (has_mail) {
    submit_envelope(engine, container.to_node, text, key_text);
  } else {
    insert_finance_bus_event(engine, container, text);
  }
  set_container_status(engine, container, "submitted", "");
  log_container_activity(engine, container, "outbound");
}

void requeue_failed_mail(VedevezEngine& engine, std::string_view peer) {
  std::vector<std::string> texts;
  {
    Statement select(engine.db(),
                     "SELECT plaintext FROM containers WHERE direction = 'outbound' "
                     "AND to_node_id = ?1 AND status = 'queued' AND container_type IN "
                     "('DIRECT_TRANSFER', 'PAYMENT_AUTHORIZATION', 'PAYMENT_REQUEST', "
                     "'PAYMENT_CONFIRMED', 'PAYMENT_REJECTED', 'RECEIPT', 'REJECT', 'ORDER', "
                     "'ORDER_STATUS') ORDER BY created_at LIMIT ?2;");
    select.bind_text(1, peer);
    select.bind_int64(2, kRequeueLimit);
    while (select.step_row()) texts.push_back(select.column_text(0));
  }
  for (const std::string& text : texts) {
    const std::optional<Container> container = parse_container(text);
    if (container) submit_outbound_container(engine, *container, "");
  }
  if (engine.has_mail_sender()) {
    Statement reset(engine.bus(),
                    "UPDATE bus_messages SET status = 'pending', last_error = '' "
                    "WHERE direction = 'program_to_node' AND program_id = ?1 "
                    "AND command = 'send' AND peer_node_id = ?2 AND status = 'failed';");
    reset.bind_text(1, kMailProgramId);
    reset.bind_text(2, peer);
    reset.step_done();
  }
  request_mail_refresh(engine, peer);
}

}  // namespace vedevez
