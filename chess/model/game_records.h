#pragma once
// Plain records of the chess model: the agreed terms of a game, actions and
// committed events, the rules engine's state of one game, a node's replica,
// the stored snapshot, open offers, and the small word sets they use.
// Every record is a value: copied freely, owning its texts and lists.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chess {

// ---- Word sets (numbered ones are stored as 32-bit integers) ----

enum class GamePhase : std::int32_t {
  placement = 0,
  placement_complete = 1,
  chess = 2,
  finished = 3
};

// Any value other than white counts as black wherever a colour is read.
enum class Colour : std::int32_t { white = 0, black = 1 };

enum class ActionType : std::int32_t {
  placement = 0,
  move = 1,
  drawagree = 2,
  resign = 3,
  timeout = 4,          // the arbiter's own action
  technical_abort = 5,  // the arbiter's own action
};

enum class PieceType : std::int32_t {
  king = 0,
  queen = 1,
  rook = 2,
  bishop = 3,
  knight = 4,
  pawn = 5
};

inline constexpr int kPieceTypeCount = 6;

inline constexpr std::string_view kVariantStandard = "standard";
inline constexpr std::string_view kVariantFisher = "fisher";
inline constexpr std::string_view kVariantTamrin = "tamrin";

inline constexpr std::string_view kSpectatorPublic = "public";
inline constexpr std::string_view kSpectatorInvite = "invite";
inline constexpr std::string_view kSpectatorClosed = "closed";

inline constexpr std::string_view kResultWhiteWins = "1-0";
inline constexpr std::string_view kResultBlackWins = "0-1";
inline constexpr std::string_view kResultDraw = "1/2-1/2";
inline constexpr std::string_view kResultNone = "*";  // technical abort

// "placement", "placement_complete", "chess"; any other value "finished".
std::string_view phase_name(GamePhase phase);
// "white" for white, "black" for any other value.
std::string_view colour_name(Colour colour);
// Exactly "white" or "black"; anything else gives no value.
std::optional<Colour> parse_colour(std::string_view text);
// Any value outside the set gives "placement".
std::string_view action_type_name(ActionType type);
// "king" .. "pawn"; a value outside the set gives an empty text.
std::string_view piece_name(PieceType piece);
// Exact lower-case words only.
std::optional<PieceType> parse_piece_name(std::string_view text);

// The colour that is not `colour` (any non-white value counts as black).
Colour opposite_colour(Colour colour);

// ---- Squares and cells ----

// File and rank each 0..7 (file 0 is a, rank 0 the first rank).
struct Square {
  std::uint8_t file = 0;
  std::uint8_t rank = 0;
  bool operator==(const Square&) const = default;
};

// "e4"; a square with file or rank above 7 is "??".
std::string square_text(Square square);
// Exactly two characters 'a'..'h' then '1'..'8'.
std::optional<Square> parse_square(std::string_view text);
// rank * 8 + file; only for squares on the board.
inline int square_index(Square square) { return square.rank * 8 + square.file; }
inline Square square_at_index(int index) {
  return Square{static_cast<std::uint8_t>(index % 8), static_cast<std::uint8_t>(index / 8)};
}
inline bool is_on_board(Square square) { return square.file < 8 && square.rank < 8; }

// An empty cell has occupied false; its other fields then mean nothing.
struct BoardCell {
  Colour color = Colour::white;
  PieceType piece = PieceType::pawn;
  bool occupied = false;
  bool operator==(const BoardCell&) const = default;
};

// Cell order rank * 8 + file: a1 is 0, h1 7, a8 56, h8 63.
using BoardCells = std::array<BoardCell, 64>;

// Pieces still to place: [colour][PieceType], white first.
using RemainingCounts = std::array<std::array<std::int32_t, kPieceTypeCount>, 2>;

// ---- Contracts, actions, events ----

// The agreed terms of a game. Its canonical text and hash name it.
struct GameContract {
  std::int32_t protocol_version = 1;  // only 1 is accepted
  // 1: tamrin placement only; 2: moves and all variants; 3: the state text
  // also carries the position. Compared as unsigned.
  std::int32_t rules_version = 3;
  std::string game_id;
  std::string variant = std::string(kVariantTamrin);  // a variant word
  std::string white_node_id;
  std::string black_node_id;
  std::string arbiter_node_id;
  std::int64_t initial_time_ms = 0;  // each player's starting clock
  std::int64_t increment_ms = 0;     // added per move
  std::string spectator_policy = std::string(kSpectatorPublic);
  std::int64_t broadcast_delay_ms = 0;  // delay before spectators see events
  std::int32_t stake_coins = 0;         // 0 unpaid, else 1..100
  std::int32_t settlement_version = 0;  // 1 when stake_coins > 0, else 0
};

// One action, as proposed and as committed.
struct GameAction {
  ActionType action_type = ActionType::placement;
  std::string game_id;
  std::string event_id;       // the proposal's id, made by the proposing node
  std::int64_t sequence = 0;  // the journal sequence this action is to take
  // The acting player; for the arbiter's own actions the player concerned.
  std::string actor_node_id;
  // The acting colour; for a timeout the colour whose clock ran out.
  Colour color = Colour::white;
  // Placement: the piece placed; move: the moving piece, or for a
  // promoting pawn the piece promoted to.
  PieceType piece = PieceType::pawn;
  Square from_square;  // a1 when the action carries none
  Square to_square;    // move target, or the placement square
  // Committed move: its notation; committed timeout: the result text;
  // otherwise the proposal's text unchanged. The rules never read it.
  std::string notation;
  std::string base_state_hash;  // the state hash the actor saw
  bool draw_offer = false;      // a draw offered with this placement or move
};

// One committed journal entry.
struct GameEvent {
  std::int32_t format_version = 4;  // 2, 3 or 4: the message layout
  GameAction action;
  std::string resulting_state_hash;
  std::string arbiter_node_id;  // the node that committed it
  // The fields below are carried by format 4 only.
  std::int64_t white_remaining_ms = 0;
  std::int64_t black_remaining_ms = 0;
  bool white_clock_started = false;
  bool black_clock_started = false;
  std::string active_color;     // "white", "black" or empty: the clock running after
  std::int64_t created_at = 0;  // commit time, Unix milliseconds
};

// The outcome of applying an action.
struct ActionResult {
  bool accepted = false;
  std::string code;  // "accepted" or the rejection code
  // After an acceptance the new state hash; after a rejection the hash of
  // the unchanged state the decision refers to.
  std::string state_hash;
};

// ---- Game state ----

// Everything of a game's state but its history. The rules engine copies
// the core to try an action and moves the tried core back on success:
//   GameStateCore tried = state;            // copies the core only
//   static_cast<GameStateCore&>(state) = std::move(tried);
struct GameStateCore {
  GameContract contract;
  GamePhase phase = GamePhase::placement;
  Colour side_to_move = Colour::white;
  std::int64_t last_sequence = 0;  // 0 before any action
  // Placements and moves made; ends, draws, resignations, timeouts and
  // aborts do not count.
  std::int64_t board_ply = 0;
  Colour draw_offer_color = Colour::white;  // who made the pending offer
  bool draw_offer_pending = false;
  std::int32_t draw_offer_right = 0;  // 0 either side, 1 only white, 2 only black
  std::string result;                 // empty while the game runs
  std::string termination_reason;     // empty while the game runs
  // "Standart", "Fisher " and the back rank, or empty for tamrin.
  std::string start_label;
  // Empty while a tamrin placement runs and after a king capture.
  std::string position_fen;
  std::string last_notation;
  // Position keys since the last irreversible move.
  std::vector<std::string> repetition_keys;
  BoardCells cells{};
  RemainingCounts remaining{};
  std::string state_hash;  // kept equal to the stable hash of the state text
};

struct GameState : GameStateCore {
  std::vector<GameEvent> history;  // committed events applied, in order
};

// A node's own replica of a game it plays or watches.
struct ReplicaState {
  std::string local_node_id;  // never empty
  GameState game;
};

// The latest position of a game as stored and shown.
struct GameSnapshot {
  std::string game_id;
  std::int64_t sequence = 0;
  std::string position_text;  // the game record text
  std::string side_to_move;   // "white", "black" or "finished"
  std::string result;
  std::string termination_reason;
  std::int64_t white_time_ms = 0;
  std::int64_t black_time_ms = 0;
  bool white_clock_started = false;
  bool black_clock_started = false;
  std::string state_hash;
  std::int64_t created_at = 0;  // Unix milliseconds
};

// An open offer of a game at an arbiter.
struct GameOffer {
  std::string offer_id;
  std::string arbiter_node_id;
  std::string creator_player_id;
  std::string preferred_color = "any";                   // "white", "black" or "any"
  std::string ruleset_id = std::string(kVariantTamrin);  // a variant word
  std::int32_t ruleset_version = 3;
  std::string variant_parameters;
  std::string time_control_type = "fischer";
  std::int64_t base_time_ms = 0;
  std::int64_t increment_ms = 0;
  std::string clock_start_policy = "after_each_players_first_move";
  std::string spectator_policy = std::string(kSpectatorPublic);
  std::int64_t broadcast_delay_ms = 0;
  bool rated = false;
  std::string rating_system_id;
  std::string tournament_id;
  std::string status = "open";
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t expires_at = 0;  // Unix seconds
};

// ---- Checks ----

// 1 to 128 bytes of letters, digits and - . : _ ('/' is not allowed).
bool is_valid_identifier(std::string_view text);

// True, or false with the first failing code written to *code when given:
// "invalid_settlement_terms", "unsupported_protocol_version",
// "unsupported_rules_version", "unsupported_variant",
// "variant_requires_rules_version_2", "invalid_identifier",
// "roles_must_use_distinct_rerur", "negative_time_control",
// "invalid_spectator_policy". Never throws.
bool validate_contract(const GameContract& contract, std::string* code = nullptr);

// ---- Accessors ----

GamePhase game_phase(const GameState& state);
Colour game_side_to_move(const GameState& state);
std::int64_t game_event_sequence(const GameState& state);  // last_sequence
std::int64_t game_board_ply(const GameState& state);
const std::string& game_result(const GameState& state);
const std::string& game_termination_reason(const GameState& state);
const std::string& game_state_hash(const GameState& state);
const std::vector<GameEvent>& game_move_history(const GameState& state);
// The cell at a square; a square off the board gives an unoccupied cell.
BoardCell game_piece_at(const GameState& state, Square square);
// Count still to place; any colour but white counts as black, and a piece
// outside the set gives 0.
std::int32_t game_remaining_pieces(const GameState& state, Colour color, PieceType piece);

const GameState& replica_game_state(const ReplicaState& replica);
const std::vector<GameEvent>& replica_move_history(const ReplicaState& replica);

}  // namespace chess
