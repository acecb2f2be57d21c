// X25519 over the platform's implementation.

#include "vedevez/core/x25519.h"

#include <stdexcept>

#include "platform/crypto/crypto.h"

namespace vedevez {

std::string x25519_multiply(std::string secret, std::string_view u_coordinate) {
  namespace pc = platform::crypto;
  if (secret.size() != pc::kX25519KeySize || u_coordinate.size() != pc::kX25519KeySize) {
    pc::secure_zero(secret.data(), secret.size());
    throw std::runtime_error("Invalid protection channel key");
  }
  std::optional<pc::Bytes> product;
  try {
    product = pc::x25519_shared(pc::as_bytes(secret), pc::as_bytes(u_coordinate));
  } catch (...) {
    pc::secure_zero(secret.data(), secret.size());
    throw;
  }
  pc::secure_zero(secret.data(), secret.size());
  // With both sizes right the platform refuses only the all-zero product.
  if (!product) return std::string(pc::kX25519KeySize, '\0');
  std::string out(product->begin(), product->end());
  pc::secure_zero(product->data(), product->size());
  return out;
}

}  // namespace vedevez
