// Sealing and opening one envelope of a 1 KiB and a 64 KiB payload, beside
// their floor: the message key derived from the pair key and the nonce
// (HKDF-SHA256 over the session info, as every envelope derives it), then
// AES-256-GCM of the same bytes and their Base64 text (seal: encrypt, then
// encode; open: decode, then decrypt), on the same kept cipher and HMAC
// contexts the envelope uses. scripts/envelope_bench.sh prints the ratios.

#include <benchmark/benchmark.h>

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "node/core/crypto_envelope.h"
#include "node/core/crypto_state.h"
#include "node/core/test_temp_dir.h"
#include "platform/crypto/crypto.h"
#include "platform/proc/proc.h"

namespace node {
namespace {

namespace crypto = platform::crypto;

// Under the heap settings of the node's programs.
const bool kHeapKept = (platform::proc::keep_heap_for_packets(), true);

const std::string kFrom = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kTo = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

Packet payload_packet(std::size_t size) {
  Packet p = init_packet();
  p.id = kFrom + "_1_1";
  p.from = kFrom;
  p.to = kTo;
  p.category = "DATA";
  p.type = "CHAT";
  p.timestamp = 1700000000;
  p.ttl = 5;
  p.payload.assign(size, 'x');
  p.payload_size = static_cast<std::int32_t>(size);
  return p;
}

std::size_t size_of(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0));
}

void BM_SealEnvelope(benchmark::State& state) {
  testing::TempDir dir;
  CryptoState crypto(CryptoStateOptions{dir.path(), dir / "user.key", {}});
  const Packet packet = payload_packet(size_of(state));
  for (auto _ : state) {
    benchmark::DoNotOptimize(seal_packet(crypto, packet, {}));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenEnvelope(benchmark::State& state) {
  testing::TempDir dir;
  CryptoState crypto(CryptoStateOptions{dir.path(), dir / "user.key", {}});
  const Packet sealed = *seal_packet(crypto, payload_packet(size_of(state)), {});
  for (auto _ : state) {
    benchmark::DoNotOptimize(open_crypto_envelope(crypto, sealed, kTo));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

std::span<std::uint8_t> writable(std::string& text) {
  return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

// What the key of one message is derived from: the pair's key, the
// message's nonce, and the session info of the two ids.
struct MessageKeyInput {
  crypto::Bytes pair_key = crypto::random_bytes(crypto::kAesKeySize);
  crypto::Bytes nonce = crypto::random_bytes(crypto::kGcmNonceSize);
  crypto::Bytes session_info = info_of(kFrom, kTo);

  // The session info: its label, both ids and the cipher word, each
  // followed by a zero byte but the last.
  static crypto::Bytes info_of(std::string_view from, std::string_view to) {
    std::string text(kEnvelopeSessionLabel);
    for (const std::string_view part : {from, to, kEnvelopeSessionWord}) {
      text += '\0';
      text += part;
    }
    return crypto::Bytes(text.begin(), text.end());
  }

  std::array<std::uint8_t, crypto::kAesKeySize> key() const {
    std::array<std::uint8_t, crypto::kAesKeySize> key;
    crypto::hkdf_sha256(pair_key, nonce, session_info, key);
    return key;
  }
};

// The floor of sealing: the message key derived, the payload encrypted
// where it lies, its tag, and the Base64 text of both.
void BM_SealFloor(benchmark::State& state) {
  const MessageKeyInput input;
  const std::string plain(size_of(state), 'x');
  for (auto _ : state) {
    const auto key = input.key();
    std::string data = plain;
    const crypto::Bytes tag =
        crypto::aes256_gcm_encrypt_in_place(key, input.nonce, writable(data), {});
    std::string text;
    text.reserve(base::base64_encoded_size(data.size()) + 32);
    base::append_base64(text, crypto::as_bytes(data));
    base::append_base64(text, tag);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The floor of opening: the message key derived, the Base64 text decoded
// and decrypted in place.
void BM_OpenFloor(benchmark::State& state) {
  const MessageKeyInput input;
  std::string data(size_of(state), 'x');
  const crypto::Bytes tag =
      crypto::aes256_gcm_encrypt_in_place(input.key(), input.nonce, writable(data), {});
  const std::string text = base::encode_base64(data);
  const std::string tag_text = base::encode_base64(tag);
  for (auto _ : state) {
    const auto key = input.key();
    std::string decoded = base::decode_base64_text(text);
    const crypto::Bytes decoded_tag = base::decode_base64(tag_text);
    if (!crypto::aes256_gcm_decrypt_in_place(key, input.nonce, writable(decoded), {},
                                             decoded_tag)) {
      state.SkipWithError("tag mismatch");
    }
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_SealEnvelope)->Arg(1024)->Arg(65536);
BENCHMARK(BM_SealFloor)->Arg(1024)->Arg(65536);
BENCHMARK(BM_OpenEnvelope)->Arg(1024)->Arg(65536);
BENCHMARK(BM_OpenFloor)->Arg(1024)->Arg(65536);

}  // namespace
}  // namespace node
