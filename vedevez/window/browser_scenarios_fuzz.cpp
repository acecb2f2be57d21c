// Fuzz target: "KIV-BROWSER/1" scenario files. A scenario that reads writes
// out as a file that reads again to the same name and body and writes again
// byte for byte.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vedevez/window/browser_scenarios.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vedevez::BrowserScenario scenario;
  try {
    scenario = vedevez::parse_scenario_text(text);
  } catch (const std::runtime_error&) {
    return 0;
  }
  const std::string written = vedevez::serialize_scenario(scenario);
  const vedevez::BrowserScenario again = vedevez::parse_scenario_text(written);
  if (again.name != scenario.name || again.body != scenario.body ||
      vedevez::serialize_scenario(again) != written) {
    std::abort();
  }
  (void)vedevez::parse_scenario_body(scenario.body);
  return 0;
}
