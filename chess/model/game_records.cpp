#include "chess/model/game_records.h"

#include <initializer_list>

namespace chess {
namespace {

constexpr std::string_view kPieceNames[kPieceTypeCount] = {"king",   "queen",  "rook",
                                                           "bishop", "knight", "pawn"};

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

bool is_identifier_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

}  // namespace

std::string_view phase_name(GamePhase phase) {
  switch (phase) {
    case GamePhase::placement:
      return "placement";
    case GamePhase::placement_complete:
      return "placement_complete";
    case GamePhase::chess:
      return "chess";
    default:
      return "finished";
  }
}

std::string_view colour_name(Colour colour) { return colour == Colour::white ? "white" : "black"; }

std::optional<Colour> parse_colour(std::string_view text) {
  if (text == "white") return Colour::white;
  if (text == "black") return Colour::black;
  return std::nullopt;
}

std::string_view action_type_name(ActionType type) {
  switch (type) {
    case ActionType::move:
      return "move";
    case ActionType::drawagree:
      return "drawagree";
    case ActionType::resign:
      return "resign";
    case ActionType::timeout:
      return "timeout";
    case ActionType::technical_abort:
      return "technical_abort";
    default:
      return "placement";
  }
}

std::string_view piece_name(PieceType piece) {
  auto index = static_cast<std::int32_t>(piece);
  if (index < 0 || index >= kPieceTypeCount) return {};
  return kPieceNames[index];
}

std::optional<PieceType> parse_piece_name(std::string_view text) {
  for (int i = 0; i < kPieceTypeCount; ++i) {
    if (text == kPieceNames[i]) return static_cast<PieceType>(i);
  }
  return std::nullopt;
}

Colour opposite_colour(Colour colour) {
  return colour == Colour::white ? Colour::black : Colour::white;
}

std::string square_text(Square square) {
  if (!is_on_board(square)) return "??";
  return std::string{static_cast<char>('a' + square.file), static_cast<char>('1' + square.rank)};
}

std::optional<Square> parse_square(std::string_view text) {
  if (text.size() != 2) return std::nullopt;
  if (text[0] < 'a' || text[0] > 'h' || text[1] < '1' || text[1] > '8') return std::nullopt;
  return Square{static_cast<std::uint8_t>(text[0] - 'a'), static_cast<std::uint8_t>(text[1] - '1')};
}

bool is_valid_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    if (!is_identifier_byte(c)) return false;
  }
  return true;
}

bool validate_contract(const GameContract& contract, std::string* code) {
  auto fail = [code](std::string_view failure) {
    if (code != nullptr) *code = failure;
    return false;
  };
  const bool staked = contract.stake_coins > 0;
  if (contract.stake_coins < 0 || contract.stake_coins > 100 ||
      contract.settlement_version != (staked ? 1 : 0)) {
    return fail("invalid_settlement_terms");
  }
  if (contract.protocol_version != 1) return fail("unsupported_protocol_version");
  const auto rules = static_cast<std::uint32_t>(contract.rules_version);
  if (rules == 0 || rules > 3) return fail("unsupported_rules_version");
  if (!is_one_of(contract.variant, {kVariantTamrin, kVariantStandard, kVariantFisher})) {
    return fail("unsupported_variant");
  }
  if (rules == 1 && contract.variant != kVariantTamrin) {
    return fail("variant_requires_rules_version_2");
  }
  for (const std::string* id : {&contract.game_id, &contract.variant, &contract.white_node_id,
                                &contract.black_node_id, &contract.arbiter_node_id}) {
    if (!is_valid_identifier(*id)) return fail("invalid_identifier");
  }
  if (contract.white_node_id == contract.black_node_id ||
      contract.white_node_id == contract.arbiter_node_id ||
      contract.black_node_id == contract.arbiter_node_id) {
    return fail("roles_must_use_distinct_rerur");
  }
  if (contract.initial_time_ms < 0 || contract.increment_ms < 0) {
    return fail("negative_time_control");
  }
  if (!is_one_of(contract.spectator_policy,
                 {kSpectatorPublic, kSpectatorInvite, kSpectatorClosed}) ||
      contract.broadcast_delay_ms < 0) {
    return fail("invalid_spectator_policy");
  }
  return true;
}

GamePhase game_phase(const GameState& state) { return state.phase; }
Colour game_side_to_move(const GameState& state) { return state.side_to_move; }
std::int64_t game_event_sequence(const GameState& state) { return state.last_sequence; }
std::int64_t game_board_ply(const GameState& state) { return state.board_ply; }
const std::string& game_result(const GameState& state) { return state.result; }
const std::string& game_termination_reason(const GameState& state) {
  return state.termination_reason;
}
const std::string& game_state_hash(const GameState& state) { return state.state_hash; }
const std::vector<GameEvent>& game_move_history(const GameState& state) { return state.history; }

BoardCell game_piece_at(const GameState& state, Square square) {
  if (!is_on_board(square)) return BoardCell{};
  return state.cells[square_index(square)];
}

std::int32_t game_remaining_pieces(const GameState& state, Colour color, PieceType piece) {
  auto index = static_cast<std::int32_t>(piece);
  if (index < 0 || index >= kPieceTypeCount) return 0;
  return state.remaining[color == Colour::white ? 0 : 1][index];
}

const GameState& replica_game_state(const ReplicaState& replica) { return replica.game; }
const std::vector<GameEvent>& replica_move_history(const ReplicaState& replica) {
  return replica.game.history;
}

}  // namespace chess
