#pragma once
// The node packet and its text wire form: header lines "key:value" ended by
// "\n" in a fixed order, one empty line, then exactly payload_size payload
// bytes. Also the key=value codec shared by routing and control bodies.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace node {

// The category words of Packet::category.
struct PacketCategory {
  static constexpr std::string_view kControl = "CONTROL";
  static constexpr std::string_view kRouting = "ROUTING";
  static constexpr std::string_view kMail = "MAIL";
  static constexpr std::string_view kPackage = "PACKAGE";
  static constexpr std::string_view kRelay = "RELAY";
  static constexpr std::string_view kCrypto = "CRYPTO";
  static constexpr std::string_view kData = "DATA";
  // Honoured by the send path only; the node creates no such packets.
  static constexpr std::string_view kStore = "STORE";
};

inline constexpr std::int32_t kPacketVersion = 2;
inline constexpr std::int32_t kEnvelopePacketVersion = 3;

// A plain value; copied and moved freely.
struct Packet {
  std::string remote_host;  // stamped by the link reader, never on the wire
  std::int32_t remote_port = 0;
  // Set by the link crypto, never on the wire: the packet came in a strong
  // envelope that opened under a record the user's own calls made.
  bool opened_under_user_record = false;
  std::int32_t version = kPacketVersion;
  std::string id;
  std::string from;
  std::string to;
  std::string category;
  std::string type;
  std::int64_t timestamp = 0;
  std::int32_t ttl = 0;
  std::int32_t hops = 0;
  std::int32_t listen_port = 0;
  std::int32_t payload_size = 0;  // as read; the writer writes payload.size()
  std::string payload;
  std::string reply_to;
  std::string relay_id;
  std::string client_node_id;
  std::string exit_node_id;
  std::int32_t hop_count = 0;
  std::string direction;
  std::string session_id;
  std::string destination_host;
  std::int32_t destination_port = 0;
  std::string reason;
};

// The default record: empty strings, version 2, all other numbers 0.
Packet init_packet();

// The text wire form. Every header is written, empty ones included;
// "payload_size" is the payload's real length.
std::string serialize_packet(const Packet& packet);
// The same text appended to `out`, for a caller that keeps its buffer.
void append_packet_text(std::string& out, const Packet& packet);

// Never fails: a text without "\n\n" gives the default record; bad numbers
// read as 0 (or as their digits). Callers test the fields they need.
Packet parse_packet(std::string_view text);
// The same, keeping the buffer of `text` as the payload: the payload moves
// to the buffer's front, and nothing is allocated for it.
Packet parse_packet_in_place(std::string text);

// "<node id>_<steady-clock ns>_<counter>", the counter process-wide.
std::string new_packet_id(std::string_view node_id);
// Fetch-and-add on the process-wide id counter (shared with service polls).
std::uint64_t next_packet_counter();

// The value after "key:" on the first line of `packet_text` that begins
// with it (payload lines included), or "unknown".
std::string header_value(std::string_view packet_text, std::string_view key);

// After turning every "\n" escape (backslash, n) into a line break: the rest
// of the first line that begins with "key=", or empty.
std::string parse_key_value_body(std::string_view payload, std::string_view key);

// Every "key=value" line of a record body (escapes as above); lines without
// "=" or starting with "=" are skipped; the first occurrence of a key wins.
std::map<std::string, std::string> parse_record_fields(std::string_view body);
// One field of that map, empty when absent.
std::string get_record_field(const std::map<std::string, std::string>& fields,
                             std::string_view key);

// Strict decimal readers: leading blanks and a sign allowed, the whole text
// must be consumed and the value must fit; nullopt otherwise.
std::optional<std::int32_t> parse_int_field(std::string_view text);
std::optional<std::int64_t> parse_int64_field(std::string_view text);

}  // namespace node
