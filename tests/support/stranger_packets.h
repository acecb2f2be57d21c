#pragma once
// Packets of strangers for the flood scenarios: each from an id made up for
// it (or one given), as the node's own codec writes them, plain or sealed
// at the weak level as a node that knows nothing of its partner seals.
// Needs node_core.

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "node/core/crypto_envelope.h"
#include "node/core/packet.h"

namespace tests {

inline std::string random_hex(std::mt19937_64& random, std::size_t digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < digits; ++i) out.push_back(kDigits[random() % 16]);
  return out;
}

enum class StrangerKind {
  chat,           // DATA/CHAT with a line of text
  crypto_offer,   // CONTROL/CRYPTO_OFFER of a made-up offer hash
  relay_request,  // RELAY/RELAY_REQUEST for a new tunnel with the node as exit
};

// A packet of `kind` to `to` from `from` (a new made-up id when empty),
// whose listen port has no listener.
inline node::Packet stranger_packet(std::mt19937_64& random, const std::string& to,
                                    StrangerKind kind, std::string from = {}) {
  node::Packet p = node::init_packet();
  p.from = from.empty() ? random_hex(random, 32) : std::move(from);
  p.id = p.from + "_" + random_hex(random, 8);
  p.to = to;
  p.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  p.ttl = 2;
  p.listen_port = static_cast<std::int32_t>(20000 + random() % 10000);
  switch (kind) {
    case StrangerKind::chat:
      p.category = "DATA";
      p.type = "CHAT";
      p.payload = "hello from nobody";
      break;
    case StrangerKind::crypto_offer:
      p.category = "CONTROL";
      p.type = "CRYPTO_OFFER";
      p.payload = "offer:" + random_hex(random, 64) + "\n";
      break;
    case StrangerKind::relay_request:
      p.category = "RELAY";
      p.type = "RELAY_REQUEST";
      p.ttl = 3;
      p.relay_id = p.from + "_" + std::to_string(p.timestamp) + "_" + random_hex(random, 6);
      p.reply_to = p.relay_id;
      p.client_node_id = p.from;
      p.exit_node_id = to;
      break;
  }
  p.payload_size = static_cast<std::int32_t>(p.payload.size());
  return p;
}

// The text a link frame carries: the packet in a weak envelope (keys from
// the two ids alone), or as it is.
inline std::string stranger_text(const node::Packet& packet, bool sealed = true) {
  return node::serialize_packet(sealed ? node::seal_packet_with_view(packet, node::SealingView{})
                                       : packet);
}

}  // namespace tests
