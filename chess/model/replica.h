#pragma once
// Replicas: a node's own copy of a game that takes the arbiter's committed
// events only when its rules engine reproduces each one hash for hash.

#include <string_view>

#include "chess/model/game_records.h"

namespace chess {

// The start state of `contract` for `local_node_id` with an empty history.
// Throws std::invalid_argument "invalid game contract: " and the code for a
// contract that fails its check, then "replica node id is empty".
ReplicaState make_replica_state(const GameContract& contract, std::string_view local_node_id);

// Verifies `event` against the replica's game and, when accepted, advances
// the game by it. Re-applies without end-of-game tests. A rejection carries
// its code and the unchanged state's hash and leaves the replica as it was.
ActionResult apply_committed_event(ReplicaState& replica, const GameEvent& event);

// The same verification against a bare state, re-applying with
// apply_event_checked: how a game is rebuilt from its stored journal and
// how the events of an arbiter decision are replayed.
ActionResult apply_event_to_game_state(GameState& state, const GameEvent& event);

}  // namespace chess
