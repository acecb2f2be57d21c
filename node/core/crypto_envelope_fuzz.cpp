// Fuzz target: opening a received crypto envelope, at the weak level and
// with a strong record (shared word) for the sender. The first byte picks
// the form of the rest:
//   mode % 4 == 0: the rest is an envelope packet text, opened as it came;
//   otherwise bytes 1-3 give a change and its place, and the rest is a
//     packet that is sealed first, as its sender would seal it (from the
//     strong or a weak peer, to this node or through it to another one),
//     so that valid tags are reached. Unchanged, the envelope must open to
//     the packet sealed; with a changed associated-data field or sender it
//     must not open; a flipped byte of the wire text may do either.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "node/core/crypto_envelope.h"
#include "node/core/crypto_state.h"
#include "node/core/packet.h"
#include "tests/support/fuzz_scratch.h"

namespace {

const std::string kLocal = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kStrongPeer = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kWeakPeer = "cccccccccccccccccccccccccccccccc";
const std::string kOther = "dddddddddddddddddddddddddddddddd";

node::CryptoState& state() {
  static std::unique_ptr<node::CryptoState> instance = [] {
    const auto dir = testing_support::fuzz_scratch_folder() / "crypto";
    std::filesystem::create_directories(dir);
    auto made = std::make_unique<node::CryptoState>(
        node::CryptoStateOptions{dir, dir / "user.key", [] { return std::int64_t{1700000000}; }});
    if (!made->set_shared_word(kStrongPeer, "fuzz shared word")) std::abort();
    return made;
  }();
  return *instance;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "crypto envelope: %s\n", what);
  std::abort();
}

void open_as_received(const node::Packet& packet) {
  const node::OpenedEnvelope opened = node::open_crypto_envelope(state(), packet, kLocal);
  (void)node::open_crypto_envelope(state(), packet);
  (void)node::decrypt_fail_text(packet, opened.strong_failed);
  (void)node::is_misdirected_strong_envelope(packet, kLocal);
}

// A value that differs from `value`, without overflow.
template <typename Number>
Number another(Number value) {
  return value == 0 ? 1 : value / 2;
}

enum class Change { none, flip, ttl, hops, id, timestamp, sender, level };

void seal_and_open(std::uint8_t mode, std::size_t place, std::uint8_t mask, std::string_view text) {
  const bool strong = (mode & 4) != 0;
  const bool passing = (mode & 8) != 0;
  const auto change = static_cast<Change>((mode >> 4) % 8);
  node::Packet inner = node::parse_packet(text);
  inner.from = strong ? kStrongPeer : kWeakPeer;
  inner.to = passing ? kOther : kLocal;
  // What the sender's record holds is what this node opens with; an
  // envelope passing through is weak.
  const node::SealingView view =
      passing ? node::SealingView{} : node::inbound_view(state().get_peer_state(inner.from));
  const node::Packet sealed = node::seal_packet_with_view(
      inner, view, [](std::size_t n) { return node::Bytes(n, std::uint8_t{0x5a}); });

  node::Packet received = sealed;
  switch (change) {
    case Change::none:
    case Change::level:
      if (change == Change::level) {
        const std::string_view from = strong ? "level:strong\n" : "level:weak\n";
        const std::size_t at = received.payload.find(from);
        if (at != std::string::npos) {
          received.payload.replace(at, from.size(), strong ? "level:weak\n" : "level:strong\n");
        }
      }
      break;
    case Change::flip: {
      std::string wire = node::serialize_packet(sealed);
      wire[place % wire.size()] = static_cast<char>(wire[place % wire.size()] ^ (mask | 1));
      received = node::parse_packet(wire);
      break;
    }
    case Change::ttl:
      received.ttl = another(received.ttl);
      break;
    case Change::hops:
      received.hops = another(received.hops);
      break;
    case Change::id:
      received.id += "x";
      break;
    case Change::timestamp:
      received.timestamp = another(received.timestamp);
      break;
    case Change::sender:
      received.from = kOther;
      break;
  }
  const node::OpenedEnvelope opened = node::open_crypto_envelope(state(), received, kLocal);
  (void)node::decrypt_fail_text(received, opened.strong_failed);
  // An envelope that does not open comes back as it came; the packet
  // sealed may itself read as an envelope.
  const bool did_open = node::serialize_packet(opened.packet) != node::serialize_packet(received);

  if (change == Change::none) {
    if (!did_open || opened.strong_failed) fail("a sealed packet did not open");
    node::Packet expected = node::parse_packet(node::serialize_packet(inner));
    if (expected.id.empty()) expected.id = sealed.id;
    if (expected.timestamp == 0) expected.timestamp = sealed.timestamp;
    if (expected.listen_port == 0) expected.listen_port = sealed.listen_port;
    if (node::serialize_packet(opened.packet) != node::serialize_packet(expected)) {
      fail("the opened packet is not the one sealed");
    }
  } else if (change != Change::flip && change != Change::level && did_open) {
    fail("an envelope with a changed header or sender opened");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  if (mode % 4 == 0 || size < 4) {
    open_as_received(
        node::parse_packet(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)));
    return 0;
  }
  const std::size_t place = std::size_t{data[1]} | std::size_t{data[2]} << 8;
  seal_and_open(mode, place, data[3],
                std::string_view(reinterpret_cast<const char*>(data + 4), size - 4));
  return 0;
}
