#include "vedevez/core/command_line.h"

#include <gtest/gtest.h>

#include "vedevez/core/identifiers.h"

namespace vedevez {
namespace {

using Words = std::vector<std::string>;

TEST(CommandLine, SplitsOnWhiteSpaceOutsideQuotes) {
  EXPECT_EQ(split_command_line("  pay  a\tb\r\n"), (Words{"pay", "a", "b"}));
  EXPECT_EQ(split_command_line("ab\"c d\"e"), (Words{"abc de"}));
  EXPECT_EQ(split_command_line("\"\""), Words{});
  EXPECT_EQ(split_command_line(" \t "), Words{});
  EXPECT_EQ(split_command_line("a\\ b"), (Words{"a\\", "b"}));
  try {
    split_command_line("say \"hi");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unclosed quote");
  }
}

TEST(CommandLine, JoinWordsKeepsLeadingEmptyWordsUnlikeJoinWordsFrom) {
  const Words words = {"cmd", "", "a", "b"};
  EXPECT_EQ(join_words(words, 1), " a b");
  EXPECT_EQ(join_words_from(words, 1), "a b");
  EXPECT_EQ(join_words(words, 4), "");
  EXPECT_EQ(join_words(words, 9), "");
}

}  // namespace
}  // namespace vedevez
