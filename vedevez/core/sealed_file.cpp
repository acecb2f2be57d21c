// "KIVCRYPT/1" sealing and opening.

#include "vedevez/core/sealed_file.h"

#include "vedevez/core/crypto.h"
#include "vedevez/core/crypto_labels.h"

namespace vedevez {
namespace {

std::string associated_data(std::string_view context_label) {
  std::string data(kSealedValuePrefix);
  data += context_label;
  return data;
}

}  // namespace

std::string seal_backup(std::string_view plaintext, std::string_view password,
                        std::string_view context_label) {
  const std::string salt = random_bytes(kSealedSaltLength, "backup salt generation failed");
  const std::string key_text = derive_backup_key(password, salt);
  std::string sealed(kSealedHeader);
  sealed += salt;
  sealed += aes_gcm_encrypt(plaintext, key_text, associated_data(context_label));
  return sealed;
}

std::optional<std::string> open_sealed_backup(std::string_view sealed, std::string_view password,
                                              std::string_view context_label) {
  const std::size_t header_and_salt = kSealedHeader.size() + kSealedSaltLength;
  if (sealed.size() < header_and_salt || !sealed.starts_with(kSealedHeader)) {
    return std::nullopt;
  }
  const std::string key_text =
      derive_backup_key(password, sealed.substr(kSealedHeader.size(), kSealedSaltLength));
  return aes_gcm_decrypt(sealed.substr(header_and_salt), key_text, associated_data(context_label));
}

}  // namespace vedevez
