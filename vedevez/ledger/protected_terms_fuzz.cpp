// Fuzz target: the terms of a protected payment as a peer's container
// carries them. Terms that read write out as their fields, and a container
// of those fields reads again as the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "vedevez/core/container.h"
#include "vedevez/ledger/protected_payments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto container = vedevez::parse_container(text);
  if (!container) return 0;
  vedevez::ProtectedPayment payment;
  try {
    payment = vedevez::parse_protected_terms(*container);
  } catch (const std::runtime_error&) {
    return 0;
  }
  const auto fields = vedevez::protected_terms_fields(payment);
  container->fields = fields;
  const auto again = vedevez::parse_container(vedevez::write_container(*container));
  if (!again) std::abort();
  const vedevez::ProtectedPayment reread = vedevez::parse_protected_terms(*again);
  if (!vedevez::same_protected_terms(payment, reread) ||
      vedevez::protected_terms_fields(reread) != fields) {
    std::abort();
  }
  return 0;
}
