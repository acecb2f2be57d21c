#pragma once
// What every run of the chess program is handed: where its result and
// failure lines go and the time the run started.

#include <cstdint>
#include <ostream>

namespace chess {

// Borrowed streams; one thread.
struct RunContext {
  std::ostream& out;        // result lines
  std::ostream& err;        // failure lines
  std::int64_t now_ms = 0;  // Unix milliseconds

  std::int64_t now() const { return now_ms / 1000; }  // Unix seconds
};

// The system clock in Unix milliseconds.
std::int64_t system_now_ms();

}  // namespace chess
