// Mail requests on the program bus: the rows the node's mail bridge serves.

#include "vedevez/core/local_mail.h"

#include <memory>
#include <utility>

#include "platform/sync/mutex.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_database.h"

namespace vedevez {
namespace {

constexpr std::int64_t kRefreshWindowSeconds = 60;

bool is_sendable(std::string_view recipient, std::string_view payload) {
  return is_identifier(recipient, kMaxIdLength) && !payload.empty();
}

void open_bus(Database& bus, const std::filesystem::path& node_directory) {
  open_database(bus, (node_directory / kProgramBusFile).string());
  exec_sql(bus.get(), program_bus_schema_text());
}

void insert_send_row(sqlite3* bus, std::string_view recipient, std::string_view payload) {
  Statement insert(bus,
                   "INSERT INTO bus_messages(message_id, direction, kind, program_id, command, "
                   "correlation_id, peer_node_id, game_id, payload, status, created_at, "
                   "claimed_at, completed_at, consumer_id, attempts, last_error) "
                   "VALUES(?1, 'program_to_node', 'request', ?2, 'send', '', ?3, '', ?4, "
                   "'pending', ?5, NULL, NULL, '', 0, '');");
  insert.bind_text(1, random_hex_id("local-mail"));
  insert.bind_text(2, kMailProgramId);
  insert.bind_text(3, recipient);
  insert.bind_text(4, payload);
  insert.bind_int64(5, now_seconds());
  insert.step_done();
}

// The program-bus connection of one mail sender and its copies, opened at
// the first envelope and kept: a connection per envelope costs more than
// the row.
struct SenderBus {
  platform::Mutex mutex;
  Database db GUARDED_BY(mutex);
};

}  // namespace

std::string vedevez_mail_body(std::string_view envelope_text) {
  return std::string(kVedevezMailPrefix) + base64_encode(envelope_text);
}

std::optional<std::string> read_vedevez_mail_body(std::string_view body) {
  if (!body.starts_with(kVedevezMailPrefix)) return std::nullopt;
  return base64_decode(body.substr(kVedevezMailPrefix.size()));
}

bool send_via_local_mail(const std::filesystem::path& node_directory, std::string_view recipient,
                         std::string_view payload) {
  if (!is_sendable(recipient, payload)) return false;
  Database bus;
  open_bus(bus, node_directory);
  insert_send_row(bus.get(), recipient, payload);
  return true;
}

MailSender local_mail_sender(std::filesystem::path node_directory) {
  auto bus = std::make_shared<SenderBus>();
  return [directory = std::move(node_directory), bus](const std::string& recipient,
                                                      const std::string& envelope_text) {
    const std::string body = vedevez_mail_body(envelope_text);
    if (!is_sendable(recipient, body)) return false;
    platform::MutexLock lock(bus->mutex);
    if (!bus->db.is_open()) open_bus(bus->db, directory);
    insert_send_row(bus->db.get(), recipient, body);
    return true;
  };
}

void request_mail_refresh(VedevezEngine& engine, std::string_view peer) {
  if (!engine.has_mail_sender()) return;
  const std::int64_t now = now_seconds();
  Statement reoffer(engine.bus(),
                    "UPDATE bus_messages SET status = 'pending' "
                    "WHERE direction = 'program_to_node' AND program_id = ?1 "
                    "AND command = 'refresh' AND status = 'claimed' AND claimed_at < ?2;");
  reoffer.bind_text(1, kMailProgramId);
  reoffer.bind_int64(2, now - kRefreshWindowSeconds);
  reoffer.step_done();
  // One statement, so the test and the insert cannot be split by another
  // writer.
  Statement insert(engine.bus(),
                   "INSERT INTO bus_messages(message_id, direction, kind, program_id, command, "
                   "correlation_id, peer_node_id, game_id, payload, status, created_at) "
                   "SELECT ?1, 'program_to_node', 'request', ?2, 'refresh', '', ?3, '', '', "
                   "'pending', ?4 WHERE NOT EXISTS (SELECT 1 FROM bus_messages "
                   "WHERE program_id = ?2 AND command = 'refresh' "
                   "AND direction = 'program_to_node' AND peer_node_id = ?3 "
                   "AND (status IN ('pending', 'claimed') OR created_at > ?5));");
  insert.bind_text(1, random_hex_id("mail-refresh"));
  insert.bind_text(2, kMailProgramId);
  insert.bind_text(3, peer);
  insert.bind_int64(4, now);
  insert.bind_int64(5, now - kRefreshWindowSeconds);
  insert.step_done();
}

}  // namespace vedevez
