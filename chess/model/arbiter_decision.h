#pragma once
// The arbiter's decision on a finished game: one self-contained text with
// the contract, the final position and clocks, the result, the game record,
// the final board with the pieces still in reserve and the whole journal;
// and the finished acknowledgement a player sends back.
//
// "VOZUZARU-DECISION/1" has 27 "|" fields: tag, hex contract message
// (origin "-"), sequence, board_ply, hex state hash, hex result, hex
// termination reason, the 64 board letters, hex game record, white and
// black time ms, created_at ms, the two clock-started flags, twelve reserve
// counts (white then black, king to pawn), and the hex of the event texts
// each followed by a line feed. Hex is lowercase, two digits per byte.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chess/model/game_records.h"
#include "chess/model/message_codec.h"

namespace chess {

inline constexpr std::string_view kDecisionTag = "VOZUZARU-DECISION/1";
inline constexpr std::string_view kFinishedAckTag = "VOZUZARU-FINISHED-ACK/1";
inline constexpr std::size_t kMaxDecisionBytes = 4194304;

struct ArbiterDecision {
  GameContract contract;
  // side_to_move "finished"; created_at is the finish time in Unix ms.
  GameSnapshot final_snapshot;
  std::int64_t board_ply = 0;
  // 64 letters a1..h1, a2..h8: '.' empty, "KQRBNP" white, "kqrbnp" black.
  std::string board_cells;
  RemainingCounts reserve_counts{};
  // The committed event texts, in journal order.
  std::vector<std::string> event_payloads;
};

std::string build_decision(const ArbiterDecision& decision);
// No value for a text that does not read, with its message in *error:
// "decision too large", "invalid decision format", the contract messages,
// "invalid decision number", "decision sequence overflow", "invalid
// decision clock flags", "invalid reserve count", "odd hex field",
// "invalid hex field", "NUL in decision field", "invalid decision data".
// Never throws for a malformed text.
std::optional<ArbiterDecision> parse_decision(std::string_view text, std::string* error = nullptr);

// Lowercase hex to bytes; throws std::invalid_argument "odd hex field",
// "invalid hex field" or "NUL in decision field".
std::string decode_hex_field(std::string_view text);
// Decimal digits only, no sign, in range; throw std::invalid_argument
// "invalid decision number" otherwise.
std::int32_t parse_decision_int32(std::string_view text);
std::int64_t parse_decision_int64(std::string_view text);
std::uint64_t parse_decision_uint64(std::string_view text);

// The decision of a finished `state` with `snapshot` as its final snapshot,
// without event payloads.
ArbiterDecision make_arbiter_decision(const GameState& state, const GameSnapshot& snapshot);

// The clock-receipt layout under the finished acknowledgement tag.
std::string build_finished_ack(const ClockReceipt& receipt);
// Message "invalid Chess clock receipt" for anything else.
std::optional<ClockReceipt> parse_finished_ack(std::string_view text, std::string* error = nullptr);

// Bus message ids of the decision row to `recipient_node_id` and of the
// acknowledgement row from `local_node_id`: a repeat within one Unix
// minute gives the same id.
std::string decision_message_id(std::string_view game_id, std::string_view recipient_node_id,
                                std::string_view final_state_hash, std::int64_t unix_seconds);
std::string finished_ack_message_id(std::string_view game_id, std::string_view local_node_id,
                                    std::string_view final_state_hash, std::int64_t unix_seconds);

}  // namespace chess
