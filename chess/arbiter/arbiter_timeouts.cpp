// The two timeout scans of every arbiter run. A game at sequence 0 or 1 is
// guarded by its first-move deadline: past it the game is removed and its
// offer re-opened (a paid game's offer is cancelled). From sequence 2 on
// the clock decides: a running clock that reached 0 ends the game by a
// timeout of the side to move, and a side that never acknowledged the event
// that gave it the move is technically aborted after ten minutes. Each scan
// handles at most one game per call; player input already waiting on the
// bus for a game is handled first.

#include <optional>
#include <string>
#include <vector>

#include "chess/arbiter/arbiter_internal.h"
#include "chess/arbiter/chess_messages.h"
#include "chess/model/chess_defaults.h"
#include "chess/model/message_codec.h"
#include "chess/model/rules_engine.h"

namespace chess {
namespace {

constexpr std::int64_t kSilenceAbortMs = 600000;
constexpr std::int64_t kSecondsLimit = 10000000000;
constexpr std::uint32_t kOfferListLimit = 500;

// Tells both players that their game was cancelled and sends each the open
// offers again.
int notify_cancellation(ArbiterEnv& env, const UnstartedGame& game, const std::string& payload) {
  std::string error;
  for (const std::string& recipient : {game.white_player_id, game.black_player_id}) {
    const ProgramMessage cancelled = make_outgoing_chess_message(
        make_message_id("chess", game.game_id + recipient + "cancelled"), "event", recipient,
        game.game_id, payload, env.now());
    if (!send_chess_message(env.store, env.bus, cancelled, &error)) {
      env.run.err << "first move cancellation fanout failed: " << error << '\n';
      return -1;
    }
    const std::vector<GameOffer> offers =
        env.store.list_open_offers(env.now(), recipient, kOfferListLimit, &error);
    if (!error.empty()) {
      env.run.err << "post-cancellation offer list failed: " << error << '\n';
      return -1;
    }
    const ProgramMessage list = make_outgoing_chess_message(
        make_message_id("chess", game.game_id + recipient + "cancelled-offers"), "response",
        recipient, "-", build_offer_list(offers), env.now());
    if (!env.bus.enqueue_bus_message(list, &error)) {
      env.run.err << "post-cancellation offer list enqueue failed: " << error << '\n';
      return -1;
    }
  }
  return 0;
}

}  // namespace

int scan_first_move_timeouts(ArbiterEnv& env) {
  std::string error;
  const std::vector<UnstartedGame> overdue =
      env.store.list_first_move_overdue_games(env.now(), 1, &error);
  if (!error.empty()) {
    env.run.err << "first move timeout scan failed: " << error << '\n';
    return -1;
  }
  if (overdue.empty()) return 0;
  const UnstartedGame& game = overdue.front();
  if (env.bus.has_pending_game_input(game.game_id, &error)) return 0;
  if (!error.empty()) return -1;
  const std::optional<GameContract> contract = env.store.load_game_contract(game.game_id, &error);
  const std::optional<std::string> local_node_id =
      env.bus.read_runtime_value(kRuntimeLocalNodeId, &error);
  if (!error.empty()) return -1;
  if (!contract || !local_node_id || contract->arbiter_node_id != *local_node_id) return 0;

  const bool reopen = contract->stake_coins == 0;
  const bool black_failed = game.canonical_sequence == 1;
  const std::string reason = black_failed ? "black_first_move_timeout" : "white_first_move_timeout";
  const std::string excluded = black_failed ? game.black_player_id : game.accepted_by_player_id;
  const std::string payload = cancellation_payload(game.game_id, game.offer_id, reopen,
                                                   game.creator_player_id, excluded, reason);
  if (!env.store.cancel_unstarted_game(game.game_id, reopen, excluded, &error, payload)) {
    env.run.err << "first move cancellation failed: " << error << '\n';
    return -1;
  }
  if (notify_cancellation(env, game, payload) < 0) return -1;
  env.run.out << "Chess game cancelled during first-move handshake; game=" << game.game_id
              << " offer reopened\n";
  return 1;
}

int scan_clock_timeouts(ArbiterEnv& env) {
  std::string error;
  const std::vector<std::string> game_ids = env.store.list_game_ids(&error);
  if (!error.empty()) {
    env.run.err << "timeout scan failed: " << error << '\n';
    return -1;
  }
  const std::int64_t now_ms = env.now_ms();
  for (const std::string& game_id : game_ids) {
    const std::optional<GameSnapshot> snapshot = env.store.load_game_snapshot(game_id, &error);
    if (!error.empty()) {
      env.run.err << "timeout snapshot load failed: " << error << '\n';
      return -1;
    }
    if (!snapshot || snapshot->side_to_move == "finished") continue;
    const std::optional<AuthoritativeClock> clock =
        env.store.load_authoritative_clock(game_id, &error);
    if (!error.empty()) {
      env.run.err << "authoritative clock load failed: " << error << '\n';
      return -1;
    }
    if (!clock) continue;
    const std::optional<Colour> side = parse_colour(snapshot->side_to_move);
    if (!side) continue;
    const bool is_white = *side == Colour::white;
    const bool started = is_white ? clock->white_started : clock->black_started;
    const std::int64_t remaining = is_white ? clock->white_remaining_ms : clock->black_remaining_ms;
    std::int64_t last_activity = snapshot->created_at;
    if (last_activity <= kSecondsLimit) last_activity *= 1000;

    const bool is_abort = snapshot->sequence >= 2 && !clock->last_started_at && last_activity > 0 &&
                          now_ms >= last_activity && now_ms - last_activity >= kSilenceAbortMs;
    const bool is_timeout = !is_abort && started && clock->last_started_at &&
                            now_ms - *clock->last_started_at >= remaining;
    if (!is_abort && !is_timeout) continue;

    const std::optional<GameReplica> replica = env.store.load_game_replica(game_id, &error);
    const std::optional<std::string> local_node_id =
        env.bus.read_runtime_value(kRuntimeLocalNodeId, &error);
    const std::optional<GameContract> contract = env.store.load_game_contract(game_id, &error);
    if (!error.empty()) return -1;
    if (!replica || replica->local_role != GameRole::arbiter || !local_node_id || !contract ||
        contract->arbiter_node_id != *local_node_id) {
      continue;
    }
    if (env.bus.has_pending_game_input(game_id, &error)) continue;
    if (!error.empty()) return -1;
    std::optional<GameState> state = replay_stored_events(env.store, game_id, &error);
    if (!state) {
      env.run.err << "timeout game restore failed: " << error << '\n';
      return -1;
    }

    GameAction action;
    action.action_type = is_abort ? ActionType::technical_abort : ActionType::timeout;
    action.game_id = game_id;
    action.event_id = make_message_id("timeout", game_id + snapshot->state_hash);
    action.sequence = game_event_sequence(*state) + 1;
    action.actor_node_id = is_white ? contract->white_node_id : contract->black_node_id;
    action.color = *side;
    action.base_state_hash = game_state_hash(*state);
    GameEvent event;
    const ActionResult result = apply_arbiter_action(*state, action, &event);
    if (!result.accepted) {
      env.run.err << "timeout commit rejected: " << result.code << '\n';
      return -1;
    }
    if (is_abort) {
      event.white_remaining_ms = snapshot->white_time_ms;
      event.black_remaining_ms = snapshot->black_time_ms;
      event.white_clock_started = snapshot->white_clock_started;
      event.black_clock_started = snapshot->black_clock_started;
      event.created_at = env.now_ms();
      event.active_color.clear();
    } else {
      stamp_event_clocks(snapshot, *contract, *state, true, true, *side, remaining, env.now_ms(),
                         event);
      (is_white ? event.white_remaining_ms : event.black_remaining_ms) = 0;
    }
    state->history.back() = event;
    std::vector<std::string> spectators = env.store.list_watching_spectators(game_id, &error);
    if (!error.empty()) {
      env.run.err << "timeout spectator list failed: " << error << '\n';
      return -1;
    }
    if (!env.store.store_committed_event(event, make_game_snapshot(*state, event, event.created_at),
                                         &error)) {
      env.run.err << "timeout storage failed: " << error << '\n';
      return -1;
    }
    if (!fan_out_event(env, *contract, event, std::move(spectators), event.action.event_id, nullptr,
                       nullptr, &error)) {
      env.run.err << "timeout fanout failed: " << error << '\n';
      return -1;
    }
    env.run.out << "Chess timeout committed; game=" << game_id << " expired=" << colour_name(*side)
                << " result=" << game_result(*state) << '\n';
    return 1;
  }
  return 0;
}

}  // namespace chess
