// The activity log: rows of activity_log_entries and the sealed lines of
// <node id>.vedevez.kiv.log, one per row, in the order they were logged.

#include "vedevez/core/activity_log.h"

#include <exception>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/files/files.h"
#include "platform/sync/mutex.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/envelope.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_database.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

constexpr unsigned kOwnerOnly = 0600;

platform::Mutex& activity_log_mutex() {
  static platform::Mutex mutex;
  return mutex;
}

bool is_never_logged(std::string_view type) {
  return type.starts_with("BACKUP_") || type.starts_with("PROTECTED_");
}

void remove_entry(VedevezEngine& engine, std::string_view entry_id) {
  Statement remove(engine.db(), "DELETE FROM activity_log_entries WHERE entry_id = ?1;");
  remove.bind_text(1, entry_id);
  remove.step_done();
}

}  // namespace

void append_activity_log(VedevezEngine& engine, std::string_view entry_id,
                         std::string_view entry_kind, std::string_view related_id,
                         std::string_view direction, std::string_view entry_text) {
  const std::string key = current_node_key(engine, engine.node_id(), kKeyKindExternal);
  if (key.empty()) return;
  const std::int64_t logged_at = now_seconds();
  const std::string envelope = wrap_envelope(engine.node_id(), logged_at, entry_text, key);

  Statement insert(engine.db(),
                   "INSERT OR IGNORE INTO activity_log_entries(entry_id, entry_kind, related_id, "
                   "direction, envelope_text, logged_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6);");
  insert.bind_text(1, entry_id);
  insert.bind_text(2, entry_kind);
  insert.bind_text(3, related_id);
  insert.bind_text(4, direction);
  insert.bind_text(5, envelope);
  insert.bind_int64(6, logged_at);
  insert.step_done();
  if (changes(engine.db()) == 0) return;

  bool is_written = false;
  {
    platform::MutexLock lock(activity_log_mutex());
    is_written = platform::files::append_file(vedevez_log_path(engine), envelope + "\n", nullptr,
                                              kOwnerOnly);
  }
  if (!is_written) {
    remove_entry(engine, entry_id);
    throw std::runtime_error("cannot append node activity .kiv.log");
  }
}

void format_container_activity(VedevezEngine& engine, const Container& container,
                               std::string_view direction) {
  if (is_never_logged(container.type)) return;
  const std::string entry_id = "container:" + std::string(direction) + ":" + container.container_id;
  append_activity_log(engine, entry_id, "container", container.container_id, direction,
                      write_container(container));
}

void log_container_activity(VedevezEngine& engine, const Container& container,
                            std::string_view direction) noexcept {
  try {
    format_container_activity(engine, container, direction);
  } catch (const std::exception& e) {
    std::cerr << "Container log warning: " << e.what() << '\n';
  }
}

void format_transaction_activity(VedevezEngine& engine, std::string_view transaction_id) {
  std::string text;
  {
    // Read and reset before the entry is written.
    Statement select(engine.db(),
                     "SELECT canonical_row, local_balance_after FROM transaction_rows "
                     "WHERE transaction_id = ?1;");
    select.bind_text(1, transaction_id);
    if (!select.step_row()) return;
    text = select.column_text(0) + "\tlocal_balance_after=" + select.column_text(1);
  }
  append_activity_log(engine, "tx:" + std::string(transaction_id), "transaction", transaction_id,
                      "local", text);
}

void log_transaction_activity(VedevezEngine& engine, std::string_view transaction_id) noexcept {
  try {
    format_transaction_activity(engine, transaction_id);
  } catch (const std::exception& e) {
    std::cerr << "Transaction log warning: " << e.what() << '\n';
  }
}

void sync_activity_log(VedevezEngine& engine) noexcept {
  try {
    // Without an external key nothing can be logged: the rows are not read.
    if (current_node_key(engine, engine.node_id(), kKeyKindExternal).empty()) return;
    // The ledger owns transaction_rows; an engine started without it has
    // no transactions to log.
    if (table_exists(engine.db(), "transaction_rows")) {
      std::vector<std::string> transactions;
      {
        Statement select(engine.db(),
                         "SELECT transaction_id FROM transaction_rows t WHERE NOT EXISTS "
                         "(SELECT 1 FROM activity_log_entries a "
                         "WHERE a.entry_id = 'tx:' || t.transaction_id) "
                         "ORDER BY occurred_at, transaction_id;");
        while (select.step_row()) transactions.push_back(select.column_text(0));
      }
      for (const std::string& id : transactions) log_transaction_activity(engine, id);
    }
    std::vector<std::pair<Container, std::string>> containers;
    {
      // Containers logged before, and those never logged, would be passed
      // over one by one; leaving them out here spares a seal for each at
      // every start.
      Statement select(engine.db(),
                       "SELECT plaintext, direction FROM containers c "
                       "WHERE status IN ('processed', 'submitted') "
                       "AND substr(container_type, 1, 7) <> 'BACKUP_' "
                       "AND substr(container_type, 1, 10) <> 'PROTECTED_' "
                       "AND NOT EXISTS (SELECT 1 FROM activity_log_entries a WHERE a.entry_id = "
                       "'container:' || c.direction || ':' || c.container_id) "
                       "ORDER BY created_at, container_id;");
      while (select.step_row()) {
        std::optional<Container> container = parse_container(select.column_text(0));
        if (container) containers.emplace_back(std::move(*container), select.column_text(1));
      }
    }
    for (const auto& [container, direction] : containers) {
      log_container_activity(engine, container, direction);
    }
  } catch (const std::exception& e) {
    std::cerr << "Transaction log sync warning: " << e.what() << '\n';
  }
}

}  // namespace vedevez
