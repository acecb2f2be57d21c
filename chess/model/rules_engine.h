#pragma once
// The rules engine: decides whether one action may be applied to a game and
// applies it, commits accepted actions as journal events, and re-applies
// committed events for replicas. Plays ordinary chess on the board kit and
// tamrin placements on the state's own cells. Pure functions of their
// arguments; any thread.

#include <string>
#include <vector>

#include "chess/model/game_records.h"

namespace chess {

// Applies `action` to `state`. On acceptance the code is "accepted" and
// state_hash the new hash; on rejection the code names the refusal and
// state_hash is the hash the state had before. May change `state` before it
// rejects, so callers pass a working copy and keep it only on acceptance.
// `evaluate_game_end` false skips every end-of-game test (board kit test,
// repetition count, post-placement checkmate). Throws only for memory
// exhaustion.
ActionResult apply_proposal(GameStateCore& state, const GameAction& action, bool evaluate_game_end);

// The arbiter's commit of one action with every end-of-game test on. On
// acceptance the state takes the new core, its history the event, and
// *event_out (when given) a copy of the event with the clock fields and
// created_at at their presets. A rejection leaves the state unchanged.
ActionResult commit_action(GameState& state, const GameAction& action,
                           GameEvent* event_out = nullptr);

// A player's proposal: timeout and technical_abort are refused with
// "arbiter_only_action"; everything else goes to commit_action.
ActionResult apply_player_proposal(GameState& state, const GameAction& action,
                                   GameEvent* event_out = nullptr);

// The arbiter's own action: only timeout and technical_abort go to
// commit_action; anything else is refused with "wrong_action_type".
ActionResult apply_arbiter_action(GameState& state, const GameAction& action,
                                  GameEvent* event_out = nullptr);

// Re-applies a committed action with end-of-game tests on; when that ends
// the game by threefold repetition without reaching `expected_hash`, the
// action is applied again to the original core with the tests off. Leaves
// `state` as apply_proposal left it: callers pass a working copy.
ActionResult apply_event_checked(GameStateCore& state, const GameAction& action,
                                 const std::string& expected_hash);

// True and a copy of `event` appended to `history` when the event continues
// the journal; otherwise false, the code in *code when given, and the
// history unchanged.
bool check_event_journal(std::vector<GameEvent>& history, const GameEvent& event,
                         std::string* code = nullptr);

}  // namespace chess
