#pragma once
// The end of a game between nodes: the arbiter exports its decision on a
// finished game to each participant through the bus, and a participant
// imports a received decision into its own store and acknowledges it.

#include <cstdint>
#include <string>
#include <string_view>

#include "chess/model/chess_bus.h"
#include "chess/model/chess_store.h"

namespace chess {

// Queues the decision on a finished game to `recipient_node_id`. True and
// nothing queued while the game is not finished; false with "only the game
// arbiter may publish a decision" on a node that does not arbitrate it, or
// with the message of a store, a replay or the bus. A repeat within the same
// Unix minute (`now`, Unix seconds) queues nothing new.
[[nodiscard]] bool export_decision(ChessStore& store, ChessBusStore& bus, std::string_view game_id,
                                   std::string_view recipient_node_id, std::int64_t now,
                                   std::string* error = nullptr);

// Stores a claimed decision row from the game's arbiter and archives the
// game; as white or black it also creates a game it has not stored yet and
// queues the finished acknowledgement to the arbiter. A decision whose
// contract differs from the one held for the game is refused with
// "arbiter decision contract mismatch". `local_node_id` empty: the node's
// "local-node-id" runtime value.
[[nodiscard]] bool import_decision(ChessStore& store, ChessBusStore& bus,
                                   const ProgramMessage& message, std::int64_t now,
                                   std::string* error = nullptr,
                                   std::string_view local_node_id = {});

}  // namespace chess
