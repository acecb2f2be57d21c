#include "base/encoding.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string_view in, out;
  } cases[] = {{"", ""},         {"f", "Zg=="},       {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(encode_base64(c.in), c.out);
    EXPECT_EQ(decode_base64_text(c.out), c.in);
  }
}

TEST(Base64, DecodingIsLenientAndStopsAtStrayBytes) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"Zm9v\nYmFy", "foo"},    // stops at a line break
      {"Zm9", "fo"},            // three characters give two bytes
      {"Zm", "f"},              // two give one
      {"Z", ""},                // one gives nothing
      {"Zm8=Zm9v", "fo"},       // stops at the first "="
      {"Zm9v*Zm9v", "foo"},     // stops at a byte outside the alphabet
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64_text(c.in), c.out) << c.in;
}

TEST(Base64, RoundTripsAllByteValues) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(decode_base64_text(encode_base64(all)), all);
}

TEST(PercentEncoding, EncodesEverythingButUnreserved) {
  EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent_encode("a b%+"), "a%20b%25%2B");
  EXPECT_EQ(percent_encode("\xD0\x90"), "%D0%90");
  EXPECT_EQ(percent_decode("%d0%90+x"), std::optional<std::string>("\xD0\x90+x"));
  EXPECT_EQ(percent_decode(""), std::optional<std::string>(""));
}

TEST(PercentEncoding, RefusesBadEscapes) {
  for (std::string_view bad : {"%", "%4", "a%4", "%G0", "%0g", "ok%"}) {
    EXPECT_FALSE(percent_decode(bad).has_value()) << bad;
  }
}

TEST(Hex, RoundTripsAndRefusesOddOrNonHex) {
  EXPECT_EQ(to_hex(std::string_view("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(from_hex("00FF10"), (std::vector<std::uint8_t>{0x00, 0xff, 0x10}));
  EXPECT_FALSE(from_hex("abc").has_value());
  EXPECT_FALSE(from_hex("zz").has_value());
}

TEST(Sha256Hex, MatchesPublishedDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Fnv1a, MatchesPublishedValues) {
  EXPECT_EQ(fnv1a_64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a_64_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ull);
}

}  // namespace
}  // namespace base
