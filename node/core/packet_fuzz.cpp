// Fuzz target: the packet text and the key=value bodies. A parsed packet
// written out and read again must give the same packet, every field of the
// wire form compared, and writing it again must give the same text. The
// payload must be what a reading of its own finds: the bytes after the
// first empty line, cut at a plain decimal "payload_size" (the last such
// header line; a size past the body takes the whole body), and a packet
// whose plain decimal timestamp passes the signed range is no packet.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "node/core/packet.h"

namespace {

// Aborts naming the first field of the wire form in which the two differ.
// "payload_size" is read as written, and the writer writes the payload's
// length.
void expect_same_packet(const node::Packet& read, const node::Packet& again) {
  const auto differ = [](const char* field) {
    std::fprintf(stderr, "packet round trip changed %s\n", field);
    std::abort();
  };
  if (again.version != read.version) differ("version");
  if (again.id != read.id) differ("id");
  if (again.from != read.from) differ("from");
  if (again.to != read.to) differ("to");
  if (again.category != read.category) differ("category");
  if (again.type != read.type) differ("type");
  if (again.timestamp != read.timestamp) differ("timestamp");
  if (again.ttl != read.ttl) differ("ttl");
  if (again.hops != read.hops) differ("hops");
  if (again.listen_port != read.listen_port) differ("listen_port");
  if (again.payload_size != static_cast<std::int32_t>(read.payload.size())) differ("payload_size");
  if (again.payload != read.payload) differ("payload");
  if (again.reply_to != read.reply_to) differ("reply_to");
  if (again.relay_id != read.relay_id) differ("relay_id");
  if (again.client_node_id != read.client_node_id) differ("client_node_id");
  if (again.exit_node_id != read.exit_node_id) differ("exit_node_id");
  if (again.hop_count != read.hop_count) differ("hop_count");
  if (again.direction != read.direction) differ("direction");
  if (again.session_id != read.session_id) differ("session_id");
  if (again.destination_host != read.destination_host) differ("destination_host");
  if (again.destination_port != read.destination_port) differ("destination_port");
  if (again.reason != read.reason) differ("reason");
}

// A header value of decimal digits within 64 bits, nullopt for any other
// text.
std::optional<std::uint64_t> plain_decimal(std::string_view value) {
  if (value.empty() || value.size() > 20) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

// The last value of header `key` in `header`; nullopt when no line has it.
std::optional<std::string_view> last_header(std::string_view header, std::string_view key) {
  std::optional<std::string_view> found;
  for (std::size_t start = 0; start <= header.size();) {
    const std::size_t end = std::min(header.find('\n', start), header.size());
    const std::string_view line = header.substr(start, end - start);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      found = line.substr(key.size() + 1);
    }
    start = end + 1;
  }
  return found;
}

void expect_own_reading(std::string_view text, const node::Packet& read) {
  const std::size_t split = text.find("\n\n");
  if (split == std::string_view::npos) {
    if (!read.payload.empty() || !read.id.empty()) {
      std::fprintf(stderr, "packet without an empty line read as a packet\n");
      std::abort();
    }
    return;
  }
  const std::string_view header = text.substr(0, split);
  const std::string_view body = text.substr(split + 2);
  // Only packets whose timestamp is absent or plain decimal are judged.
  const auto timestamp = last_header(header, "timestamp");
  const auto stamp = timestamp ? plain_decimal(*timestamp) : std::optional<std::uint64_t>(0);
  if (!stamp) return;
  if (*stamp > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    if (!read.payload.empty() || !read.id.empty() || read.timestamp != 0) {
      std::fprintf(stderr, "packet with a timestamp past the signed range was read\n");
      std::abort();
    }
    return;
  }
  if (read.timestamp != static_cast<std::int64_t>(*stamp)) {
    std::fprintf(stderr, "packet timestamp read as another number\n");
    std::abort();
  }
  const auto size_text = last_header(header, "payload_size");
  const auto size = size_text ? plain_decimal(*size_text) : std::nullopt;
  if (!size || size_text->size() > 9) return;  // within the 32 bits the size is read in
  const std::string_view payload = body.substr(0, static_cast<std::size_t>(*size));
  if (read.payload != payload) {
    std::fprintf(stderr, "packet payload of %zu bytes, its payload_size and body give %zu\n",
                 read.payload.size(), payload.size());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const node::Packet first = node::parse_packet(text);
  expect_own_reading(text, first);
  const std::string written = node::serialize_packet(first);
  const node::Packet again = node::parse_packet(written);
  expect_same_packet(first, again);
  if (node::serialize_packet(again) != written) {
    std::fprintf(stderr, "packet text changed when written again\n");
    std::abort();
  }
  (void)node::header_value(text, "level");
  (void)node::parse_record_fields(first.payload);
  (void)node::parse_key_value_body(first.payload, "reply_to");
  (void)node::parse_int_field(first.reason);
  (void)node::parse_int64_field(first.session_id);
  return 0;
}
