#pragma once
// The node's small cryptographic helpers: SHA-256 as hex, HMAC-SHA256,
// HKDF-SHA256, random bytes and Base64, under the names the node uses.
// Failures of the provider throw std::runtime_error with a short message.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace node {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Views text as bytes without copying.
ByteView text_bytes(std::string_view text);

// The digest as 64 lowercase hex digits.
std::string sha256(ByteView data);
std::string sha256(std::string_view data);

// 32 bytes.
Bytes hmac_sha256(ByteView key, ByteView data);

// RFC 5869 with HMAC-SHA256; `length` at most 255 * 32.
Bytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

// From the system random source; throws "random failed".
Bytes random_bytes(std::size_t n);
// The same for values sent in the clear (nonces), from a per-thread block.
Bytes random_nonce(std::size_t n);
void random_nonce(std::span<std::uint8_t> out);

// Standard alphabet, "=" padding, no line breaks.
std::string encode_base64(ByteView bytes);
std::string encode_base64(std::string_view bytes);
// Lenient, never fails: stops at the end, the first "=" or the first
// character outside the alphabet, and returns what it decoded so far.
Bytes decode_base64(std::string_view text);

}  // namespace node
