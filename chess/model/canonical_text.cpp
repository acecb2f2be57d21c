#include "chess/model/canonical_text.h"

#include <cstddef>
#include <cstdint>

#include "base/encoding.h"
#include "chess/model/board_cells.h"

namespace chess {
namespace {

constexpr std::string_view kContractHeader = "kiv-chess-contract-v1";
constexpr std::string_view kStateHeaderV2 = "kiv-chess-state-v2";
constexpr std::string_view kStateHeaderV3 = "kiv-chess-state-v3";

// The state text carries the position from this rules version on.
bool has_position_line(const GameContract& contract) {
  return static_cast<std::uint32_t>(contract.rules_version) > 2;
}

class LineWriter {
 public:
  void line(std::string_view text) {
    out_.append(text);
    out_.push_back('\n');
  }
  void number(std::string_view key, std::int64_t value) {
    key_equals(key);
    line(std::to_string(value));
  }
  void word(std::string_view key, std::string_view value) {
    key_equals(key);
    line(value);
  }
  void length_prefixed(std::string_view key, std::string_view value) {
    key_equals(key);
    out_.append(std::to_string(value.size()));
    out_.push_back(':');
    line(value);
  }
  std::string take() { return std::move(out_); }

 private:
  void key_equals(std::string_view key) {
    out_.append(key);
    out_.push_back('=');
  }
  std::string out_;
};

std::string_view pending_offer_word(const GameStateCore& state) {
  if (!state.draw_offer_pending) return "none";
  return colour_name(state.draw_offer_color);
}

std::string_view draw_offer_right_word(std::int32_t right) {
  if (right == 1) return "white";
  if (right == 2) return "black";
  return "either";
}

std::string remaining_text(const RemainingCounts& remaining) {
  std::string text;
  for (const auto& side : remaining) {
    for (std::int32_t count : side) {
      text.append(std::to_string(count));
      text.push_back(',');
    }
  }
  return text;
}

// One entry of the move list; `counter` counts placement and move entries.
std::string move_list_entry(const GameEvent& event, std::int64_t& counter) {
  const GameAction& action = event.action;
  std::string entry;
  switch (action.action_type) {
    case ActionType::placement:
    case ActionType::move: {
      const std::string number = std::to_string(counter / 2 + 1);
      if (action.color == Colour::white) {
        entry = number + ".";
      } else if (counter % 2 == 0) {
        entry = number + "...";
      }
      if (action.action_type == ActionType::move) {
        entry.append(action.notation);
      } else {
        entry.push_back(piece_letter(action.piece));
        entry.append(square_text(action.to_square));
      }
      if (action.draw_offer) entry.append(" drawoffer");
      ++counter;
      return entry;
    }
    case ActionType::resign:
      entry = action_type_name(action.action_type);
      entry.append(action.color == Colour::white ? " 0-1" : " 1-0");
      return entry;
    case ActionType::drawagree:
      entry = action_type_name(action.action_type);
      entry.append(" 1/2-1/2");
      return entry;
    case ActionType::timeout:
      entry = action_type_name(action.action_type);
      entry.push_back(' ');
      entry.append(action.notation);
      return entry;
    default:
      return std::string(action_type_name(action.action_type));
  }
}

}  // namespace

std::string stable_hash(std::string_view bytes) { return base::fnv1a_64_hex(bytes); }

std::string serialize_contract(const GameContract& contract) {
  LineWriter w;
  w.line(kContractHeader);
  w.number("protocol_version", contract.protocol_version);
  w.number("rules_version", contract.rules_version);
  w.length_prefixed("game_id", contract.game_id);
  w.length_prefixed("variant", contract.variant);
  w.length_prefixed("white_node_id", contract.white_node_id);
  w.length_prefixed("black_node_id", contract.black_node_id);
  w.length_prefixed("arbiter_node_id", contract.arbiter_node_id);
  w.number("initial_time_ms", contract.initial_time_ms);
  w.number("increment_ms", contract.increment_ms);
  w.length_prefixed("spectator_policy", contract.spectator_policy);
  w.number("broadcast_delay_ms", contract.broadcast_delay_ms);
  w.line("clock_authority=arbiter");
  if (contract.stake_coins > 0) {
    w.number("stake_coins", contract.stake_coins);
    w.line("settlement_version=1");
  }
  return w.take();
}

std::string contract_hash(const GameContract& contract) {
  return stable_hash(serialize_contract(contract));
}

std::string serialize_game_state(const GameStateCore& state) {
  LineWriter w;
  w.line(has_position_line(state.contract) ? kStateHeaderV3 : kStateHeaderV2);
  w.word("contract_hash", contract_hash(state.contract));
  w.word("phase", phase_name(state.phase));
  w.word("active_color", colour_name(state.side_to_move));
  w.number("last_sequence", state.last_sequence);
  w.number("board_ply", state.board_ply);
  w.word("pending_draw_offer", pending_offer_word(state));
  w.word("draw_offer_right", draw_offer_right_word(state.draw_offer_right));
  w.length_prefixed("result", state.result);
  w.length_prefixed("termination_reason", state.termination_reason);
  w.word("board", board_letters(state.cells));
  w.word("remaining", remaining_text(state.remaining));
  if (has_position_line(state.contract)) w.length_prefixed("position_fen", state.position_fen);
  return w.take();
}

std::string compute_state_hash(const GameStateCore& state) {
  return stable_hash(serialize_game_state(state));
}

std::string format_move_list(const std::vector<GameEvent>& history) {
  std::string list;
  std::int64_t counter = 0;
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (i > 0) list.push_back(' ');
    list.append(move_list_entry(history[i], counter));
  }
  return list;
}

std::string format_game_record(const GameStateCore& state, const std::vector<GameEvent>& history) {
  std::string moves = format_move_list(history);
  if (moves.empty()) return state.start_label;
  if (state.start_label.empty()) return moves;
  return state.start_label + "\n" + moves;
}

}  // namespace chess
