#include "vedevez/core/json_field.h"

#include <gtest/gtest.h>

namespace vedevez {
namespace {

TEST(JsonField, ReadsTheFirstOccurrence) {
  const struct {
    const char* json;
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {R"({"from":"abc","body":"x"})", "body", "x"},
      {R"({"body" : "a\"b\/c\\d\n\t\r\b\f"})", "body", "a\"b/c\\d\n\t\r\b\f"},
      {R"({"body":"\u0041"})", "body", std::nullopt},
      {R"({"body":"ab\)", "body", std::nullopt},
      {R"({"body":"abc)", "body", std::nullopt},
      {R"({"other":"x"})", "body", std::nullopt},
      // The quoted name inside another value is the occurrence used.
      {R"({"a":"body","b":"x","body":"real"})", "body", "x"},
      // A number value: the next string after the colon.
      {R"({"size":12,"name":"n"})", "size", "name"},
      {R"({"size":12})", "size", std::nullopt},
      {"{\"t\":\"\xD0\x90\"}", "t", "\xD0\x90"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string_field(c.json, c.name), c.value) << c.json;
}

}  // namespace
}  // namespace vedevez
