// The "KIV-VEDEVEZ/1" codec. Parsing is strict about the tag line, names
// and escapes, and lenient about CR LF, empty lines and line order.

#include "vedevez/core/container.h"

#include <array>
#include <stdexcept>

#include "vedevez/core/identifiers.h"

namespace vedevez {
namespace {

constexpr std::array<std::string_view, 5> kHeaderNames = {"container_id", "type", "from_node",
                                                          "to_node", "created_at"};

std::string take(std::map<std::string, std::string, std::less<>>& pairs, std::string_view name) {
  const auto it = pairs.find(name);
  if (it == pairs.end()) return {};
  std::string value = std::move(it->second);
  pairs.erase(it);
  return value;
}

}  // namespace

std::string write_container(const Container& container) {
  std::string out;
  out += kContainerTag;
  out += '\n';
  out += "container_id=" + container.container_id + '\n';
  out += "type=" + container.type + '\n';
  out += "from_node=" + container.from_node + '\n';
  out += "to_node=" + container.to_node + '\n';
  out += "created_at=" + std::to_string(container.created_at) + '\n';
  for (const auto& [name, value] : container.fields) {
    out += name;
    out += '=';
    out += percent_encode(value);
    out += '\n';
  }
  return out;
}

std::optional<Container> parse_container(std::string_view text) {
  std::size_t end = text.find('\n');
  if (text.substr(0, end) != kContainerTag) return std::nullopt;
  std::map<std::string, std::string, std::less<>> pairs;
  while (end != std::string_view::npos) {
    const std::size_t start = end + 1;
    end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    if (!pairs.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))).second) {
      return std::nullopt;  // a repeated name
    }
  }
  Container container;
  container.container_id = take(pairs, kHeaderNames[0]);
  container.type = take(pairs, kHeaderNames[1]);
  container.from_node = take(pairs, kHeaderNames[2]);
  container.to_node = take(pairs, kHeaderNames[3]);
  const auto created_at = read_leading_int64(take(pairs, kHeaderNames[4]));
  if (!created_at) return std::nullopt;
  container.created_at = created_at->value;
  if (!is_identifier(container.container_id, kMaxIdLength) ||
      !is_identifier(container.type, kMaxContainerTypeLength) ||
      !is_identifier(container.from_node, kMaxIdLength) ||
      !is_identifier(container.to_node, kMaxIdLength)) {
    return std::nullopt;
  }
  for (auto& [name, value] : pairs) {
    if (!is_identifier(name, kMaxFieldNameLength)) return std::nullopt;
    auto decoded = percent_decode(value);
    if (!decoded) return std::nullopt;
    container.fields.emplace(name, std::move(*decoded));
  }
  return container;
}

const std::string& required_field(const Container& container, const std::string& name) {
  const auto it = container.fields.find(name);
  if (it == container.fields.end() || it->second.empty()) {
    throw std::runtime_error("missing field: " + name);
  }
  return it->second;
}

std::int64_t integer_field(const Container& container, const std::string& name) {
  const auto it = container.fields.find(name);
  if (it != container.fields.end()) {
    const auto number = read_leading_int64(it->second);
    if (number && number->used == it->second.size()) return number->value;
  }
  throw std::runtime_error("invalid number: " + name);
}

}  // namespace vedevez
