// The issuer time: a first sight per node directory, kept for the life of
// the process, and the durable high-water mark.

#include "vedevez/ledger/protected_clock.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

struct FirstSight {
  std::int64_t tick_ms = 0;
  std::int64_t wall_ms = 0;
};

std::mutex& readings_mutex() {
  static std::mutex mutex;
  return mutex;
}
ProtectedClockReadings& installed_readings() {
  static ProtectedClockReadings readings;
  return readings;
}

// Guards the first sights and nothing else.
std::mutex& sights_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, FirstSight>& first_sights() {
  static std::map<std::string, FirstSight> sights;
  return sights;
}

std::pair<std::int64_t, std::int64_t> read_clocks() {
  ProtectedClockReadings readings;
  {
    const std::lock_guard lock(readings_mutex());
    readings = installed_readings();
  }
  using namespace std::chrono;
  const std::int64_t wall =
      readings.wall_ticks
          ? readings.wall_ticks()
          : duration_cast<duration<std::int64_t, std::ratio<1, 10000000>>>(
                system_clock::now().time_since_epoch())
                .count();
  const std::int64_t tick =
      readings.monotonic_ms
          ? readings.monotonic_ms()
          : duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  return {wall, tick};
}

std::int64_t stored_high_water(VedevezEngine& engine) {
  Statement select(engine.db(), "SELECT high_water FROM protected_clock WHERE singleton = 1;");
  return select.step_row() ? select.column_int64(0) : 0;
}

}  // namespace

ProtectedClockReadings set_protected_clock_readings(ProtectedClockReadings readings) {
  const std::lock_guard lock(readings_mutex());
  return std::exchange(installed_readings(), std::move(readings));
}

std::int64_t check_protected_clock(VedevezEngine& engine) {
  const std::int64_t high = stored_high_water(engine);
  const auto [wall, tick] = read_clocks();
  const std::int64_t wall_seconds = wall / 10000000;
  std::int64_t result = 0;
  {
    const std::lock_guard lock(sights_mutex());
    // Paths are UTF-8 bytes on this system.
    const std::string key = engine.node_directory().string();
    auto found = first_sights().find(key);
    if (found == first_sights().end()) {
      if (wall_seconds < high) {
        throw RetryLater(
            "Issuer clock moved backwards; restore correct time before processing protected "
            "payments");
      }
      found = first_sights().emplace(key, FirstSight{tick, wall / 10000}).first;
    }
    const FirstSight& sight = found->second;
    if (tick < sight.tick_ms) throw RetryLater("Issuer boot clock moved backwards");
    const std::int64_t elapsed = tick - sight.tick_ms;
    if (sight.wall_ms > std::numeric_limits<std::int64_t>::max() - elapsed) {
      throw RetryLater("Issuer clock is outside supported range");
    }
    const std::int64_t steady = (sight.wall_ms + elapsed) / 1000;
    if (wall_seconds + 5 < steady || high > wall_seconds + 5) {
      throw RetryLater("Issuer clock is uncertain; protected processing is paused");
    }
    result = std::max(steady, high);
  }
  Statement upsert(engine.db(),
                   "INSERT INTO protected_clock(singleton, high_water) VALUES(1, ?1) "
                   "ON CONFLICT(singleton) DO UPDATE SET high_water = "
                   "max(protected_clock.high_water, excluded.high_water);");
  upsert.bind_int64(1, result);
  upsert.step_done();
  return result;
}

}  // namespace vedevez
