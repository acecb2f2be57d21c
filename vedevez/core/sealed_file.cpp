// "KIVCRYPT/1" sealing and opening.

#include "vedevez/core/sealed_file.h"

#include <algorithm>

#include "vedevez/core/crypto.h"
#include "vedevez/core/crypto_internal.h"
#include "vedevez/core/crypto_labels.h"

namespace vedevez {
namespace {

std::string associated_data(std::string_view context_label) {
  std::string data(kSealedValuePrefix);
  data += context_label;
  return data;
}

}  // namespace

SealingKey new_sealing_key(std::string_view password) {
  SealingKey key;
  key.salt = random_bytes(kSealedSaltLength, "backup salt generation failed");
  key.key_text = derive_backup_key(password, key.salt);
  return key;
}

std::string seal_with_key(std::string_view plaintext, const SealingKey& key,
                          std::string_view context_label) {
  std::string sealed;
  sealed.reserve(sealed_size(plaintext.size()));
  sealed += kSealedHeader;
  sealed += key.salt;
  sealed += aes_gcm_encrypt(plaintext, key.key_text, associated_data(context_label));
  return sealed;
}

std::size_t sealed_size(std::size_t plaintext_size) {
  return sealed_prefix_size() + plaintext_size;
}

std::size_t sealed_prefix_size() {
  return kSealedHeader.size() + kSealedSaltLength + kGcmBlobOverhead;
}

void seal_in_place(std::span<char> sealed, const SealingKey& key, std::string_view context_label) {
  const std::size_t header_and_salt = kSealedHeader.size() + kSealedSaltLength;
  std::copy(kSealedHeader.begin(), kSealedHeader.end(), sealed.begin());
  std::copy(key.salt.begin(), key.salt.end(), sealed.begin() + kSealedHeader.size());
  aes_gcm_encrypt_in_place(sealed.subspan(header_and_salt), key.key_text,
                           associated_data(context_label));
}

std::optional<std::string> opening_key_text(std::string_view sealed, std::string_view password) {
  if (sealed.size() < kSealedHeader.size() + kSealedSaltLength ||
      !sealed.starts_with(kSealedHeader)) {
    return std::nullopt;
  }
  return derive_backup_key(password, sealed.substr(kSealedHeader.size(), kSealedSaltLength));
}

struct SealedOpening::State {
  GcmBlobOpening blob;
};

SealedOpening::SealedOpening(std::unique_ptr<State> state) : state_(std::move(state)) {}
SealedOpening::SealedOpening(SealedOpening&& other) noexcept = default;
SealedOpening::~SealedOpening() = default;

std::optional<SealedOpening> SealedOpening::begin(std::string_view prefix,
                                                  std::string_view key_text,
                                                  std::string_view context_label) {
  const std::size_t header_and_salt = kSealedHeader.size() + kSealedSaltLength;
  if (prefix.size() < sealed_prefix_size() || !prefix.starts_with(kSealedHeader)) {
    return std::nullopt;
  }
  std::optional<GcmBlobOpening> blob = GcmBlobOpening::begin(
      prefix.substr(header_and_salt), key_text, associated_data(context_label));
  if (!blob) return std::nullopt;
  return SealedOpening(std::unique_ptr<State>(new State{std::move(*blob)}));
}

void SealedOpening::open_piece(std::span<char> piece) { state_->blob.open_piece(piece); }

bool SealedOpening::finish() { return state_->blob.finish(); }

std::string seal_backup(std::string_view plaintext, std::string_view password,
                        std::string_view context_label) {
  return seal_with_key(plaintext, new_sealing_key(password), context_label);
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
