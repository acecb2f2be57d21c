#include "vedevez/window/gui_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vedevez/window/gui_test_support.h"

namespace vedevez {
namespace {

bool refused(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return std::string(e.what()) == kInvalidLinkText;
  }
  return false;
}

TEST(GuiText, CommandLineTakesAtMostOneKivLink) {
  EXPECT_EQ(check_gui_arguments({}), "");
  EXPECT_EQ(check_gui_arguments({""}), "");
  EXPECT_EQ(check_gui_arguments({"kiv://"}), "kiv://");
  EXPECT_EQ(check_gui_arguments({"kiv://buy?x=1"}), "kiv://buy?x=1");
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"KIV://x"}, {"http://x"}, {"kiv:/"}, {"a", "b"}, {"kiv://x", ""}}) {
    EXPECT_TRUE(refused([&] { (void)check_gui_arguments(arguments); })) << arguments[0];
  }
}

TEST(GuiText, PositiveCountsFitASigned64BitValue) {
  EXPECT_EQ(parse_positive_count("1"), 1);
  EXPECT_EQ(parse_positive_count("9223372036854775807"), 9223372036854775807LL);
  for (const char* text : {"0", "", "-1", "5x", "+5", "9223372036854775808", "12345678901234567890",
                           "00000000000000000000"}) {
    EXPECT_TRUE(refused([&] { (void)parse_positive_count(text); })) << text;
  }
}

TEST(GuiText, WebAddressesGetHttpsAndAPlainHost) {
  EXPECT_EQ(normalize_web_address("example.org/a"), "https://example.org/a");
  EXPECT_EQ(normalize_web_address("http://example.org"), "http://example.org");
  EXPECT_EQ(normalize_web_address("ab"), "https://ab");
  EXPECT_EQ(normalize_web_address(std::string(2048, 'a')), "https://" + std::string(2048, 'a'));
  for (const std::string& address :
       {std::string("ftp://example.org"), std::string("https://user@example.org"),
        std::string("https://ex%41mple.org"), std::string("https:///path"),
        std::string("https://a b"), std::string("https://a\"b"), std::string("a\\b"),
        std::string(2049, 'a'), std::string(""), std::string("https://\xC3")}) {
    EXPECT_TRUE(refused([&] { (void)normalize_web_address(address); })) << address;
  }
}

TEST(GuiText, LabelsAreShortPrintableUtf8) {
  EXPECT_EQ(validate_label_text(std::string(240, 'x')), std::string(240, 'x'));
  EXPECT_EQ(validate_label_text("Сценарий"), "Сценарий");
  for (const std::string& text : {std::string(241, 'x'), std::string("a\tb"), std::string(""),
                                  std::string("a\x7F"), std::string("\xC0\xAF")}) {
    EXPECT_TRUE(refused([&] { (void)validate_label_text(text); }));
  }
}

TEST(GuiText, LanguageFileBeginningWithEnMeansEnglish) {
  testing::ScratchFolder folder;
  EXPECT_FALSE(load_language(folder.path()));  // missing
  const std::vector<std::pair<std::string, bool>> cases = {
      {"en", true}, {"en\n", true}, {"english", true}, {"EN", false},
      {"e", false}, {"", false},    {"ru\n", false}};
  for (const auto& [text, english] : cases) {
    testing::write_file(folder.path() / kLanguageFile, text);
    EXPECT_EQ(load_language(folder.path()), english) << text;
  }
  save_language(folder.path(), true);
  EXPECT_EQ(testing::read_file(folder.path() / kLanguageFile), "en\n");
  save_language(folder.path(), false);
  EXPECT_EQ(testing::read_file(folder.path() / kLanguageFile), "ru\n");
}

TEST(GuiText, ErrorLogLinesAreAppendedWithCrLf) {
  testing::ScratchFolder folder;
  append_error_log(folder.path(), 1700000000, "first");
  append_error_log(folder.path(), 1700000001, "second");
  EXPECT_EQ(testing::read_file(folder.path() / kErrorLogFile),
            "1700000000 first\r\n1700000001 second\r\n");
}

}  // namespace
}  // namespace vedevez
