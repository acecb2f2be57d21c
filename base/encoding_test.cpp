#include "base/encoding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace base {
namespace {

TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string_view in, out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(encode_base64(c.in), c.out);
    EXPECT_EQ(decode_base64_text(c.out), c.in);
  }
}

TEST(Base64, DecodingIsLenientAndStopsAtStrayBytes) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"Zm9v\nYmFy", "foo"},  // stops at a line break
      {"Zm9", "fo"},          // three characters give two bytes
      {"Zm", "f"},            // two give one
      {"Z", ""},              // one gives nothing
      {"Zm8=Zm9v", "fo"},     // stops at the first "="
      {"Zm9v*Zm9v", "foo"},   // stops at a byte outside the alphabet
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

TEST(PercentEncoding, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::string encoded = percent_encode(all);
  EXPECT_EQ(encoded.size(), 66 + 190 * 3);
  EXPECT_EQ(encoded.substr(0, 6), "%00%01");
  EXPECT_EQ(encoded.substr(encoded.size() - 6), "%FE%FF");
  EXPECT_EQ(percent_decode(encoded), std::optional<std::string>(all));
  EXPECT_EQ(percent_encode(""), "");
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
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Fnv1a, MatchesPublishedValues) {
  EXPECT_EQ(fnv1a_64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a_64_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ull);
}

// The encoder and decoder as first written, one character at a time.
std::string reference_encode(const std::vector<std::uint8_t>& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  if (bytes.size() - i == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    for (int shift : {18, 12, 6}) out += alphabet[(v >> shift) & 63];
    out += '=';
  }
  return out;
}

std::vector<std::uint8_t> reference_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t group = 0;
  int count = 0;
  for (const char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    if (v < 0) break;
    group = (group << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      for (int shift : {16, 8, 0}) out.push_back(static_cast<std::uint8_t>(group >> shift));
      group = 0;
      count = 0;
    }
  }
  if (count == 2) out.push_back(static_cast<std::uint8_t>(group >> 4));
  if (count == 3) {
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return out;
}

// Random bytes, and random texts with stray bytes and padding anywhere:
// the same text and the same bytes as the first implementation.
TEST(Base64, RandomInputsMatchTheReference) {
  std::mt19937 random(1215);
  const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n -_";
  for (int i = 0; i < 10000; ++i) {
    std::vector<std::uint8_t> bytes(random() % 200);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const std::string text = encode_base64(bytes);
    ASSERT_EQ(text, reference_encode(bytes));
    ASSERT_EQ(decode_base64(text), bytes);
    std::string prefixed = "x:";
    append_base64(prefixed, bytes);
    ASSERT_EQ(prefixed, "x:" + text);

    std::string noisy = text;
    for (int k = random() % 3; k > 0 && !noisy.empty(); --k) {
      noisy[random() % noisy.size()] = chars[random() % chars.size()];
    }
    ASSERT_EQ(decode_base64(noisy), reference_decode(noisy)) << noisy;
    const std::vector<std::uint8_t> decoded = decode_base64(noisy);
    ASSERT_EQ(decode_base64_text(noisy), std::string(decoded.begin(), decoded.end()));
  }
}

// Random texts around the sizes of a nonce and a tag, valid or with stray
// bytes and padding anywhere (long tails included): the exact decoder agrees
// with the whole decode, yes or no, and on the bytes.
TEST(Base64, ExactDecodingAgreesWithTheWholeDecode) {
  std::mt19937 random(2406);
  const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n -_";
  for (const std::size_t size : {std::size_t{12}, std::size_t{16}}) {
    int exact = 0;
    for (int i = 0; i < 20000; ++i) {
      std::vector<std::uint8_t> bytes(size - 2 + random() % 5);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      std::string text = encode_base64(bytes);
      if (random() % 2 == 0)
        text += encode_base64(std::string(random() % 40, 'q')).substr(0, random() % 60);
      for (int k = random() % 3; k > 0 && !text.empty(); --k) {
        text[random() % text.size()] = chars[random() % chars.size()];
      }
      const std::vector<std::uint8_t> whole = reference_decode(text);
      std::vector<std::uint8_t> out(size);
      ASSERT_EQ(decode_base64_exact(text, out), whole.size() == size) << text;
      if (whole.size() == size) {
        ASSERT_EQ(out, whole) << text;
        ++exact;
      }
    }
    EXPECT_GT(exact, 1000);  // the yes side is reached often
  }
}

}  // namespace
}  // namespace base
