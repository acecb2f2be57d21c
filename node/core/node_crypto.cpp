#include "node/core/node_crypto.h"

#include <stdexcept>

#include "base/encoding.h"
#include "platform/crypto/crypto.h"

namespace node {

ByteView text_bytes(std::string_view text) { return platform::crypto::as_bytes(text); }

std::string sha256(ByteView data) { return base::to_hex(platform::crypto::sha256(data)); }

std::string sha256(std::string_view data) { return sha256(text_bytes(data)); }

Bytes hmac_sha256(ByteView key, ByteView data) { return platform::crypto::hmac_sha256(key, data); }

Bytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  return platform::crypto::hkdf_sha256(salt, ikm, info, length);
}

Bytes random_bytes(std::size_t n) {
  try {
    return platform::crypto::random_bytes(n);
  } catch (const std::exception&) {
    throw std::runtime_error("random failed");
  }
}

Bytes random_nonce(std::size_t n) {
  Bytes out(n);
  random_nonce(std::span<std::uint8_t>(out));
  return out;
}

void random_nonce(std::span<std::uint8_t> out) {
  try {
    platform::crypto::random_public_bytes(out);
  } catch (const std::exception&) {
    throw std::runtime_error("random failed");
  }
}

std::string encode_base64(ByteView bytes) { return base::encode_base64(bytes); }

std::string encode_base64(std::string_view bytes) { return base::encode_base64(bytes); }

Bytes decode_base64(std::string_view text) { return base::decode_base64(text); }

}  // namespace node
