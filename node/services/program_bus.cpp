// The program bus store.
//
// Row states of bus_messages, and the function behind each move:
//   pending  -> claimed    claim_next_program_message (attempts + 1)
//   claimed  -> completed  complete_program_message
//   claimed  -> failed     fail_program_message
//   pending  -> failed     claim_next_program_message, for a row whose
//                          identifiers break the rules (it would block the queue)
//   claimed  -> pending    claim, for a chess list refresh claimed >= 60 s ago
//   pending  -> completed  claim, for a chess list refresh pending > 60 s
//                          that did not come back from a stale claim
// Each claim runs recovery, expiry, selection and the claim itself in one
// BEGIN IMMEDIATE transaction, so two processes never claim one row and a
// crash leaves either all of it or none.

#include "node/services/program_bus.h"

#include <chrono>
#include <string>

#include "base/program_bus_schema.h"

namespace node {
namespace {

constexpr std::chrono::milliseconds kBusyTimeout{5000};
constexpr std::string_view kPragmaSynchronous = "PRAGMA synchronous=NORMAL;";

// Created in the order other programs expect: the shared tables of base,
// with the node's own indexes in between and after.
constexpr std::string_view kCompletedPeerIndex = R"(
CREATE INDEX IF NOT EXISTS bus_completed_peer_idx
  ON bus_messages (peer_node_id, program_id, completed_at DESC)
  WHERE direction = 'node_to_program' AND status = 'completed';
)";
// The claim's order whole, with message_id: rows a program inserts in one
// second share created_at, and bus_pending_idx alone leaves SQLite to read
// and sort every pending row of that second (payloads included) per claim.
constexpr std::string_view kPendingOrderIndex = R"(
CREATE INDEX IF NOT EXISTS bus_pending_order_idx
  ON bus_messages (direction, status, created_at, message_id);
)";
constexpr std::string_view kChessRequestIndex = R"(
CREATE INDEX IF NOT EXISTS bus_chess_request_idx ON bus_messages (status, created_at)
  WHERE direction = 'program_to_node' AND program_id = 'org.kivnodes.chess' AND
  command = 'chess' AND kind = 'request';
)";

// The five conditions that make a row a chess list refresh (status aside).
#define KIV_LIST_REFRESH_CONDITION                                           \
  "direction = 'program_to_node' AND program_id = 'org.kivnodes.chess' AND " \
  "command = 'chess' AND kind = 'request' AND "                              \
  "(payload LIKE 'VOZUZARU-OFFER-LIST/1|%' OR payload LIKE 'VOZUZARU-LIVE-GAMES/1|%')"

constexpr std::string_view kRecoveredError = "recovered expired refresh claim";
constexpr std::string_view kExpiredError = "expired list refresh";

// Recovery and expiry walk only the chess requests (bus_chess_request_idx, an
// addition of the node's that other programs never rely on); the planner
// would otherwise take bus_pending_idx and read every stale pending row of
// every program on each claim.
constexpr std::string_view kRecoverStaleClaims =
    "UPDATE bus_messages INDEXED BY bus_chess_request_idx SET status = 'pending', "
    "claimed_at = NULL, consumer_id = '', last_error = ?2 WHERE status = 'claimed' AND "
    "COALESCE(claimed_at, created_at) <= ?1 "
    "AND " KIV_LIST_REFRESH_CONDITION ";";

constexpr std::string_view kExpireListRefreshes =
    "UPDATE bus_messages INDEXED BY bus_chess_request_idx SET status = 'completed', "
    "completed_at = ?1, last_error = ?3 "
    "WHERE status = 'pending' AND created_at < ?2 AND last_error <> ?4 "
    "AND " KIV_LIST_REFRESH_CONDITION ";";

// The next row: every other message before any list refresh, then older
// before newer, then by id. Two statements give that order while each still
// walks bus_pending_order_idx in its order; one ORDER BY on the rank would
// sort every pending row on each claim.
#define KIV_SELECT_PENDING                                                                \
  "SELECT message_id, kind, program_id, command, correlation_id, peer_node_id, game_id, " \
  "payload, rowid, typeof(message_id) = 'text', created_at FROM bus_messages "            \
  "WHERE direction = 'program_to_node' AND status = 'pending' "                           \
  "AND (?1 = '' OR program_id = ?1) AND "
constexpr std::string_view kSelectNextOther = KIV_SELECT_PENDING
    "NOT (" KIV_LIST_REFRESH_CONDITION ") ORDER BY created_at, message_id LIMIT 1;";
constexpr std::string_view kSelectNextRefresh =
    KIV_SELECT_PENDING "(" KIV_LIST_REFRESH_CONDITION ") ORDER BY created_at, message_id LIMIT 1;";
#undef KIV_SELECT_PENDING

#undef KIV_LIST_REFRESH_CONDITION

constexpr std::string_view kClaimRow =
    "UPDATE bus_messages SET status = 'claimed', claimed_at = ?1, consumer_id = ?2, "
    "attempts = attempts + 1 WHERE message_id = ?3 AND status = 'pending';";

// By rowid: a row that another program stored without a usable message_id
// (NULL, a blob) must still be reachable.
constexpr std::string_view kFailPendingRow =
    "UPDATE bus_messages SET status = 'failed', last_error = ?2 "
    "WHERE rowid = ?1 AND status = 'pending';";

constexpr std::string_view kCompleteRow =
    "UPDATE bus_messages SET status = 'completed', completed_at = ?2 "
    "WHERE message_id = ?1 AND status = 'claimed';";

constexpr std::string_view kFailRow =
    "UPDATE bus_messages SET status = 'failed', last_error = ?2 "
    "WHERE message_id = ?1 AND status = 'claimed';";

constexpr std::string_view kReleaseClaims =
    "UPDATE bus_messages SET status = 'pending', claimed_at = NULL, consumer_id = '' "
    "WHERE direction = 'program_to_node' AND status = 'claimed' AND consumer_id = ?1;";

constexpr std::string_view kEnqueue =
    "INSERT INTO bus_messages (message_id, direction, kind, program_id, command, "
    "correlation_id, peer_node_id, game_id, payload, status, created_at) "
    "VALUES (?1, 'node_to_program', ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending', ?9) "
    "ON CONFLICT(message_id) DO NOTHING;";

constexpr std::string_view kCountPending =
    "SELECT COUNT(*) FROM bus_messages WHERE direction = 'node_to_program' AND "
    "status = 'pending' AND command = ?1 AND kind = ?2;";

// The literal direction and status let the planner use the partial index.
constexpr std::string_view kLastCompletedForPeer =
    "SELECT message_id FROM bus_messages INDEXED BY bus_completed_peer_idx "
    "WHERE direction = 'node_to_program' AND status = 'completed' AND peer_node_id = ?1 AND "
    "program_id = ?2 ORDER BY completed_at DESC, rowid DESC LIMIT 1;";

constexpr std::string_view kSetRuntime =
    "INSERT INTO program_runtime (key, value, updated_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at;";

constexpr std::string_view kRecordService =
    "INSERT INTO program_services (capability, provider_node_id, ip, port, observed_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(capability, provider_node_id) DO UPDATE SET "
    "ip = excluded.ip, port = excluded.port, observed_at = excluded.observed_at;";

constexpr std::string_view kServiceCapability =
    "SELECT capability FROM program_services WHERE provider_node_id = ?1 "
    "ORDER BY observed_at DESC LIMIT 1;";

constexpr std::string_view kInvalidRowMetadata = "invalid Programs message metadata";
constexpr std::string_view kInvalidRowPeer = "invalid Programs peer node id";

constexpr std::size_t kMaxIdLength = 128;
constexpr std::size_t kMaxCommandLength = 64;

bool is_bus_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '_';
}

bool is_optional_identifier(std::string_view text) {
  return text.empty() || is_bus_identifier(text, kMaxIdLength);
}

// Runs one UPDATE that changes a claimed row; true when exactly one changed.
bool settle_claimed_row(base::StoreConnection& connection, std::string_view sql,
                        std::string_view message_id, std::string_view text_value,
                        std::int64_t int_value, bool bind_int, std::string* error) {
  base::StoreLock lock(connection);
  base::StoreStatement statement(lock, sql, error);
  if (!statement.is_prepared()) return false;
  statement.bind_text(1, message_id);
  if (bind_int) {
    statement.bind_int64(2, int_value);
  } else {
    statement.bind_text(2, text_value);
  }
  if (statement.step(error) != base::StoreStep::done) return false;
  return base::store_changes(lock.handle()) == 1;
}

// The next pending row, other messages first, with its rowid and whether
// its message_id is stored as text (only then can the claim name it).
struct PendingRow {
  ClaimedProgramMessage claimed;
  std::int64_t rowid = 0;
  bool has_text_id = false;
};

// False when there is no pending row.
bool select_next_pending(base::StoreLock& lock, std::string_view program_id, PendingRow& row,
                         std::string* error) {
  for (std::string_view sql : {kSelectNextOther, kSelectNextRefresh}) {
    base::StoreStatement select(lock, sql, error);
    if (!select.is_prepared()) return false;
    select.bind_text(1, program_id);
    if (select.step(nullptr) != base::StoreStep::row) continue;
    ClaimedProgramMessage& claimed = row.claimed;
    ProgramMessage& m = claimed.message;
    m.message_id = base::column_store_text(select, 0);
    m.kind = base::column_store_text(select, 1);
    m.program_id = base::column_store_text(select, 2);
    m.command = base::column_store_text(select, 3);
    m.correlation_id = base::column_store_text(select, 4);
    claimed.peer_node_id = base::column_store_text(select, 5);
    m.game_id = base::column_store_text(select, 6);
    m.payload = base::column_store_text(select, 7);
    row.rowid = select.column_int64(8);
    row.has_text_id = select.column_int64(9) != 0;
    claimed.created_at = select.column_int64(10);
    return true;
  }
  return false;
}

}  // namespace

bool is_bus_identifier(std::string_view text, std::size_t max_length) {
  if (text.empty() || text.size() > max_length) return false;
  for (char c : text) {
    if (!is_bus_char(c)) return false;
  }
  return true;
}

bool is_bus_message_kind(std::string_view text) {
  return text == kKindRequest || text == kKindResponse || text == kKindEvent || text == kKindAck;
}

bool is_valid_program_message(const ProgramMessage& message) {
  return is_bus_identifier(message.message_id, kMaxIdLength) &&
         is_bus_identifier(message.program_id, kMaxIdLength) &&
         is_bus_identifier(message.command, kMaxCommandLength) &&
         is_bus_message_kind(message.kind) && is_optional_identifier(message.correlation_id) &&
         is_optional_identifier(message.game_id);
}

std::string node_consumer_id(std::string_view node_id) {
  std::string id = "node-";
  id += node_id;
  return id;
}

bool ProgramBus::open_program_bus(const std::string& path, std::string* error) {
  // The busy timeout comes first: a finance program may be creating the
  // same file at this moment.
  return connection_.open_with_setup(
      path, "program bus open failed",
      [](sqlite3* handle, std::string* setup_error) {
        if (!base::exec_store_sql(
                handle, "PRAGMA busy_timeout=" + std::to_string(kBusyTimeout.count()) + ";",
                setup_error) ||
            !base::switch_store_to_wal(handle, kBusyTimeout, setup_error)) {
          return false;
        }
        for (std::string_view sql :
             {kPragmaSynchronous, base::kBusMessagesSchema, kCompletedPeerIndex,
              base::kBusProgramTablesSchema, kChessRequestIndex, kPendingOrderIndex}) {
          if (!base::exec_store_sql(handle, sql, setup_error)) return false;
        }
        return true;
      },
      error);
}

void ProgramBus::close_program_bus() { connection_.close(); }

ClaimedProgramMessage ProgramBus::claim_next_program_message(std::string_view consumer_id,
                                                             std::int64_t now, std::string* error,
                                                             std::string_view program_id) {
  if (!is_bus_identifier(consumer_id, kMaxIdLength)) return {};
  base::StoreLock lock(connection_);
  sqlite3* db = lock.handle();
  base::StoreTransaction transaction(db, error);
  if (!transaction.is_active()) return {};
  const std::int64_t cutoff = now - kListRefreshTimeoutSeconds;
  {
    base::StoreStatement recover(lock, kRecoverStaleClaims, error);
    if (!recover.is_prepared()) return {};
    recover.bind_int64(1, cutoff);
    recover.bind_text(2, kRecoveredError);
    if (recover.step(nullptr) != base::StoreStep::done) {
      base::set_store_error(error, base::store_error_text(db, "refresh claim recovery failed"));
      return {};
    }
  }
  {
    base::StoreStatement expire(lock, kExpireListRefreshes, nullptr);
    if (!expire.is_prepared()) return {};
    expire.bind_int64(1, now);
    expire.bind_int64(2, cutoff);
    expire.bind_text(3, kExpiredError);
    expire.bind_text(4, kRecoveredError);
    if (expire.step(nullptr) != base::StoreStep::done) return {};
  }
  // Each pass either claims a row, fails one bad row and looks again, or ends.
  for (;;) {
    PendingRow row;
    if (!select_next_pending(lock, program_id, row, error)) {
      (void)transaction.commit(error);
      return {};
    }
    ClaimedProgramMessage& claimed = row.claimed;
    const bool is_valid_message = row.has_text_id && is_valid_program_message(claimed.message);
    if (!is_valid_message || !is_bus_identifier(claimed.peer_node_id, kMaxIdLength)) {
      // Left pending, this row would stay first and block every row behind it.
      base::StoreStatement fail(db, kFailPendingRow, nullptr);
      if (!fail.is_prepared()) return {};
      fail.bind_int64(1, row.rowid);
      fail.bind_text(2, is_valid_message ? kInvalidRowPeer : kInvalidRowMetadata);
      if (fail.step(nullptr) != base::StoreStep::done || base::store_changes(db) != 1) return {};
      continue;
    }
    base::StoreStatement claim(lock, kClaimRow, nullptr);
    if (!claim.is_prepared()) return {};
    claim.bind_int64(1, now);
    claim.bind_text(2, consumer_id);
    claim.bind_text(3, claimed.message.message_id);
    if (claim.step(nullptr) != base::StoreStep::done || base::store_changes(db) != 1) return {};
    if (!transaction.commit(error)) return {};
    claimed.found = true;
    return claimed;
  }
}

bool ProgramBus::complete_program_message(std::string_view message_id, std::int64_t now,
                                          std::string* error) {
  return settle_claimed_row(connection_, kCompleteRow, message_id, {}, now, true, error);
}

bool ProgramBus::fail_program_message(std::string_view message_id, std::string_view last_error,
                                      std::string* error) {
  return settle_claimed_row(connection_, kFailRow, message_id, last_error, 0, false, error);
}

std::int64_t ProgramBus::release_claimed_program_messages(std::string_view consumer_id,
                                                          std::string* error) {
  if (!is_bus_identifier(consumer_id, kMaxIdLength)) return 0;
  base::StoreLock lock(connection_);
  if (lock.handle() == nullptr) {
    base::set_store_error(error, "program bus is not open");
    return 0;
  }
  base::StoreStatement release(lock.handle(), kReleaseClaims, error);
  if (!release.is_prepared()) return 0;
  release.bind_text(1, consumer_id);
  if (release.step(error) != base::StoreStep::done) return 0;
  return base::store_changes(lock.handle());
}

bool ProgramBus::enqueue_program_message(const ProgramMessage& message,
                                         std::string_view sender_node_id, std::int64_t now,
                                         std::string* error) {
  if (!is_valid_program_message(message) || !is_bus_identifier(sender_node_id, kMaxIdLength)) {
    return false;
  }
  base::StoreLock lock(connection_);
  base::StoreStatement insert(lock, kEnqueue, error);
  if (!insert.is_prepared()) return false;
  if (!insert.bind_all_text({message.message_id, message.kind, message.program_id, message.command,
                             message.correlation_id, sender_node_id, message.game_id,
                             message.payload})) {
    base::set_store_error(error, base::store_error_text(lock.handle(), "SQL bind failed"));
    return false;
  }
  insert.bind_int64(9, now);
  return insert.step(error) == base::StoreStep::done;
}

std::int32_t ProgramBus::count_pending_program_messages(std::string_view command,
                                                        std::string_view kind, std::string* error) {
  if (!is_bus_identifier(command, kMaxCommandLength) || !is_bus_message_kind(kind)) {
    base::set_store_error(error, "invalid Programs pending-message filter");
    return 0;
  }
  base::StoreLock lock(connection_);
  if (lock.handle() == nullptr) {
    base::set_store_error(error, "program bus is not open");
    return 0;
  }
  base::StoreStatement count(lock.handle(), kCountPending, error);
  if (!count.is_prepared()) return 0;
  count.bind_text(1, command);
  count.bind_text(2, kind);
  if (count.step(nullptr) != base::StoreStep::row) {
    base::set_store_error(
        error, base::store_error_text(lock.handle(), "Programs pending-message count failed"));
    return 0;
  }
  return static_cast<std::int32_t>(count.column_int64(0));
}

std::string ProgramBus::last_completed_message_for_peer(std::string_view peer_node_id,
                                                        std::string_view program_id) {
  if (program_id.empty()) return {};
  base::StoreLock lock(connection_);
  if (lock.handle() == nullptr) return {};
  base::StoreStatement select(lock.handle(), kLastCompletedForPeer, nullptr);
  if (!select.is_prepared()) return {};
  select.bind_text(1, peer_node_id);
  select.bind_text(2, program_id);
  if (select.step(nullptr) != base::StoreStep::row) return {};
  return base::column_store_text(select, 0);
}

bool ProgramBus::set_program_runtime(std::string_view key, std::string_view value, std::int64_t now,
                                     std::string* error) {
  if (!is_bus_identifier(key, kMaxCommandLength) || value.empty()) return false;
  base::StoreLock lock(connection_);
  base::StoreStatement upsert(lock.handle(), kSetRuntime, error);
  if (!upsert.is_prepared()) return false;
  upsert.bind_text(1, key);
  upsert.bind_text(2, value);
  upsert.bind_int64(3, now);
  return upsert.step(error) == base::StoreStep::done;
}

bool ProgramBus::record_program_service(std::string_view capability,
                                        std::string_view provider_node_id, std::string_view ip,
                                        std::uint16_t port, std::int64_t observed_at,
                                        std::string* error) {
  if (!is_bus_identifier(capability, kMaxIdLength) ||
      !is_bus_identifier(provider_node_id, kMaxIdLength) || ip.empty() || port == 0) {
    return false;
  }
  base::StoreLock lock(connection_);
  base::StoreStatement upsert(lock.handle(), kRecordService, error);
  if (!upsert.is_prepared()) return false;
  upsert.bind_text(1, capability);
  upsert.bind_text(2, provider_node_id);
  upsert.bind_text(3, ip);
  upsert.bind_int64(4, port);
  upsert.bind_int64(5, observed_at);
  return upsert.step(error) == base::StoreStep::done;
}

std::string ProgramBus::service_capability_of(std::string_view provider_node_id) {
  base::StoreLock lock(connection_);
  if (lock.handle() == nullptr) return {};
  base::StoreStatement select(lock.handle(), kServiceCapability, nullptr);
  if (!select.is_prepared()) return {};
  select.bind_text(1, provider_node_id);
  if (select.step(nullptr) != base::StoreStep::row) return {};
  return base::column_store_text(select, 0);
}

bool publish_node_runtime(ProgramBus& bus, std::string_view node_id, std::int64_t now,
                          std::string* error) {
  if (!bus.set_program_runtime(kRuntimeLocalNodeId, node_id, now, error)) return false;
  return bus.set_program_runtime(kRuntimeMailBridge, "ready", now, error);
}

}  // namespace node
