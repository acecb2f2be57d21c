#pragma once
// The node's side of the program bus `program_bus.sqlite`: the file local
// programs and their node exchange messages through. This store owns the
// schema of `bus_messages`, `program_runtime` and `program_services`, the
// identifier rules every program follows, and every statement the node runs.
// Beside the shared indexes the node adds bus_chess_request_idx (a partial
// index of chess requests) for its own refresh recovery and expiry.
//
// Nothing here throws. Operations that can fail take an optional error place
// (may be null) and return false, 0, an empty text or nothing claimed. Times
// are Unix seconds passed in by the caller.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/store_connection.h"

namespace node {

// Program conversations and their commands.
inline constexpr std::string_view kMailProgramId = "org.kivnodes.mail";
inline constexpr std::string_view kVedevezProgramId = "org.kivnodes.vedevez";
inline constexpr std::string_view kChessProgramId = "org.kivnodes.chess";
inline constexpr std::string_view kMailSendCommand = "send";
inline constexpr std::string_view kMailRefreshCommand = "refresh";
inline constexpr std::string_view kVedevezCommand = "vedevez";
inline constexpr std::string_view kChessCommand = "chess";

// Words of the `direction`, `kind` and `status` columns.
inline constexpr std::string_view kNodeToProgram = "node_to_program";
inline constexpr std::string_view kProgramToNode = "program_to_node";
inline constexpr std::string_view kKindRequest = "request";
inline constexpr std::string_view kKindResponse = "response";
inline constexpr std::string_view kKindEvent = "event";
inline constexpr std::string_view kKindAck = "ack";

// Keys the node publishes in `program_runtime`.
inline constexpr std::string_view kRuntimeLocalNodeId = "local-node-id";
inline constexpr std::string_view kRuntimeMailBridge = "local_mail_bridge/v1";

// A chess list refresh claimed this long ago goes back to pending; a pending
// one older than this is completed as expired.
inline constexpr std::int64_t kListRefreshTimeoutSeconds = 60;

// One bus message as the node handles it; the same fields travel between
// nodes as "KIV-PROGRAM/1" text.
struct ProgramMessage {
  std::string message_id;
  std::string program_id;
  std::string command;
  std::string kind;
  std::string correlation_id;
  std::string game_id;
  std::string payload;

  bool operator==(const ProgramMessage&) const = default;
};

// The result of a claim. When `found` is false the other fields are empty.
struct ClaimedProgramMessage {
  bool found = false;
  ProgramMessage message;
  std::string peer_node_id;
  std::int64_t created_at = 0;  // as the program inserted it
};

// 1 to `max_length` characters, each an ASCII letter, digit, "-", ".", "/",
// ":" or "_".
bool is_bus_identifier(std::string_view text, std::size_t max_length);
// Exactly "request", "response", "event" or "ack".
bool is_bus_message_kind(std::string_view text);
// message_id and program_id up to 128, command up to 64, a valid kind,
// correlation_id and game_id empty or up to 128. The payload is not examined.
bool is_valid_program_message(const ProgramMessage& message);

// "node-" and the node id: the consumer id the node claims with.
std::string node_consumer_id(std::string_view node_id);

// The bus store. Any thread: every operation runs under the connection's
// mutex for its whole span, the claim's transaction included.
class ProgramBus {
 public:
  ProgramBus() = default;
  ProgramBus(const ProgramBus&) = delete;
  ProgramBus& operator=(const ProgramBus&) = delete;

  // Opens (closing first) and sets up WAL, synchronous NORMAL, a 5000 ms busy
  // timeout and the schema. A failed open reads "program bus open failed: ..."
  // and leaves the bus closed.
  [[nodiscard]] bool open_program_bus(const std::string& path, std::string* error = nullptr);
  void close_program_bus();
  // Does not wait for the mutex.
  bool is_program_bus_open() const { return connection_.is_open(); }

  // Claims the next pending program_to_node row for `consumer_id`: ordinary
  // messages first, then chess list refreshes; older first, then by id. Stale
  // list-refresh claims (claimed at or before now - 60) are put back and
  // pending ones created before now - 60 are expired in the same transaction.
  // A selected row whose identifiers break the rules is marked failed and the
  // next row is tried. With a non-empty `program_id` only that program's
  // rows are claimed.
  [[nodiscard]] ClaimedProgramMessage claim_next_program_message(std::string_view consumer_id,
                                                                 std::int64_t now,
                                                                 std::string* error = nullptr,
                                                                 std::string_view program_id = {});
  // Claimed -> completed. False when the row is not claimed (also the second time).
  [[nodiscard]] bool complete_program_message(std::string_view message_id, std::int64_t now,
                                              std::string* error = nullptr);
  // Claimed -> failed with `last_error`. False when the row is not claimed.
  [[nodiscard]] bool fail_program_message(std::string_view message_id, std::string_view last_error,
                                          std::string* error = nullptr);
  // Puts the program_to_node rows claimed by `consumer_id` back to pending
  // (rows a crashed run of that consumer never settled). Returns how many.
  std::int64_t release_claimed_program_messages(std::string_view consumer_id,
                                                std::string* error = nullptr);
  // Stores a message from `sender_node_id` as a pending node_to_program row.
  // A known message id leaves the stored row alone and still gives true.
  [[nodiscard]] bool enqueue_program_message(const ProgramMessage& message,
                                             std::string_view sender_node_id, std::int64_t now,
                                             std::string* error = nullptr);
  // Pending node_to_program rows of `command` and `kind`; 0 on any failure.
  std::int32_t count_pending_program_messages(std::string_view command, std::string_view kind,
                                              std::string* error = nullptr);
  // Id of the newest completed node_to_program row from the peer for the
  // program, or empty.
  std::string last_completed_message_for_peer(std::string_view peer_node_id,
                                              std::string_view program_id);
  // Key up to 64 identifier characters; value not empty.
  [[nodiscard]] bool set_program_runtime(std::string_view key, std::string_view value,
                                         std::int64_t now, std::string* error = nullptr);
  [[nodiscard]] bool record_program_service(std::string_view capability,
                                            std::string_view provider_node_id, std::string_view ip,
                                            std::uint16_t port, std::int64_t observed_at,
                                            std::string* error = nullptr);
  // Capability of the newest service row of the provider, or empty.
  std::string service_capability_of(std::string_view provider_node_id);

  // The shared connection, for statements on this file that other folders
  // own. Lock it with base::StoreLock for the whole of each use.
  base::StoreConnection& connection() { return connection_; }

 private:
  base::StoreConnection connection_;
};

// Writes "local-node-id" and then, only when that worked, "local_mail_bridge/v1"
// = "ready". What a node does right after opening its bus.
[[nodiscard]] bool publish_node_runtime(ProgramBus& bus, std::string_view node_id, std::int64_t now,
                                        std::string* error = nullptr);

}  // namespace node
