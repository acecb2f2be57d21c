// Fuzz target: decimal amounts. An amount that reads writes out with eight
// decimals and reads again as the same number of minor units.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vedevez/core/amount.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::int64_t amount = 0;
  try {
    amount = vedevez::parse_decimal_amount(text);
  } catch (const std::runtime_error&) {
    return 0;
  }
  const std::string written = vedevez::format_minor_amount(amount);
  if (vedevez::parse_decimal_amount(written) != amount) std::abort();
  return 0;
}
