// The process-wide finance clock.

#include "vedevez/core/clock.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

namespace vedevez {
namespace {

std::mutex& source_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by source_mutex(); copied out so the source runs without the lock.
std::shared_ptr<const ClockSource>& installed_source() {
  static std::shared_ptr<const ClockSource> source;
  return source;
}

std::shared_ptr<const ClockSource> current_source() {
  std::lock_guard<std::mutex> lock(source_mutex());
  return installed_source();
}

}  // namespace

std::int64_t system_now_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::int64_t now_seconds() {
  const std::shared_ptr<const ClockSource> source = current_source();
  return source ? (*source)() : system_now_seconds();
}

std::int64_t now_milliseconds() {
  if (const std::shared_ptr<const ClockSource> source = current_source()) return (*source)() * 1000;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

ClockSource set_clock_source(ClockSource source) {
  std::shared_ptr<const ClockSource> next;
  if (source) next = std::make_shared<const ClockSource>(std::move(source));
  std::shared_ptr<const ClockSource> previous;
  {
    std::lock_guard<std::mutex> lock(source_mutex());
    previous = std::exchange(installed_source(), std::move(next));
  }
  return previous ? *previous : ClockSource();
}

}  // namespace vedevez
