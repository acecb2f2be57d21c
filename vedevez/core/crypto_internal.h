#pragma once
// Inside vedevez/core only: the GcmBlob of crypto.h over a buffer the caller
// owns, for values of many MiB (the backup's sealed members).

#include <span>
#include <string_view>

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

}  // namespace vedevez
