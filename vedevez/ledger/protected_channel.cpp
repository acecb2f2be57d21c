// Protection channel keys and the derivation of the channel key text.

#include "vedevez/ledger/protected_channel.h"

#include <algorithm>
#include <stdexcept>

#include "platform/crypto/crypto.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/crypto_labels.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/core/x25519.h"
#include "vedevez/ledger/protected_payments.h"

namespace vedevez {
namespace {

constexpr std::size_t kChannelKeySize = 32;

void wipe(std::string& secret) { platform::crypto::secure_zero(secret.data(), secret.size()); }

}  // namespace

std::optional<std::string> protection_channel_keys(VedevezEngine& engine,
                                                   const ProtectedPayment& payment,
                                                   bool may_create) {
  {
    Statement select(engine.db(), "SELECT public_key FROM protected_channels WHERE payment = ?1;");
    select.bind_text(1, payment.id);
    if (select.step_row()) {
      std::optional<std::string> key = base64_decode(select.column_text(0));
      if (!key || key->size() != kChannelKeySize) {
        throw std::runtime_error("Invalid stored protection channel");
      }
      return key;
    }
  }
  if (!may_create) return std::nullopt;
  if (payment.issuer != engine.node_id()) {
    throw std::runtime_error("Only issuer creates protection channel");
  }
  std::string secret = random_channel_secret();
  std::string encoded_secret;
  try {
    const std::string public_key = channel_public_key(secret);
    encoded_secret = base64_encode(secret);
    Statement insert(engine.db(),
                     "INSERT INTO protected_channels(payment, public_key, private_key) "
                     "VALUES(?1, ?2, ?3);");
    insert.bind_text(1, payment.id);
    insert.bind_text(2, base64_encode(public_key));
    insert.bind_text(3, encoded_secret);
    insert.step_done();
    wipe(secret);
    wipe(encoded_secret);
    return public_key;
  } catch (...) {
    wipe(secret);
    wipe(encoded_secret);
    throw;
  }
}

std::string protection_channel_secret(VedevezEngine& engine, std::string_view payment_id) {
  Statement select(engine.db(), "SELECT private_key FROM protected_channels WHERE payment = ?1;");
  select.bind_text(1, payment_id);
  if (!select.step_row()) throw RetryLater("Waiting for protection channel");
  std::string encoded = select.column_text(0);
  std::optional<std::string> secret = base64_decode(encoded);
  wipe(encoded);
  if (!secret || secret->size() != kChannelKeySize) {
    if (secret) wipe(*secret);
    throw std::runtime_error("Invalid private protection channel");
  }
  return std::move(*secret);
}

std::string random_channel_secret() {
  return random_bytes(kChannelKeySize, "random generator failed");
}

std::string channel_public_key(const std::string& secret) {
  return x25519_multiply(secret, kX25519BasePoint);
}

std::string derive_channel_key(const std::string& secret, std::string_view point,
                               std::string_view first_public, std::string_view second_public,
                               std::string_view payment_id, std::string_view attempt_id) {
  std::string shared = x25519_multiply(secret, point);
  if (std::all_of(shared.begin(), shared.end(), [](char c) { return c == '\0'; })) {
    throw std::runtime_error("Invalid protection channel point");
  }
  std::string message(kProtectionChannelLabel);
  message.append(payment_id).append(":").append(attempt_id).append(":");
  message.append(first_public).append(second_public).append(shared);
  std::string key_text = sha256_hex(message);
  wipe(shared);
  wipe(message);
  return key_text;
}

}  // namespace vedevez
