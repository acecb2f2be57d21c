#pragma once
// Cryptographic primitives over OpenSSL 3 libcrypto (stands in for the
// Windows CNG provider; on Linux the results are the same and random bytes
// come from OpenSSL's generator, seeded from getrandom(2)). Any thread may call every function.
// Byte strings are std::vector<uint8_t>; inputs are spans so std::string data can be passed through
// as_bytes().
//
// Ordinary failures (a GCM tag that does not match) come back as
// std::nullopt. A failure of the library itself (allocation, a refused
// context) throws std::runtime_error with OpenSSL's reason text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
inline constexpr std::size_t kX25519KeySize = 32;

// Views text as bytes without copying.
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string to_string(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Bytes sha256(ByteView data);
Bytes hmac_sha256(ByteView key, ByteView data);
// RFC 5869 with HMAC-SHA256; `length` at most 255 * 32 (more throws
// std::invalid_argument). An empty salt means 32 zero bytes, as the RFC says.
// Composed from the library's HMAC with this thread's contexts kept keyed.
Bytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);
// The same into `out` (out.size() is the length), with no allocation.
void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);
// Throws std::invalid_argument for zero iterations.
Bytes pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                         std::size_t length);

// Bytes from OpenSSL's random generator (seeded from getrandom). Throws
// when it fails.
Bytes random_bytes(std::size_t n);
std::uint32_t random_u32();
// The same generator for values that go out in the clear (nonces): small
// requests are served from a per-thread block drawn in one call, dropped in
// the child after a fork. Never for keys.
void random_public_bytes(std::span<std::uint8_t> out);

// Compares in time that depends only on the sizes.
bool constant_time_equal(ByteView a, ByteView b);

struct GcmSealed {
  Bytes ciphertext;  // same length as the plaintext
  Bytes tag;         // kGcmTagSize bytes
};
// AES-256-GCM with a 12-byte nonce and a 16-byte tag. Throws
// std::invalid_argument for a key or nonce of the wrong size.
GcmSealed aes256_gcm_encrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
// nullopt when the tag does not match (or sizes are wrong); never throws for bad input.
std::optional<Bytes> aes256_gcm_decrypt(ByteView key, ByteView nonce, ByteView ciphertext,
                                        ByteView aad, ByteView tag);

// The same cipher over a buffer the caller owns, ciphertext or plaintext
// replacing the input in place (no copy of the payload). Encrypt returns the
// tag and throws as aes256_gcm_encrypt does; decrypt returns false when the
// tag does not match, and then wipes the buffer.
Bytes aes256_gcm_encrypt_in_place(ByteView key, ByteView nonce, std::span<std::uint8_t> data,
                                  ByteView aad);
// The same with the tag written to `tag` (kGcmTagSize bytes, else
// std::invalid_argument).
void aes256_gcm_encrypt_in_place(ByteView key, ByteView nonce, std::span<std::uint8_t> data,
                                 ByteView aad, std::span<std::uint8_t> tag);
bool aes256_gcm_decrypt_in_place(ByteView key, ByteView nonce, std::span<std::uint8_t> data,
                                 ByteView aad, ByteView tag);

// The same decryption for a ciphertext too long to hold at once: handed
// over in pieces, each decrypted in place as it comes. What it gives before
// finish() is not yet authenticated; when finish() returns false (the tag
// does not match the whole ciphertext), all of it is to be thrown away. One
// thread at a time.
class GcmDecryption {
 public:
  // Throws std::invalid_argument for a key or nonce of the wrong size.
  GcmDecryption(ByteView key, ByteView nonce, ByteView aad);
  ~GcmDecryption();
  GcmDecryption(GcmDecryption&& other) noexcept;
  GcmDecryption& operator=(GcmDecryption&&) = delete;
  GcmDecryption(const GcmDecryption&) = delete;
  GcmDecryption& operator=(const GcmDecryption&) = delete;

  void update(std::span<std::uint8_t> piece);
  // True when `tag` belongs to everything given; a tag of another size
  // never does.
  [[nodiscard]] bool finish(ByteView tag);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct X25519KeyPair {
  Bytes private_key;  // 32 bytes
  Bytes public_key;   // 32 bytes
};
X25519KeyPair x25519_generate();
// The public key of a 32-byte private key; nullopt for a wrong size.
std::optional<Bytes> x25519_public_key(ByteView private_key);
// The shared secret; nullopt for wrong sizes or an all-zero result.
std::optional<Bytes> x25519_shared(ByteView private_key, ByteView peer_public_key);

// Overwrites memory so the compiler cannot drop the write.
void secure_zero(void* data, std::size_t size);

}  // namespace platform::crypto
