#include "node/core/packet.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "node/core/text_util.h"

namespace node {
namespace {

constexpr std::string_view kReasonContinuations[] = {"origin=", "target=", "created_at="};
constexpr std::string_view kAutoRelayTypes[] = {"AUTO_RELAY_OPEN", "AUTO_RELAY_OPEN_OK",
                                                "AUTO_RELAY_DATA", "AUTO_RELAY_CLOSE"};

// The header keys, in the order they are written.
constexpr std::string_view kHeaderKeys[] = {
    "version",
    "id",
    "from",
    "to",
    "category",
    "type",
    "timestamp",
    "ttl",
    "hops",
    "listen_port",
    "reply_to",
    "relay_id",
    "client_node_id",
    "exit_node_id",
    "hop_count",
    "direction",
    "session_id",
    "destination_host",
    "destination_port",
    "reason",
    "payload_size",
};
enum class Header : std::size_t {
  version,
  id,
  from,
  to,
  category,
  type,
  timestamp,
  ttl,
  hops,
  listen_port,
  reply_to,
  relay_id,
  client_node_id,
  exit_node_id,
  hop_count,
  direction,
  session_id,
  destination_host,
  destination_port,
  reason,
  payload_size,
};

static_assert(std::size(kHeaderKeys) == static_cast<std::size_t>(Header::payload_size) + 1);

std::string_view key_of(Header h) { return kHeaderKeys[static_cast<std::size_t>(h)]; }

std::atomic<std::uint64_t> g_packet_counter{0};

bool starts_with_any(std::string_view line, std::span<const std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

// Calls `fn` with every line of `text` split at "\n" (a final empty piece
// after a trailing "\n" included).
template <class Fn>
void for_each_line(std::string_view text, Fn fn) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      fn(text.substr(start));
      return;
    }
    fn(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string unescape_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void append_header(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.push_back(':');
  out.append(value);
  out.push_back('\n');
}

void append_header(std::string& out, std::string_view key, std::int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  append_header(out, key, std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

// Stream-style strict reader: leading blanks, optional sign, digits, and
// nothing after them.
template <class Int>
std::optional<Int> parse_strict(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r' || text[i] == '\v' || text[i] == '\f')) {
    ++i;
  }
  text.remove_prefix(i);
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) return std::nullopt;
  }
  Int value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Packet init_packet() { return Packet{}; }

std::string serialize_packet(const Packet& packet) {
  std::string out;
  out.reserve(320 + packet.payload.size() + packet.reason.size() + packet.id.size());
  append_header(out, key_of(Header::version), packet.version);
  append_header(out, key_of(Header::id), packet.id);
  append_header(out, key_of(Header::from), packet.from);
  append_header(out, key_of(Header::to), packet.to);
  append_header(out, key_of(Header::category), packet.category);
  append_header(out, key_of(Header::type), packet.type);
  append_header(out, key_of(Header::timestamp), packet.timestamp);
  append_header(out, key_of(Header::ttl), packet.ttl);
  append_header(out, key_of(Header::hops), packet.hops);
  append_header(out, key_of(Header::listen_port), packet.listen_port);
  append_header(out, key_of(Header::reply_to), packet.reply_to);
  append_header(out, key_of(Header::relay_id), packet.relay_id);
  append_header(out, key_of(Header::client_node_id), packet.client_node_id);
  append_header(out, key_of(Header::exit_node_id), packet.exit_node_id);
  append_header(out, key_of(Header::hop_count), packet.hop_count);
  append_header(out, key_of(Header::direction), packet.direction);
  append_header(out, key_of(Header::session_id), packet.session_id);
  append_header(out, key_of(Header::destination_host), packet.destination_host);
  append_header(out, key_of(Header::destination_port), packet.destination_port);
  append_header(out, key_of(Header::reason), packet.reason);
  append_header(out, key_of(Header::payload_size),
                static_cast<std::int64_t>(packet.payload.size()));
  out.push_back('\n');
  out.append(packet.payload);
  return out;
}

Packet parse_packet(std::string_view text) {
  Packet packet;
  if (text.size() < 2) return packet;

  // The value of each known header; a later line replaces an earlier one.
  std::string_view values[std::size(kHeaderKeys)];
  std::string reason_text;
  bool in_reason = false;
  const auto read_line = [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (in_reason && starts_with_any(line, kReasonContinuations)) {
        reason_text.push_back('\n');
        reason_text.append(line);
      } else {
        in_reason = false;
      }
      return;
    }
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    const auto slot = std::find(std::begin(kHeaderKeys), std::end(kHeaderKeys), key);
    if (slot != std::end(kHeaderKeys)) values[slot - std::begin(kHeaderKeys)] = value;
    in_reason = key == "reason";
    if (in_reason) reason_text.assign(value);
  };
  // The header ends at the first "\n\n"; its lines are read on the way
  // there, so the text is searched once. Without that end there is no packet.
  std::size_t start = 0;
  std::size_t split = std::string_view::npos;
  while (split == std::string_view::npos) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return packet;
    if (end == start && start > 0) {
      split = start - 1;
    } else {
      read_line(text.substr(start, end - start));
      start = end + 1;
    }
  }
  const std::string_view body = text.substr(split + 2);

  auto text_of = [&values](Header h) { return values[static_cast<std::size_t>(h)]; };
  packet.id = text_of(Header::id);
  packet.from = text_of(Header::from);
  packet.to = text_of(Header::to);
  packet.category = text_of(Header::category);
  packet.type = text_of(Header::type);
  packet.reply_to = text_of(Header::reply_to);
  packet.relay_id = text_of(Header::relay_id);
  packet.client_node_id = text_of(Header::client_node_id);
  packet.exit_node_id = text_of(Header::exit_node_id);
  packet.direction = text_of(Header::direction);
  packet.session_id = text_of(Header::session_id);
  packet.destination_host = text_of(Header::destination_host);
  packet.version = parse_header_int(text_of(Header::version));
  packet.ttl = parse_header_int(text_of(Header::ttl));
  packet.hops = parse_header_int(text_of(Header::hops));
  packet.listen_port = parse_header_int(text_of(Header::listen_port));
  packet.hop_count = parse_header_int(text_of(Header::hop_count));
  packet.destination_port = parse_header_int(text_of(Header::destination_port));
  // A timestamp past the signed range would be written back as another
  // number, so a forwarded packet would change: no packet.
  const std::uint64_t timestamp = parse_header_u64(text_of(Header::timestamp));
  if (timestamp > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Packet{};
  }
  packet.timestamp = static_cast<std::int64_t>(timestamp);
  packet.payload_size = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(parse_header_u64(text_of(Header::payload_size))));

  const bool is_circuit = packet.category == PacketCategory::kRouting &&
                          std::find(std::begin(kAutoRelayTypes), std::end(kAutoRelayTypes),
                                    packet.type) != std::end(kAutoRelayTypes) &&
                          reason_text.starts_with("circuit_id=");
  if (is_circuit) {
    packet.reason = std::move(reason_text);
  } else {
    packet.reason = text_of(Header::reason);
  }

  // A negative size (the low 32 bits of a huge value) counts as "at least
  // the body", like a size larger than the body.
  const auto wanted = static_cast<std::uint32_t>(packet.payload_size);
  packet.payload = wanted >= body.size() ? body : body.substr(0, wanted);
  return packet;
}

std::uint64_t next_packet_counter() { return g_packet_counter.fetch_add(1); }

std::string new_packet_id(std::string_view node_id) {
  const std::int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
  std::string id(node_id);
  id.push_back('_');
  id.append(std::to_string(ticks));
  id.push_back('_');
  id.append(std::to_string(next_packet_counter()));
  return id;
}

std::string header_value(std::string_view packet_text, std::string_view key) {
  std::string found = "unknown";
  bool done = false;
  for_each_line(packet_text, [&](std::string_view line) {
    if (done) return;
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      found.assign(line.substr(key.size() + 1));
      done = true;
    }
  });
  return found;
}

std::string parse_key_value_body(std::string_view payload, std::string_view key) {
  const std::string text = unescape_line_breaks(payload);
  std::string found;
  bool done = false;
  for_each_line(text, [&](std::string_view line) {
    if (done) return;
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      found.assign(line.substr(key.size() + 1));
      done = true;
    }
  });
  return found;
}

std::map<std::string, std::string> parse_record_fields(std::string_view body) {
  const std::string text = unescape_line_breaks(body);
  std::map<std::string, std::string> fields;
  for_each_line(text, [&fields](std::string_view line) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    fields.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  });
  return fields;
}

std::string get_record_field(const std::map<std::string, std::string>& fields,
                             std::string_view key) {
  const auto found = fields.find(std::string(key));
  return found == fields.end() ? std::string() : found->second;
}

std::optional<std::int32_t> parse_int_field(std::string_view text) {
  return parse_strict<std::int32_t>(text);
}

std::optional<std::int64_t> parse_int64_field(std::string_view text) {
  return parse_strict<std::int64_t>(text);
}

}  // namespace node
