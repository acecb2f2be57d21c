#pragma once
// The one clock of every stored finance time: whole Unix seconds (UTC).
// The source is process-wide and replaceable, so an engine or a test can run
// on a chosen time.

#include <cstdint>
#include <functional>
#include <utility>

namespace vedevez {

using ClockSource = std::function<std::int64_t()>;

// Whole Unix seconds from the installed source (the system clock unless one
// was set). Any thread.
std::int64_t now_seconds();
// The system wall clock in whole Unix seconds, remainder dropped.
std::int64_t system_now_seconds();
// Unix milliseconds: the installed source's seconds times 1000 when a source
// is set (so tests steer both clocks with one source), else the system wall
// clock in milliseconds. Any thread.
std::int64_t now_milliseconds();
// Installs `source` for every later now_seconds call of the process; an
// empty function restores the system clock. Gives back the previous source
// (empty when it was the system clock). Any thread.
ClockSource set_clock_source(ClockSource source);

// Installs a source for its lifetime and restores the previous one.
class ScopedClockSource {
 public:
  explicit ScopedClockSource(ClockSource source) : previous_(set_clock_source(std::move(source))) {}
  ~ScopedClockSource() { set_clock_source(std::move(previous_)); }
  ScopedClockSource(const ScopedClockSource&) = delete;
  ScopedClockSource& operator=(const ScopedClockSource&) = delete;

 private:
  ClockSource previous_;
};

}  // namespace vedevez
