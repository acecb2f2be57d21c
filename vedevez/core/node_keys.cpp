// Node keys and the KEY exchange. A key row is current until another key of
// the same node and kind replaces it inside one immediate transaction, so
// at most one row of (node, kind) is current at any moment.

#include "vedevez/core/node_keys.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "vedevez/core/activity_log.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/mail_intake.h"
#include "vedevez/core/operation_journal.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

// The journal's kind for key rows: the word and an equals sign.
constexpr std::string_view kKeyOperationKind = "key=";

bool is_key_kind(std::string_view kind) {
  return kind == kKeyKindInternal || kind == kKeyKindExternal;
}

std::string own_or_new_key(std::string_view given, std::string_view kind) {
  return given.empty() ? random_hex_id(kind) : std::string(given);
}

// The own external key last sent to `recipient`; empty when none was.
std::string delivered_key(VedevezEngine& engine, std::string_view recipient) {
  Statement select(engine.db(),
                   "SELECT key_value FROM external_key_deliveries WHERE recipient_node_id = ?1;");
  select.bind_text(1, recipient);
  return select.step_row() ? select.column_text(0) : std::string();
}

Container key_container(VedevezEngine& engine, std::string_view target, std::string_view key) {
  Container container = new_outbound_container(engine, "KEY", target);
  container.fields["key"] = key;
  return container;
}

// What a KEY container carrying `key` to `target` is sealed with (see the
// header): the key the target was last sent, unless it holds `key` already.
std::string key_mail_seal(VedevezEngine& engine, std::string_view target, std::string_view key) {
  std::string delivered = delivered_key(engine, target);
  return !delivered.empty() && delivered != key ? delivered : engine.node_id();
}

// The form check of a key command's target, then its own refusal of the
// own id: a key mail to itself would wait in the outbox for good.
void require_key_target(const VedevezEngine& engine, std::string_view target,
                        std::string_view own_refusal) {
  require_node_id(target, "target_node_id");
  if (target == engine.node_id()) throw std::runtime_error(std::string(own_refusal));
}

}  // namespace

void store_node_key(VedevezEngine& engine, std::string_view node_id, std::string_view kind,
                    std::string_view key, std::int64_t valid_from, std::string_view received_from) {
  require_node_id(node_id, "key node_id");
  if (!is_key_kind(kind)) throw std::runtime_error("key kind must be internal or external");
  if (key.empty()) throw std::runtime_error("key must not be empty");
  const std::int64_t now = now_seconds();
  if (valid_from == 0) valid_from = now;

  sqlite3* db = engine.db();
  {
    ImmediateTransaction transaction(db);
    Statement retire(db,
                     "UPDATE node_keys SET is_current = 0, valid_to = ?3 "
                     "WHERE node_id = ?1 AND key_kind = ?2 AND is_current = 1;");
    retire.bind_text(1, node_id);
    retire.bind_text(2, kind);
    retire.bind_int64(3, valid_from);
    retire.step_done();
    Statement insert(db,
                     "INSERT INTO node_keys(key_id, node_id, key_kind, key_value, valid_from, "
                     "valid_to, is_current, received_from_node_id, created_at) "
                     "VALUES(?1, ?2, ?3, ?4, ?5, NULL, 1, ?6, ?7);");
    insert.bind_text(1, random_hex_id("key"));
    insert.bind_text(2, node_id);
    insert.bind_text(3, kind);
    insert.bind_text(4, key);
    insert.bind_int64(5, valid_from);
    insert.bind_text(6, received_from);
    insert.bind_int64(7, now);
    insert.step_done();
    transaction.commit();
  }

  const bool is_from_peer = !received_from.empty();
  append_operation(engine, kKeyOperationKind, node_id, "", 0, "", "", "active",
                   "kind=" + std::string(kind), is_from_peer ? "mail" : "local",
                   is_from_peer ? received_from : std::string_view(engine.node_id()));
  // The activity log is sealed with the own external key.
  if (node_id == engine.node_id() && kind == kKeyKindExternal) sync_activity_log(engine);
  // Mail sealed with the new key may be waiting in the inbox.
  retry_undecided_mail(engine);
}

void set_peer_node_key(VedevezEngine& engine, std::string_view node_id, std::string_view kind,
                       std::string_view key) {
  require_peer_node_id(node_id, engine.node_id(), "key node_id");
  store_node_key(engine, node_id, kind, key, 0, "");
}

std::string current_node_key(VedevezEngine& engine, std::string_view node_id,
                             std::string_view kind) {
  Statement select(engine.db(),
                   "SELECT key_value FROM node_keys "
                   "WHERE node_id = ?1 AND key_kind = ?2 AND is_current = 1;");
  select.bind_text(1, node_id);
  select.bind_text(2, kind);
  return select.step_row() ? select.column_text(0) : std::string();
}

std::vector<std::string> candidate_node_keys(VedevezEngine& engine, std::string_view node_id,
                                             std::int64_t stamp, std::string_view kind) {
  Statement select(engine.db(),
                   "SELECT key_value FROM node_keys WHERE node_id = ?1 AND key_kind = ?2 "
                   "ORDER BY CASE WHEN valid_from <= ?3 AND (valid_to IS NULL OR valid_to >= ?3) "
                   "THEN 0 ELSE 1 END, is_current DESC, valid_from DESC, rowid DESC;");
  select.bind_text(1, node_id);
  select.bind_text(2, kind);
  select.bind_int64(3, stamp);
  std::vector<std::string> keys;
  while (select.step_row()) keys.push_back(select.column_text(0));
  if (kind == kKeyKindExternal) keys.emplace_back(node_id);
  return keys;
}

std::string ensure_external_key(VedevezEngine& engine) {
  std::string key = current_node_key(engine, engine.node_id(), kKeyKindExternal);
  if (!key.empty()) return key;
  key = random_hex_id(kKeyKindExternal);
  store_node_key(engine, engine.node_id(), kKeyKindExternal, key, 0, "");
  return key;
}

bool is_key_delivered(VedevezEngine& engine, std::string_view recipient, std::string_view key) {
  Statement select(engine.db(),
                   "SELECT 1 FROM external_key_deliveries "
                   "WHERE recipient_node_id = ?1 AND key_value = ?2;");
  select.bind_text(1, recipient);
  select.bind_text(2, key);
  return select.step_row();
}

void record_key_delivery(VedevezEngine& engine, std::string_view recipient, std::string_view key) {
  Statement upsert(engine.db(),
                   "INSERT INTO external_key_deliveries(recipient_node_id, key_value, sent_at) "
                   "VALUES(?1, ?2, ?3) ON CONFLICT(recipient_node_id) DO UPDATE SET "
                   "key_value = excluded.key_value, sent_at = excluded.sent_at;");
  upsert.bind_text(1, recipient);
  upsert.bind_text(2, key);
  upsert.bind_int64(3, now_seconds());
  upsert.step_done();
}

std::string send_external_key(VedevezEngine& engine, std::string_view target) {
  require_key_target(engine, target, "key recipient is this node's own id");
  const std::string key = ensure_external_key(engine);
  const Container container = key_container(engine, target, key);
  submit_outbound_container(engine, container, key_mail_seal(engine, target, key));
  record_key_delivery(engine, target, key);
  append_operation(engine, kKeyOperationKind, target, "", 0, "", "", "sent", "kind=external",
                   "local", engine.node_id());
  return container.container_id;
}

int resend_external_keys(VedevezEngine& engine) {
  std::vector<std::string> recipients;
  {
    Statement select(engine.db(),
                     "SELECT recipient_node_id FROM external_key_deliveries "
                     "ORDER BY recipient_node_id;");
    while (select.step_row()) {
      // A rotation toward the own id once recorded a delivery to it.
      if (select.column_text(0) != engine.node_id()) recipients.push_back(select.column_text(0));
    }
  }
  for (const std::string& recipient : recipients) send_external_key(engine, recipient);
  return static_cast<int>(recipients.size());
}

std::string change_external_key(VedevezEngine& engine, std::string_view target,
                                std::string_view new_key) {
  require_key_target(engine, target, "key rotation target is this node's own id");
  if (new_key.empty()) throw std::runtime_error("new key must not be empty");
  if (current_node_key(engine, engine.node_id(), kKeyKindExternal).empty()) {
    throw std::runtime_error("run: key init");
  }
  const Container container = key_container(engine, target, new_key);
  // Not the current key: it went to whichever peer was rotated last, and
  // this target may hold an older one.
  submit_outbound_container(engine, container, key_mail_seal(engine, target, new_key));
  store_node_key(engine, engine.node_id(), kKeyKindExternal, new_key, 0, "");
  record_key_delivery(engine, target, new_key);
  return container.container_id;
}

void handle_key(VedevezEngine& engine, const Container& container, const std::string& sender,
                std::string_view envelope_key) {
  if (container.from_node != sender) throw std::runtime_error("key sender mismatch");
  const std::string& key = required_field(container, "key");
  // Anyone can seal with the public node id; only the holder of the key we
  // know may replace it.
  const std::string known = current_node_key(engine, sender, kKeyKindExternal);
  if (!known.empty() && key != known && envelope_key != known) {
    // Its key now opens the sender's mail (refused_external_keys): what
    // waits in the inbox sealed with it is tried at the next scan.
    retry_undecided_mail(engine);
    throw std::runtime_error(std::string(kKeyChangeRefused));
  }
  store_node_key(engine, sender, kKeyKindExternal, key, container.created_at, sender);
  record_vedevez_event(engine, "EXTERNAL_KEY_RECEIVED", sender, "key history updated");
}

// The newest arrivals first (rowids grow with each insert): the sender's own
// created_at could hold the places for good by dating refusals ahead.
std::vector<std::string> refused_external_keys(VedevezEngine& engine, std::string_view sender) {
  Statement select(engine.db(),
                   "SELECT plaintext FROM containers WHERE direction = 'inbound' "
                   "AND container_type = 'KEY' AND from_node_id = ?1 AND status = 'failed' "
                   "AND status_reason = ?2 ORDER BY rowid DESC LIMIT ?3;");
  select.bind_text(1, sender);
  select.bind_text(2, kKeyChangeRefused);
  select.bind_int64(3, kMaxRefusedKeysTried);
  std::vector<std::string> keys;
  while (select.step_row()) {
    const std::optional<Container> refused = parse_container(select.column_text(0));
    if (!refused) continue;
    const auto key = refused->fields.find("key");
    if (key == refused->fields.end() || key->second.empty()) continue;
    if (std::find(keys.begin(), keys.end(), key->second) == keys.end()) keys.push_back(key->second);
  }
  return keys;
}

void set_node_key(VedevezEngine& engine, std::string_view kind, std::string_view key) {
  const bool is_both = kind == "both";
  if (!is_both && !is_key_kind(kind)) {
    throw std::runtime_error("key kind must be internal, external, or both");
  }
  if (is_both || kind == kKeyKindExternal) {
    store_node_key(engine, engine.node_id(), kKeyKindExternal,
                   own_or_new_key(key, kKeyKindExternal), 0, "");
  }
  if (is_both || kind == kKeyKindInternal) {
    store_node_key(engine, engine.node_id(), kKeyKindInternal,
                   own_or_new_key(key, kKeyKindInternal), 0, "");
  }
}

void set_local_node_keys(VedevezEngine& engine, std::string_view external_key,
                         std::string_view internal_key) {
  store_node_key(engine, engine.node_id(), kKeyKindExternal,
                 own_or_new_key(external_key, kKeyKindExternal), 0, "");
  store_node_key(engine, engine.node_id(), kKeyKindInternal,
                 own_or_new_key(internal_key, kKeyKindInternal), 0, "");
}

}  // namespace vedevez
