#pragma once
// The protection channel of a protected payment: an X25519 key pair the
// issuer keeps per payment (protected_channels). A payee seals each code
// attempt to its public key with a one-time pair of its own; both sides
// derive the same key text. The secret never leaves the issuer's database:
// no log line, event or error carries it.

#include <optional>
#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;
struct ProtectedPayment;

// The channel's 32-byte public key of `payment`. Without a row: nullopt,
// or with `may_create` a new pair stored (the issuer only, else throws
// "Only issuer creates protection channel"). Throws "Invalid stored
// protection channel" for a stored key that is not Base64 of 32 bytes, and
// `SqliteError` (also when another writer stored a pair first).
std::optional<std::string> protection_channel_keys(VedevezEngine& engine,
                                                   const ProtectedPayment& payment,
                                                   bool may_create);
// The issuer's stored channel secret of `payment_id` (32 bytes). Throws
// `RetryLater` "Waiting for protection channel" without a row, "Invalid
// private protection channel" for a stored value that is not 32 bytes.
std::string protection_channel_secret(VedevezEngine& engine, std::string_view payment_id);

// 32 random bytes.
std::string random_channel_secret();
// The X25519 public key of a 32-byte secret.
std::string channel_public_key(const std::string& secret);
// The channel key text (64 lowercase hex digits) of `secret` with the other
// side's `point`, bound to the two public keys (issuer's channel key first,
// then the attempt key), the payment and the attempt. Throws "Invalid
// protection channel point" for an all-zero shared value, "Invalid
// protection channel key" for an input that is not 32 bytes.
std::string derive_channel_key(const std::string& secret, std::string_view point,
                               std::string_view first_public, std::string_view second_public,
                               std::string_view payment_id, std::string_view attempt_id);

}  // namespace vedevez
