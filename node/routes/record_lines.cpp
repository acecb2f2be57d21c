#include "node/routes/record_lines.h"

namespace node {

std::string join_record_lines(
    std::initializer_list<std::pair<std::string_view, std::string>> lines) {
  std::string out;
  for (const auto& [key, value] : lines) {
    if (!out.empty()) out += '\n';
    out.append(key).append(value);
  }
  return out;
}

bool is_record_id(std::string_view text) { return text.size() >= 16 && text.size() <= 160; }

}  // namespace node
