#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "platform/crypto/crypto.h"

namespace platform::crypto {
namespace {

void BM_Sha256(benchmark::State& state) {
  Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(sha256(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_AesGcmEncrypt(benchmark::State& state) {
  Bytes key = random_bytes(kAesKeySize), nonce = random_bytes(kGcmNonceSize);
  Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(aes256_gcm_encrypt(key, nonce, data, {}));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_AesGcmDecrypt(benchmark::State& state) {
  Bytes key = random_bytes(kAesKeySize), nonce = random_bytes(kGcmNonceSize);
  Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a);
  GcmSealed sealed = aes256_gcm_encrypt(key, nonce, data, {});
  for (auto _ : state) {
    auto plain = aes256_gcm_decrypt(key, nonce, sealed.ciphertext, {}, sealed.tag);
    if (!plain) state.SkipWithError("tag mismatch");
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_HkdfSha256(benchmark::State& state) {
  const Bytes salt(32, 1), ikm(12, 2), info(80, 3);
  for (auto _ : state) benchmark::DoNotOptimize(hkdf_sha256(salt, ikm, info, 32));
}

// OpenSSL's own Base64, the yardstick for the envelope text.
void BM_OpenSslBase64Encode(benchmark::State& state) {
  const Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a);
  std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                             data.data(), static_cast<int>(data.size())));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenSslBase64Decode(benchmark::State& state) {
  const Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a);
  std::string text((data.size() + 2) / 3 * 4 + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(),
                                     static_cast<int>(data.size()));
  Bytes out(data.size() + 3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), length));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Sha256)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_AesGcmEncrypt)->Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_AesGcmDecrypt)->Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_HkdfSha256);
BENCHMARK(BM_OpenSslBase64Encode)->Arg(1 << 10)->Arg(64 << 10);
BENCHMARK(BM_OpenSslBase64Decode)->Arg(1 << 10)->Arg(64 << 10);

}  // namespace
}  // namespace platform::crypto
