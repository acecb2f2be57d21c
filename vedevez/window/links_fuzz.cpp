// Fuzz target: "kiv://" links as web pages and other programs hand them to
// the finance window. A link reads or throws the invalid-link or
// unsupported-command error; a pay link reads the same either way. The
// same input split at NUL bytes is the window program's command line
// (the arguments after its name): it gives the link or throws, and a link
// it gives is one the window can open or refuse.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fuzz_arguments.h"
#include "vedevez/window/gui_text.h"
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
  const std::vector<std::string> arguments = testing_support::fuzz_arguments(text);
  try {
    const std::string link = vedevez::check_gui_arguments(arguments);
    if (!link.empty() && !link.starts_with("kiv://")) std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
