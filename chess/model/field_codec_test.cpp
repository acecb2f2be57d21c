#include "chess/model/field_codec.h"

#include <gtest/gtest.h>

namespace chess {
namespace {

TEST(FieldCodec, SplitKeepsEmptyFieldsAtBothEnds) {
  auto fields = split_fields("|a||b|");
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(count_fields("|a||b|"), 5u);
  EXPECT_EQ(fields[0], "");
  EXPECT_EQ(fields[1], "a");
  EXPECT_EQ(fields[2], "");
  EXPECT_EQ(fields[3], "b");
  EXPECT_EQ(fields[4], "");
  EXPECT_EQ(split_fields("").size(), 1u);
}

TEST(FieldCodec, DropsOnlyOneFinalCarriageReturn) {
  EXPECT_EQ(drop_final_cr("a\r\r"), "a\r");
  EXPECT_EQ(drop_final_cr("a\r\n"), "a\r\n");
  EXPECT_EQ(drop_final_cr(""), "");
}

TEST(FieldCodec, EscapeRoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string escaped = escape_field(all);
  EXPECT_EQ(escaped.find_first_of("|\r\n"), std::string::npos);
  EXPECT_EQ(unescape_field(escaped), all);
  EXPECT_EQ(escape_field("a|b%\r\n"), "a%7Cb%25%0D%0A");
  EXPECT_EQ(unescape_field("a%7cb"), "a|b");
}

TEST(FieldCodec, UnescapeRefusesBrokenPercent) {
  for (std::string_view bad : {"%", "a%", "%7", "ab%4", "%G0", "%0g", "%%"}) {
    EXPECT_FALSE(unescape_field(bad).has_value()) << bad;
  }
}

TEST(FieldCodec, FlagsAndNumbersReadWholeFields) {
  EXPECT_EQ(parse_flag("1"), true);
  EXPECT_EQ(parse_flag("0"), false);
  for (std::string_view bad : {"", "true", "01", " 1"}) EXPECT_FALSE(parse_flag(bad)) << bad;

  EXPECT_EQ(parse_uint64_text("18446744073709551615"), UINT64_MAX);
  for (std::string_view bad : {"", "-1", "+1", "18446744073709551616", " 7"}) {
    EXPECT_FALSE(parse_uint64_text(bad)) << bad;
  }
}

TEST(FieldCodec, FieldTextRule) {
  EXPECT_TRUE(is_valid_field_text("node-1"));
  EXPECT_TRUE(is_valid_field_text(std::string(256, 'a')));
  EXPECT_FALSE(is_valid_field_text(std::string(257, 'a')));
  EXPECT_FALSE(is_valid_field_text(""));
  EXPECT_FALSE(is_valid_field_text("a|b"));
  EXPECT_FALSE(is_valid_field_text("a\rb"));
  EXPECT_FALSE(is_valid_field_text("a\n"));
}

TEST(FieldCodec, HexText) {
  EXPECT_EQ(encode_hex_text(std::string("\x0a\xff", 2)), "0aff");
  EXPECT_EQ(encode_hex_text(""), "");
  EXPECT_EQ(decode_hex_text("0AfF"), std::string("\x0a\xff", 2));
  EXPECT_EQ(decode_hex_text(""), "");
  EXPECT_FALSE(decode_hex_text("abc"));
  EXPECT_FALSE(decode_hex_text("zz"));
}

}  // namespace
}  // namespace chess
