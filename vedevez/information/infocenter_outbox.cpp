// The Infocenter's tables, its outbox and pump, and the field and number
// readers of its containers.
//
// A row is postponed before it is attempted, so a crash or a failure
// leaves it due later; it is deleted only after it was handed on, and the
// receivers drop a repeat by container id and sender. Failing rows wait
// 10 s, then twice as long after each further failure, at most an hour;
// ic_outbox_failures counts them and keeps the last reason, so the event
// journal gets one INFOCENTER_RETRY per change of reason, not one per try.

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "vedevez/core/clock.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/information/infocenter.h"
#include "vedevez/information/infocenter_internal.h"
#include "vedevez/information/information_startup.h"

namespace vedevez {
namespace {

constexpr int kRowsPerPass = 8;
constexpr std::int64_t kFirstRetrySeconds = 10;
constexpr std::int64_t kLongestRetrySeconds = 3600;

struct OutboxRow {
  std::string id;
  std::string payload;
};

std::string read_field(const Container& container, const std::string& name,
                       std::size_t max_bytes, const char* refusal) {
  const auto it = container.fields.find(name);
  if (it == container.fields.end() || it->second.size() > max_bytes ||
      it->second.find('\0') != std::string::npos) {
    ic_refuse(refusal);
  }
  return it->second;
}

void send_row(VedevezEngine& engine, const OutboxRow& row) {
  const std::optional<Container> container = parse_container(row.payload);
  if (!container) ic_refuse("Invalid Infocenter outbox");
  submit_outbound_container(engine, *container, "");
  sqlite3* db = engine.db();
  Statement remove(db, "DELETE FROM ic_outbox WHERE id=?;");
  remove.bind_text(1, row.id);
  remove.step_done();
  Statement submitted(db, "UPDATE ic_messages SET state='submitted' WHERE id=? AND state='queued';");
  submitted.bind_text(1, row.id);
  submitted.step_done();
  Statement forget(db, "DELETE FROM ic_outbox_failures WHERE id=?;");
  forget.bind_text(1, row.id);
  forget.step_done();
}

// Counts the failure, sets the row's next attempt and records the event
// when the reason is new for the row.
void record_failure(VedevezEngine& engine, const OutboxRow& row, const std::string& reason,
                    std::int64_t now) {
  sqlite3* db = engine.db();
  std::int64_t failures = 0;
  std::string last_reason;
  {
    Statement read(db, "SELECT failures,reason FROM ic_outbox_failures WHERE id=?;");
    read.bind_text(1, row.id);
    if (read.step_row()) {
      failures = read.column_int64(0);
      last_reason = read.column_text(1);
    }
  }
  const bool is_new_reason = failures == 0 || last_reason != reason;
  ++failures;
  std::int64_t delay = kFirstRetrySeconds;
  for (std::int64_t i = 1; i < failures && delay < kLongestRetrySeconds; ++i) delay *= 2;
  delay = std::min(delay, kLongestRetrySeconds);
  in_immediate_transaction(db, [&] {
    Statement count(db, "INSERT OR REPLACE INTO ic_outbox_failures VALUES(?,?,?);");
    count.bind_text(1, row.id);
    count.bind_int64(2, failures);
    count.bind_text(3, reason);
    count.step_done();
    Statement later(db, "UPDATE ic_outbox SET next_attempt=? WHERE id=?;");
    later.bind_int64(1, now + delay);
    later.bind_text(2, row.id);
    later.step_done();
    if (is_new_reason) record_vedevez_event(engine, "INFOCENTER_RETRY", row.id, reason);
  });
}

}  // namespace

Container ic_container(const VedevezEngine& engine, std::string_view type, std::string_view to,
                       std::string_view id_prefix, std::string_view id) {
  Container container;
  container.container_id = id.empty() ? random_hex_id(id_prefix) : std::string(id);
  container.type = type;
  container.from_node = engine.node_id();
  container.to_node = to;
  container.created_at = now_seconds();
  return container;
}

void require_other_peer(const VedevezEngine& engine, std::string_view peer, const char* message) {
  if (!is_peer_node_id(peer) || peer == engine.node_id()) ic_refuse(message);
}

std::string query_text(sqlite3* db, std::string_view sql, std::string_view a,
                       std::string_view b) {
  Statement query(db, sql);
  query.bind_text(1, a);
  if (!b.empty()) query.bind_text(2, b);
  return query.step_row() ? query.column_text(0) : std::string();
}

void create_ic_work_tables(VedevezEngine& engine) {
  exec_sql(engine.db(), infocenter_work_schema_text());
}

void create_infocenter_tables(VedevezEngine& engine) {
  create_ic_work_tables(engine);
  exec_sql(engine.db(), infocenter_schema_text());
}

void queue_ic_outbox(VedevezEngine& engine, const Container& container) {
  Statement insert(engine.db(), "INSERT OR IGNORE INTO ic_outbox(id,payload) VALUES(?,?);");
  insert.bind_text(1, container.container_id);
  insert.bind_text(2, write_container(container));
  insert.step_done();
}

void pump_ic_outbox(VedevezEngine& engine) {
  pump_ic_streams(engine);
  sqlite3* db = engine.db();
  const std::int64_t now = now_seconds();
  std::vector<OutboxRow> rows;
  {
    Statement due(db,
                  "SELECT id,payload FROM ic_outbox WHERE next_attempt<=? ORDER BY rowid LIMIT 8;");
    due.bind_int64(1, now);
    while (due.step_row()) rows.push_back({due.column_text(0), due.column_text(1)});
  }
  static_assert(kRowsPerPass == 8);
  for (const OutboxRow& row : rows) {
    {
      Statement postpone(db, "UPDATE ic_outbox SET next_attempt=? WHERE id=?;");
      postpone.bind_int64(1, now + kFirstRetrySeconds);
      postpone.bind_text(2, row.id);
      postpone.step_done();
    }
    try {
      send_row(engine, row);
    } catch (const std::exception& e) {
      record_failure(engine, row, e.what(), now);
    }
  }
}

std::string read_infocenter_field(const Container& container, const std::string& name,
                                  std::size_t max_bytes) {
  return read_field(container, name, max_bytes, "Invalid Infocenter field");
}

std::string read_work_field(const Container& container, const std::string& name,
                            std::size_t max_bytes) {
  return read_field(container, name, max_bytes, "Invalid work field");
}

bool is_peer_node_id(std::string_view text) { return is_lower_hex_node_id(text); }

std::int64_t parse_integer_text(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r'))) ++pos;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') {
    throw std::invalid_argument("invalid stoll argument");
  }
  const std::optional<LeadingInteger> number = read_leading_int64(text);
  if (!number) throw std::out_of_range("stoll argument out of range");
  if (number->used != text.size()) ic_refuse("Invalid integer");
  return number->value;
}

}  // namespace vedevez
