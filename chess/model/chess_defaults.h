#pragma once
// Small shared pieces the chess program relies on: the strict decimal
// number reader of chess messages and the snapshot of a game after its
// last committed event. Record presets are the default member values in
// game_records.h.

#include <cstdint>
#include <optional>
#include <string_view>

#include "chess/model/game_records.h"

namespace chess {

// The whole text as a decimal number with an optional leading '-' (no '+',
// no blanks); no value for anything left over or outside int64.
std::optional<std::int64_t> parse_int64_text(std::string_view text);

// The snapshot of `state` after `last_event`. The clock fields and
// created_at come from the event when its format_version is 4 or more;
// otherwise both times are the contract's initial_time_ms, both flags false
// and created_at is `now_ms` (Unix milliseconds).
GameSnapshot make_game_snapshot(const GameState& state, const GameEvent& last_event,
                                std::int64_t now_ms);

}  // namespace chess
