// The envelope seeds of the fuzz corpora are envelopes sealed by the node's
// own seal, which the crypto envelope target opens with its keys (weak, and
// strong for the peer with the shared word). Run with
// KIV_WRITE_FUZZ_SEEDS=1 to write them again after a format change.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "node/core/crypto_envelope.h"
#include "node/core/crypto_state.h"
#include "node/core/packet.h"
#include "node/core/test_temp_dir.h"

namespace node {
namespace {

// As in crypto_envelope_fuzz.cpp.
const std::string kLocal = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kStrongPeer = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kWord = "fuzz shared word";

Packet inner_chat() {
  Packet p = init_packet();
  p.id = kStrongPeer + "_1712345678901234567_7";
  p.from = kStrongPeer;
  p.to = kLocal;
  p.category = "DATA";
  p.type = "CHAT";
  p.timestamp = 1700000000;
  p.ttl = 2;
  p.hops = 0;
  p.listen_port = 40127;
  p.payload = "hello there";
  p.payload_size = static_cast<std::int32_t>(p.payload.size());
  return p;
}

std::string sealed_text(bool strong) {
  SealingView view;
  if (strong) view = {true, shared_word_hash(kWord), 1};
  const NonceSource fixed = [](std::size_t n) { return Bytes(n, 7); };
  return serialize_packet(seal_packet_with_view(inner_chat(), view, fixed));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CryptoEnvelopeSeeds, AreSealedEnvelopesThatOpen) {
  const char* source = std::getenv("KIV_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::filesystem::path corpus = std::filesystem::path(source) / "node/core/fuzz_corpus";
  testing::TempDir dir;
  CryptoState state(CryptoStateOptions{dir.path(), dir.path() / "user.key",
                                       [] { return std::int64_t{1700000000}; }});
  ASSERT_TRUE(state.set_shared_word(kStrongPeer, kWord));
  const bool write = std::getenv("KIV_WRITE_FUZZ_SEEDS") != nullptr;
  for (const bool strong : {false, true}) {
    const std::string name = strong ? "envelope_strong" : "envelope_weak";
    const std::string text = sealed_text(strong);
    // The dispatcher target reads a mode byte first (1: addressed here).
    const std::string dispatcher = std::string(1, '\x01') + text;
    // The envelope target reads one too (0: an envelope as received).
    const std::string received = std::string(1, '\0') + text;
    const std::filesystem::path crypto_seed = corpus / "crypto_envelope_fuzz" / name;
    const std::filesystem::path packet_seed = corpus / "packet_fuzz" / name;
    const std::filesystem::path dispatcher_seed = corpus / "packet_dispatcher_fuzz" / name;
    if (write) {
      std::ofstream(crypto_seed, std::ios::binary) << received;
      std::ofstream(packet_seed, std::ios::binary) << text;
      std::ofstream(dispatcher_seed, std::ios::binary) << dispatcher;
    }
    EXPECT_EQ(read_file(crypto_seed), received) << name;
    EXPECT_EQ(read_file(packet_seed), text) << name;
    EXPECT_EQ(read_file(dispatcher_seed), dispatcher) << name;
    const OpenedEnvelope opened = open_crypto_envelope(state, parse_packet(text), kLocal);
    EXPECT_FALSE(opened.strong_failed) << name;
    EXPECT_EQ(opened.packet.type, "CHAT") << name;
    EXPECT_EQ(opened.packet.payload, "hello there") << name;
  }
}

}  // namespace
}  // namespace node
