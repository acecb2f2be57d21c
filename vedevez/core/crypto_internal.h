#pragma once
// Inside vedevez/core only: the GcmBlob of crypto.h over a buffer the caller
// owns, for values of many MiB (the backup's sealed members).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/crypto/crypto.h"
#include "vedevez/core/crypto.h"

namespace vedevez {

// `blob` is kGcmBlobOverhead bytes of room followed by the plaintext;
// encrypting turns it into the GcmBlob aes_gcm_encrypt would give for it
// (with a fresh nonce) and throws as that does. Decrypting a GcmBlob in
// place leaves the plaintext behind those first bytes and gives true, or
// false (the buffer then wiped) where aes_gcm_decrypt gives nullopt.
void aes_gcm_encrypt_in_place(std::span<char> blob, std::string_view key_text,
                              std::string_view associated_data);
bool aes_gcm_decrypt_in_place(std::span<char> blob, std::string_view key_text,
                              std::string_view associated_data);

// Opening a GcmBlob piece by piece: `prefix` is the blob's first
// kGcmBlobOverhead bytes, and each later piece of it, in order, turns into
// plaintext in place. finish() tells whether the blob was genuine; when it
// is false all plaintext given out is to be thrown away. One thread at a
// time.
class GcmBlobOpening {
 public:
  // nullopt for a prefix too short or with another version byte, or a
  // provider that cannot be prepared (such a blob never opens). Only the
  // hashing of the key text can throw.
  static std::optional<GcmBlobOpening> begin(std::string_view prefix, std::string_view key_text,
                                             std::string_view associated_data);

  void open_piece(std::span<char> piece);
  [[nodiscard]] bool finish();

 private:
  explicit GcmBlobOpening(platform::crypto::GcmDecryption decryption) noexcept;
  platform::crypto::GcmDecryption decryption_;
  std::array<std::uint8_t, kGcmTagLength> tag_{};
};

}  // namespace vedevez
