// The "KIV-PROGRAM/1" codec and the two ends of its journey between nodes.

#include "node/services/program_message.h"

#include <array>
#include <set>
#include <string>

namespace node {
namespace {

constexpr std::string_view kHeaderEnd = "\n\n";
constexpr std::size_t kFirstFieldAt = kProgramMessageTag.size() + 1;  // after tag and LF
constexpr std::string_view kChessArbiterCapability = "chess-arbiter/v1";
// Chess list refreshes: requests whose payload begins so.
constexpr std::string_view kOfferListPrefix = "VOZUZARU-OFFER-LIST/1|";
constexpr std::string_view kLiveGamesPrefix = "VOZUZARU-LIVE-GAMES/1|";

constexpr std::string_view kErrorHeader = "invalid Programs header";
constexpr std::string_view kErrorField = "invalid Programs field";
constexpr std::string_view kErrorDuplicate = "duplicate Programs field";
constexpr std::string_view kErrorSize = "invalid Programs payload size";
constexpr std::string_view kErrorLength = "Programs payload length mismatch";
constexpr std::string_view kErrorMetadata = "invalid Programs message metadata";

enum Field { message_id, program_id, command, kind, correlation_id, game_id, payload_size, count };
constexpr std::array<std::string_view, Field::count> kFieldNames = {
    "message_id", "program_id", "command", "kind", "correlation_id", "game_id", "payload_size"};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The standard unsigned conversion of a whole value: leading white space and
// a sign are taken (a minus wraps), at least one digit, nothing after it, no
// value beyond 64 bits.
std::optional<std::uint64_t> read_whole_u64(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t digits_at = i;
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (i == digits_at || i != text.size()) return std::nullopt;
  return negative ? 0 - value : value;
}

std::optional<ProgramMessage> fail(std::string* error, std::string_view text) {
  base::set_store_error(error, text);
  return std::nullopt;
}

void log(const EventSink& sink, std::string_view kind, const std::string& text) {
  if (sink) sink(kind, text);
}

}  // namespace

bool is_program_message_text(std::string_view text) {
  return text.size() >= kFirstFieldAt &&
         text.substr(0, kProgramMessageTag.size()) == kProgramMessageTag &&
         text[kProgramMessageTag.size()] == '\n';
}

std::string format_program_message(const ProgramMessage& message) {
  // A text no reader takes would be retried for ever: refuse it here.
  if (!is_valid_program_message(message) || message.payload.size() > kMaxProgramPayloadBytes) {
    return {};
  }
  std::string text;
  text.reserve(message.payload.size() + 256);
  text += kProgramMessageTag;
  text += '\n';
  const std::array<std::string_view, Field::count> values = {message.message_id,
                                                             message.program_id,
                                                             message.command,
                                                             message.kind,
                                                             message.correlation_id,
                                                             message.game_id,
                                                             {}};
  for (int f = 0; f < Field::payload_size; ++f) {
    text += kFieldNames[f];
    text += '=';
    text += values[f];
    text += '\n';
  }
  text += "payload_size=";
  text += std::to_string(message.payload.size());
  text += "\n\n";
  text += message.payload;
  return text;
}

std::optional<ProgramMessage> parse_program_message(std::string_view text, std::string* error) {
  if (!is_program_message_text(text)) return std::nullopt;
  const std::size_t header_end =
      text.size() < 16 ? std::string_view::npos : text.find(kHeaderEnd, kFirstFieldAt);
  if (header_end == std::string_view::npos || header_end > kMaxProgramHeaderStart) {
    return fail(error, kErrorHeader);
  }
  std::array<std::optional<std::string_view>, Field::count> values;
  std::set<std::string_view> seen;
  std::string_view header = text.substr(kFirstFieldAt, header_end - kFirstFieldAt);
  while (!header.empty()) {
    const std::size_t line_end = header.find('\n');
    const std::string_view line = header.substr(0, line_end);
    header = line_end == std::string_view::npos ? std::string_view() : header.substr(line_end + 1);
    const std::size_t equals = line.find('=');
    if (line.empty() || equals == std::string_view::npos || equals == 0) {
      return fail(error, kErrorField);
    }
    const std::string_view name = line.substr(0, equals);
    // Unknown names are ignored, but twice is a duplicate for them as well.
    if (!seen.insert(name).second) return fail(error, kErrorDuplicate);
    for (int f = 0; f < Field::count; ++f) {
      if (name == kFieldNames[f]) values[f] = line.substr(equals + 1);
    }
  }
  ProgramMessage message;
  std::string* const targets[] = {&message.message_id, &message.program_id,     &message.command,
                                  &message.kind,       &message.correlation_id, &message.game_id};
  for (int f = 0; f < Field::payload_size; ++f) {
    if (values[f]) targets[f]->assign(*values[f]);
  }
  const std::optional<std::uint64_t> size =
      values[Field::payload_size] ? read_whole_u64(*values[Field::payload_size]) : std::nullopt;
  if (!size) return fail(error, kErrorSize);
  const std::string_view payload = text.substr(header_end + kHeaderEnd.size());
  if (*size != payload.size() || *size > kMaxProgramPayloadBytes) return fail(error, kErrorLength);
  message.payload.assign(payload);
  if (!is_valid_program_message(message)) return fail(error, kErrorMetadata);
  return message;
}

bool is_chess_program_message(std::string_view payload) {
  std::optional<ProgramMessage> message = parse_program_message(payload);
  return message && message->program_id == kChessProgramId && message->command == kChessCommand;
}

std::string chess_refresh_key(const Packet& packet) {
  if (packet.category != PacketCategory::kData || packet.type != "CHAT") return {};
  std::optional<ProgramMessage> message = parse_program_message(packet.payload);
  if (!message || message->program_id != kChessProgramId || message->command != kChessCommand ||
      message->kind != kKindRequest) {
    return {};
  }
  const std::string_view payload = message->payload;
  if (payload.rfind(kOfferListPrefix, 0) != 0 && payload.rfind(kLiveGamesPrefix, 0) != 0) {
    return {};
  }
  return packet.to + "\n" + message->payload;
}

bool send_program_message(const ProgramSendHooks& hooks, std::string_view peer,
                          std::string_view text, std::string_view message_id,
                          std::string_view command) {
  if (!is_bus_identifier(peer, 128) || text.empty()) return false;
  const std::string packet_id = hooks.new_packet_id ? hooks.new_packet_id() : std::string();
  log(hooks.log_event, "PROGRAM_TX",
      "command=" + std::string(command) + " message=" + std::string(message_id) +
          " peer=" + std::string(peer) + " packet=" + packet_id);
  if (std::optional<ProgramMessage> parsed = parse_program_message(text);
      parsed && parsed->kind == kKindRequest) {
    std::string capability;
    if (command == kChessCommand) {
      capability = kChessArbiterCapability;
    } else if (hooks.bus != nullptr && hooks.bus->is_program_bus_open()) {
      capability = hooks.bus->service_capability_of(peer);
    }
    if (!capability.empty() && hooks.add_peer_capability) {
      hooks.add_peer_capability(peer, capability, parsed->program_id);
    }
  }
  if (hooks.ensure_peer_capabilities) hooks.ensure_peer_capabilities(peer);
  if (!hooks.queue_chat_packet || !hooks.queue_chat_packet(packet_id, peer, text)) return false;
  log(hooks.log_event, "PROGRAM_QUEUED",
      "message=" + std::string(message_id) + " peer=" + std::string(peer));
  return true;
}

bool receive_program_message(ProgramBus& bus, std::string_view sender, std::string_view payload,
                             std::int64_t now, const EventSink& log_event,
                             const std::function<void()>& wake_chess_arbiter) {
  const std::string from(sender);
  std::string error;
  std::optional<ProgramMessage> message = parse_program_message(payload, &error);
  if (!message) {
    log(log_event, "PROGRAM_RX_REJECT", "from=" + from + " " + error);
    return false;
  }
  const std::string about =
      "command=" + message->command + " from=" + from + " message=" + message->message_id;
  if (!bus.is_program_bus_open()) {
    log(log_event, "PROGRAM_RX_UNAVAILABLE", about);
    return false;
  }
  if (!bus.enqueue_program_message(*message, sender, now, &error)) {
    log(log_event, "PROGRAM_RX_FAIL", about + " " + error);
    return false;
  }
  log(log_event, "PROGRAM_RX",
      "command=" + message->command + " kind=" + message->kind + " from=" + from +
          " message=" + message->message_id);
  if (message->command == kChessCommand && message->kind == kKindRequest && wake_chess_arbiter) {
    wake_chess_arbiter();
  }
  return true;
}

}  // namespace node
