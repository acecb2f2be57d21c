#include "node/core/node_crypto.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace node {
namespace {

TEST(NodeCrypto, Sha256HexOfEmptyAndAbc) {
  EXPECT_EQ(sha256(std::string_view()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(NodeCrypto, HmacAndHkdfVectors) {
  // RFC 4231 case 2 and RFC 5869 case 1.
  EXPECT_EQ(
      base::to_hex(hmac_sha256(text_bytes("Jefe"), text_bytes("what do ya want for nothing?"))),
      "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  const Bytes ikm(22, 0x0b);
  const Bytes salt = *base::from_hex("000102030405060708090a0b0c");
  const Bytes info = *base::from_hex("f0f1f2f3f4f5f6f7f8f9");
  EXPECT_EQ(base::to_hex(hkdf_sha256(salt, ikm, info, 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
            "34007208d5b887185865");
}

TEST(NodeCrypto, RandomBytesSize) {
  EXPECT_EQ(random_bytes(12).size(), 12u);
  EXPECT_TRUE(random_bytes(0).empty());
}

TEST(NodeCrypto, Base64Rules) {
  const Bytes two = {0x01, 0x02};
  EXPECT_EQ(encode_base64(two), "AQI=");
  EXPECT_EQ(encode_base64(std::string_view()), "");
  EXPECT_EQ(decode_base64("AQI="), two);
  EXPECT_EQ(decode_base64("AQ"), Bytes({0x01}));
  EXPECT_EQ(decode_base64("AQID"), Bytes({0x01, 0x02, 0x03}));
  EXPECT_EQ(decode_base64("AQIDB"), Bytes({0x01, 0x02, 0x03}));
  EXPECT_EQ(decode_base64("AQID\nBAUG"), Bytes({0x01, 0x02, 0x03}));
}

}  // namespace
}  // namespace node
