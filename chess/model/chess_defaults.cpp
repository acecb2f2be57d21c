#include "chess/model/chess_defaults.h"

#include <charconv>

#include "chess/model/canonical_text.h"

namespace chess {

std::optional<std::int64_t> parse_int64_text(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars takes an optional '-' but never '+' or blanks.
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

GameSnapshot make_game_snapshot(const GameState& state, const GameEvent& last_event,
                                std::int64_t now_ms) {
  GameSnapshot snapshot;
  snapshot.game_id = state.contract.game_id;
  snapshot.sequence = state.last_sequence;
  snapshot.position_text = format_game_record(state, state.history);
  snapshot.side_to_move = state.phase == GamePhase::finished
                              ? "finished"
                              : std::string(colour_name(state.side_to_move));
  snapshot.result = state.result;
  snapshot.termination_reason = state.termination_reason;
  snapshot.state_hash = state.state_hash;
  if (last_event.format_version >= 4) {
    snapshot.white_time_ms = last_event.white_remaining_ms;
    snapshot.black_time_ms = last_event.black_remaining_ms;
    snapshot.white_clock_started = last_event.white_clock_started;
    snapshot.black_clock_started = last_event.black_clock_started;
    snapshot.created_at = last_event.created_at;
  } else {
    snapshot.white_time_ms = state.contract.initial_time_ms;
    snapshot.black_time_ms = state.contract.initial_time_ms;
    snapshot.created_at = now_ms;
  }
  return snapshot;
}

}  // namespace chess
