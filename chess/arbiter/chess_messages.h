#pragma once
// Everything the chess program sends goes out as a program_to_node row of
// the program bus: a player's proposal, a clock receipt, the arbiter's
// repeat of a stored event. Also the ids those rows carry, the replays that
// rebuild a game from its journal, and a snapshot of a replica.
//
// The bus row is the model's ProgramMessage (the arbiter side calls it
// BusMessage).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chess/arbiter/run_context.h"
#include "chess/model/chess_bus.h"
#include "chess/model/chess_store.h"
#include "chess/model/game_records.h"

namespace chess {

// prefix, "-" and the stable hash of a monotonic clock reading in
// nanoseconds, a line feed and `text`. Two ids made in one process always
// differ, also for the same prefix and text.
std::string make_message_id(std::string_view prefix, std::string_view text);

// Queues one proposal of the local player to the game's arbiter. Prints
// "Chess action queued; ..." on success, one failure line otherwise.
bool submit_player_action(const RunContext& run, std::string_view chess_database_path,
                          std::string_view bus_path, std::string_view game_id,
                          std::string_view local_node_id, ActionType action_type, PieceType piece,
                          Square from_square, Square to_square, bool draw_offer);

// Queues `message`, except that a committed event of a game whose snapshot
// says finished is replaced by the arbiter's decision to the same peer
// (dated `message.created_at`). The store's or bus's error text unchanged
// on failure.
[[nodiscard]] bool send_chess_message(ChessStore& store, ChessBusStore& bus,
                                      const ProgramMessage& message, std::string* error = nullptr);

// Queues the local player's receipt for `event` to the arbiter when the
// event started the local player's clock; true also when none was due. The
// same receipt within one 30-second period of `now_ms` has the same id.
[[nodiscard]] bool send_clock_receipt(ChessBusStore& bus, const GameContract& contract,
                                      std::string_view local_node_id, const GameEvent& event,
                                      std::int64_t now_ms, std::string* error = nullptr);

// The arbiter queues its stored event `sequence` again to a player or a
// watching spectator. Exit code 0 or 1, with one line printed.
int rebroadcast_event(const RunContext& run, std::string_view chess_database_path,
                      std::string_view bus_path, std::string_view game_id, std::int64_t sequence,
                      std::string_view peer_node_id);

// The snapshot of the replica's game after `last_event` (see
// make_game_snapshot).
GameSnapshot make_replica_snapshot(const ReplicaState& replica, const GameEvent& last_event,
                                   std::int64_t now_ms);

// The game rebuilt from its stored contract and journal (live or
// archived). No value with "game not found" (or the load's own text), or
// "stored event replay failed: " and the rules engine's code.
std::optional<GameState> replay_stored_events(ChessStore& store, std::string_view game_id,
                                              std::string* error);
// The same as the replica of `local_node_id`.
std::optional<ReplicaState> replay_replica_events(ChessStore& store, std::string_view game_id,
                                                  std::string_view local_node_id,
                                                  std::string* error);

// The pieces of `text` between "|", empty ones included; one field for a
// text without "|".
std::vector<std::string> split_pipe_fields(std::string_view text);

}  // namespace chess
