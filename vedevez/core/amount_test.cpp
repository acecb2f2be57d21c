#include "vedevez/core/amount.h"

#include <gtest/gtest.h>

#include <limits>

namespace vedevez {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::string refusal_of(std::string_view text) {
  try {
    parse_decimal_amount(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "accepted";
}

TEST(DecimalAmount, ParsesValidTexts) {
  const struct {
    const char* text;
    std::int64_t minor;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+1", 100000000},
      {"1.5", 150000000},
      {"0.00000001", 1},
      {"5.", 500000000},
      {"-1.5", -150000000},
      {"007.10", 710000000},
      {"92233720368.54775807", kMax},
      {"-92233720368.54775807", -kMax},
      {"92233720368", 9223372036800000000},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_amount(c.text), c.minor) << c.text;
}

TEST(DecimalAmount, RefusesWithItsOwnMessages) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "empty decimal amount"},
      {"-", "invalid decimal amount"},
      {"+", "invalid decimal amount"},
      {".5", "invalid decimal amount"},
      {" 1", "invalid decimal amount"},
      {"1 ", "invalid decimal amount"},
      {"1,5", "invalid decimal amount"},
      {"1.2.3", "invalid decimal amount"},
      {"1e5", "invalid decimal amount"},
      {"1.5x", "invalid decimal amount"},
      {"--1", "invalid decimal amount"},
      {"1.123456789", "at most 8 decimal places are allowed"},
      {"92233720368.54775808", "decimal amount is too large"},
      {"-92233720368.54775808", "decimal amount is too large"},
      {"92233720369", "decimal amount is too large"},
      {"9223372036854775808", "decimal amount is too large"},
      {"99999999999999999999999", "decimal amount is too large"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(c.text), c.message) << c.text;
}

TEST(DecimalAmount, FormatsWithEightDecimals) {
  const struct {
    std::int64_t minor;
    const char* text;
  } cases[] = {
      {0, "0.00000000"},
      {1, "0.00000001"},
      {123, "0.00000123"},
      {-100000000, "-1.00000000"},
      {-150000000, "-1.50000000"},
      {kMax, "92233720368.54775807"},
      {kMin, "-92233720368.54775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_minor_amount(c.minor), c.text);
}

TEST(DecimalAmount, RoundTripsEveryValueButTheMostNegative) {
  for (const std::int64_t v : {kMax, kMax - 1, kMin + 1, std::int64_t{-1}, std::int64_t{0},
                               std::int64_t{99999999}, std::int64_t{100000001}}) {
    EXPECT_EQ(parse_decimal_amount(format_minor_amount(v)), v);
  }
  EXPECT_EQ(refusal_of(format_minor_amount(kMin)), "decimal amount is too large");
}

std::string failure_of(const std::function<std::int64_t()>& f) {
  try {
    return std::to_string(f());
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

TEST(CheckedArithmetic, RefusesEveryOverflowWithTheCallersMessage) {
  EXPECT_EQ(checked_add(kMax - 1, 1, "sum overflow"), kMax);
  EXPECT_EQ(failure_of([] { return checked_add(kMax, 1, "sum overflow"); }), "sum overflow");
  EXPECT_EQ(failure_of([] { return checked_add(kMin, -1, "sum overflow"); }), "sum overflow");
  EXPECT_EQ(checked_sub(kMin + 1, 1, "difference overflow"), kMin);
  EXPECT_EQ(failure_of([] { return checked_sub(kMin, 1, "difference overflow"); }),
            "difference overflow");
  EXPECT_EQ(failure_of([] { return checked_sub(0, kMin, "difference overflow"); }),
            "difference overflow");
  EXPECT_EQ(checked_mul(kMax / 2, 2, "order total overflow"), kMax - 1);
  EXPECT_EQ(failure_of([] { return checked_mul(kMax / 2 + 1, 2, "order total overflow"); }),
            "order total overflow");
  EXPECT_EQ(failure_of([] { return checked_mul(kMin, -1, "order total overflow"); }),
            "order total overflow");
}

TEST(RateCeiling, RoundsUpWithoutPassingTheRange) {
  EXPECT_EQ(apply_rate_ceiling(9, {1, 3}, "rate total overflow"), 3);
  EXPECT_EQ(apply_rate_ceiling(7, {2, 3}, "rate total overflow"), 5);  // ceiling of 14/3
  EXPECT_EQ(apply_rate_ceiling(0, {5, 7}, "rate total overflow"), 0);
  // (p + d - 1) / d would pass the range here.
  EXPECT_EQ(apply_rate_ceiling(kMax, {1, kMax - 1}, "rate total overflow"), 2);
  EXPECT_EQ(apply_rate_ceiling(kMax, {1, 1}, "rate total overflow"), kMax);
  EXPECT_EQ(failure_of([] {
              return apply_rate_ceiling(kMax, {2, 2}, "rate total overflow");
            }),
            "rate total overflow");
  EXPECT_EQ(failure_of([] {
              return apply_rate_ceiling(5, {0, 1}, "rate total overflow");
            }),
            "invalid rate");
  EXPECT_EQ(failure_of([] {
              return apply_rate_ceiling(5, {1, -1}, "rate total overflow");
            }),
            "invalid rate");
}

}  // namespace
}  // namespace vedevez
