#pragma once
// Amounts: signed 64-bit counts of minor units, 100000000 to one unit,
// their decimal text, and the checked arithmetic every sum and product of
// amounts goes through. Nothing here wraps: a result outside the signed
// 64-bit range is refused with the caller's message.

#include <cstdint>
#include <string>
#include <string_view>

namespace vedevez {

inline constexpr std::int64_t kMinorPerUnit = 100000000;
inline constexpr int kAmountDecimals = 8;

// "12.5" -> 1250000000. Throws std::runtime_error with one of
// "empty decimal amount", "invalid decimal amount",
// "at most 8 decimal places are allowed", "decimal amount is too large".
std::int64_t parse_decimal_amount(std::string_view text);
// Always eight decimals: 0 -> "0.00000000", -150000000 -> "-1.50000000".
std::string format_minor_amount(std::int64_t amount);

// a + b, a - b and a × b; each throws std::runtime_error(`message`) when the
// exact result leaves the signed 64-bit range.
std::int64_t checked_add(std::int64_t a, std::int64_t b, std::string_view message);
std::int64_t checked_sub(std::int64_t a, std::int64_t b, std::string_view message);
std::int64_t checked_mul(std::int64_t a, std::int64_t b, std::string_view message);

// An exchange rate as an integer pair: `numerator` units of the payment
// currency for `denominator` units of the seller's.
struct Rate {
  std::int64_t numerator = 1;
  std::int64_t denominator = 1;
};
bool is_valid_rate(const Rate& rate);  // both parts above 0

// The smallest integer not below amount × numerator ÷ denominator, for an
// amount of at least 0. Throws std::runtime_error "invalid rate" for a rate
// part not above 0 or a negative amount, and `overflow_message` when
// amount × numerator leaves the signed 64-bit range. The quotient is taken
// without passing that range.
std::int64_t apply_rate_ceiling(std::int64_t amount, const Rate& rate,
                                std::string_view overflow_message);

}  // namespace vedevez
