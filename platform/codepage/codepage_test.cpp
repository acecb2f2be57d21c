#include "platform/codepage/codepage.h"

#include <gtest/gtest.h>

namespace platform::codepage {
namespace {

TEST(Codepage, AsciiPassesThroughBothCodePages) {
  const std::string ascii = "Hello, world!\r\n\t\x01\x7f";
  for (unsigned cp : {kCyrillicDos, kCyrillicWindows}) {
    EXPECT_EQ(utf16_to_utf8(decode(ascii, cp)), ascii) << cp;
  }
}

TEST(Codepage, MapsHighBytesByTable) {
  struct Case {
    unsigned cp;
    unsigned char byte;
    char16_t unit;
  } cases[] = {
      {866, 0x80, u'\u0410'},  {866, 0xAF, u'\u043F'},  {866, 0xE0, u'\u0440'},
      {866, 0xEF, u'\u044F'},  {866, 0xF0, u'\u0401'},  {866, 0xF1, u'\u0451'},
      {866, 0xB0, u'\u2591'},  {866, 0xC5, u'\u253C'},  {866, 0xFC, u'\u2116'},
      {866, 0xFF, u'\u00A0'},  {1251, 0xC0, u'\u0410'}, {1251, 0xFF, u'\u044F'},
      {1251, 0xA8, u'\u0401'}, {1251, 0xB8, u'\u0451'}, {1251, 0x88, u'\u20AC'},
      {1251, 0xB9, u'\u2116'}, {1251, 0x98, u'\u0098'}, {1251, 0xA5, u'\u0490'},
  };
  for (const Case& c : cases) {
    const std::u16string out = decode(std::string(1, static_cast<char>(c.byte)), c.cp);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], c.unit) << c.cp << " byte " << int(c.byte);
  }
}

TEST(Codepage, DecodesRussianGreetingInEitherCodePage) {
  // "Привет, мир!" in each code page.
  const std::string cp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0!";
  const std::string cp866 = "\x8F\xE0\xA8\xA2\xA5\xE2, \xAC\xA8\xE0!";
  const std::string utf8 = "Привет, мир!";
  EXPECT_EQ(utf16_to_utf8(decode(cp1251, kCyrillicWindows)), utf8);
  EXPECT_EQ(utf16_to_utf8(decode(cp866, kCyrillicDos)), utf8);
}

TEST(Codepage, UnknownCodePageGivesEmpty) {
  EXPECT_FALSE(is_known_code_page(1252));
  EXPECT_TRUE(decode("abc", 1252).empty());
  EXPECT_TRUE(is_known_code_page(866));
  EXPECT_TRUE(is_known_code_page(1251));
}

TEST(Codepage, Utf16ToUtf8HandlesSurrogates) {
  EXPECT_EQ(utf16_to_utf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(utf16_to_utf8(u"\u00e9\u20ac"), "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(utf16_to_utf8(u""), "");
}

}  // namespace
}  // namespace platform::codepage
