#pragma once
// One time scale for every wait on another process in the tests: the factor
// in KIV_TEST_TIME_SCALE (scripts/test.sh sets it from the machine's cores,
// load and sanitizers), 1 when unset. Bounds the programs themselves promise
// are asserted as they are, never scaled.

#include <chrono>
#include <cstdlib>

namespace tests {

inline double time_scale() {
  static const double scale = [] {
    const char* value = std::getenv("KIV_TEST_TIME_SCALE");
    if (value == nullptr || *value == '\0') return 1.0;
    char* end = nullptr;
    const double parsed = std::strtod(value, &end);
    return (end != value && parsed >= 1.0 && parsed <= 100.0) ? parsed : 1.0;
  }();
  return scale;
}

// `deadline` stretched by the time scale.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> deadline) {
  const double ms = std::chrono::duration<double, std::milli>(deadline).count() * time_scale();
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

}  // namespace tests
