// Fuzz target: the packet text and the key=value bodies. A parsed packet
// written out and read again must give the same packet.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "node/core/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const node::Packet first = node::parse_packet(text);
  const node::Packet again = node::parse_packet(node::serialize_packet(first));
  if (again.id != first.id || again.from != first.from || again.to != first.to ||
      again.type != first.type || again.hops != first.hops || again.ttl != first.ttl ||
      again.hop_count != first.hop_count || again.payload != first.payload) {
    std::abort();
  }
  (void)node::header_value(text, "level");
  (void)node::parse_record_fields(first.payload);
  (void)node::parse_key_value_body(first.payload, "reply_to");
  (void)node::parse_int_field(first.reason);
  (void)node::parse_int64_field(first.session_id);
  return 0;
}
