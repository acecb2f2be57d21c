#pragma once
// Test helpers: contracts and well-formed actions for the next turn of a
// game. Included only by the folder's tests.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "chess/model/board_cells.h"
#include "chess/model/canonical_text.h"
#include "chess/model/field_codec.h"
#include "chess/model/game_records.h"

namespace chess::testing {

inline constexpr std::string_view kWhite = "node-white";
inline constexpr std::string_view kBlack = "node-black";
inline constexpr std::string_view kArbiter = "node-arbiter";
inline constexpr std::string_view kGameId = "game-1";

inline GameContract make_contract(std::string_view variant = kVariantStandard,
                                  std::int32_t rules_version = 3) {
  GameContract contract;
  contract.rules_version = rules_version;
  contract.game_id = std::string(kGameId);
  contract.variant = std::string(variant);
  contract.white_node_id = std::string(kWhite);
  contract.black_node_id = std::string(kBlack);
  contract.arbiter_node_id = std::string(kArbiter);
  contract.initial_time_ms = 300000;
  contract.increment_ms = 2000;
  return contract;
}

// An action of `type` by `colour` that passes the common checks.
inline GameAction next_action(const GameStateCore& state, ActionType type, Colour colour) {
  GameAction action;
  action.action_type = type;
  action.game_id = state.contract.game_id;
  action.sequence = state.last_sequence + 1;
  action.event_id = "ev-" + std::to_string(action.sequence);
  action.color = colour;
  action.actor_node_id =
      colour == Colour::white ? state.contract.white_node_id : state.contract.black_node_id;
  action.base_state_hash = state.state_hash;
  return action;
}

inline Square square(std::string_view text) {
  auto parsed = parse_square(text);
  if (!parsed) throw std::invalid_argument("bad square in test");
  return *parsed;
}

// A move by the side to move in UCI form ("e2e4", "a7a8q"); the piece is
// the one on the source cell, or the promotion piece.
inline GameAction move_action(const GameStateCore& state, std::string_view uci,
                              bool draw_offer = false) {
  GameAction action = next_action(state, ActionType::move, state.side_to_move);
  action.from_square = square(uci.substr(0, 2));
  action.to_square = square(uci.substr(2, 2));
  action.piece = state.cells[square_index(action.from_square)].piece;
  if (uci.size() == 5) {
    action.piece = uci[4] == 'q'   ? PieceType::queen
                   : uci[4] == 'r' ? PieceType::rook
                   : uci[4] == 'b' ? PieceType::bishop
                                   : PieceType::knight;
  }
  action.draw_offer = draw_offer;
  return action;
}

inline GameAction place_action(const GameStateCore& state, PieceType piece,
                               std::string_view square_text, bool draw_offer = false) {
  GameAction action = next_action(state, ActionType::placement, state.side_to_move);
  action.piece = piece;
  action.to_square = square(square_text);
  action.draw_offer = draw_offer;
  return action;
}

// Puts a position on a game in play: cells and FEN from `fen`, hash
// recomputed, so that the next action sees a consistent state.
inline void set_position(GameStateCore& state, std::string_view fen) {
  auto cells = cells_from_fen(fen);
  if (!cells) throw std::invalid_argument("bad FEN in test");
  state.cells = *cells;
  state.position_fen = std::string(fen);
  state.repetition_keys.clear();
  state.state_hash = compute_state_hash(state);
}

// `text` with its "|" field `index` replaced by `value`.
inline std::string with_field(std::string_view text, std::size_t index, std::string value) {
  std::vector<std::string> fields;
  for (std::string_view field : split_fields(text)) fields.emplace_back(field);
  fields.at(index) = std::move(value);
  return join_fields(fields);
}

}  // namespace chess::testing
