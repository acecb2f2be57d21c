// Rules engine of one game.
//
// Phases and the calls that move between them (all through apply_proposal):
//   placement           -> placement        a tamrin placement (1 to 31 placed)
//   placement           -> chess            the 32nd placement, rules_version 2 or 3
//   placement           -> placement_complete  the 32nd placement, rules_version 1
//   placement           -> finished         the 32nd placement mates White
//   chess               -> finished         a game-ending move, or White's first move
//                                           capturing the black king after placement
//   any but finished    -> finished         resign, drawagree, timeout, technical_abort
//   finished            accepts nothing ("game_finished")
// Invariants: last_sequence and board_ply only grow; side_to_move flips with
// every placement and move; state_hash equals the hash of the state text
// after every accepted action. Every change happens on a copy of the core,
// so a refusal or an exception leaves the caller's state as it was.

#include "chess/model/rules_engine.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <new>
#include <string_view>

#include "chess/model/board_cells.h"
#include "chess/model/canonical_text.h"
#include "platform/chessboard/board.h"

namespace chess {

namespace {

namespace kit = platform::chessboard;

constexpr std::string_view kAccepted = "accepted";
constexpr std::int64_t kPlacementPlies = 32;

ActionResult accept(GameStateCore& state) {
  state.state_hash = compute_state_hash(state);
  return ActionResult{true, std::string(kAccepted), state.state_hash};
}

ActionResult reject(std::string_view code, const std::string& hash) {
  return ActionResult{false, std::string(code), hash};
}

bool is_white(Colour colour) { return colour == Colour::white; }
int colour_index(Colour colour) { return is_white(colour) ? 0 : 1; }

std::string_view win_for(Colour winner) {
  return is_white(winner) ? kResultWhiteWins : kResultBlackWins;
}

void finish(GameStateCore& state, std::string_view result, std::string_view reason) {
  state.phase = GamePhase::finished;
  state.result = std::string(result);
  state.termination_reason = std::string(reason);
  state.draw_offer_pending = false;
}

BoardCell& cell_at(GameStateCore& state, Square square) {
  return state.cells[square_index(square)];
}

bool is_tamrin(const GameStateCore& state) { return state.contract.variant == kVariantTamrin; }
bool is_fisher(const GameStateCore& state) { return state.contract.variant == kVariantFisher; }

// The first move after a tamrin placement is also judged on the cells.
bool is_first_move_after_placement(const GameStateCore& state) {
  return is_tamrin(state) && state.board_ply == kPlacementPlies && is_white(state.side_to_move);
}

bool white_king_in_danger(const BoardCells& cells) {
  auto king = find_king(cells, Colour::white);
  return !king || is_square_attacked(cells, *king, Colour::black);
}

// ---- Draw offers riding on a placement or a move ----

// An offer of the other side lapses when the mover plays on, and the mover
// alone may offer next.
void decline_draw(GameStateCore& state, Colour mover) {
  if (state.draw_offer_pending && state.draw_offer_color != mover) {
    state.draw_offer_pending = false;
    state.draw_offer_right = is_white(mover) ? 1 : 2;
  }
}

bool is_draw_right_denied(const GameStateCore& state, const GameAction& action) {
  if (!action.draw_offer) return false;
  return (state.draw_offer_right == 1 && !is_white(action.color)) ||
         (state.draw_offer_right == 2 && is_white(action.color));
}

void record_draw(GameStateCore& state, const GameAction& action) {
  if (action.draw_offer) {
    state.draw_offer_color = action.color;
    state.draw_offer_pending = true;
  }
}

void advance(GameStateCore& state, const GameAction& action) {
  state.last_sequence = action.sequence;
  state.board_ply += 1;
  state.side_to_move = opposite_colour(state.side_to_move);
}

// ---- Actions without a board change ----

// Whether `side` still has mating material on the cells (the king is not
// counted; a square is dark when file + rank is even).
bool can_mate(const BoardCells& cells, Colour side) {
  int knights = 0;
  bool light_bishop = false;
  bool dark_bishop = false;
  for (int i = 0; i < 64; ++i) {
    const BoardCell& cell = cells[i];
    if (!cell.occupied || cell.color != side) continue;
    switch (cell.piece) {
      case PieceType::pawn:
      case PieceType::rook:
      case PieceType::queen:
        return true;
      case PieceType::knight:
        ++knights;
        break;
      case PieceType::bishop: {
        Square square = square_at_index(i);
        ((square.file + square.rank) % 2 == 0 ? dark_bishop : light_bishop) = true;
        break;
      }
      default:
        break;
    }
  }
  if (knights == 0 && !(light_bishop && dark_bishop)) return false;
  if (knights == 1 && !light_bishop && !dark_bishop) return false;
  return true;
}

ActionResult apply_timeout(GameStateCore& state, const GameAction& action,
                           const std::string& before) {
  if (action.draw_offer) return reject("draw_offer_not_allowed", before);
  if (action.color != state.side_to_move) return reject("wrong_turn", before);
  Colour other = opposite_colour(action.color);
  GamePhase phase_before = state.phase;
  state.last_sequence = action.sequence;
  if (is_tamrin(state) && phase_before != GamePhase::chess) {
    finish(state, win_for(other), "timeout_during_placement");
  } else if (!can_mate(state.cells, other)) {
    finish(state, kResultDraw, "timeout_insufficient_material");
  } else {
    finish(state, win_for(other), "timeout");
  }
  return accept(state);
}

ActionResult apply_simple_end(GameStateCore& state, const GameAction& action,
                              const std::string& before) {
  if (action.draw_offer) return reject("draw_offer_not_allowed", before);
  switch (action.action_type) {
    case ActionType::technical_abort:
      state.last_sequence = action.sequence;
      finish(state, kResultNone, "arbiter_technical_failure");
      break;
    case ActionType::resign:
      state.last_sequence = action.sequence;
      finish(state, win_for(opposite_colour(action.color)), "resignation");
      break;
    default:  // drawagree
      if (!state.draw_offer_pending) return reject("no_draw_offer", before);
      if (state.draw_offer_color == action.color) return reject("cannot_accept_own_offer", before);
      state.last_sequence = action.sequence;
      finish(state, kResultDraw, "draw_agreement");
      break;
  }
  return accept(state);
}

// ---- Tamrin placement ----

ActionResult apply_placement(GameStateCore& state, const GameAction& action, bool evaluate_game_end,
                             const std::string& before) {
  if (state.phase != GamePhase::placement) return reject("wrong_phase", before);
  if (action.color != state.side_to_move) return reject("wrong_turn", before);
  if (!is_on_board(action.to_square)) return reject("invalid_square", before);
  if (cell_at(state, action.to_square).occupied) return reject("occupied_square", before);
  auto piece_index = static_cast<std::int32_t>(action.piece);
  if (piece_index < 0 || piece_index >= kPieceTypeCount) {
    return reject("piece_not_available", before);
  }
  std::int32_t& left = state.remaining[colour_index(action.color)][piece_index];
  if (left <= 0) return reject("piece_not_available", before);
  if (action.piece == PieceType::pawn) {
    int rank = action.to_square.rank;
    bool allowed = is_white(action.color) ? (rank >= 1 && rank <= 3) : (rank >= 4 && rank <= 6);
    if (!allowed) return reject("pawn_rank_not_allowed", before);
  }
  decline_draw(state, action.color);
  if (is_draw_right_denied(state, action)) return reject("draw_offer_right_denied", before);

  cell_at(state, action.to_square) = BoardCell{action.color, action.piece, true};
  left -= 1;
  advance(state, action);
  record_draw(state, action);

  if (state.board_ply == kPlacementPlies) {
    if (state.contract.rules_version == 1) {
      state.phase = GamePhase::placement_complete;
    } else if (evaluate_game_end && find_king(state.cells, Colour::white) &&
               white_king_in_danger(state.cells) && !has_legal_move(state.cells, Colour::white)) {
      finish(state, kResultBlackWins, "post_placement_checkmate");
    } else {
      state.phase = GamePhase::chess;
      state.side_to_move = Colour::white;
      state.position_fen = placement_text(state.cells) + " w - - 0 1";
    }
  }
  return accept(state);
}

// ---- Moves ----

bool is_promotion_piece(PieceType piece) {
  return piece == PieceType::queen || piece == PieceType::rook || piece == PieceType::bishop ||
         piece == PieceType::knight;
}

char promotion_letter(PieceType piece) {
  switch (piece) {
    case PieceType::queen:
      return 'q';
    case PieceType::rook:
      return 'r';
    case PieceType::bishop:
      return 'b';
    default:
      return 'n';
  }
}

// The cells after `source` moves from -> to; `landing` is what arrives.
BoardCells cells_after_move(const BoardCells& cells, Square from, Square to,
                            const BoardCell& landing) {
  BoardCells copy = cells;
  copy[square_index(to)] = landing;
  copy[square_index(from)] = BoardCell{};
  return copy;
}

// Placement, side to move, castling and en passant of the kit's Chess960
// FEN: what a repetition compares.
std::string position_key(const kit::Board& board) {
  std::string fen = board.is_chess960() ? board.fen() : kit::Board(board.fen(), true).fen();
  std::size_t end = 0;
  for (int spaces = 0; end < fen.size(); ++end) {
    if (fen[end] == ' ' && ++spaces == 4) break;
  }
  return fen.substr(0, end);
}

bool is_castling_san(std::string_view san) {
  static constexpr std::array<std::string_view, 6> kCastling = {"O-O",   "O-O+",   "O-O#",
                                                                "O-O-O", "O-O-O+", "O-O-O#"};
  return std::find(kCastling.begin(), kCastling.end(), san) != kCastling.end();
}

std::string move_notation(std::string_view san, const BoardCell& source, const GameAction& action,
                          bool is_promotion) {
  if (is_castling_san(san)) return std::string(san);
  std::string text(1, piece_letter(source.piece));
  text += square_text(action.from_square);
  text += san.find('x') != std::string_view::npos ? "x" : "-";
  text += square_text(action.to_square);
  if (is_promotion) {
    text += '=';
    text += piece_letter(action.piece);
  }
  if (!san.empty() && (san.back() == '+' || san.back() == '#')) text += san.back();
  return text;
}

std::string_view game_over_reason_text(kit::GameOverReason reason) {
  switch (reason) {
    case kit::GameOverReason::checkmate:
      return "checkmate";
    case kit::GameOverReason::stalemate:
      return "stalemate";
    case kit::GameOverReason::insufficient_material:
      return "insufficient_material";
    case kit::GameOverReason::fifty_move_rule:
      return "fifty_move_rule";
    case kit::GameOverReason::threefold_repetition:
      return "threefold_repetition";
    default:
      return {};
  }
}

// White's first move after placement takes the black king: decided on the
// cells alone, because the kit cannot hold a position without a king.
ActionResult apply_king_capture(GameStateCore& state, const GameAction& action,
                                const BoardCell& source, const std::string& before) {
  if (!is_pseudo_legal_move(state.cells, action.from_square, action.to_square, source)) {
    return reject("illegal_move", before);
  }
  BoardCells after = cells_after_move(state.cells, action.from_square, action.to_square, source);
  if (white_king_in_danger(after)) return reject("king_still_in_check", before);
  std::string notation;
  if (source.piece != PieceType::pawn) notation += piece_letter(source.piece);
  notation += square_text(action.from_square) + "x" + square_text(action.to_square) + "#";
  state.last_notation = std::move(notation);
  state.cells = after;
  state.position_fen.clear();
  state.last_sequence = action.sequence;
  state.board_ply += 1;
  state.side_to_move = Colour::black;
  finish(state, kResultWhiteWins, "king_capture_after_placement");
  return accept(state);
}

// A move played on the board kit; throws what the kit throws.
ActionResult apply_kit_move(GameStateCore& state, const GameAction& action, const BoardCell& source,
                            bool is_promotion, bool evaluate_game_end, const std::string& before) {
  kit::Board board(state.position_fen, is_fisher(state));
  std::string uci = square_text(action.from_square) + square_text(action.to_square);
  if (is_promotion) uci += promotion_letter(action.piece);
  kit::Move move = board.parse_uci(uci);
  if (move.is_null() || !board.is_legal(move)) return reject("illegal_move", before);

  if (is_first_move_after_placement(state)) {
    BoardCell landing = is_promotion ? BoardCell{source.color, action.piece, true} : source;
    BoardCells after = cells_after_move(state.cells, action.from_square, action.to_square, landing);
    if (white_king_in_danger(after)) return reject("king_still_in_check", before);
  }
  decline_draw(state, action.color);
  if (is_draw_right_denied(state, action)) return reject("draw_offer_right_denied", before);

  state.last_notation = move_notation(board.san(move), source, action, is_promotion);

  if (state.repetition_keys.empty()) state.repetition_keys.push_back(position_key(board));
  board.make_move(move);
  if (board.halfmove_clock() == 0) state.repetition_keys.clear();
  state.repetition_keys.push_back(position_key(board));

  state.position_fen = board.fen();
  auto cells = cells_from_fen(state.position_fen);
  if (!cells) return reject("position_update_failed", before);
  state.cells = *cells;

  advance(state, action);
  record_draw(state, action);

  if (evaluate_game_end) {
    kit::GameOver over = board.game_over();
    bool is_draw = over.result == kit::GameResult::draw;
    std::string_view reason = game_over_reason_text(over.reason);
    bool ended = over.reason != kit::GameOverReason::none;
    if (!ended) {
      const std::string& newest = state.repetition_keys.back();
      auto seen = std::count(state.repetition_keys.begin(), state.repetition_keys.end(), newest);
      if (seen >= 3) {
        ended = true;
        is_draw = true;
        reason = "threefold_repetition";
      }
    }
    if (ended) finish(state, is_draw ? kResultDraw : win_for(action.color), reason);
  }
  return accept(state);
}

ActionResult apply_move(GameStateCore& state, const GameAction& action, bool evaluate_game_end,
                        const std::string& before) {
  if (static_cast<std::uint32_t>(state.contract.rules_version) < 2) {
    return reject("moves_require_rules_version_2", before);
  }
  if (state.phase != GamePhase::chess) return reject("wrong_phase", before);
  if (action.color != state.side_to_move) return reject("wrong_turn", before);
  if (!is_on_board(action.from_square) || !is_on_board(action.to_square)) {
    return reject("invalid_square", before);
  }
  const BoardCell source = cell_at(state, action.from_square);
  if (!source.occupied || source.color != action.color) {
    return reject("wrong_source_piece", before);
  }
  bool is_promotion =
      source.piece == PieceType::pawn && (action.to_square.rank == 0 || action.to_square.rank == 7);
  if (is_promotion) {
    if (!is_promotion_piece(action.piece)) return reject("invalid_promotion_piece", before);
  } else if (action.piece != source.piece) {
    return reject("piece_mismatch", before);
  }
  const BoardCell target = cell_at(state, action.to_square);
  if (is_first_move_after_placement(state) && target.occupied && target.color == Colour::black &&
      target.piece == PieceType::king) {
    return apply_king_capture(state, action, source, before);
  }
  try {
    return apply_kit_move(state, action, source, is_promotion, evaluate_game_end, before);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return reject("invalid_chess_position", before);
  }
}

}  // namespace

ActionResult apply_proposal(GameStateCore& state, const GameAction& action,
                            bool evaluate_game_end) {
  const std::string before = state.state_hash;
  const GameContract& contract = state.contract;
  if (state.phase == GamePhase::finished) return reject("game_finished", before);
  if (action.game_id != contract.game_id) return reject("wrong_game", before);
  if (!is_valid_identifier(action.event_id)) return reject("invalid_event_id", before);
  if (static_cast<std::uint64_t>(action.sequence) !=
      static_cast<std::uint64_t>(state.last_sequence) + 1) {
    return reject("wrong_sequence", before);
  }
  if (action.base_state_hash != state.state_hash) return reject("state_mismatch", before);
  const std::string& player =
      is_white(action.color) ? contract.white_node_id : contract.black_node_id;
  if (action.actor_node_id != player) return reject("wrong_player", before);

  switch (action.action_type) {
    case ActionType::placement:
      return apply_placement(state, action, evaluate_game_end, before);
    case ActionType::move:
      return apply_move(state, action, evaluate_game_end, before);
    case ActionType::timeout:
      return apply_timeout(state, action, before);
    case ActionType::drawagree:
    case ActionType::resign:
    case ActionType::technical_abort:
      return apply_simple_end(state, action, before);
  }
  return reject("unknown_action", before);
}

ActionResult commit_action(GameState& state, const GameAction& action, GameEvent* event_out) {
  GameStateCore tried = state;
  ActionResult result = apply_proposal(tried, action, true);
  if (!result.accepted) return result;

  GameEvent event;
  event.action = action;
  if (action.action_type == ActionType::move) event.action.notation = tried.last_notation;
  if (action.action_type == ActionType::timeout) event.action.notation = tried.result;
  event.resulting_state_hash = tried.state_hash;
  event.arbiter_node_id = state.contract.arbiter_node_id;

  std::string code;
  if (!check_event_journal(state.history, event, &code)) {
    return reject(code, state.state_hash);
  }
  static_cast<GameStateCore&>(state) = std::move(tried);
  if (event_out) *event_out = std::move(event);
  return result;
}

ActionResult apply_player_proposal(GameState& state, const GameAction& action,
                                   GameEvent* event_out) {
  if (action.action_type == ActionType::timeout ||
      action.action_type == ActionType::technical_abort) {
    return reject("arbiter_only_action", state.state_hash);
  }
  return commit_action(state, action, event_out);
}

ActionResult apply_arbiter_action(GameState& state, const GameAction& action,
                                  GameEvent* event_out) {
  if (action.action_type != ActionType::timeout &&
      action.action_type != ActionType::technical_abort) {
    return reject("wrong_action_type", state.state_hash);
  }
  return commit_action(state, action, event_out);
}

ActionResult apply_event_checked(GameStateCore& state, const GameAction& action,
                                 const std::string& expected_hash) {
  GameStateCore kept = state;
  ActionResult result = apply_proposal(state, action, true);
  if (result.accepted && result.state_hash != expected_hash &&
      state.termination_reason == "threefold_repetition") {
    state = std::move(kept);
    result = apply_proposal(state, action, false);
  }
  return result;
}

bool check_event_journal(std::vector<GameEvent>& history, const GameEvent& event,
                         std::string* code) {
  auto refuse = [code](std::string_view text) {
    if (code) *code = std::string(text);
    return false;
  };
  if (history.empty()) {
    if (event.action.sequence != 1) return refuse("journal_must_start_at_one");
  } else {
    const GameEvent& last = history.back();
    if (static_cast<std::uint64_t>(event.action.sequence) !=
        static_cast<std::uint64_t>(last.action.sequence) + 1) {
      return refuse("journal_sequence_gap");
    }
    if (event.action.base_state_hash != last.resulting_state_hash) {
      return refuse("journal_hash_chain_mismatch");
    }
  }
  history.push_back(event);
  return true;
}

}  // namespace chess
