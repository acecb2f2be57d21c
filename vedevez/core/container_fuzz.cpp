// Fuzz target: the "KIV-VEDEVEZ/1" container text. A text that reads must
// write out and read again as the same container, and that text is the
// canonical one (written again byte for byte).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vedevez/core/container.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto container = vedevez::parse_container(text);
  if (!container) return 0;
  const std::string written = vedevez::write_container(*container);
  const auto again = vedevez::parse_container(written);
  if (!again || *again != *container || vedevez::write_container(*again) != written) std::abort();
  for (const auto& [name, value] : container->fields) {
    try {
      (void)vedevez::integer_field(*container, name);
    } catch (const std::runtime_error&) {
    }
  }
  return 0;
}
