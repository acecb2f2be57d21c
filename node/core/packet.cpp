#include "node/core/packet.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <utility>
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

// Each key with its ":" in a slot of fixed width, so the writer copies a
// whole slot (a constant size, no library call) and steps past the key.
constexpr std::size_t kKeySlot = 24;
struct KeySlots {
  char slots[std::size(kHeaderKeys)][kKeySlot];
};
constexpr KeySlots make_key_slots() {
  KeySlots table{};
  for (std::size_t i = 0; i < std::size(kHeaderKeys); ++i) {
    for (std::size_t c = 0; c < kHeaderKeys[i].size(); ++c) table.slots[i][c] = kHeaderKeys[i][c];
    table.slots[i][kHeaderKeys[i].size()] = ':';
  }
  return table;
}
constexpr KeySlots kKeySlots = make_key_slots();
static_assert([] {
  for (std::string_view key : kHeaderKeys) {
    if (key.size() + 1 > kKeySlot) return false;
  }
  return true;
}());

std::atomic<std::uint64_t> g_packet_counter{0};

bool starts_with_any(std::string_view line, std::span<const std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

// Whether `line` begins with header key `slot` and its ":". The key and
// colon (3 to 17 bytes) are compared as two or three words that may overlap,
// which costs less than a loop or a library call on every line.
bool begins_with_key(std::string_view line, std::size_t slot) {
  const std::size_t n = kHeaderKeys[slot].size() + 1;
  if (line.size() < n) return false;
  const char* a = line.data();
  const char* b = kKeySlots.slots[slot];
  const auto same = [a, b](std::size_t at, auto word) {
    decltype(word) x, y;
    std::memcpy(&x, a + at, sizeof x);
    std::memcpy(&y, b + at, sizeof y);
    return x == y;
  };
  if (n >= 16)
    return same(0, std::uint64_t{}) && same(8, std::uint64_t{}) && same(n - 8, std::uint64_t{});
  if (n >= 8) return same(0, std::uint64_t{}) && same(n - 8, std::uint64_t{});
  if (n >= 4) return same(0, std::uint32_t{}) && same(n - 4, std::uint32_t{});
  return same(0, std::uint16_t{}) && same(n - 2, std::uint16_t{});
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

void append_packet_text(std::string& out, const Packet& packet) {
  // Every value is taken by its header first (numbers written out), so the
  // text grows once and is filled without a check per piece.
  std::string_view values[std::size(kHeaderKeys)];
  char digits[8][24];  // one for each number header
  std::size_t numbers = 0;
  const auto set = [&values](Header h, std::string_view value) {
    values[static_cast<std::size_t>(h)] = value;
  };
  const auto set_number = [&](Header h, std::int64_t value) {
    char* const first = digits[numbers++];
    const char* const last = std::to_chars(first, first + sizeof digits[0], value).ptr;
    set(h, std::string_view(first, static_cast<std::size_t>(last - first)));
  };
  set_number(Header::version, packet.version);
  set(Header::id, packet.id);
  set(Header::from, packet.from);
  set(Header::to, packet.to);
  set(Header::category, packet.category);
  set(Header::type, packet.type);
  set_number(Header::timestamp, packet.timestamp);
  set_number(Header::ttl, packet.ttl);
  set_number(Header::hops, packet.hops);
  set_number(Header::listen_port, packet.listen_port);
  set(Header::reply_to, packet.reply_to);
  set(Header::relay_id, packet.relay_id);
  set(Header::client_node_id, packet.client_node_id);
  set(Header::exit_node_id, packet.exit_node_id);
  set_number(Header::hop_count, packet.hop_count);
  set(Header::direction, packet.direction);
  set(Header::session_id, packet.session_id);
  set(Header::destination_host, packet.destination_host);
  set_number(Header::destination_port, packet.destination_port);
  set(Header::reason, packet.reason);
  set_number(Header::payload_size, static_cast<std::int64_t>(packet.payload.size()));

  std::size_t header_size = 1;  // the empty line
  for (std::size_t i = 0; i < std::size(kHeaderKeys); ++i) {
    header_size += kHeaderKeys[i].size() + 1 + values[i].size() + 1;
  }
  // A whole key slot may pass the header's end; the room for it is cut
  // off again before the payload follows.
  out.reserve(out.size() + header_size + kKeySlot + packet.payload.size());
  const std::size_t start = out.size();
  out.resize(start + header_size + kKeySlot);
  char* to = out.data() + start;
  for (std::size_t i = 0; i < std::size(kHeaderKeys); ++i) {
    std::memcpy(to, kKeySlots.slots[i], kKeySlot);
    to += kHeaderKeys[i].size() + 1;
    if (!values[i].empty()) std::memcpy(to, values[i].data(), values[i].size());
    to += values[i].size();
    *to++ = '\n';
  }
  *to = '\n';
  out.resize(start + header_size);
  out.append(packet.payload);
}

std::string serialize_packet(const Packet& packet) {
  std::string out;
  append_packet_text(out, packet);
  return out;
}

namespace {

// parse_packet into `packet`, a default record, but for the payload, whose
// place in `text` goes to `payload` (empty when there is no packet).
void parse_header(std::string_view text, Packet& packet, std::string_view& payload) {
  payload = {};
  if (text.size() < 2) return;

  // The value of each known header; a later line replaces an earlier one.
  std::string_view values[std::size(kHeaderKeys)];
  std::string reason_text;
  bool in_reason = false;
  std::size_t next_slot = 0;
  const auto read_line = [&](std::string_view line) {
    // Written packets give their headers in order, so the key after the
    // last one found is tried first; keys hold no ":", so the first colon
    // of such a line follows the key.
    std::size_t slot = next_slot;
    std::size_t colon = slot < std::size(kHeaderKeys) ? kHeaderKeys[slot].size() : 0;
    if (slot >= std::size(kHeaderKeys) || !begins_with_key(line, slot)) {
      colon = line.find(':');
      if (colon == std::string_view::npos) {
        if (in_reason && starts_with_any(line, kReasonContinuations)) {
          reason_text.push_back('\n');
          reason_text.append(line);
        } else {
          in_reason = false;
        }
        return;
      }
      slot = static_cast<std::size_t>(
          std::find(std::begin(kHeaderKeys), std::end(kHeaderKeys), line.substr(0, colon)) -
          std::begin(kHeaderKeys));
    }
    const std::string_view value = line.substr(colon + 1);
    if (slot < std::size(kHeaderKeys)) {
      values[slot] = value;
      next_slot = slot + 1;
    }
    in_reason = slot == static_cast<std::size_t>(Header::reason);
    if (in_reason) reason_text.assign(value);
  };
  // The header ends at the first "\n\n"; its lines are read on the way
  // there, so the text is searched once. Without that end there is no packet.
  std::size_t start = 0;
  std::size_t split = std::string_view::npos;
  while (split == std::string_view::npos) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return;
    if (end == start && start > 0) {
      split = start - 1;
    } else {
      read_line(text.substr(start, end - start));
      start = end + 1;
    }
  }
  const std::string_view body = text.substr(split + 2);

  auto text_of = [&values](Header h) { return values[static_cast<std::size_t>(h)]; };
  // Most headers are empty, and the record's texts start empty.
  const auto take = [&](std::string& field, Header h) {
    if (!text_of(h).empty()) field = text_of(h);
  };
  take(packet.id, Header::id);
  take(packet.from, Header::from);
  take(packet.to, Header::to);
  take(packet.category, Header::category);
  take(packet.type, Header::type);
  take(packet.reply_to, Header::reply_to);
  take(packet.relay_id, Header::relay_id);
  take(packet.client_node_id, Header::client_node_id);
  take(packet.exit_node_id, Header::exit_node_id);
  take(packet.direction, Header::direction);
  take(packet.session_id, Header::session_id);
  take(packet.destination_host, Header::destination_host);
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
    packet = Packet{};
    return;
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
  payload = wanted >= body.size() ? body : body.substr(0, wanted);
}

}  // namespace

Packet parse_packet(std::string_view text) {
  Packet packet;
  std::string_view payload;
  parse_header(text, packet, payload);
  packet.payload = payload;
  return packet;
}

Packet parse_packet_in_place(std::string text) {
  Packet packet;
  std::string_view payload;
  parse_header(text, packet, payload);
  const std::size_t offset =
      payload.empty() ? 0 : static_cast<std::size_t>(payload.data() - text.data());
  const std::size_t size = payload.size();
  text.erase(0, offset);
  text.resize(size);
  packet.payload = std::move(text);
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
