// Fuzz target: the packet text and the key=value bodies. A parsed packet
// written out and read again must give the same packet, every field of the
// wire form compared, and writing it again must give the same text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const node::Packet first = node::parse_packet(text);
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
