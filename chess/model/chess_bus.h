#pragma once
// The chess program's side of the program bus program_bus.sqlite: the only
// way it reaches its node and, through the nodes, the chess programs of
// other nodes. Every row of the conversation has program id
// "org.kivnodes.chess" and command "chess", and its payload is one chess
// message. This program claims only its own program's rows; finance rows
// are never touched.
//
// Nothing here throws for a database failure: an operation returns false
// or no value and writes one English message into the caller's error text
// when one is given (it never clears it on success). "now" is Unix seconds
// from the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/store_connection.h"

namespace chess {

inline constexpr std::string_view kChessProgramId = "org.kivnodes.chess";
inline constexpr std::string_view kChessCommand = "chess";
inline constexpr std::int32_t kChessBusSchemaVersion = 1;

// Consumer ids of the three kinds of runs that claim chess rows.
inline constexpr std::string_view kArbiterConsumerId = "kiv-chess-arbiter";
inline constexpr std::string_view kReplicaConsumerId = "kiv-chess-replica";
inline constexpr std::string_view kCliConsumerId = "kiv-chess-cli";

// program_runtime keys: the node's own id (written by the node) and the
// time of the last complete housekeeping (written here).
inline constexpr std::string_view kRuntimeLocalNodeId = "local-node-id";
inline constexpr std::string_view kRuntimeHousekeeping = "chess-housekeeping";

// Claims older than this go back to pending at the start of a run.
inline constexpr std::int64_t kStaleClaimSeconds = 30;
// Transient rows older than this are removed, at most this many per run.
inline constexpr std::int64_t kHousekeepingAgeSeconds = 86400;
inline constexpr std::int64_t kHousekeepingBatch = 5000;

enum class BusDirection : std::int32_t { node_to_program = 0, program_to_node = 1 };

// "node_to_program" or "program_to_node".
std::string_view bus_direction_text(BusDirection direction);
// Exactly one of the two words; anything else gives no value.
std::optional<BusDirection> parse_bus_direction(std::string_view text);

// One bus row as the chess program holds it. The presets are those of a
// new message of this program.
struct ProgramMessage {
  std::string message_id;  // the row's key, chosen by the writer
  BusDirection direction = BusDirection::node_to_program;
  std::string kind;  // "request", "response", "event" or "ack"
  std::string program_id = std::string(kChessProgramId);
  std::string command;
  std::string correlation_id;  // for a response, the request's message_id
  // program_to_node: where the row goes; node_to_program: where it came from.
  std::string peer_node_id;
  std::string game_id;  // empty when the message belongs to no game
  std::string payload;  // one chess message
  std::string status = "pending";
  std::int64_t created_at = 0;  // Unix seconds; not claimed before
  std::int32_t attempts = 0;    // claims so far
};

// A new message of the chess program: the presets above.
ProgramMessage init_chess_bus_message();
// A pending program_to_node row of command "chess" to `peer_node_id`,
// created at `now` (Unix seconds); the other fields keep their presets.
ProgramMessage make_outgoing_chess_message(std::string message_id, std::string_view kind,
                                           std::string_view peer_node_id, std::string_view game_id,
                                           std::string payload, std::int64_t now);

// The bus store over one program_bus.sqlite. Any thread: every operation
// holds the connection's mutex for its whole run.
class ChessBusStore {
 public:
  ChessBusStore() = default;
  ChessBusStore(const ChessBusStore&) = delete;
  ChessBusStore& operator=(const ChessBusStore&) = delete;

  // Opens (closing first) with the chess connection settings and
  // incremental auto-vacuum, and brings the bus schema to version 1 (a bus
  // the node made is completed). A newer bus is refused with "program bus
  // schema is newer than this application". On failure the store is closed.
  [[nodiscard]] bool open_bus_database(std::string_view path, std::string* error = nullptr);
  void close_bus_database();
  bool is_open() const { return connection_.is_open(); }

  // Inserts the row as pending. A row whose id exists is dropped, and so is
  // a list refresh request while an equal one to the same peer waits; both
  // still give true. Expired refresh claims are put back first.
  [[nodiscard]] bool enqueue_bus_message(const ProgramMessage& message,
                                         std::string* error = nullptr);
  // Claims the next due pending row of `direction` for `consumer_id`:
  // contracts first, then cancellations and decisions, then other events,
  // then requests and responses, list traffic last; older first within a
  // rank. Only rows of the chess program: any other `program_id` claims
  // nothing. The returned record has status "claimed" and its attempts
  // counted.
  std::optional<ProgramMessage> claim_next_chess_message(BusDirection direction,
                                                         std::string_view program_id,
                                                         std::string_view consumer_id,
                                                         std::int64_t now,
                                                         std::string* error = nullptr);
  // The same in plain order: the oldest due chess row of `direction`.
  std::optional<ProgramMessage> claim_bus_message(BusDirection direction,
                                                  std::string_view consumer_id, std::int64_t now,
                                                  std::string* error = nullptr);
  // Claimed -> completed; "bus message is not claimed" otherwise.
  [[nodiscard]] bool complete_bus_message(std::string_view message_id, std::int64_t now,
                                          std::string* error = nullptr);
  // Claimed -> pending again, due at `created_at` (a later time defers it).
  [[nodiscard]] bool requeue_chess_message(std::string_view message_id, std::int64_t created_at,
                                           std::string_view last_error,
                                           std::string* error = nullptr);
  // Claims of `direction` made at or before `cutoff` go back to pending,
  // keeping their attempts. Only chess rows.
  [[nodiscard]] bool recover_stale_claims(BusDirection direction, std::string_view program_id,
                                          std::int64_t cutoff, std::string* error = nullptr);
  // Chess list refresh requests that the node claimed 60 s or more ago and
  // did not settle go back to pending; *count (when given) the rows changed.
  [[nodiscard]] bool recover_expired_refresh_claims(std::int64_t now, std::int64_t* count = nullptr,
                                                    std::string* error = nullptr);
  // Once a day: deletes up to 5000 transient chess rows older than a day
  // (list requests and responses, completed public profiles); *count the
  // rows deleted. The day is marked done only when fewer than 5000 went,
  // so the next run takes the next batch.
  [[nodiscard]] bool run_chess_housekeeping(std::int64_t now, std::int64_t* count = nullptr,
                                            std::string* error = nullptr);
  // Incremental auto-vacuum and a full VACUUM; run with the node stopped.
  [[nodiscard]] bool compact_bus(std::string* error = nullptr);

  // The value of `key`, or no value when absent.
  std::optional<std::string> read_runtime_value(std::string_view key, std::string* error = nullptr);
  [[nodiscard]] bool publish_runtime_value(std::string_view key, std::string_view value,
                                           std::int64_t now, std::string* error = nullptr);

  // Whether player input for the game (a proposal, a clock receipt, a
  // cancel request) waits on the bus. True also when the query fails.
  bool has_pending_game_input(std::string_view game_id, std::string* error = nullptr);
  // The newest cancellation notice sent to `peer_node_id` for the game.
  std::optional<std::string> load_sent_cancellation(std::string_view game_id,
                                                    std::string_view peer_node_id,
                                                    std::string* error = nullptr);

 private:
  base::StoreConnection connection_;
};

}  // namespace chess
