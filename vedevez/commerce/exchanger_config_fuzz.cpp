// Fuzz target: exchanger.conf and its two formulas. A file that loads gives
// factors in (0, 10] and a limit above 0; every refusal is one of the
// documented exceptions.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "tests/support/fuzz_scratch.h"
#include "vedevez/commerce/exchanger_config.h"

namespace {

bool is_factor(double factor) { return std::isfinite(factor) && factor > 0 && factor <= 10; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)testing_support::write_fuzz_file(vedevez::kExchangerConfigFile, text);
  try {
    const vedevez::ExchangerConfig config =
        vedevez::load_exchanger_config(testing_support::fuzz_scratch_folder());
    if (!is_factor(config.buy_factor) || !is_factor(config.sell_factor) ||
        config.arbiter_limit_minor < 1) {
      std::abort();
    }
  } catch (const std::runtime_error&) {
  } catch (const std::invalid_argument&) {  // the formula's factor, as std::stod words it
  } catch (const std::out_of_range&) {
  }
  double factor = 0;
  bool seen = false;
  try {
    if (vedevez::parse_exchange_formula(text, "buy_formula=", factor, seen) && !is_factor(factor)) {
      std::abort();
    }
  } catch (const std::runtime_error&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
