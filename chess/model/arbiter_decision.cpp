// Codec of the arbiter decision and the finished acknowledgement.

#include "chess/model/arbiter_decision.h"

#include <charconv>
#include <limits>
#include <stdexcept>

#include "chess/model/board_cells.h"
#include "chess/model/canonical_text.h"
#include "chess/model/field_codec.h"

namespace chess {

namespace {

constexpr std::size_t kDecisionFields = 27;
constexpr std::string_view kDecisionOrigin = "-";
constexpr std::string_view kBoardLetters = ".KQRBNPkqrbnp";
constexpr std::int32_t kMaxReserveCount = 64;
constexpr std::size_t kMaxHashBytes = 128;
constexpr std::size_t kMaxReasonBytes = 4096;
constexpr std::size_t kMaxResultBytes = 128;

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

template <typename T>
T parse_decision_number(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') refuse("invalid decision number");
  T value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) refuse("invalid decision number");
  return value;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string replace_tag(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(to);
  out += text.substr(from.size());
  return out;
}

std::string hash_with_minute(std::string_view prefix, std::string_view game_id,
                             std::string_view node_id, std::string_view state_hash,
                             std::int64_t unix_seconds) {
  std::string key(game_id);
  key += node_id;
  key += state_hash;
  key += std::to_string(unix_seconds / 60);
  return std::string(prefix) + stable_hash(key);
}

ArbiterDecision read_decision(std::string_view text) {
  std::vector<std::string_view> f = split_fields(text);
  ArbiterDecision decision;

  std::string contract_error;
  auto contract = parse_contract_message(decode_hex_field(f[1]), nullptr, &contract_error);
  if (!contract) throw std::invalid_argument(contract_error);
  decision.contract = std::move(*contract);
  GameSnapshot& snapshot = decision.final_snapshot;
  snapshot.game_id = decision.contract.game_id;
  snapshot.side_to_move = "finished";

  std::uint64_t sequence = parse_decision_uint64(f[2]);
  if (sequence > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    refuse("decision sequence overflow");
  }
  snapshot.sequence = static_cast<std::int64_t>(sequence);
  decision.board_ply = static_cast<std::int64_t>(parse_decision_uint64(f[3]));

  snapshot.state_hash = decode_hex_field(f[4]);
  snapshot.result = decode_hex_field(f[5]);
  snapshot.termination_reason = decode_hex_field(f[6]);
  decision.board_cells = std::string(f[7]);
  snapshot.position_text = decode_hex_field(f[8]);

  snapshot.white_time_ms = parse_decision_int64(f[9]);
  snapshot.black_time_ms = parse_decision_int64(f[10]);
  snapshot.created_at = parse_decision_int64(f[11]);
  std::int32_t white_started = parse_decision_int32(f[12]);
  std::int32_t black_started = parse_decision_int32(f[13]);
  if (white_started > 1 || black_started > 1) refuse("invalid decision clock flags");
  snapshot.white_clock_started = white_started == 1;
  snapshot.black_clock_started = black_started == 1;
  for (int colour = 0; colour < 2; ++colour) {
    for (int piece = 0; piece < kPieceTypeCount; ++piece) {
      std::int32_t count = parse_decision_int32(f[14 + colour * kPieceTypeCount + piece]);
      if (count > kMaxReserveCount) refuse("invalid reserve count");
      decision.reserve_counts[colour][piece] = count;
    }
  }

  std::string payloads = decode_hex_field(f[26]);
  std::size_t start = 0;
  while (start < payloads.size()) {
    std::size_t end = payloads.find('\n', start);
    if (end == std::string::npos) end = payloads.size();
    if (end > start) decision.event_payloads.push_back(payloads.substr(start, end - start));
    start = end + 1;
  }

  bool valid = decision.board_cells.size() == 64 &&
               decision.board_cells.find_first_not_of(kBoardLetters) == std::string::npos &&
               !snapshot.state_hash.empty() && snapshot.state_hash.size() <= kMaxHashBytes &&
               snapshot.termination_reason.size() <= kMaxReasonBytes && !snapshot.result.empty() &&
               snapshot.result.size() <= kMaxResultBytes;
  if (!valid) refuse("invalid decision data");
  return decision;
}

}  // namespace

std::string build_decision(const ArbiterDecision& decision) {
  const GameSnapshot& snapshot = decision.final_snapshot;
  std::vector<std::string> fields = {
      std::string(kDecisionTag),
      encode_hex_text(build_contract_message(decision.contract, kDecisionOrigin)),
      std::to_string(snapshot.sequence),
      std::to_string(static_cast<std::uint64_t>(decision.board_ply)),
      encode_hex_text(snapshot.state_hash),
      encode_hex_text(snapshot.result),
      encode_hex_text(snapshot.termination_reason),
      decision.board_cells,
      encode_hex_text(snapshot.position_text),
      std::to_string(snapshot.white_time_ms),
      std::to_string(snapshot.black_time_ms),
      std::to_string(snapshot.created_at),
      std::string(flag_text(snapshot.white_clock_started)),
      std::string(flag_text(snapshot.black_clock_started))};
  for (const auto& counts : decision.reserve_counts) {
    for (std::int32_t count : counts) fields.push_back(std::to_string(count));
  }
  std::string payloads;
  for (const std::string& payload : decision.event_payloads) {
    payloads += payload;
    payloads += '\n';
  }
  fields.push_back(encode_hex_text(payloads));
  return join_fields(fields);
}

std::optional<ArbiterDecision> parse_decision(std::string_view text, std::string* error) {
  auto fail = [error](std::string_view message) -> std::optional<ArbiterDecision> {
    if (error) *error = std::string(message);
    return std::nullopt;
  };
  if (text.size() > kMaxDecisionBytes) return fail("decision too large");
  if (count_fields(text) != kDecisionFields || split_fields(text).front() != kDecisionTag) {
    return fail("invalid decision format");
  }
  try {
    return read_decision(text);
  } catch (const std::invalid_argument& e) {
    return fail(e.what());
  }
}

std::string decode_hex_field(std::string_view text) {
  if (text.size() % 2 != 0) refuse("odd hex field");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = hex_value(text[i]);
    int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) refuse("invalid hex field");
    out.push_back(static_cast<char>(high * 16 + low));
  }
  if (out.find('\0') != std::string::npos) refuse("NUL in decision field");
  return out;
}

std::int32_t parse_decision_int32(std::string_view text) {
  return parse_decision_number<std::int32_t>(text);
}

std::int64_t parse_decision_int64(std::string_view text) {
  return parse_decision_number<std::int64_t>(text);
}

std::uint64_t parse_decision_uint64(std::string_view text) {
  return parse_decision_number<std::uint64_t>(text);
}

ArbiterDecision make_arbiter_decision(const GameState& state, const GameSnapshot& snapshot) {
  ArbiterDecision decision;
  decision.contract = state.contract;
  decision.final_snapshot = snapshot;
  decision.board_ply = game_board_ply(state);
  decision.board_cells = board_letters(state.cells);
  for (int colour = 0; colour < 2; ++colour) {
    for (int piece = 0; piece < kPieceTypeCount; ++piece) {
      decision.reserve_counts[colour][piece] = game_remaining_pieces(
          state, colour == 0 ? Colour::white : Colour::black, static_cast<PieceType>(piece));
    }
  }
  return decision;
}

std::string build_finished_ack(const ClockReceipt& receipt) {
  return replace_tag(build_clock_receipt(receipt), kClockReceiptTag, kFinishedAckTag);
}

std::optional<ClockReceipt> parse_finished_ack(std::string_view text, std::string* error) {
  std::string prefix = std::string(kFinishedAckTag) + "|";
  if (!text.starts_with(prefix)) {
    if (error) *error = "invalid Chess clock receipt";
    return std::nullopt;
  }
  return parse_clock_receipt(replace_tag(text, kFinishedAckTag, kClockReceiptTag), error);
}

std::string decision_message_id(std::string_view game_id, std::string_view recipient_node_id,
                                std::string_view final_state_hash, std::int64_t unix_seconds) {
  return hash_with_minute("decision-", game_id, recipient_node_id, final_state_hash, unix_seconds);
}

std::string finished_ack_message_id(std::string_view game_id, std::string_view local_node_id,
                                    std::string_view final_state_hash, std::int64_t unix_seconds) {
  return hash_with_minute("decision-ack-", game_id, local_node_id, final_state_hash, unix_seconds);
}

}  // namespace chess
