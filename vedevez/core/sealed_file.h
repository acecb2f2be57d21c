#pragma once
// "KIVCRYPT/1" password-sealed values: the 11-byte header "KIVCRYPT/1" LF,
// a 16-byte random salt, then a GcmBlob whose key text is
// derive_backup_key(password, salt) and whose associated data is the fixed
// sealed-value prefix followed by the caller's context label.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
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

// The two halves of seal_backup, so that the costly derivation can run
// ahead of (and beside) the sealing: a fresh salt with its derived key
// text, and the sealing with such a key, byte for byte what seal_backup
// writes for that salt. Throw as seal_backup does.
struct SealingKey {
  std::string salt;
  std::string key_text;
};
SealingKey new_sealing_key(std::string_view password);
std::string seal_with_key(std::string_view plaintext, const SealingKey& key,
                          std::string_view context_label);

// Bytes a sealed value of `plaintext_size` bytes takes.
std::size_t sealed_size(std::size_t plaintext_size);
// Bytes in front of the plaintext in a sealed value: header, salt and the
// GcmBlob's own.
std::size_t sealed_prefix_size();

// Sealing over a buffer the caller owns, for values of many MiB. `sealed`
// is sealed_prefix_size() bytes of room followed by the plaintext;
// seal_in_place turns it into what seal_with_key gives for that key.
void seal_in_place(std::span<char> sealed, const SealingKey& key, std::string_view context_label);
// The key text of a sealed value for `password`; nullopt for a value too
// short or with another header. Costs one key derivation.
std::optional<std::string> opening_key_text(std::string_view sealed, std::string_view password);

// Opening a sealed value piece by piece, for values never to be held whole:
// `prefix` is the value's first sealed_prefix_size() bytes and `key_text`
// what opening_key_text gives for it. open_piece turns each later piece of
// the value, in order, into plaintext in place; finish() tells whether the
// value was genuine, and when it is false all plaintext given out is to be
// thrown away. One thread at a time.
class SealedOpening {
 public:
  // nullopt for a prefix too short or with another header or blob version
  // (such a value never opens).
  static std::optional<SealedOpening> begin(std::string_view prefix, std::string_view key_text,
                                            std::string_view context_label);
  SealedOpening(SealedOpening&& other) noexcept;
  SealedOpening& operator=(SealedOpening&&) = delete;
  SealedOpening(const SealedOpening&) = delete;
  SealedOpening& operator=(const SealedOpening&) = delete;
  ~SealedOpening();

  void open_piece(std::span<char> piece);
  [[nodiscard]] bool finish();

 private:
  struct State;
  explicit SealedOpening(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vedevez
