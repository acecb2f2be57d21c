// The arbiter's handlers for running games: a player's action proposal
// (checked against the rules and the arbiter's clock, committed as the next
// journal event and sent to both players and every watching spectator),
// clock receipts, finish acknowledgements and white's cancellation before
// the first move.
//
// A player's clock runs only after the player acknowledged the event that
// gave it the move (last_started_at set by apply_clock_receipt); until then
// a proposal is charged no time and the clock scan's ten-minute rule
// applies instead.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "chess/arbiter/arbiter_internal.h"
#include "chess/arbiter/chess_messages.h"
#include "chess/model/arbiter_decision.h"
#include "chess/model/chess_defaults.h"
#include "chess/model/event_codec.h"
#include "chess/model/rules_engine.h"

namespace chess {
namespace {

// No notation of the game's rules comes near this; a longer one would
// make the game's final decision too large to be sent.
constexpr std::size_t kMaxNotationBytes = 64;

bool is_player(const GameContract& contract, std::string_view node_id) {
  return node_id == contract.white_node_id || node_id == contract.black_node_id;
}

// Queues "REJECT|code|hash" to the actor, re-sends the journal to a player
// who fell behind, and completes the request.
int reject_proposal(RequestContext& context, const GameAction& action, const GameState& state,
                    const ActionResult& result) {
  ArbiterEnv& env = context.env;
  const ProgramMessage& claimed = context.message;
  ProgramMessage reply = make_outgoing_chess_message(
      make_message_id("chess", claimed.message_id + result.code), "response", action.actor_node_id,
      claimed.game_id, "REJECT|" + result.code + "|" + result.state_hash, env.now());
  reply.correlation_id = claimed.message_id;
  std::string error;
  if (!env.bus.enqueue_bus_message(reply, &error)) {
    env.run.err << "rejection enqueue failed: " << error << '\n';
  }
  const bool is_behind = result.code == "wrong_sequence" || result.code == "state_mismatch" ||
                         result.code == "game_finished";
  if (is_behind && is_player(state.contract, action.actor_node_id)) {
    std::string load_error;
    const std::vector<GameEvent> events = env.store.load_game_events(claimed.game_id, &load_error);
    // Left claimed: a later run takes the request up again.
    if (!load_error.empty()) return 1;
    for (const GameEvent& event : events) {
      if (!queue_chess_reply(context, "event", action.actor_node_id, claimed.game_id,
                             build_event(event))) {
        return 1;
      }
    }
  }
  complete_chess_request(context);
  env.run.out << "Chess action rejected; code=" << result.code << '\n';
  return 0;
}

void report_ratings(RequestContext& context, const GameContract& contract) {
  ArbiterEnv& env = context.env;
  std::string error;
  const std::optional<RatingUpdate> update =
      env.store.update_qrb_rating(contract.game_id, contract.arbiter_node_id, env.now(), &error);
  if (!update) {
    env.run.err << "qrB calculation failed: " << error << '\n';
    return;
  }
  if (!update->updated) return;
  const std::string& white = contract.white_node_id;
  const std::string& black = contract.black_node_id;
  const bool sent =
      queue_public_profile(context, white, white) && queue_public_profile(context, white, black) &&
      queue_public_profile(context, black, white) && queue_public_profile(context, black, black);
  if (!sent) env.run.err << "qrB profile fanout failed: " << context.error << '\n';
  env.run.out << "qrB updated; white=" << update->white_before << "->" << update->white_after
              << " black=" << update->black_before << "->" << update->black_after << '\n';
}

}  // namespace

void stamp_event_clocks(const std::optional<GameSnapshot>& latest, const GameContract& contract,
                        const GameState& state, bool active, bool running, Colour colour,
                        std::int64_t elapsed_ms, std::int64_t now_ms, GameEvent& event) {
  if (latest) {
    event.white_remaining_ms = latest->white_time_ms;
    event.black_remaining_ms = latest->black_time_ms;
    event.white_clock_started = latest->white_clock_started;
    event.black_clock_started = latest->black_clock_started;
  } else {
    event.white_remaining_ms = contract.initial_time_ms;
    event.black_remaining_ms = contract.initial_time_ms;
    event.white_clock_started = false;
    event.black_clock_started = false;
  }
  std::int64_t& mover =
      colour == Colour::black ? event.black_remaining_ms : event.white_remaining_ms;
  if (running) mover = std::max<std::int64_t>(0, mover - elapsed_ms);
  const ActionType type = event.action.action_type;
  if (active && (type == ActionType::placement || type == ActionType::move)) {
    mover += contract.increment_ms;
  }
  event.created_at = now_ms;
  event.active_color.clear();
  if (game_phase(state) == GamePhase::finished) return;
  // Each player's first move is not timed.
  if (game_board_ply(state) >= 2) event.white_clock_started = true;
  if (game_board_ply(state) >= 3) event.black_clock_started = true;
  const Colour next = game_side_to_move(state);
  const bool next_started =
      next == Colour::white ? event.white_clock_started : event.black_clock_started;
  if (next_started) event.active_color = std::string(colour_name(next));
}

bool fan_out_event(ArbiterEnv& env, const GameContract& contract, const GameEvent& event,
                   std::vector<std::string> spectators, std::string_view correlation_id,
                   std::size_t* recipient_count, std::string* failed_recipient,
                   std::string* error) {
  std::vector<std::string> recipients = std::move(spectators);
  recipients.push_back(contract.white_node_id);
  recipients.push_back(contract.black_node_id);
  std::sort(recipients.begin(), recipients.end());
  recipients.erase(std::unique(recipients.begin(), recipients.end()), recipients.end());
  if (recipient_count) *recipient_count = recipients.size();
  const std::string payload = build_event(event);
  for (const std::string& recipient : recipients) {
    ProgramMessage message =
        make_outgoing_chess_message(make_message_id("chess", event.action.event_id + recipient),
                                    "event", recipient, event.action.game_id, payload, env.now());
    message.correlation_id = std::string(correlation_id);
    if (!send_chess_message(env.store, env.bus, message, error)) {
      if (failed_recipient) *failed_recipient = recipient;
      return false;
    }
  }
  return true;
}

int handle_action_proposal(RequestContext& context) {
  ArbiterEnv& env = context.env;
  const ProgramMessage& claimed = context.message;
  std::string error;
  const std::optional<GameAction> proposal = parse_proposal(claimed.payload, &error);
  const bool is_taken = proposal && proposal->action_type != ActionType::timeout &&
                        proposal->action_type != ActionType::technical_abort &&
                        claimed.kind == "request" && claimed.command == kChessCommand &&
                        claimed.game_id == proposal->game_id &&
                        context.sender() == proposal->actor_node_id;
  if (!is_taken) {
    return fail_chess_request(
        context, "invalid Chess proposal: ", error.empty() ? "envelope mismatch" : error);
  }
  std::optional<GameState> state = replay_stored_events(env.store, claimed.game_id, &error);
  if (!state) return fail_chess_request(context, "arbiter game restore failed: ", error);
  const std::optional<GameSnapshot> latest = env.store.load_game_snapshot(claimed.game_id, &error);
  if (!error.empty()) return fail_chess_request(context, "clock snapshot load failed: ", error);
  const std::optional<AuthoritativeClock> clock =
      env.store.load_authoritative_clock(claimed.game_id, &error);
  if (!clock || !error.empty()) {
    return fail_chess_request(
        context, "authoritative clock load failed: ", error.empty() ? "clock not found" : error);
  }

  const std::int64_t now_ms = env.now_ms();
  const bool is_white = proposal->color == Colour::white;
  const bool active = clock->active_color == colour_name(proposal->color) &&
                      (is_white ? clock->white_started : clock->black_started);
  const bool running = active && clock->last_started_at.has_value();
  const std::int64_t remaining = is_white ? clock->white_remaining_ms : clock->black_remaining_ms;
  const std::int64_t elapsed =
      running ? std::max<std::int64_t>(0, now_ms - *clock->last_started_at) : 0;

  GameAction action = *proposal;
  const bool is_late = running && elapsed >= remaining;
  if (is_late) {
    action.action_type = ActionType::timeout;
    action.event_id = make_message_id("timeout", action.game_id + action.actor_node_id);
    action.notation.clear();
    action.draw_offer = false;
  }
  if (action.notation.size() > kMaxNotationBytes) {
    return reject_proposal(context, action, *state,
                           ActionResult{false, "notation_too_long", game_state_hash(*state)});
  }
  GameEvent event;
  const ActionResult result = is_late ? apply_arbiter_action(*state, action, &event)
                                      : apply_player_proposal(*state, action, &event);
  if (!result.accepted) return reject_proposal(context, action, *state, result);

  const GameContract& contract = state->contract;
  stamp_event_clocks(latest, contract, *state, active, running, action.color,
                     is_late ? remaining : elapsed, env.now_ms(), event);
  if (is_late) (is_white ? event.white_remaining_ms : event.black_remaining_ms) = 0;
  state->history.back() = event;
  const GameSnapshot snapshot = make_game_snapshot(*state, event, event.created_at);
  std::vector<std::string> spectators = env.store.list_watching_spectators(claimed.game_id, &error);
  if (!error.empty()) return fail_chess_request(context, "spectator list failed: ", error);
  if (!env.store.store_committed_event(event, snapshot, &error)) {
    return fail_chess_request(context, "arbiter commit storage failed: ", error);
  }
  std::size_t recipient_count = 0;
  std::string failed;
  if (!fan_out_event(env, contract, event, std::move(spectators), claimed.message_id,
                     &recipient_count, &failed, &error)) {
    return fail_chess_request(context, "commit fanout failed for " + failed + ": ", error);
  }
  if (!snapshot.result.empty()) report_ratings(context, contract);
  complete_chess_request(context);
  env.run.out << "Chess event committed; sequence=" << event.action.sequence
              << " recipients=" << recipient_count << " hash=" << event.resulting_state_hash
              << '\n';
  return 0;
}

int handle_clock_receipt(RequestContext& context) {
  ArbiterEnv& env = context.env;
  const ProgramMessage& claimed = context.message;
  std::string error;
  const std::optional<ClockReceipt> receipt = parse_clock_receipt(claimed.payload, &error);
  if (!receipt || receipt->game_id != claimed.game_id ||
      receipt->player_node_id != context.sender()) {
    env.run.err << "invalid Chess clock receipt: " << (error.empty() ? "envelope mismatch" : error)
                << '\n';
  } else if (!env.store.apply_clock_receipt(*receipt, env.now_ms(), &error)) {
    env.run.err << "Chess clock receipt ignored: " << error << '\n';
  } else if (claimed.kind == "request" && !queue_chess_reply(context, "response", context.sender(),
                                                             claimed.game_id, "OK|clock_receipt")) {
    env.run.err << "clock receipt response queue failed: " << context.error << '\n';
  }
  complete_chess_request(context);
  return 0;
}

int handle_finish_ack(RequestContext& context) {
  ArbiterEnv& env = context.env;
  const ProgramMessage& claimed = context.message;
  const std::optional<ClockReceipt> ack = parse_finished_ack(claimed.payload);
  if (ack && ack->game_id == claimed.game_id && ack->player_node_id == context.sender()) {
    std::string error;
    (void)env.store.acknowledge_finish_delivery(*ack, env.now(), &error);
  }
  complete_chess_request(context);
  return 0;
}

std::string cancellation_payload(std::string_view game_id, std::string_view offer_id,
                                 bool is_reopened, std::string_view creator,
                                 std::string_view player, std::string_view reason) {
  std::string text = "VOZUZARU-GAME-CANCELLED/1|";
  for (std::string_view field :
       {game_id, offer_id, std::string_view(is_reopened ? "1" : "0"), creator, player, reason}) {
    text += field;
    text += '|';
  }
  text.pop_back();
  return text;
}

int handle_game_cancel(RequestContext& context) {
  ArbiterEnv& env = context.env;
  const std::string_view rest = rest_after(context.message.payload, kGameCancelPrefix);
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return reject_chess_request(context, "invalid_game_cancel");
  const std::string game_id(rest.substr(0, bar));
  const std::string requester(rest.substr(bar + 1));
  std::string error;
  const std::optional<UnstartedGame> game = env.store.load_unstarted_game(game_id, &error);
  if (!game || game->canonical_sequence != 0 || requester != context.sender() ||
      requester != game->white_player_id) {
    return reject_chess_request(context, "game_cannot_be_cancelled");
  }
  const std::string payload =
      cancellation_payload(game_id, game->offer_id, false, game->creator_player_id,
                           game->black_player_id, "white_cancelled");
  error.clear();
  if (!env.store.cancel_unstarted_game(game_id, false, "", &error, payload)) {
    return reject_chess_request(context, error.empty() ? "game_cancel_failed" : error);
  }
  for (const std::string& player : {game->white_player_id, game->black_player_id}) {
    if (!queue_chess_reply(context, "event", player, game_id, payload)) {
      return fail_chess_request(context, "game cancellation fanout failed: ", context.error);
    }
  }
  complete_chess_request(context);
  env.run.out << "Chess game cancelled by white; game=" << game_id << '\n';
  return 0;
}

}  // namespace chess
