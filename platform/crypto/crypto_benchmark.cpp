#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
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

// One key of an envelope's sizes: the pair key as salt, a nonce as input,
// the session info (its label, both ids, the cipher word and their
// separators).
constexpr std::size_t kEnvelopeInfoSize = 101;

// This platform's HKDF (the library's HMAC on kept contexts).
void BM_HkdfSha256(benchmark::State& state) {
  const Bytes salt(kAesKeySize, 1), ikm(kGcmNonceSize, 2), info(kEnvelopeInfoSize, 3);
  std::array<std::uint8_t, kAesKeySize> key;
  for (auto _ : state) {
    hkdf_sha256(salt, ikm, info, key);
    benchmark::DoNotOptimize(key);
  }
}

// The library's own HKDF, its derivation context kept.
void BM_LibraryHkdfSha256(benchmark::State& state) {
  Bytes salt(kAesKeySize, 1), ikm(kGcmNonceSize, 2), info(kEnvelopeInfoSize, 3);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* context = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                               OSSL_PARAM_construct_octet_string("salt", salt.data(), salt.size()),
                               OSSL_PARAM_construct_octet_string("key", ikm.data(), ikm.size()),
                               OSSL_PARAM_construct_octet_string("info", info.data(), info.size()),
                               OSSL_PARAM_construct_end()};
  std::array<std::uint8_t, kAesKeySize> key;
  for (auto _ : state) {
    if (context == nullptr || EVP_KDF_derive(context, key.data(), key.size(), params) != 1) {
      state.SkipWithError("HKDF failed");
      break;
    }
    benchmark::DoNotOptimize(key);
  }
  EVP_KDF_CTX_free(context);
  EVP_KDF_free(kdf);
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
BENCHMARK(BM_LibraryHkdfSha256);
BENCHMARK(BM_OpenSslBase64Encode)->Arg(1 << 10)->Arg(64 << 10);
BENCHMARK(BM_OpenSslBase64Decode)->Arg(1 << 10)->Arg(64 << 10);

}  // namespace
}  // namespace platform::crypto
