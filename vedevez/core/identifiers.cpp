// Identifier checks, the leading-integer reader and small text functions.

#include "vedevez/core/identifiers.h"

#include <limits>
#include <stdexcept>

namespace vedevez {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool is_identifier(std::string_view text, std::size_t max_length) {
  if (text.empty() || text.size() > max_length) return false;
  for (const char c : text) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '/' && c != ':' && c != '_') {
      return false;
    }
  }
  return true;
}

void require_identifier(std::string_view text, std::string_view label) {
  if (!is_identifier(text, kMaxIdLength)) {
    throw std::runtime_error("invalid " + std::string(label));
  }
}

bool is_hex_node_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool is_lower_hex_node_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void require_node_id(std::string_view text, std::string_view label) {
  if (!is_lower_hex_node_id(text)) throw std::runtime_error("invalid " + std::string(label));
}

void require_peer_node_id(std::string_view text, std::string_view self, std::string_view label) {
  require_node_id(text, label);
  if (text == self) throw std::runtime_error(std::string(label) + " is this node's own id");
}

bool is_plain_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxPlainIdLength) return false;
  for (const char c : text) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

std::optional<LeadingInteger> read_leading_int64(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t first_digit = i;
  // Accumulate the magnitude as unsigned so the most negative value fits.
  const std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
               : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  bool out_of_range = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    if (magnitude > (limit - digit) / 10) out_of_range = true;
    if (!out_of_range) magnitude = magnitude * 10 + digit;
  }
  if (i == first_digit || out_of_range) return std::nullopt;
  LeadingInteger result;
  result.used = i;
  result.value =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return result;
}

std::optional<std::int64_t> read_whole_number(std::string_view text, std::int64_t max) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::int64_t require_whole_number(std::string_view text, std::string_view failure,
                                  std::int64_t max) {
  const std::optional<std::int64_t> value = read_whole_number(text, max);
  if (!value) throw std::runtime_error(std::string(failure));
  return *value;
}

std::string lowercase_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c + 32);
      continue;
    }
    if (c == 0xD0 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next == 0x81) {  // capital yo
        out += '\xD1';
        out += '\x91';
        ++i;
        continue;
      }
      if (next >= 0x90 && next <= 0x9F) {
        out += '\xD0';
        out += static_cast<char>(next + 0x20);
        ++i;
        continue;
      }
      if (next >= 0xA0 && next <= 0xAF) {
        out += '\xD1';
        out += static_cast<char>(next - 0x20);
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string join_words_from(const std::vector<std::string>& words, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace vedevez
