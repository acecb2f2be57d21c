#pragma once
// The tables of program_bus.sqlite that every program creates when it opens
// the bus first: the node, the finance programs and the chess program. The
// node adds indexes of its own (node/services/program_bus.cpp).

#include <string_view>

namespace base {

// bus_messages and its pending index.
inline constexpr std::string_view kBusMessagesSchema = R"sql(
CREATE TABLE IF NOT EXISTS bus_messages (
  message_id TEXT PRIMARY KEY,
  direction TEXT NOT NULL CHECK (direction IN ('node_to_program', 'program_to_node')),
  kind TEXT NOT NULL CHECK (kind IN ('request', 'response', 'event', 'ack')),
  program_id TEXT NOT NULL,
  command TEXT NOT NULL,
  correlation_id TEXT NOT NULL DEFAULT '',
  peer_node_id TEXT NOT NULL DEFAULT '',
  game_id TEXT NOT NULL DEFAULT '',
  payload TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending'
    CHECK (status IN ('pending', 'claimed', 'completed', 'failed')),
  created_at INTEGER NOT NULL,
  claimed_at INTEGER,
  completed_at INTEGER,
  consumer_id TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS bus_pending_idx ON bus_messages (direction, status, created_at);
)sql";

// program_runtime and program_services.
inline constexpr std::string_view kBusProgramTablesSchema = R"sql(
CREATE TABLE IF NOT EXISTS program_runtime (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS program_services (
  capability TEXT NOT NULL,
  provider_node_id TEXT NOT NULL,
  ip TEXT NOT NULL,
  port INTEGER NOT NULL,
  observed_at INTEGER NOT NULL,
  PRIMARY KEY (capability, provider_node_id)
);
)sql";

}  // namespace base
