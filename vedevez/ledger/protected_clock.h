#pragma once
// The issuer time of protected payments: the wall clock of the first call
// in this process for a node directory, carried forward by the monotonic
// counter, never below any time given before (the protected_clock mark
// survives restarts). It refuses while the two clocks disagree.

#include <cstdint>
#include <functional>

namespace vedevez {

class VedevezEngine;

// Whole Unix seconds. Throws `RetryLater` "Issuer clock moved backwards;
// restore correct time before processing protected payments", "Issuer boot
// clock moved backwards", "Issuer clock is outside supported range" or
// "Issuer clock is uncertain; protected processing is paused", and
// `SqliteError`. Writes the mark itself (inside or outside the caller's
// transaction).
std::int64_t check_protected_clock(VedevezEngine& engine);

// The two readings the issuer time is made of; tests replace them.
struct ProtectedClockReadings {
  std::function<std::int64_t()> wall_ticks;    // 100 ns since 1970-01-01 UTC
  std::function<std::int64_t()> monotonic_ms;  // milliseconds since system start
};
// Installs `readings` for the whole process (empty members: the system's)
// and gives back the previous ones. Any thread.
ProtectedClockReadings set_protected_clock_readings(ProtectedClockReadings readings);

}  // namespace vedevez
