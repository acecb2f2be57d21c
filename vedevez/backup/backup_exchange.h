#pragma once
// The BACKUP_* finance containers between an owner, the holder nodes that
// keep its backup (a node directory with vedevez_master.flag) and a node
// that recovers the owner's identity. The archive itself travels through
// the two nodes' stream spools (backup_stream.h); these containers agree
// on it: BACKUP_BEGIN, BACKUP_ACK and BACKUP_COMMIT move one archive, and
// BACKUP_ERROR fails the peer's transfer or request.

#include <cstdint>
#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;
struct Container;
struct EngineStartup;

// Handles one incoming container whose type begins with "BACKUP_" from
// `sender` (for a BACKUP_COMMIT made by the pump, the transfer's peer).
// Checks sender, backup_id and age first; nothing runs in a transaction,
// so a failure leaves what was written before it. Throws runtime errors
// with the refusal's text, `SqliteError` or file-system errors.
void handle_backup_container(VedevezEngine& engine, const Container& container,
                             const std::string& sender);

// Sends BACKUP_ACK with backup_id, next and transport "stream" to `peer`.
void send_backup_ack(VedevezEngine& engine, std::string_view peer, std::string_view backup_id,
                     std::int64_t next);

// The backup handler as dispatch calls it: errors other than database ones
// come out without local paths, since dispatch replies with their text.
void handle_backup_container_for_peer(VedevezEngine& engine, const Container& container,
                                      const std::string& sender);

}  // namespace vedevez
