#pragma once
// One replica run of a player's or spectator's node: takes at most one
// message of the arbiter from the bus (a committed event, the final
// decision or a response), checks it against the local contract and
// journal, re-applies an event with the local rules engine before storing
// it, answers with a clock receipt when the event started the local
// player's clock, and marks the message done.

#include <string_view>

#include "chess/arbiter/run_context.h"

namespace chess {

// Exit code: 0 when a message was handled or nothing waited, 1 on any
// failure (one line on the error stream). A message whose handling failed
// locally stays claimed and goes back to pending 30 s after its claim.
int run_replica_once(const RunContext& run, std::string_view chess_database_path,
                     std::string_view bus_path, std::string_view local_node_id);

}  // namespace chess
