// Codec of proposals and committed events.

#include "chess/model/event_codec.h"

#include <span>
#include <vector>

#include "chess/model/chess_defaults.h"
#include "chess/model/field_codec.h"

namespace chess {

namespace {

constexpr std::size_t kProposal2Fields = 11;
constexpr std::size_t kProposal3Fields = 13;
constexpr std::size_t kEvent2Fields = 13;
constexpr std::size_t kEvent3Fields = 15;
constexpr std::size_t kEvent4Fields = 21;

void set_error(std::string* error, std::string_view code) {
  if (error) *error = std::string(code);
}

std::optional<ActionType> parse_action_word(std::string_view word) {
  if (word == "placement" || word == "place_piece") return ActionType::placement;
  if (word == "move") return ActionType::move;
  if (word == "drawagree" || word == "draw_accept") return ActionType::drawagree;
  if (word == "resign") return ActionType::resign;
  if (word == "timeout") return ActionType::timeout;
  if (word == "technical_abort") return ActionType::technical_abort;
  return std::nullopt;
}

// The twelve action fields of format 3 or the ten of format 2, in order.
std::vector<std::string> action_fields(const GameAction& action) {
  return {escape_field(action.game_id),
          // Written unsigned, as it is read, so every stored value round-trips.
          std::to_string(static_cast<std::uint64_t>(action.sequence)),
          escape_field(action.event_id), std::string(action_type_name(action.action_type)),
          std::string(colour_name(action.color)), std::string(piece_name(action.piece)),
          square_text(action.from_square), square_text(action.to_square),
          escape_field(action.actor_node_id), escape_field(action.base_state_hash),
          std::string(flag_text(action.draw_offer)), escape_field(action.notation)};
}

// Reads the action fields (without the tag); `has_from_and_notation` tells
// format 3 from format 2.
std::optional<GameAction> read_action(std::span<const std::string_view> f,
                                      bool has_from_and_notation) {
  GameAction action;
  auto game_id = unescape_field(f[0]);
  auto sequence = parse_uint64_text(f[1]);
  auto event_id = unescape_field(f[2]);
  auto type = parse_action_word(f[3]);
  auto colour = parse_colour(f[4]);
  auto piece = parse_piece_name(f[5]);
  std::size_t next = 6;
  std::optional<Square> from = Square{};
  if (has_from_and_notation) from = parse_square(f[next++]);
  auto to = parse_square(f[next++]);
  auto actor = unescape_field(f[next++]);
  auto base_hash = unescape_field(f[next++]);
  auto draw_offer = parse_flag(f[next++]);
  std::optional<std::string> notation = std::string();
  if (has_from_and_notation) notation = unescape_field(f[next++]);
  if (!game_id || !sequence || !event_id || !type || !colour || !piece || !from || !to || !actor ||
      !base_hash || !draw_offer || !notation) {
    return std::nullopt;
  }
  action.game_id = std::move(*game_id);
  action.sequence = static_cast<std::int64_t>(*sequence);
  action.event_id = std::move(*event_id);
  action.action_type = *type;
  action.color = *colour;
  action.piece = *piece;
  action.from_square = *from;
  action.to_square = *to;
  action.actor_node_id = std::move(*actor);
  action.base_state_hash = std::move(*base_hash);
  action.draw_offer = *draw_offer;
  action.notation = std::move(*notation);
  return action;
}

}  // namespace

std::string build_proposal(const GameAction& action) {
  std::vector<std::string> fields = action_fields(action);
  fields.insert(fields.begin(), std::string(kProposalTag3));
  return join_fields(fields);
}

std::optional<GameAction> parse_proposal(std::string_view text, std::string* error) {
  text = drop_final_cr(text);
  std::size_t count = count_fields(text);
  if (count != kProposal2Fields && count != kProposal3Fields) {
    set_error(error, "invalid_proposal_format");
    return std::nullopt;
  }
  std::vector<std::string_view> fields = split_fields(text);
  bool is_format3 = count == kProposal3Fields && fields[0] == kProposalTag3;
  bool is_format2 = count == kProposal2Fields && fields[0] == kProposalTag2;
  if (!is_format3 && !is_format2) {
    set_error(error, "invalid_proposal_format");
    return std::nullopt;
  }
  auto action = read_action(std::span(fields).subspan(1), is_format3);
  if (!action) set_error(error, "invalid_proposal_field");
  return action;
}

std::string build_event(const GameEvent& event) {
  std::vector<std::string> fields = action_fields(event.action);
  fields.insert(fields.begin(), std::string(kEventTag4));
  fields.push_back(escape_field(event.resulting_state_hash));
  fields.push_back(escape_field(event.arbiter_node_id));
  fields.push_back(std::to_string(event.white_remaining_ms));
  fields.push_back(std::to_string(event.black_remaining_ms));
  fields.push_back(std::string(flag_text(event.white_clock_started)));
  fields.push_back(std::string(flag_text(event.black_clock_started)));
  fields.push_back(escape_field(event.active_color));
  fields.push_back(std::to_string(event.created_at));
  return join_fields(fields);
}

std::optional<GameEvent> parse_event(std::string_view text, std::string* error) {
  text = drop_final_cr(text);
  std::size_t count = count_fields(text);
  if (count != kEvent2Fields && count != kEvent3Fields && count != kEvent4Fields) {
    set_error(error, "invalid_event_format");
    return std::nullopt;
  }
  std::vector<std::string_view> fields = split_fields(text);
  int format = 0;
  if (count == kEvent2Fields && fields[0] == kEventTag2) format = 2;
  if (count == kEvent3Fields && fields[0] == kEventTag3) format = 3;
  if (count == kEvent4Fields && fields[0] == kEventTag4) format = 4;
  if (format == 0) {
    set_error(error, "invalid_event_format");
    return std::nullopt;
  }
  std::size_t action_count = format == 2 ? kProposal2Fields - 1 : kProposal3Fields - 1;
  // The embedded proposal is read as a text of its own, which loses one
  // carriage return at its end: that of its last field.
  std::vector<std::string_view> embedded(fields.begin() + 1, fields.begin() + 1 + action_count);
  embedded.back() = drop_final_cr(embedded.back());
  auto action = read_action(embedded, format != 2);
  auto hash = unescape_field(fields[1 + action_count]);
  auto arbiter = unescape_field(fields[2 + action_count]);
  if (!action || !hash || !arbiter) {
    set_error(error, "invalid_event_field");
    return std::nullopt;
  }
  GameEvent event;
  event.format_version = format;
  event.action = std::move(*action);
  event.resulting_state_hash = std::move(*hash);
  event.arbiter_node_id = std::move(*arbiter);
  if (format == 4) {
    auto white_ms = parse_int64_text(fields[15]);
    auto black_ms = parse_int64_text(fields[16]);
    auto white_started = parse_flag(fields[17]);
    auto black_started = parse_flag(fields[18]);
    auto active = unescape_field(fields[19]);
    auto created_at = parse_int64_text(fields[20]);
    if (!white_ms || !black_ms || *white_ms < 0 || *black_ms < 0 || !white_started ||
        !black_started || !active ||
        !(active->empty() || *active == "white" || *active == "black") || !created_at) {
      set_error(error, "invalid_event_clock");
      return std::nullopt;
    }
    event.white_remaining_ms = *white_ms;
    event.black_remaining_ms = *black_ms;
    event.white_clock_started = *white_started;
    event.black_clock_started = *black_started;
    event.active_color = std::move(*active);
    event.created_at = *created_at;
  }
  return event;
}

}  // namespace chess
