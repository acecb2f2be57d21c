#pragma once
// The backup tables of vedevez_v2.sqlite and backup's share of the finance
// engine's start-up.

namespace vedevez {

class VedevezEngine;
struct EngineStartup;

// Creates backup_sessions, backup_requests, backup_inventory,
// backup_recovery_claims and backup_holder_keys when missing and adds the
// late columns backup_sessions.transport and backup_requests.sent; then
// binds every requester this node served a download to that download's
// owner (backup_recovery_claims) and marks the active transfers of the old
// 'mail-chunks' transport 'superseded'. Safe to repeat. Throws
// `SqliteError`.
void create_backup_schema(VedevezEngine& engine);

// Fills in backup's start-up step and the handler of the BACKUP_ containers.
void add_backup_startup(EngineStartup& startup);

}  // namespace vedevez
