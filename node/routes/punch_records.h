#pragma once
// The wire records of NAT traversal: the UDP punch datagram ("7V7-PUNCH/1"
// header lines, payload_size, payload), the ROUTING/PUNCH_REQUEST and
// PUNCH_READY bodies, and the circuit record that every relay circuit
// message carries. Parsers never throw: they return false (or an empty
// map) when a rule fails.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace node {

inline constexpr std::string_view kPunchTag = "7V7-PUNCH/1";
inline constexpr std::int32_t kMaxCircuitHops = 8;

using PunchFields = std::map<std::string, std::string, std::less<>>;

struct PunchDatagram {
  PunchFields fields;
  std::string payload;
};

// The tag line, one "name=value" line per field (map order), then
// "payload_size=<n>", an empty line and the payload. A "payload_size"
// entry in the map is not written twice.
std::string format_punch_datagram(const PunchFields& fields, std::string_view payload);

// The header (the text before the first empty line): the first line must
// be the tag exactly; lines that are empty, have no "=" or start with "="
// are skipped; the first value of a name wins. Empty for a bad header.
PunchFields parse_punch_datagram(std::string_view header);

// The value of `name`, empty when absent.
std::string get_punch_field(const PunchFields& fields, std::string_view name);

// A received datagram that passes the acceptance rules: a header ended by
// two line feeds that parses to fields, and a payload_size (whole-text
// decimal, 0 or more) equal to the bytes after it. nullopt otherwise.
std::optional<PunchDatagram> read_punch_datagram(std::string_view data);

// The same datagram as views into its text, nothing copied: the header's
// fields in the order they came, a name perhaps more than once.
struct PunchDatagramView {
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  std::string_view payload;
  // The first value of `name`; empty when absent.
  std::string_view field(std::string_view name) const;
};
// read_punch_datagram's rules into `out` (its room used again); false, and
// `out` empty, when one fails.
bool read_punch_datagram_view(std::string_view data, PunchDatagramView& out);

// A whole-text decimal port in 1..65535.
std::optional<std::int32_t> parse_port_text(std::string_view text);

// The body of PUNCH_REQUEST (host, port and ticket are the origin's public
// endpoint) and of PUNCH_READY (the target's).
struct PunchRecord {
  std::string punch_id;
  std::string origin;
  std::string target;
  std::string host;
  std::string ticket;
  std::int32_t port = 0;
  std::int64_t created_at = 0;
};

std::string format_punch_request(const PunchRecord& request);
std::string format_punch_ready(const PunchRecord& ready);
[[nodiscard]] bool parse_punch_request(std::string_view body, PunchRecord& request);
[[nodiscard]] bool parse_punch_ready(std::string_view body, PunchRecord& ready);

// The body of the relay circuit messages (the packet's reason field).
struct CircuitRecord {
  std::string circuit_id;
  std::string origin;
  std::string target;
  std::int64_t created_at = 0;
};

std::string format_circuit_record(const CircuitRecord& record);
[[nodiscard]] bool parse_circuit_record(std::string_view text, CircuitRecord& record);

}  // namespace node
