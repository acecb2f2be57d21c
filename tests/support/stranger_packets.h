#pragma once
// Packets of strangers for the flood scenarios: each from an id made up for
// it (or one given), as the node's own codec writes them, plain or sealed
// at the weak level as a node that knows nothing of its partner seals; and
// the opening of the weak envelopes a node sends such an id back.
// Needs node_core.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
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
  hello,          // CONTROL/HELLO with a made-up artifact, as a node greets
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
    case StrangerKind::hello:
      p.category = "CONTROL";
      p.type = "HELLO";
      p.payload = random_hex(random, 64) + " rerur 1048576 linux x86_64 " +
                  std::to_string(p.timestamp) + " self\nROLE slave";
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

// The acknowledgement `from` sends `to` for its packet `acked`.
inline node::Packet stranger_ack(std::mt19937_64& random, const std::string& to,
                                 const std::string& from, const std::string& acked) {
  node::Packet p = stranger_packet(random, to, StrangerKind::chat, from);
  p.category = "CONTROL";
  p.type = "ACK";
  p.ttl = 3;
  p.payload = acked;
  p.payload_size = static_cast<std::int32_t>(p.payload.size());
  return p;
}

// The packet inside a weak envelope (keys from the two ids alone), its id,
// time and listen port taken from the envelope where it has none; nullopt
// for a packet that is no weak envelope or does not open.
inline std::optional<node::Packet> open_weak(const node::Packet& envelope) {
  if (!node::is_crypto_envelope(envelope) ||
      node::envelope_field(envelope.payload, "level") != node::kLevelWeak) {
    return std::nullopt;
  }
  try {
    const std::vector<std::uint8_t> nonce =
        base::decode_base64(node::envelope_field(envelope.payload, "nonce"));
    const std::vector<std::uint8_t> ciphertext =
        base::decode_base64(node::envelope_field(envelope.payload, "ciphertext"));
    const std::vector<std::uint8_t> tag =
        base::decode_base64(node::envelope_field(envelope.payload, "tag"));
    const std::string aad = node::envelope_associated_data(envelope);
    const node::Bytes key =
        node::derive_envelope_key(envelope.from, envelope.to, nonce, node::SealingView{});
    const node::Bytes text = node::envelope_aes_gcm_decrypt(
        key, nonce, ciphertext,
        node::ByteView(reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size()), tag);
    node::Packet inner = node::parse_packet(
        std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    if (inner.id.empty()) inner.id = envelope.id;
    if (inner.timestamp == 0) inner.timestamp = envelope.timestamp;
    if (inner.listen_port == 0) inner.listen_port = envelope.listen_port;
    return inner;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tests
