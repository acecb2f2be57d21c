// A small reader of one string field: it finds the first occurrence of the
// quoted name, not a structural key, which is enough for the flat objects
// the node writes.

#include "vedevez/core/json_field.h"

namespace vedevez {
namespace {

// The byte an escape stands for, NUL for an escape this reader refuses.
char unescape(char c) {
  switch (c) {
    case '"':
      return '"';
    case '/':
      return '/';
    case '\\':
      return '\\';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return '\0';
  }
}

}  // namespace

std::optional<std::string> json_string_field(std::string_view json, std::string_view name) {
  std::string quoted = "\"";
  quoted += name;
  quoted += '"';
  const std::size_t at = json.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = json.find(':', at + quoted.size());
  if (colon == std::string_view::npos) return std::nullopt;
  const std::size_t open = json.find('"', colon + 1);
  if (open == std::string_view::npos) return std::nullopt;
  std::string value;
  for (std::size_t i = open + 1; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '"') return value;
    if (c != '\\') {
      value += c;
      continue;
    }
    if (++i == json.size()) return std::nullopt;
    const char escaped = unescape(json[i]);
    if (escaped == '\0') return std::nullopt;
    value += escaped;
  }
  return std::nullopt;
}

}  // namespace vedevez
