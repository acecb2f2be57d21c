// Decision export on the arbiter and import on a participant.

#include "chess/model/decision_exchange.h"

#include <stdexcept>

#include "chess/model/arbiter_decision.h"
#include "chess/model/canonical_text.h"
#include "chess/model/event_codec.h"
#include "chess/model/replica.h"
#include "chess/model/start_position.h"

namespace chess {
namespace {

// Snapshot times below this are whole seconds, not milliseconds.
constexpr std::int64_t kFirstMillisecondTime = 10000000000;

bool fail(std::string* error, std::string message) {
  base::set_store_error(error, message);
  return false;
}

// A chess event row from this node to `peer_node_id`.
ProgramMessage event_row(std::string message_id, std::string_view peer_node_id,
                         std::string_view game_id, std::string payload, std::int64_t now) {
  return make_outgoing_chess_message(std::move(message_id), "event", peer_node_id, game_id,
                                     std::move(payload), now);
}

}  // namespace

bool export_decision(ChessStore& store, ChessBusStore& bus, std::string_view game_id,
                     std::string_view recipient_node_id, std::int64_t now, std::string* error) {
  std::string local;
  const std::optional<GameSnapshot> stored = store.load_game_snapshot(game_id, &local);
  if (!local.empty()) return fail(error, local);
  if (!stored || stored->side_to_move != "finished") return true;  // nothing to decide yet

  const std::optional<GameContract> contract = store.load_game_contract(game_id, &local);
  const std::optional<GameReplica> replica = store.load_game_replica(game_id, &local);
  if (!local.empty()) return fail(error, local);
  if (!contract || !replica || replica->local_role != GameRole::arbiter) {
    return fail(error, "only the game arbiter may publish a decision");
  }
  const std::vector<GameEvent> events = store.load_game_events(game_id, &local);
  if (!local.empty()) return fail(error, local);
  GameState state;
  try {
    state = init_game_from_contract(*contract);
  } catch (const std::invalid_argument& e) {
    return fail(error, std::string("arbiter decision export: ") + e.what());
  }
  for (const GameEvent& event : events) {
    const ActionResult result = apply_event_to_game_state(state, event);
    if (!result.accepted) return fail(error, "arbiter decision export: " + result.code);
  }

  GameSnapshot final_snapshot = *stored;
  final_snapshot.position_text = format_game_record(state, state.history);
  final_snapshot.result = game_result(state);
  final_snapshot.termination_reason = game_termination_reason(state);
  if (!events.empty() && events.back().created_at > 0) {
    final_snapshot.created_at = events.back().created_at;
  } else if (final_snapshot.created_at < kFirstMillisecondTime) {
    final_snapshot.created_at *= 1000;
  }
  ArbiterDecision decision = make_arbiter_decision(state, final_snapshot);
  for (const GameEvent& event : events) decision.event_payloads.push_back(build_event(event));
  std::string text = build_decision(decision);
  if (!parse_decision(text, &local)) return fail(error, local);

  return bus.enqueue_bus_message(
      event_row(decision_message_id(game_id, recipient_node_id, final_snapshot.state_hash, now),
                recipient_node_id, game_id, std::move(text), now),
      error);
}

bool import_decision(ChessStore& store, ChessBusStore& bus, const ProgramMessage& message,
                     std::int64_t now, std::string* error, std::string_view local_node_id) {
  const std::optional<ArbiterDecision> decision = parse_decision(message.payload);
  if (!decision || message.command != kChessCommand || message.kind != "event" ||
      message.game_id != decision->contract.game_id ||
      message.peer_node_id != decision->contract.arbiter_node_id) {
    return fail(error, "arbiter decision envelope mismatch");
  }
  const GameContract& contract = decision->contract;
  std::string local;
  std::string node_id(local_node_id);
  if (node_id.empty()) node_id = bus.read_runtime_value(kRuntimeLocalNodeId, &local).value_or("");
  if (!local.empty()) return fail(error, local);
  const std::optional<GameContract> held = store.load_game_contract(contract.game_id, &local);
  if (!local.empty()) return fail(error, local);
  const bool is_white = node_id == contract.white_node_id;
  const bool is_black = node_id == contract.black_node_id;
  if (held) {
    // The contract this node already holds for the game decides.
    if (contract_hash(*held) != contract_hash(contract)) {
      return fail(error, "arbiter decision contract mismatch");
    }
  } else if (!is_white && !is_black) {
    return fail(error, "unsolicited arbiter decision");
  } else if (!store.create_game(contract, is_white ? GameRole::white : GameRole::black, error)) {
    return false;
  }
  if (!store.store_arbiter_decision(*decision, message.peer_node_id, error)) return false;

  if (is_white || is_black) {
    const GameSnapshot& final_snapshot = decision->final_snapshot;
    const ClockReceipt ack{contract.game_id, final_snapshot.sequence, final_snapshot.state_hash,
                           node_id};
    // The arbiter sends the decision again until it hears back, so a lost
    // acknowledgement only costs a later repeat.
    std::string ignored;
    (void)bus.enqueue_bus_message(
        event_row(
            finished_ack_message_id(contract.game_id, node_id, final_snapshot.state_hash, now),
            contract.arbiter_node_id, contract.game_id, build_finished_ack(ack), now),
        &ignored);
  }
  return true;
}

}  // namespace chess
