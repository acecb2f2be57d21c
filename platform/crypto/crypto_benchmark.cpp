#include <benchmark/benchmark.h>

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

BENCHMARK(BM_Sha256)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_AesGcmEncrypt)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_AesGcmDecrypt)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace platform::crypto
