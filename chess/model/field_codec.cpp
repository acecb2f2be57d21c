// Field codec shared by the chess message families.

#include "chess/model/field_codec.h"

#include <algorithm>
#include <charconv>

#include "base/encoding.h"

namespace chess {

namespace {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_escaped_byte(char c) { return c == '\n' || c == '\r' || c == '%' || c == '|'; }

}  // namespace

std::size_t count_fields(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), kFieldSeparator)) + 1;
}

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  fields.reserve(count_fields(text));
  std::size_t start = 0;
  while (true) {
    std::size_t bar = text.find(kFieldSeparator, start);
    if (bar == std::string_view::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
}

std::string_view drop_final_cr(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

std::string join_fields(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(kFieldSeparator);
    out += fields[i];
  }
  return out;
}

std::string escape_field(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (is_escaped_byte(c)) {
      auto value = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kDigits[value >> 4]);
      out.push_back(kDigits[value & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> unescape_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out.push_back(field[i]);
      continue;
    }
    if (i + 2 >= field.size()) return std::nullopt;
    int high = hex_digit_value(field[i + 1]);
    int low = hex_digit_value(field[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::optional<bool> parse_flag(std::string_view field) {
  if (field == "0") return false;
  if (field == "1") return true;
  return std::nullopt;
}

std::string_view flag_text(bool value) { return value ? "1" : "0"; }

std::optional<std::uint64_t> parse_uint64_text(std::string_view field) {
  if (field.empty() || field.front() < '0' || field.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

bool is_valid_field_text(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  return text.find_first_of("|\r\n") == std::string_view::npos;
}

std::string encode_hex_text(std::string_view bytes) { return base::to_hex(bytes); }

std::optional<std::string> decode_hex_text(std::string_view field) {
  auto bytes = base::from_hex(field);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace chess
