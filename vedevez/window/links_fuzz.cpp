// Fuzz target: "kiv://" links as web pages and other programs hand them to
// the finance window. A link reads or throws the invalid-link or
// unsupported-command error; a pay link reads the same either way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "vedevez/window/links.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)vedevez::decode_link_value(text);
  } catch (const std::runtime_error&) {
  }
  try {
    const vedevez::VedevezLink link = vedevez::open_link(text);
    (void)vedevez::pay_link_memo(link);
    if (link.kind == "pay") {
      const auto pay = vedevez::parse_pay_link(text);
      if (!pay || pay->amount != link.amount || pay->receiver != link.receiver ||
          pay->currency != link.currency || pay->good != link.good) {
        std::abort();
      }
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
