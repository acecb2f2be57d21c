#pragma once
// Shared inside vedevez/window only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/ui.h"

namespace vedevez {

// A control of `kind` with its id, text and rectangle, everything else as
// the layer's defaults.
inline platform::ui::ControlSpec spec_of(platform::ui::ControlKind kind, int id,
                                         std::string_view text, platform::ui::Rect rect) {
  platform::ui::ControlSpec spec;
  spec.kind = kind;
  spec.id = id;
  spec.text = std::string(text);
  spec.rect = rect;
  return spec;
}

// Every LF without a CR before it becomes CR LF, as edits show lines.
std::string to_windows_text(std::string_view text);

inline constexpr std::string_view kMasterFlagFile = "vedevez_master.flag";

// What `action` printed to standard output; the stream is restored also
// when the action throws (the exception goes on).
std::string capture_console_output(const std::function<void()>& action);

// The unified console's help text, lines joined by CR LF.
std::string console_help_text(bool english);

// Base 10 as the standard conversion reads it: leading blanks and a sign
// accepted, reading stops at the first non-digit. Throws "invalid stoll
// argument" or "stoll argument out of range".
std::int64_t to_whole_number(const std::string& text);
// As to_whole_number, but anything after the number (other than nothing)
// throws "partial quantity".
std::int64_t to_exact_whole_number(const std::string& text);

// ceiling(total × numerator / denominator) as (total × numerator +
// denominator − 1) / denominator; none when a step leaves the signed 64-bit
// range.
inline std::optional<std::int64_t> ceiling_payment(std::int64_t total, std::int64_t numerator,
                                                   std::int64_t denominator) {
  std::int64_t product = 0;
  std::int64_t sum = 0;
  if (denominator < 1 || __builtin_mul_overflow(total, numerator, &product) ||
      __builtin_add_overflow(product, denominator - 1, &sum)) {
    return std::nullopt;
  }
  return sum / denominator;
}

}  // namespace vedevez
