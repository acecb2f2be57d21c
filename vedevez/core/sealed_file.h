#pragma once
// "KIVCRYPT/1" password-sealed values: the 11-byte header "KIVCRYPT/1" LF,
// a 16-byte random salt, then a GcmBlob whose key text is
// derive_backup_key(password, salt) and whose associated data is the fixed
// sealed-value prefix followed by the caller's context label.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vedevez {

inline constexpr std::string_view kSealedHeader = "KIVCRYPT/1\n";
inline constexpr std::size_t kSealedSaltLength = 16;

// New salt and nonce every call. Throws std::runtime_error
// "backup salt generation failed" and the messages of derive_backup_key and
// aes_gcm_encrypt. Costs one 250000-round key derivation.
std::string seal_backup(std::string_view plaintext, std::string_view password,
                        std::string_view context_label);
// nullopt for a value of 26 bytes or fewer, another header, a wrong
// password or label, or any changed byte; never tells these apart. Only
// the key derivation and hashing can throw.
std::optional<std::string> open_sealed_backup(std::string_view sealed, std::string_view password,
                                              std::string_view context_label);

}  // namespace vedevez
