// Finance primitives: the GcmBlob layout and the finance failure messages
// over platform/crypto, and the strict Base64 decoder of finance texts.

#include "vedevez/core/crypto.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "platform/crypto/crypto.h"
#include "vedevez/core/crypto_internal.h"

namespace vedevez {
namespace {

namespace pc = platform::crypto;

std::string to_text(const pc::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// The value of a Base64 alphabet character, -1 for any other byte.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string sha256_digest(std::string_view bytes) {
  try {
    return to_text(pc::sha256(pc::as_bytes(bytes)));
  } catch (const std::exception&) {
    throw std::runtime_error("SHA-256 failed");
  }
}

std::string random_bytes(std::size_t count, std::string_view failure_message) {
  try {
    return to_text(pc::random_bytes(count));
  } catch (const std::exception&) {
    throw std::runtime_error(std::string(failure_message));
  }
}

std::string aes_gcm_encrypt(std::string_view plaintext, std::string_view key_text,
                            std::string_view associated_data) {
  std::string blob(kGcmBlobOverhead, '\0');
  blob += plaintext;
  aes_gcm_encrypt_in_place(blob, key_text, associated_data);
  return blob;
}

std::optional<std::string> aes_gcm_decrypt(std::string_view blob, std::string_view key_text,
                                           std::string_view associated_data) {
  std::string plain(blob);
  if (!aes_gcm_decrypt_in_place(plain, key_text, associated_data)) return std::nullopt;
  plain.erase(0, kGcmBlobOverhead);
  return plain;
}

void aes_gcm_encrypt_in_place(std::span<char> blob, std::string_view key_text,
                              std::string_view associated_data) {
  if (blob.size() < kGcmBlobOverhead) throw std::runtime_error("AES-GCM encryption failed");
  std::string key = sha256_digest(key_text);
  const std::string nonce = random_bytes(kGcmNonceLength, "random nonce failed");
  auto* bytes = reinterpret_cast<std::uint8_t*>(blob.data());
  pc::Bytes tag;
  try {
    tag = pc::aes256_gcm_encrypt_in_place(
        pc::as_bytes(key), pc::as_bytes(nonce),
        std::span<std::uint8_t>(bytes + kGcmBlobOverhead, blob.size() - kGcmBlobOverhead),
        pc::as_bytes(associated_data));
  } catch (const std::exception&) {
    pc::secure_zero(key.data(), key.size());
    throw std::runtime_error("AES-GCM encryption failed");
  }
  pc::secure_zero(key.data(), key.size());
  if (tag.size() != kGcmTagLength) throw std::runtime_error("AES-GCM encryption failed");
  blob[0] = static_cast<char>(kGcmBlobVersion);
  std::copy(nonce.begin(), nonce.end(), blob.begin() + 1);
  std::copy(tag.begin(), tag.end(), bytes + 1 + kGcmNonceLength);
}

bool aes_gcm_decrypt_in_place(std::span<char> blob, std::string_view key_text,
                              std::string_view associated_data) {
  if (blob.size() < kGcmBlobOverhead) return false;
  if (static_cast<std::uint8_t>(blob[0]) != kGcmBlobVersion) return false;
  std::string key = sha256_digest(key_text);
  auto* bytes = reinterpret_cast<std::uint8_t*>(blob.data());
  bool is_open = false;
  try {
    is_open = pc::aes256_gcm_decrypt_in_place(
        pc::as_bytes(key), pc::ByteView(bytes + 1, kGcmNonceLength),
        std::span<std::uint8_t>(bytes + kGcmBlobOverhead, blob.size() - kGcmBlobOverhead),
        pc::as_bytes(associated_data), pc::ByteView(bytes + 1 + kGcmNonceLength, kGcmTagLength));
  } catch (const std::exception&) {
    is_open = false;  // a provider that cannot be prepared opens nothing
  }
  pc::secure_zero(key.data(), key.size());
  return is_open;
}

GcmBlobOpening::GcmBlobOpening(pc::GcmDecryption decryption) noexcept
    : decryption_(std::move(decryption)) {}

std::optional<GcmBlobOpening> GcmBlobOpening::begin(std::string_view prefix,
                                                    std::string_view key_text,
                                                    std::string_view associated_data) {
  if (prefix.size() < kGcmBlobOverhead) return std::nullopt;
  if (static_cast<std::uint8_t>(prefix[0]) != kGcmBlobVersion) return std::nullopt;
  std::string key = sha256_digest(key_text);
  std::optional<pc::GcmDecryption> decryption;
  try {
    decryption.emplace(pc::as_bytes(key), pc::as_bytes(prefix.substr(1, kGcmNonceLength)),
                       pc::as_bytes(associated_data));
  } catch (const std::exception&) {
    // a provider that cannot be prepared opens nothing
  }
  pc::secure_zero(key.data(), key.size());
  if (!decryption) return std::nullopt;
  GcmBlobOpening opening(std::move(*decryption));
  const std::string_view tag = prefix.substr(1 + kGcmNonceLength, kGcmTagLength);
  std::copy(tag.begin(), tag.end(), reinterpret_cast<char*>(opening.tag_.data()));
  return opening;
}

void GcmBlobOpening::open_piece(std::span<char> piece) {
  decryption_.update(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(piece.data()), piece.size()));
}

bool GcmBlobOpening::finish() {
  try {
    return decryption_.finish(tag_);
  } catch (const std::exception&) {
    return false;
  }
}

std::string derive_backup_key(std::string_view password, std::string_view salt) {
  pc::Bytes key;
  try {
    key = pc::pbkdf2_hmac_sha256(pc::as_bytes(password), pc::as_bytes(salt), kBackupKeyIterations,
                                 32);
  } catch (const std::exception&) {
    throw std::runtime_error("backup key derivation failed");
  }
  std::string hex = base::to_hex(key);
  pc::secure_zero(key.data(), key.size());
  return hex;
}

std::string random_hex_id(std::string_view prefix) {
  const std::string bytes = random_bytes(16, "random generator failed");
  std::string id(prefix);
  id += '-';
  id += base::to_hex(bytes);
  return id;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const int c1 = base64_value(text[i]);
    const int c2 = base64_value(text[i + 1]);
    if (c1 < 0 || c2 < 0) return std::nullopt;
    const bool pad3 = text[i + 2] == '=';
    const bool pad4 = text[i + 3] == '=';
    const int c3 = pad3 ? 0 : base64_value(text[i + 2]);
    const int c4 = pad4 ? 0 : base64_value(text[i + 3]);
    if (c3 < 0 || c4 < 0) return std::nullopt;
    out += static_cast<char>((c1 << 2) | (c2 >> 4));
    if (!pad3) out += static_cast<char>(((c2 & 15) << 4) | (c3 >> 2));
    if (!pad4) out += static_cast<char>(((c3 & 3) << 6) | c4);
  }
  return out;
}

}  // namespace vedevez
