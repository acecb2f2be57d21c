#include "vedevez/core/identifiers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

#include "vedevez/core/clock.h"

namespace vedevez {
namespace {

TEST(Identifiers, AcceptAndRefuse) {
  EXPECT_TRUE(is_identifier(":", 128));
  EXPECT_TRUE(is_identifier("ctr-0a/B.c:d_e", 128));
  EXPECT_TRUE(is_identifier(std::string(128, 'a'), 128));
  EXPECT_FALSE(is_identifier(std::string(129, 'a'), 128));
  EXPECT_FALSE(is_identifier("", 128));
  for (const char* bad : {"a b", "a%", "a=b", "a+b", "a\nb", "\xD0\x90"}) {
    EXPECT_FALSE(is_identifier(bad, 128)) << bad;
  }
  EXPECT_TRUE(is_hex_node_id("0123456789abcdefABCDEF0123456789"));
  EXPECT_FALSE(is_hex_node_id(std::string(31, 'a')));
  EXPECT_FALSE(is_hex_node_id(std::string(33, 'a')));
  EXPECT_FALSE(is_hex_node_id(std::string(31, 'a') + "g"));
  EXPECT_TRUE(is_plain_id(std::string(80, '_')));
  for (const std::string& bad : {std::string(81, 'a'), std::string("a.b"), std::string("a/b"),
                                 std::string("a:b"), std::string()}) {
    EXPECT_FALSE(is_plain_id(bad)) << bad;
  }
}

TEST(Identifiers, NodeIdsAreLowerCaseHexOfExactly32Digits) {
  EXPECT_TRUE(is_lower_hex_node_id("0123456789abcdef0123456789abcdef"));
  for (const std::string& bad :
       {std::string("0123456789ABCDEF0123456789abcdef"), std::string(31, 'a'), std::string(33, 'a'),
        std::string("not-a-node"), std::string("../../etc/passwd"), std::string(31, 'a') + "g",
        std::string(31, 'a') + " ", std::string()}) {
    EXPECT_FALSE(is_lower_hex_node_id(bad)) << bad;
    try {
      require_node_id(bad, "target_node_id");
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "invalid target_node_id");
    }
  }
}

TEST(Identifiers, RequireThrowsWithLabel) {
  EXPECT_NO_THROW(require_identifier("abc", "shop_id"));
  try {
    require_identifier("a b", "key node_id");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "invalid key node_id");
  }
}

TEST(LeadingInteger, ReadsLikeStrtoll) {
  const struct {
    const char* text;
    bool ok;
    std::int64_t value;
    std::size_t used;
  } cases[] = {
      {"42", true, 42, 2},
      {" \t+7x", true, 7, 4},
      {"-5", true, -5, 2},
      {"9223372036854775807", true, INT64_MAX, 19},
      {"-9223372036854775808", true, INT64_MIN, 20},
      {"9223372036854775808", false, 0, 0},
      {"-9223372036854775809", false, 0, 0},
      {"", false, 0, 0},
      {"-", false, 0, 0},
      {"x1", false, 0, 0},
      {"+ 1", false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto r = read_leading_int64(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(r->value, c.value) << c.text;
      EXPECT_EQ(r->used, c.used) << c.text;
    }
  }
}

// Whole-number arguments: digits alone, at and one past each bound a
// command reads (an int, a 64-bit value); every other form is refused
// with the command's usage text.
TEST(WholeNumber, DigitsAloneUpToTheBound) {
  constexpr std::int64_t kInt = std::numeric_limits<int>::max();
  const struct {
    const char* text;
    std::int64_t max;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"0", INT64_MAX, 0},
      {"007", INT64_MAX, 7},
      {"2147483647", kInt, kInt},
      {"2147483648", kInt, std::nullopt},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"9223372036854775808", INT64_MAX, std::nullopt},
      {"99999999999999999999", INT64_MAX, std::nullopt},
      {"1e3", INT64_MAX, std::nullopt},
      {"1.5", INT64_MAX, std::nullopt},
      {"0x10", INT64_MAX, std::nullopt},
      {"7abc", INT64_MAX, std::nullopt},
      {" 7", INT64_MAX, std::nullopt},
      {"7 ", INT64_MAX, std::nullopt},
      {"+7", INT64_MAX, std::nullopt},
      {"-7", INT64_MAX, std::nullopt},
      {"", INT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_whole_number(c.text, c.max), c.value) << "'" << c.text << "'";
    if (c.value) {
      EXPECT_EQ(require_whole_number(c.text, "usage: x", c.max), *c.value) << c.text;
      continue;
    }
    try {
      (void)require_whole_number(c.text, "usage: x", c.max);
      ADD_FAILURE() << "taken: '" << c.text << "'";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "usage: x") << c.text;
    }
  }
}

TEST(TextHelpers, LowercaseUtf8FoldsLatinAndRussianCapitals) {
  EXPECT_EQ(lowercase_utf8("ABC xyz"), "abc xyz");
  // А Я Ё Р Ю -> а я ё р ю
  EXPECT_EQ(lowercase_utf8("\xD0\x90\xD0\xAF\xD0\x81\xD0\xA0\xD0\xAE"),
            "\xD0\xB0\xD1\x8F\xD1\x91\xD1\x80\xD1\x8E");
  EXPECT_EQ(lowercase_utf8("\xD0\xB0\xD1\x91"), "\xD0\xB0\xD1\x91");  // already small
  EXPECT_EQ(lowercase_utf8("\xCE\x91"), "\xCE\x91");                  // Greek stays
  EXPECT_EQ(lowercase_utf8("\xD0"), "\xD0");
  EXPECT_EQ(lowercase_utf8("\xD0"
                           "A"),
            "\xD0"
            "a");
}

TEST(TextHelpers, JoinWordsFrom) {
  EXPECT_EQ(join_words_from({"a", "b", "c"}, 1), "b c");
  EXPECT_EQ(join_words_from({"a", "b", "c"}, 3), "");
  EXPECT_EQ(join_words_from({"", "", "a", "", "b"}, 0), "a  b");
}

TEST(Clock, SourceIsInjectableAndRestored) {
  const std::int64_t before = now_seconds();
  EXPECT_GT(before, 1700000000);
  {
    ScopedClockSource fixed([] { return std::int64_t{1234}; });
    EXPECT_EQ(now_seconds(), 1234);
    std::atomic<std::int64_t> seen{0};
    std::thread other([&] { seen = now_seconds(); });
    other.join();
    EXPECT_EQ(seen.load(), 1234);
  }
  EXPECT_GE(now_seconds(), before);
}

}  // namespace
}  // namespace vedevez
