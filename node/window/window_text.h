#pragma once
// Text helpers of the node window: trimming, the log pane's display form of
// an activity log line, and the tail of the main log that the pane shows.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/text_util.h"  // trim_text

namespace node {

inline constexpr std::size_t kLogPaneLines = 10;

// Text as the window shows it: valid UTF-8 unchanged, other bytes decoded
// as the node's legacy Cyrillic text.
std::string display_text(std::string_view text);

// "<unix seconds> <kind>[ <text>]" becomes the local time as
// "%d:%m:%Y %H:%M:%S", a space and the trimmed rest (no space when the rest
// is empty); a line that does not start with a number is shown whole.
std::string format_log_line(std::string_view line);

// The last `limit` lines of the log at `path` that are neither empty nor
// hex-payload lines (containing "_HEX"), without their line ends, oldest
// first. Empty when the log cannot be read. Reads the whole file.
std::vector<std::string> read_log_tail(const std::filesystem::path& path,
                                       std::size_t limit = kLogPaneLines);

// The log pane's text: format_log_line of each line, each followed by CR LF.
std::string log_pane_text(const std::vector<std::string>& lines);

}  // namespace node
