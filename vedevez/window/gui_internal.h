#pragma once
// Shared inside vedevez/window only.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vedevez {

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

}  // namespace vedevez
