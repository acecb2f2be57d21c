// Verification of committed events against a replica or a bare state.

#include "chess/model/replica.h"

#include <stdexcept>
#include <string>

#include "chess/model/rules_engine.h"
#include "chess/model/start_position.h"

namespace chess {

namespace {

ActionResult refuse(std::string_view code, const GameState& state) {
  return ActionResult{false, std::string(code), state.state_hash};
}

ActionResult verify_event(GameState& state, const GameEvent& event, bool checked) {
  if (event.format_version < 2 || event.format_version > 4) {
    return refuse("unsupported_event_format", state);
  }
  if (event.arbiter_node_id != state.contract.arbiter_node_id) {
    return refuse("wrong_arbiter", state);
  }
  GameStateCore tried = state;
  ActionResult result = checked
                            ? apply_event_checked(tried, event.action, event.resulting_state_hash)
                            : apply_proposal(tried, event.action, false);
  if (!result.accepted) return result;
  if (event.action.action_type == ActionType::move &&
      event.action.notation != tried.last_notation) {
    return refuse("move_notation_mismatch", state);
  }
  if (event.action.action_type == ActionType::timeout && event.action.notation != tried.result) {
    return refuse("timeout_result_mismatch", state);
  }
  if (tried.state_hash != event.resulting_state_hash) {
    return refuse("resulting_hash_mismatch", state);
  }
  std::string code;
  if (!check_event_journal(state.history, event, &code)) return refuse(code, state);
  static_cast<GameStateCore&>(state) = std::move(tried);
  return result;
}

}  // namespace

ReplicaState make_replica_state(const GameContract& contract, std::string_view local_node_id) {
  ReplicaState replica;
  replica.game = init_game_from_contract(contract);
  if (local_node_id.empty()) throw std::invalid_argument("replica node id is empty");
  replica.local_node_id = std::string(local_node_id);
  return replica;
}

ActionResult apply_committed_event(ReplicaState& replica, const GameEvent& event) {
  return verify_event(replica.game, event, false);
}

ActionResult apply_event_to_game_state(GameState& state, const GameEvent& event) {
  return verify_event(state, event, true);
}

}  // namespace chess
