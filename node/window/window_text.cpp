// The node window's text helpers.

#include "node/window/window_text.h"

#include <charconv>
#include <cstdint>
#include <ctime>
#include <deque>
#include <fstream>

#include "node/core/activity_log.h"
#include "node/core/text_util.h"

namespace node {
namespace {

// Blanks a wide-stream number read skips first.
bool is_leading_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

std::string display_text(std::string_view text) { return repair_text_encoding(text); }

std::string format_log_line(std::string_view line) {
  std::string_view rest = line;
  while (!rest.empty() && is_leading_blank(rest.front())) rest.remove_prefix(1);
  std::int64_t seconds = 0;
  const char* begin = rest.data();
  const char* end = rest.data() + rest.size();
  if (begin != end && *begin == '+') ++begin;  // a stream reader takes a plus sign
  const auto [stop, error] = std::from_chars(begin, end, seconds);
  if (error != std::errc()) return display_text(line);
  const std::time_t time = static_cast<std::time_t>(seconds);
  const std::tm* local = std::localtime(&time);  // the window's thread only
  char formatted[32] = {};
  if (local == nullptr ||
      std::strftime(formatted, sizeof formatted, "%d:%m:%Y %H:%M:%S", local) == 0) {
    return display_text(line);
  }
  std::string shown = formatted;
  const std::string tail = trim_text(std::string_view(stop, static_cast<std::size_t>(end - stop)));
  if (!tail.empty()) {
    shown.push_back(' ');
    shown += display_text(tail);
  }
  return shown;
}

std::vector<std::string> read_log_tail(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::deque<std::string> kept;
  if (!in) return {};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || is_hex_payload_kind(line)) continue;
    kept.push_back(std::move(line));
    if (kept.size() > limit) kept.pop_front();
  }
  return std::vector<std::string>(kept.begin(), kept.end());
}

std::string log_pane_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += format_log_line(line);
    text += "\r\n";
  }
  return text;
}

}  // namespace node
