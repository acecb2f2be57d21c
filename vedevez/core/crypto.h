#pragma once
// The finance core's primitives over platform/crypto: AES-256-GCM blobs
// keyed by a key text, SHA-256, the backup key derivation, random ids and
// Base64. Byte strings are std::string. All functions are stateless and
// safe from any thread.
//
// GcmBlob layout (29 + n bytes): version 0x01, 12-byte nonce, 16-byte tag,
// n bytes of ciphertext. The AES key is SHA-256 of the key text's bytes; the
// associated data is authenticated but not stored.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace vedevez {

inline constexpr std::uint8_t kGcmBlobVersion = 0x01;
inline constexpr std::size_t kGcmNonceLength = 12;
inline constexpr std::size_t kGcmTagLength = 16;
inline constexpr std::size_t kGcmBlobOverhead = 1 + kGcmNonceLength + kGcmTagLength;  // 29
inline constexpr std::uint32_t kBackupKeyIterations = 250000;

// A fresh nonce each call, so equal inputs give different blobs. Throws
// std::runtime_error "random nonce failed", "AES-GCM encryption failed" or
// the SHA-256 message.
std::string aes_gcm_encrypt(std::string_view plaintext, std::string_view key_text,
                            std::string_view associated_data);
// nullopt for a blob under 29 bytes, another version byte, or a tag that
// does not verify (wrong key, other associated data, any changed byte).
// Only the hashing of the key text can throw.
std::optional<std::string> aes_gcm_decrypt(std::string_view blob, std::string_view key_text,
                                           std::string_view associated_data);

// 32 raw bytes; throws std::runtime_error "SHA-256 failed".
std::string sha256_digest(std::string_view bytes);
// 64 lowercase hexadecimal digits.
using base::sha256_hex;

// PBKDF2-HMAC-SHA256 of the raw bytes, 250000 iterations, 32 bytes, as 64
// lowercase hexadecimal digits (the text is what callers use as key text).
// Throws std::runtime_error "backup key derivation failed".
std::string derive_backup_key(std::string_view password, std::string_view salt);

// `prefix`, "-", and 32 lowercase hexadecimal digits of 16 random bytes.
// Throws std::runtime_error "random generator failed".
std::string random_hex_id(std::string_view prefix);
// `count` random bytes; throws std::runtime_error(`failure_message`).
std::string random_bytes(std::size_t count, std::string_view failure_message);

// RFC 4648 standard alphabet with "=" padding, no line breaks.
inline std::string base64_encode(std::string_view bytes) { return base::encode_base64(bytes); }
// Strict, unlike base::decode_base64: the length must be a multiple of 4
// and every character in the alphabet or "=", and "=" may stand only third
// or fourth in a group (in any group). "=" third drops the group's second
// byte, "=" fourth its third. nullopt for text it refuses.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vedevez
