// Outgoing chess messages, their ids, and the journal replays.

#include "chess/arbiter/chess_messages.h"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "chess/arbiter/run_internal.h"
#include "chess/model/canonical_text.h"
#include "chess/model/chess_defaults.h"
#include "chess/model/decision_exchange.h"
#include "chess/model/event_codec.h"
#include "chess/model/field_codec.h"
#include "chess/model/replica.h"
#include "chess/model/start_position.h"

namespace chess {
namespace {

// The last clock reading an id was made from: a reading that does not move
// past it takes the next nanosecond, so two ids never share a reading.
std::atomic<std::int64_t> last_id_clock{0};

std::int64_t next_id_clock() {
  const std::int64_t read = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
  std::int64_t last = last_id_clock.load();
  std::int64_t next = read;
  do {
    next = read > last ? read : last + 1;
  } while (!last_id_clock.compare_exchange_weak(last, next));
  return next;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string make_message_id(std::string_view prefix, std::string_view text) {
  std::string input = std::to_string(next_id_clock());
  input += '\n';
  input += text;
  std::string id(prefix);
  id += '-';
  id += stable_hash(input);
  return id;
}

bool open_run_stores(const RunContext& run, std::string_view chess_database_path,
                     std::string_view bus_path, ChessStore& store, ChessBusStore& bus) {
  std::string error;
  if (!store.open_chess_database(chess_database_path, &error) ||
      !bus.open_bus_database(bus_path, &error)) {
    run.err << "database open failed: " << error << '\n';
    return false;
  }
  return true;
}

bool submit_player_action(const RunContext& run, std::string_view chess_database_path,
                          std::string_view bus_path, std::string_view game_id,
                          std::string_view local_node_id, ActionType action_type, PieceType piece,
                          Square from_square, Square to_square, bool draw_offer) {
  ChessStore store(fixed_clock(run));
  ChessBusStore bus;
  if (!open_run_stores(run, chess_database_path, bus_path, store, bus)) return false;

  std::string error;
  const bool decided = store.load_decision_payload(game_id, &error).has_value();
  if (!error.empty()) {
    run.err << error << '\n';
    return false;
  }
  if (decided) {
    run.err << "game_finished_by_arbiter\n";
    return false;
  }
  const std::optional<ReplicaState> replica =
      replay_replica_events(store, game_id, local_node_id, &error);
  if (!replica) {
    run.err << "game restore failed: " << error << '\n';
    return false;
  }
  const GameState& game = replica_game_state(*replica);
  const GameContract& contract = game.contract;
  Colour colour = Colour::white;
  if (local_node_id == contract.white_node_id) {
    colour = Colour::white;
  } else if (local_node_id == contract.black_node_id) {
    colour = Colour::black;
  } else {
    run.err << "spectators cannot propose game actions\n";
    return false;
  }

  GameAction action;
  action.action_type = action_type;
  action.game_id = std::string(game_id);
  action.event_id = make_message_id("event", std::string(game_id) + std::string(local_node_id));
  action.sequence = game_event_sequence(game) + 1;
  action.actor_node_id = std::string(local_node_id);
  action.color = colour;
  action.piece = piece;
  action.from_square = from_square;
  action.to_square = to_square;
  action.base_state_hash = game_state_hash(game);
  action.draw_offer = draw_offer;

  const ProgramMessage message = make_outgoing_chess_message(
      make_message_id("chess", action.event_id), "request", contract.arbiter_node_id, game_id,
      build_proposal(action), run.now());
  if (!send_chess_message(store, bus, message, &error)) {
    run.err << "action enqueue failed: " << error << '\n';
    return false;
  }
  run.out << "Chess action queued; game=" << game_id << " event=" << action.event_id
          << " action=" << action_type_name(action.action_type) << '\n';
  return true;
}

bool send_chess_message(ChessStore& store, ChessBusStore& bus, const ProgramMessage& message,
                        std::string* error) {
  const bool is_committed_event =
      message.kind == "event" &&
      (starts_with(message.payload, "VOZUZARU2|") || starts_with(message.payload, "VOZUZARU3|") ||
       starts_with(message.payload, "VOZUZARU4|"));
  if (is_committed_event) {
    std::string local;
    const std::optional<GameSnapshot> snapshot = store.load_game_snapshot(message.game_id, &local);
    if (!local.empty()) {
      base::set_store_error(error, local);
      return false;
    }
    // A finished game is told by its decision, never by a bare event.
    if (snapshot && snapshot->side_to_move == "finished") {
      return export_decision(store, bus, message.game_id, message.peer_node_id, message.created_at,
                             error);
    }
  }
  return bus.enqueue_bus_message(message, error);
}

bool send_clock_receipt(ChessBusStore& bus, const GameContract& contract,
                        std::string_view local_node_id, const GameEvent& event, std::int64_t now_ms,
                        std::string* error) {
  std::string_view player;
  if (event.active_color == "white") {
    player = contract.white_node_id;
  } else if (event.active_color == "black") {
    player = contract.black_node_id;
  } else {
    return true;
  }
  if (player.empty() || player != local_node_id) return true;

  const ClockReceipt receipt{event.action.game_id, event.action.sequence,
                             event.resulting_state_hash, std::string(local_node_id)};
  const std::int64_t period = now_ms / 30000;
  const std::string id_text = receipt.game_id + "\n" + std::to_string(receipt.sequence) + "\n" +
                              receipt.state_hash + "\n" + receipt.player_node_id + "\n" +
                              std::to_string(period);
  ProgramMessage message = make_outgoing_chess_message("clock-ack-" + stable_hash(id_text), "event",
                                                       contract.arbiter_node_id, receipt.game_id,
                                                       build_clock_receipt(receipt), now_ms / 1000);
  message.correlation_id = event.action.event_id;
  return bus.enqueue_bus_message(message, error);
}

int rebroadcast_event(const RunContext& run, std::string_view chess_database_path,
                      std::string_view bus_path, std::string_view game_id, std::int64_t sequence,
                      std::string_view peer_node_id) {
  ChessStore store(fixed_clock(run));
  ChessBusStore bus;
  if (!open_run_stores(run, chess_database_path, bus_path, store, bus)) return 1;

  std::string error;
  const std::optional<GameContract> contract = store.load_game_contract(game_id, &error);
  std::vector<GameEvent> events;
  if (contract) events = store.load_game_events(game_id, &error);
  if (!error.empty() || !contract) {
    run.err << "game load failed: " << (error.empty() ? "game not found" : error) << '\n';
    return 1;
  }
  const GameEvent* found = nullptr;
  for (const GameEvent& event : events) {
    if (event.action.sequence == sequence) found = &event;
  }
  if (!found) {
    run.err << "committed sequence not found\n";
    return 1;
  }
  bool is_recipient =
      peer_node_id == contract->white_node_id || peer_node_id == contract->black_node_id;
  if (!is_recipient) {
    const std::vector<std::string> spectators = store.list_watching_spectators(game_id, &error);
    if (!error.empty()) {
      run.err << "game load failed: " << error << '\n';
      return 1;
    }
    for (const std::string& spectator : spectators) is_recipient |= spectator == peer_node_id;
  }
  if (!is_recipient) {
    run.err << "peer is not a player or registered spectator of this game\n";
    return 1;
  }

  const ProgramMessage message = make_outgoing_chess_message(
      make_message_id("chess", found->action.event_id + std::string(peer_node_id) + "replay"),
      "event", peer_node_id, game_id, build_event(*found), run.now());
  if (!send_chess_message(store, bus, message, &error)) {
    run.err << "rebroadcast enqueue failed: " << error << '\n';
    return 1;
  }
  run.out << "Committed Chess event queued again; game=" << game_id << " sequence=" << sequence
          << " peer=" << peer_node_id << '\n';
  return 0;
}

GameSnapshot make_replica_snapshot(const ReplicaState& replica, const GameEvent& last_event,
                                   std::int64_t now_ms) {
  return make_game_snapshot(replica_game_state(replica), last_event, now_ms);
}

namespace {

// The stored contract and journal of a game, or no value with the error.
struct StoredGame {
  GameContract contract;
  std::vector<GameEvent> events;
};

std::optional<StoredGame> load_stored_game(ChessStore& store, std::string_view game_id,
                                           std::string* error) {
  std::string local;
  std::optional<GameContract> contract = store.load_game_contract(game_id, &local);
  if (!contract) {
    base::set_store_error(error, local.empty() ? "game not found" : local);
    return std::nullopt;
  }
  std::vector<GameEvent> events = store.load_game_events(game_id, &local);
  if (!local.empty()) {
    base::set_store_error(error, local);
    return std::nullopt;
  }
  return StoredGame{std::move(*contract), std::move(events)};
}

template <typename State, typename Apply>
std::optional<State> replay(State state, const std::vector<GameEvent>& events, Apply apply,
                            std::string* error) {
  for (const GameEvent& event : events) {
    const ActionResult result = apply(state, event);
    if (!result.accepted) {
      base::set_store_error(error, "stored event replay failed: " + result.code);
      return std::nullopt;
    }
  }
  return state;
}

}  // namespace

std::optional<GameState> replay_stored_events(ChessStore& store, std::string_view game_id,
                                              std::string* error) {
  std::optional<StoredGame> stored = load_stored_game(store, game_id, error);
  if (!stored) return std::nullopt;
  try {
    return replay(init_game_from_contract(stored->contract), stored->events,
                  apply_event_to_game_state, error);
  } catch (const std::invalid_argument& e) {
    base::set_store_error(error, e.what());
    return std::nullopt;
  }
}

std::optional<ReplicaState> replay_replica_events(ChessStore& store, std::string_view game_id,
                                                  std::string_view local_node_id,
                                                  std::string* error) {
  std::optional<StoredGame> stored = load_stored_game(store, game_id, error);
  if (!stored) return std::nullopt;
  try {
    return replay(make_replica_state(stored->contract, local_node_id), stored->events,
                  apply_committed_event, error);
  } catch (const std::invalid_argument& e) {
    base::set_store_error(error, e.what());
    return std::nullopt;
  }
}

std::vector<std::string> split_pipe_fields(std::string_view text) {
  std::vector<std::string> fields;
  for (std::string_view field : split_fields(text)) fields.emplace_back(field);
  return fields;
}

}  // namespace chess
