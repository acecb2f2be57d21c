// Decimal amount text and checked amount arithmetic.

#include "vedevez/core/amount.h"

#include <limits>
#include <stdexcept>

namespace vedevez {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

[[noreturn]] void refuse(std::string_view message) {
  throw std::runtime_error(std::string(message));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::int64_t parse_decimal_amount(std::string_view text) {
  if (text.empty()) refuse("empty decimal amount");
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size() || !is_digit(text[i])) refuse("invalid decimal amount");
  std::int64_t whole = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    const int digit = text[i] - '0';
    if (whole > (kMax - digit) / 10) refuse("decimal amount is too large");
    whole = whole * 10 + digit;
  }
  std::int64_t fraction = 0;
  int places = 0;
  if (i < text.size()) {
    if (text[i] != '.') refuse("invalid decimal amount");
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      if (++places > kAmountDecimals) refuse("at most 8 decimal places are allowed");
      fraction = fraction * 10 + (text[i] - '0');
    }
    if (i < text.size()) refuse("invalid decimal amount");
  }
  for (; places < kAmountDecimals; ++places) fraction *= 10;
  if (whole > (kMax - fraction) / kMinorPerUnit) refuse("decimal amount is too large");
  const std::int64_t amount = whole * kMinorPerUnit + fraction;
  return negative ? -amount : amount;
}

std::string format_minor_amount(std::int64_t amount) {
  // The magnitude as unsigned, so the most negative value formats too.
  const std::uint64_t magnitude =
      amount < 0 ? 0 - static_cast<std::uint64_t>(amount) : static_cast<std::uint64_t>(amount);
  std::string fraction = std::to_string(magnitude % kMinorPerUnit);
  fraction.insert(0, kAmountDecimals - fraction.size(), '0');
  std::string out = amount < 0 ? "-" : "";
  out += std::to_string(magnitude / kMinorPerUnit);
  out += '.';
  out += fraction;
  return out;
}

std::int64_t checked_add(std::int64_t a, std::int64_t b, std::string_view message) {
  std::int64_t result = 0;
  if (__builtin_add_overflow(a, b, &result)) refuse(message);
  return result;
}

std::int64_t checked_sub(std::int64_t a, std::int64_t b, std::string_view message) {
  std::int64_t result = 0;
  if (__builtin_sub_overflow(a, b, &result)) refuse(message);
  return result;
}

std::int64_t checked_mul(std::int64_t a, std::int64_t b, std::string_view message) {
  std::int64_t result = 0;
  if (__builtin_mul_overflow(a, b, &result)) refuse(message);
  return result;
}

bool is_valid_rate(const Rate& rate) { return rate.numerator > 0 && rate.denominator > 0; }

std::int64_t apply_rate_ceiling(std::int64_t amount, const Rate& rate,
                                std::string_view overflow_message) {
  if (!is_valid_rate(rate) || amount < 0) refuse("invalid rate");
  const std::int64_t product = checked_mul(amount, rate.numerator, overflow_message);
  // Quotient and remainder instead of (p + d - 1) / d, which could pass the range.
  return product / rate.denominator + (product % rate.denominator != 0 ? 1 : 0);
}

}  // namespace vedevez
