#include "vedevez/window/table_format.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "vedevez/core/amount.h"

namespace vedevez {

std::string format_local_datetime(std::int64_t seconds) {
  const std::time_t value = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&value, &local) == nullptr) return {};
  char text[64];
  const std::size_t size = std::strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S", &local);
  return std::string(text, size);
}

std::string trim_table_query(std::string_view query) {
  while (!query.empty() &&
         (query.back() == ';' || std::isspace(static_cast<unsigned char>(query.back())))) {
    query.remove_suffix(1);
  }
  return std::string(query);
}

int table_column_width(std::string_view heading) {
  // UTF-16 code units: one per UTF-8 lead byte, two for four-byte forms.
  int units = 0;
  for (const char c : heading) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;
    if (byte >= 0xF0) ++units;
  }
  return std::clamp(9 * units + 28, 100, 260);
}

std::string format_table_cell(int list_id, std::string_view name, bool is_null,
                              std::int64_t integer, std::string_view text) {
  if (is_null) return "NULL";
  if (name.ends_with("_minor") || name == "amount_atoms" || name == "rate_numerator" ||
      (list_id == 1902 && name == "rate")) {
    return format_minor_amount(integer);
  }
  if (list_id == 1907 && name == "requested_at") return format_local_datetime(integer);
  if (name == "rate_denominator") return "1";
  if ((list_id == 1905 || list_id == 1906) && name == "enabled") return integer != 0 ? "yes" : "no";
  return std::string(text);
}

bool is_node_id_value(std::string_view value, std::string_view heading) {
  if (heading.find("node_id") != std::string_view::npos) return true;
  return value.size() == 32 && std::all_of(value.begin(), value.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

}  // namespace vedevez
