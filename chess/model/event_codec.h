#pragma once
// Proposal and committed-event texts.
//
// A proposal "VOZUZARU-PROPOSAL3" is 13 "|" fields: tag, game_id, sequence,
// event_id, action word, colour word, piece word, from square, to square,
// actor node id, base state hash, draw-offer flag, notation. The older
// "VOZUZARU-PROPOSAL2" (read only) has 11: no from square, no notation.
// A committed event "VOZUZARU4" is 21 fields: tag, the twelve action fields,
// resulting state hash, arbiter node id, white and black remaining ms, the
// two clock-started flags, active colour, created_at (Unix ms). The older
// "VOZUZARU3" (15 fields) and "VOZUZARU2" (13 fields, proposal-2 action
// fields) stop after the arbiter node id. Free-text fields are escaped.

#include <optional>
#include <string>
#include <string_view>

#include "chess/model/game_records.h"

namespace chess {

inline constexpr std::string_view kProposalTag2 = "VOZUZARU-PROPOSAL2";
inline constexpr std::string_view kProposalTag3 = "VOZUZARU-PROPOSAL3";
inline constexpr std::string_view kEventTag2 = "VOZUZARU2";
inline constexpr std::string_view kEventTag3 = "VOZUZARU3";
inline constexpr std::string_view kEventTag4 = "VOZUZARU4";

// The "VOZUZARU-PROPOSAL3" text of `action`.
std::string build_proposal(const GameAction& action);
// Reads either proposal format. No value for a malformed text, with
// "invalid_proposal_format" or "invalid_proposal_field" in *error when
// given. Identifiers and hashes are left to the rules engine. Never throws.
std::optional<GameAction> parse_proposal(std::string_view text, std::string* error = nullptr);

// The "VOZUZARU4" text of `event`, whatever its format_version.
std::string build_event(const GameEvent& event);
// Reads formats 2, 3 and 4. No value for a malformed text, with
// "invalid_event_format", "invalid_event_field" or "invalid_event_clock" in
// *error when given. Never throws.
std::optional<GameEvent> parse_event(std::string_view text, std::string* error = nullptr);

}  // namespace chess
